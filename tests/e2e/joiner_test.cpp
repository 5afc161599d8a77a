// A member that joins a wallet through a reshare answers to the wallet's creator, whatever the
// wallet factory holds. Four real agents on loopback use anvil as their chain; the agents are no
// registrars there, so none of the committee's registrations lands. For one wallet a registrar of
// the factory (anvil's account 0, no member) writes its own record under the creator's wallet id
// before the key generation runs; for the other the factory holds no record at all. The creator's
// reshare of each onto the fourth agent completes; the fourth agent then signs with the creator's
// proof (node:crypto checks the Ed25519 signature under the wallet's key), refuses a proof by
// another key, and refuses a caller on its own host without a proof.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/network/registry/abi.h"
#include "tests/chain/harness.h"
#include "tests/e2e/committee.h"
#include "tests/e2e/outside.h"
#include "tests/e2e/owned.h"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;
using namespace e2e::owned;

const std::string kRegistrar = lower(chain_test::kDevAddresses[0]);

// setRegistrar(account, allowed), sent by the factory's deployer.
void set_registrar(OwnedSetup& s, const std::string& account, bool allowed) {
  const auto receipt = s.anvil->send_from(chain_test::kDevAddresses[0], s.factory,
                                          "0xc1bf1dcf" + word(account) + word(allowed ? "1" : "0"));
  ASSERT_EQ(receipt.value("status", ""), "0x1") << receipt.dump();
}

// What node:crypto says of each (public key, message, signature) hex triple.
std::vector<bool> node_verifies(const json& cases) {
  static std::atomic<unsigned> n{0};
  const auto input = std::filesystem::temp_directory_path() /
                     ("tallowmar-ed25519-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".json");
  std::ofstream(input) << cases.dump();
  const std::string command =
      "node '" + std::string(TALLOWMAR_SOURCE_DIR) + "/tests/e2e/ed25519_verify.mjs' '" + input.string() + "'";
  std::string text;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t got; (got = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, got);
    ::pclose(p);
  }
  std::filesystem::remove(input);
  auto doc = json::parse(text, nullptr, false);
  if (!doc.is_array() || doc.size() != cases.size()) {
    ADD_FAILURE() << "node:crypto gave no verdicts: " << text;
    return std::vector<bool>(cases.size(), false);
  }
  return doc.get<std::vector<bool>>();
}

// Some line of `output` holds both texts.
bool logged_line(const std::string& output, const std::string& first, const std::string& second) {
  for (auto at = output.find(first); at != std::string::npos; at = output.find(first, at + 1)) {
    const auto end = output.find('\n', at);
    if (output.substr(at, end == std::string::npos ? std::string::npos : end - at).find(second) != std::string::npos)
      return true;
  }
  return false;
}

