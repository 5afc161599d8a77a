// Key refresh, committee reshare and recovery of Ed25519 wallets on real agents, with owner proofs
// made by ethers and every signature checked by libsodium under the wallet's unchanged group key.
//
// That an old share does not sign together with new ones is shown by the in-process tests: a
// member restarted here on a copy of its old HOME is not heard by its peers for minutes (they
// keep the mesh-delivery penalty of its disconnection), so it could not even ask.
#include <sodium.h>

#include <gtest/gtest.h>

#include <thread>

#include "libs/base/hex.h"
#include "tests/e2e/committee.h"
#include "tests/e2e/outside.h"

namespace {
using namespace std::chrono_literals;

constexpr const char* kKey = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

std::vector<std::uint8_t> unhex(std::string_view text) {
  auto bytes = base::from_hex(text, /*allow_prefix=*/true);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

bool verifies(const std::string& signature_hex, const std::string& message_hex, const std::vector<std::uint8_t>& key) {
  const auto sig = unhex(signature_hex);
  const auto msg = unhex(message_hex);
  return sig.size() == crypto_sign_BYTES &&
         crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), key.data()) == 0;
}

struct Proof {
  std::string address, signature;
  std::uint64_t timestamp = 0;
};

// The owner's proof for one action on one wallet, signed now.
Proof owner_proof(const std::string& wallet, const std::string& action) {
  const std::uint64_t ts = e2e::unix_now();
  const auto made = e2e::ethers_proofs(
      nlohmann::json::array({{{"key", kKey}, {"walletId", wallet}, {"action", action}, {"timestamp", ts}}}));
  return Proof{made.at(0)["address"].get<std::string>(), made.at(0)["signature"].get<std::string>(), ts};
}

std::string owner_address() { return owner_proof("any", "refresh").address; }

// The wallet under test. An owned one (the chain stand-in names the test's owner) needs the
// owner's proof over each message; one without an owner is signed for by a loopback caller's node.
struct Wallet {
  std::string id, address;
  std::vector<std::uint8_t> key;
  bool owned = false;
};

std::optional<Wallet> create(e2e::Committee& committee, const std::string& id, bool owned, std::uint16_t threshold = 2) {
  auto address = committee.create_wallet(id, "ed25519", 60s, threshold);
  if (!address) return std::nullopt;
  Wallet w{id, *address, unhex(*address), owned};
  if (w.key.size() != crypto_sign_PUBLICKEYBYTES) return std::nullopt;
  return w;
}

bool lists(e2e::Committee& committee, std::size_t member, const std::string& address) {
  auto listed = e2e::http("GET", committee[member].api("/wallets"));
  return listed.status == 200 && listed.body.find(address) != std::string::npos;
}

// The wallet list is the node's periodic snapshot: wait for it to say `held`.
bool comes_to_list(e2e::Committee& committee, std::size_t member, const Wallet& w, bool held) {
  return harness::wait_until([&] { return lists(committee, member, w.address) == held; }, 20s);
}

// Waits until each of `members` has logged `text` at least once.
bool each_logged(e2e::Committee& committee, const std::vector<std::size_t>& members, const std::string& text,
                 std::chrono::seconds limit = 60s) {
  return harness::wait_until(
      [&] {
        for (auto m : members)
          if (committee.count_in_output(m, text) == 0) return false;
        return true;
      },
      limit);
}

std::optional<std::string> sign(e2e::Committee& committee, std::size_t member, const Wallet& w,
                                const std::string& message) {
  nlohmann::json extra = nlohmann::json::object();
  if (w.owned) {
    const auto proof = owner_proof(w.id, message);  // the sign action is the message's hex
    extra = {{"owner_address", proof.address}, {"owner_signature", proof.signature}, {"timestamp", proof.timestamp}};
  }
  return committee.sign(member, w.id, message, nullptr, extra);
}

// Signs through `member` and checks the signature with libsodium.
void expect_signs(e2e::Committee& committee, std::size_t member, const Wallet& w, const std::string& label) {
  const std::string message = "0x" + e2e::hex_of(label + " via member " + std::to_string(member));
  auto signature = sign(committee, member, w, message);
  ASSERT_TRUE(signature) << label << ", member " << member << "\n" << committee.dump();
  EXPECT_TRUE(verifies(*signature, message, w.key)) << label << ", member " << member << ": " << *signature;
}

