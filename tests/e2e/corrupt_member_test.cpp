// One corrupt member of an owned Ed25519 2-of-3 wallet on anvil: the member is stopped and its
// identity file is run by a libp2p peer of the test, which is that member to its peers. It
// publishes what a member that has seen the owner's requests could: a reshare under the owner's
// real proof for another change, the same under a plain "reshare" proof, and a refresh under a
// stranger's proof. Each honest member refuses each, naming why; nobody joins or deals, the wallet
// keeps its committee and epoch and signs with the owner's proof. Then the owner's own reshare,
// through an honest member's POST /reshare, removes the stopped member.
#include <sodium.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>

#include "src/network/topics/messages.h"
#include "src/network/topics/topics.h"
#include "tests/e2e/outside_peer.h"
#include "tests/e2e/owned.h"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;
namespace topics = tallowmar::network::topics;
namespace owned = e2e::owned;

// The committee and epoch `member` lists for the wallet (its periodic snapshot).
std::optional<std::pair<std::vector<std::string>, std::uint64_t>> listed(e2e::Committee& c, std::size_t member,
                                                                         const std::string& wallet_id) {
  auto doc = json::parse(e2e::http("GET", c[member].api("/wallets")).body, nullptr, false);
  if (!doc.is_object() || !doc["wallets"].is_array()) return std::nullopt;
  for (const auto& w : doc["wallets"]) {
    if (w.value("wallet_id", "") != wallet_id || !w["committee"].is_array()) continue;
    auto committee = w["committee"].get<std::vector<std::string>>();
    std::sort(committee.begin(), committee.end());
    return std::pair{committee, w.value("epoch", std::uint64_t{0})};
  }
  return std::nullopt;
}

// A copy of the identity file under `home` in a directory of its own.
std::filesystem::path copy_identity(const std::filesystem::path& home, const std::filesystem::path& to) {
  std::filesystem::create_directories(to);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
    if (entry.path().filename() == "p2p_keypair.key") {
      std::filesystem::copy_file(entry.path(), to / "p2p_keypair.key");
      return to;
    }
  return {};
}