TEST(Joiner, AMemberThatJoinsAnswersToTheCreatorWhateverTheFactoryHolds) {
  OwnedSetup s;
  if (!s.outside) GTEST_SKIP() << s.skip_reason << " (the in-process suite covers the joiner's owner)";
  e2e::Committee& committee = *s.committee;
  for (std::size_t i = 1; i <= 3; ++i) set_registrar(s, chain_test::kDevAddresses[i], false);
  set_registrar(s, chain_test::kDevAddresses[0], true);

  struct Row {
    const char* what;
    std::string wallet;
    bool front_run;  // the registrar records the wallet id first; else the factory has no record
    std::vector<std::uint8_t> key;
  };
  Row rows[] = {
      {"a registrar's record under the creator's wallet id", "e2e-joiner-taken", true, {}},
      {"no record in the factory", "e2e-joiner-unrecorded", false, {}},
  };
  const auto committee_ids = committee.peer_ids();
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.front_run) {
      // The id, the creator and the committee are public once the key generation starts; the key is not.
      const std::vector<std::uint8_t> id(row.wallet.begin(), row.wallet.end());
      const auto receipt = s.anvil->send_from(
          chain_test::kDevAddresses[0], s.factory,
          tallowmar::network::registry::encode_register_wallet("3474c7c6", id, std::vector<std::uint8_t>(32, 0x07),
                                                                committee_ids, 2, kRegistrar));
      ASSERT_EQ(receipt.value("status", ""), "0x1") << receipt.dump();
    }
    row.key = unhex(s.create_wallet(row.wallet, "ed25519", 60s, /*registered_on_chain=*/false));
    ASSERT_EQ(row.key.size(), 32u) << committee.dump();
  }
  const std::size_t fourth = committee.add_member();
  const std::string& added = committee[fourth].peer_id;
  const std::string& removed = committee[2].peer_id;

  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Whatever the committee tried, the factory still holds only what the row says.
    EXPECT_EQ(chain_owner(*s.anvil, s.factory, row.wallet),
              row.front_run ? kRegistrar : "0x0000000000000000000000000000000000000000");

    const std::uint64_t ts = e2e::unix_now();
    auto sent = s.outside->request(
        {.method = "POST",
         .url = s.api(0, "/reshare"),
         .body = json{{"wallet_id", row.wallet},
                      {"removed_members", {removed}},
                      {"replacements", {added}},
                      {"owner_signature", s.proof(kOwnerKey, row.wallet, reshare_text({removed}, {added}), ts)},
                      {"timestamp", ts}}
                     .dump()});
    ASSERT_EQ(sent.status, 200) << sent.body;
    const std::string switched = "Reshare of wallet " + row.wallet + " switched to epoch 1";
    ASSERT_TRUE(harness::wait_until(
        [&] {
          for (std::size_t i : {std::size_t{0}, std::size_t{1}, fourth})
            if (committee.count_in_output(i, switched) == 0) return false;
          return true;
        },
        90s))
        << committee.dump();
    EXPECT_TRUE(logged_line(committee[fourth].output(), "Reshare authorized for wallet " + row.wallet + " (",
                            "owner named by the dealers"))
        << committee.dump();

    // The API reads the wallet's record from the node's periodic snapshot: wait until it is there.
    ASSERT_TRUE(harness::wait_until(
        [&] {
          auto w = e2e::request({.url = committee[fourth].api("/wallets")}).json();
          for (const auto& x : w.value("wallets", json::array()))
            if (x.value("wallet_id", "") == row.wallet) return true;
          return false;
        },
        30s))
        << committee.dump();

    // The creator's proof signs through the new member, under the wallet's unchanged key.
    const std::string message = "0x" + e2e::hex_of("joined " + row.wallet);
    std::string signature;
    auto r = s.outside->request({.method = "POST",
                                 .url = s.api(fourth, "/sign"),
                                 .body = s.sign_body(row.wallet, message, kOwnerKey, e2e::unix_now(), message).dump()});
    ASSERT_EQ(r.status, 200) << r.body << "\n" << committee.dump();
    signature = s.await_signature(fourth, r.json()["request_id"]);
    ASSERT_EQ(signature.size(), 128u) << signature << "\n" << committee.dump();
    const std::string key_hex = base::to_hex(row.key);
    EXPECT_EQ(node_verifies(json::array({{{"publicKey", key_hex}, {"message", message}, {"signature", signature}},
                                         {{"publicKey", key_hex}, {"message", message + "00"}, {"signature", signature}}})),
              (std::vector<bool>{true, false}));

    // Another key's proof, however it names itself, and a caller on the member's own host without one.
    const std::string other = "0x" + e2e::hex_of("to another key " + row.wallet);
    const std::uint64_t now = e2e::unix_now();
    json by_stranger{{"wallet_id", row.wallet},
                     {"message", other},
                     {"owner_address", s.stranger},
                     {"owner_signature", s.proof(kStrangerKey, row.wallet, other, now)},
                     {"timestamp", now}};
    json by_registrar = by_stranger;
    by_registrar["owner_address"] = kRegistrar;
    by_registrar["owner_signature"] = s.proof(chain_test::kDevKeys[0], row.wallet, other, now);
    const std::string not_the_creator = "Signer does not match wallet owner (expected " + s.owner + ")";
    for (const auto& body : {by_stranger, by_registrar}) {
      auto r = s.outside->request({.method = "POST", .url = s.api(fourth, "/sign"), .body = body.dump()});
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_EQ(r.json().value("error", ""), not_the_creator) << r.body;
    }
    auto local = e2e::http("POST", committee[fourth].api("/sign"), json{{"wallet_id", row.wallet}, {"message", other}}.dump());
    EXPECT_EQ(local.status, 403) << local.body;
    EXPECT_EQ(json::parse(local.body, nullptr, false), (json{{"error", not_the_creator}})) << local.body;
  }
}

}  // namespace