std::vector<std::size_t> all_of(const e2e::Committee& committee) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < committee.size(); ++i) out.push_back(i);
  return out;
}

e2e::HttpResult post_reshare(e2e::Committee& committee, std::size_t via, const Wallet& w, std::size_t removed,
                             std::size_t added) {
  const auto proof = owner_proof(w.id, "reshare");
  return e2e::http("POST", committee[via].api("/reshare"),
                   nlohmann::json{{"wallet_id", w.id},
                                  {"removed_members", {committee[removed].peer_id}},
                                  {"replacements", {committee[added].peer_id}},
                                  {"owner_signature", proof.signature},
                                  {"timestamp", proof.timestamp}}
                       .dump());
}

// A refresh of a t-of-n wallet: every member switches to epoch 1, the address and group key stay,
// the new shares sign, and a member restarted after the switch loads the new share.
TEST(Refresh, Ed25519WalletRefreshedByItsCommitteeKeepsItsKeyAndSigns) {
  ASSERT_GE(sodium_init(), 0);
  struct Case {
    std::size_t size;
    std::uint16_t threshold;
  };
  for (const Case c : {Case{3, 2}, Case{5, 3}}) {
    SCOPED_TRACE(std::to_string(c.threshold) + "-of-" + std::to_string(c.size));
    e2e::Committee committee({.size = c.size});
    auto w = create(committee, "e2e-refresh-" + std::to_string(c.size), false, c.threshold);
    ASSERT_TRUE(w) << committee.dump();
    expect_signs(committee, 0, *w, "before refresh");
    const std::size_t last = c.size - 1;

    const auto proof = owner_proof(w->id, "refresh");
    auto sent = e2e::http("POST", committee[1].api("/refresh"),
                          nlohmann::json{{"wallet_id", w->id},
                                         {"owner_signature", proof.signature},
                                         {"timestamp", proof.timestamp}}
                              .dump());
    ASSERT_EQ(sent.status, 200) << sent.body;

    ASSERT_TRUE(each_logged(committee, all_of(committee), "switched to epoch 1")) << committee.dump();
    EXPECT_EQ(committee.count_in_output("switched to epoch 1"), c.size);
    for (std::size_t i = 0; i < c.size; ++i) EXPECT_TRUE(lists(committee, i, w->address)) << "member " << i;
    expect_signs(committee, 0, *w, "after refresh");
    expect_signs(committee, last, *w, "after refresh");

    committee.stop(last);
    committee.restart(last);
    EXPECT_EQ(committee.count_in_output(last, "Recovered wallet '" + w->id + "' (curve=ed25519, epoch=1"), 1u)
        << "a restart after the switch should load the new share";
    expect_signs(committee, 0, *w, "after refresh and a restart");
  }
}

// One member replaced by a fourth agent: the new committee signs under the same key, the new agent
// included, and the removed agent wipes its share, also from disk.
TEST(Refresh, ReshareReplacesOneMemberWithAFourthAgent) {
  ASSERT_GE(sodium_init(), 0);
  const std::string id = "e2e-reshare";
  e2e::Committee committee({.owners = {{id, owner_address()}}});
  auto w = create(committee, id, true);
  ASSERT_TRUE(w) << committee.dump();
  const std::size_t fourth = committee.add_member();

  auto sent = post_reshare(committee, 0, *w, 2, fourth);
  ASSERT_EQ(sent.status, 200) << sent.body;

  ASSERT_TRUE(each_logged(committee, {0, 1, fourth}, "switched to epoch 1")) << committee.dump();
  ASSERT_TRUE(each_logged(committee, {2}, "Removed from the committee of wallet " + id)) << committee.dump();
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, fourth})
    EXPECT_TRUE(comes_to_list(committee, i, *w, true)) << "member " << i;
  EXPECT_TRUE(comes_to_list(committee, 2, *w, false));
  expect_signs(committee, fourth, *w, "after reshare");
  expect_signs(committee, 1, *w, "after reshare");

  const std::string recovered = "Recovered wallet '" + id + "'";
  const std::size_t loaded = committee.count_in_output(2, recovered);
  committee.stop(2);
  committee.restart(2);
  EXPECT_EQ(committee.count_in_output(2, recovered), loaded) << "the removed member's share came back after a restart";
  expect_signs(committee, 0, *w, "after reshare, the removed member restarted");
}