TEST(CorruptMember, RefusedByEveryHonestMemberUntilTheOwnerRemovesIt) {
  ASSERT_GE(sodium_init(), 0);
  owned::OwnedSetup s;
  if (!s.outside) GTEST_SKIP() << s.skip_reason;
  e2e::Committee& c = *s.committee;
  const std::string id = "e2e-corrupt-member";
  const std::string address = s.create_wallet(id, "ed25519", 60s);
  ASSERT_FALSE(address.empty()) << c.dump();
  const auto key = owned::unhex(address);
  ASSERT_EQ(key.size(), crypto_sign_PUBLICKEYBYTES);

  auto signs = [&](std::size_t via, const std::string& label) {
    const std::string message = "0x" + e2e::hex_of(label);
    const std::uint64_t ts = e2e::unix_now();
    auto signature = c.sign(via, id, message, nullptr,
                            {{"owner_address", s.owner},
                             {"owner_signature", s.proof(owned::kOwnerKey, id, message, ts)},
                             {"timestamp", ts}});
    ASSERT_TRUE(signature) << label << "\n" << c.dump();
    const auto sig = owned::unhex(*signature), msg = owned::unhex(message);
    EXPECT_TRUE(sig.size() == crypto_sign_BYTES &&
                crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), key.data()) == 0)
        << label;
  };
  signs(0, "before anything");

  auto old_committee = c.peer_ids();
  std::sort(old_committee.begin(), old_committee.end());
  const std::string corrupt_id = c[2].peer_id, honest = c[1].peer_id;
  const std::string colluder = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
  c.stop(2);
  std::random_device rd;
  const auto identity_dir = std::filesystem::temp_directory_path() / ("tallowmar-corrupt-" + std::to_string(rd()));
  ASSERT_FALSE(copy_identity(c[2].home->path(), identity_dir).empty()) << "no identity file under the member's HOME";
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{identity_dir};

  {
    e2e::OutsidePeer corrupt("/ip4/127.0.0.1/tcp/" + std::to_string(c[0].p2p_port) + "/p2p/" + c[0].peer_id,
                             identity_dir);
    ASSERT_EQ(corrupt.id(), corrupt_id);
    ASSERT_TRUE(harness::wait_until([&] { return corrupt.connections() > 0 || corrupt.failure(); }, 30s));
    ASSERT_FALSE(corrupt.failure()) << *corrupt.failure();

    // It swaps the honest member for a colluder, and keeps itself.
    std::vector<std::string> swapped{c[0].peer_id, corrupt_id, colluder};
    std::sort(swapped.begin(), swapped.end());
    auto reshare = [&](const std::string& action, std::uint64_t ts) {
      return topics::RefreshMessage{topics::refresh::InitReshare{
          id, 1, old_committee, swapped, {honest}, topics::CurveType::Ed25519, 2, s.owner,
          s.proof(owned::kOwnerKey, id, action, ts), ts}};
    };
    const std::uint64_t ts = e2e::unix_now();
    const std::string wanted = owned::reshare_text({corrupt_id}, {});  // what the owner did sign for
    struct Row {
      const char* what;
      topics::RefreshMessage message;
      std::string refusal;
    };
    const std::string from = " for wallet " + id + " epoch 1 from " + corrupt_id + ": ";
    const Row rows[] = {
        {"the owner's real proof for another change", reshare(wanted, ts),
         "Rejecting reshare" + from + "auth mismatch (claimed " + s.owner + ") for the action \"" +
             owned::reshare_text({honest}, {colluder}) + "\""},
        {"a plain reshare proof", reshare("reshare", ts - 1),
         "Rejecting reshare" + from + "the proof signs the plain action \"reshare\", which does not name the committee change"},
        {"a refresh under a stranger's proof",
         topics::RefreshMessage{topics::refresh::InitRefresh{id, 1, s.stranger,
                                                             s.proof(owned::kStrangerKey, id, "refresh", ts), ts}},
         "Rejecting refresh" + from + "signer "},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.what);
      // Until the mesh has it, and for minutes while its peers still hold against the stopped
      // member's identity the delivery score it left with, a publish goes nowhere: again until
      // both honest members have refused it (gossip drops a repeat within its duplicate window).
      EXPECT_TRUE(harness::wait_until(
          [&] {
            if (c.count_in_output(0, row.refusal) > 0 && c.count_in_output(1, row.refusal) > 0) return true;
            corrupt.publish_message(topics::kRefreshTopic, row.message);
            std::this_thread::sleep_for(1s);
            return false;
          },
          420s))
          << row.refusal << "\n" << c.dump();
    }
  }
  EXPECT_EQ(c.count_in_output("Joining refresh for wallet " + id), 0u) << c.dump();
  EXPECT_EQ(c.count_in_output("Joining reshare for wallet " + id), 0u);
  EXPECT_EQ(c.count_in_output("dealing to"), 0u) << "somebody dealt";
  for (std::size_t i : {0u, 1u})
    EXPECT_EQ(listed(c, i, id), (std::pair{old_committee, std::uint64_t{0}})) << "member " << i;
  signs(1, "after the corrupt member's starts");

  // The owner removes the stopped member through an honest one.
  const std::uint64_t ts = e2e::unix_now();
  auto sent = e2e::http("POST", c[1].api("/reshare"),
                        json{{"wallet_id", id},
                             {"removed_members", {corrupt_id}},
                             {"replacements", json::array()},
                             {"owner_signature", s.proof(owned::kOwnerKey, id, owned::reshare_text({corrupt_id}, {}), ts)},
                             {"timestamp", ts}}
                            .dump());
  ASSERT_EQ(sent.status, 200) << sent.body;
  std::vector<std::string> staying{c[0].peer_id, honest};
  std::sort(staying.begin(), staying.end());
  EXPECT_TRUE(harness::wait_until(
      [&] { return listed(c, 0, id) == std::pair{staying, std::uint64_t{1}} && listed(c, 1, id) == std::pair{staying, std::uint64_t{1}}; },
      120s))
      << c.dump();
  signs(0, "after the owner's reshare");
}

}  // namespace