// A member gone for good (killed, never back) is replaced through /recover with the owner's proof
// over "recover": the remaining members and the new agent switch without it and sign.
TEST(Refresh, RecoverReplacesAMemberThatIsGoneForGood) {
  ASSERT_GE(sodium_init(), 0);
  const std::string id = "e2e-recover";
  e2e::Committee committee({.owners = {{id, owner_address()}}});
  auto w = create(committee, id, true);
  ASSERT_TRUE(w) << committee.dump();
  const std::string gone = committee[2].peer_id;
  committee.kill(2);
  const std::size_t fourth = committee.add_member();

  const auto proof = owner_proof(id, "recover");
  auto sent = e2e::http("POST", committee[1].api("/recover"),
                        nlohmann::json{{"wallet_id", id},
                                       {"old_peer_id", gone},
                                       {"new_peer_id", committee[fourth].peer_id},
                                       {"owner_signature", proof.signature},
                                       {"timestamp", proof.timestamp}}
                            .dump());
  ASSERT_EQ(sent.status, 200) << sent.body;

  ASSERT_TRUE(each_logged(committee, {0, 1, fourth}, "switched to epoch 1")) << committee.dump();
  EXPECT_TRUE(comes_to_list(committee, fourth, *w, true));
  expect_signs(committee, fourth, *w, "after recovery");
  expect_signs(committee, 0, *w, "after recovery");
}

// A member SIGKILLed after it stored its staged share and before it could switch: the new member
// is frozen (SIGSTOP) from before the reshare, so nobody can have every acknowledgement yet. The
// others switch without it; the killed member comes back with its staged share reloaded (not
// active: it still holds the old epoch) and acknowledges again, while the new committee signs.
//
// That it then switches too is left to the in-process tests: its peers do not hear a restarted
// member for minutes (gossip scoring keeps the mesh-delivery penalty of its disconnection).
TEST(Refresh, MemberKilledAfterStagingComesBackWithItsStagedShare) {
  ASSERT_GE(sodium_init(), 0);
  const std::string id = "e2e-staged-kill";
  e2e::Committee committee({.owners = {{id, owner_address()}}});
  auto w = create(committee, id, true);
  ASSERT_TRUE(w) << committee.dump();
  const std::size_t fourth = committee.add_member();
  committee.freeze(fourth);

  auto sent = post_reshare(committee, 0, *w, 2, fourth);
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string staged = "Staged the new key share for wallet " + id + " epoch 1";
  ASSERT_TRUE(each_logged(committee, {0, 1}, staged)) << committee.dump();
  // Member 1's acknowledgement is out (member 0 has it), and so is its dealing for the frozen
  // member, handed to the network before it.
  ASSERT_TRUE(each_logged(committee, {0}, "acknowledgement for wallet " + id + " epoch 1 from " + committee[1].peer_id))
      << committee.dump();
  EXPECT_EQ(committee.count_in_output("switched to epoch 1"), 0u) << "switched before every acknowledgement";

  committee.kill(1);
  committee.thaw(fourth);
  ASSERT_TRUE(each_logged(committee, {0, fourth}, "switched to epoch 1")) << committee.dump();
  EXPECT_TRUE(each_logged(committee, {2}, "Removed from the committee of wallet " + id)) << committee.dump();

  committee.restart(1);
  EXPECT_EQ(committee.count_in_output(1, "Reloaded the staged share of wallet " + id + " epoch 1"), 1u)
      << committee.dump();
  EXPECT_EQ(committee.count_in_output(1, "Recovered wallet '" + id + "' (curve=ed25519, epoch=0"), 1u)
      << "the staged share must not load as the active one";
  expect_signs(committee, 0, *w, "while the killed member is back");
  expect_signs(committee, fourth, *w, "while the killed member is back");
}

}  // namespace
