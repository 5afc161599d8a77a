// Key refresh, committee reshare and recovery of Ed25519 wallets on real agents, with owner proofs
// made by ethers and every signature checked by libsodium under the wallet's unchanged group key;
// then the runs that must change nothing: a member that never acknowledges, start messages from a
// peer outside the committee, owner proofs used a second time, a wallet without an owner asked for
// by a caller from elsewhere, and a threshold-ECDSA wallet (its signatures recovered by ethers).
//
// That an old share does not sign together with new ones is shown by the in-process tests: a
// member restarted here on a copy of its old HOME is not heard by its peers for minutes (they
// keep the mesh-delivery penalty of its disconnection), so it could not even ask. A dealer that
// sends a bad share or different commitments to different members is left to them too: the agent
// has no way to make one misbehave.
#include <sodium.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "libs/base/hex.h"
#include "libs/p2p/identity.h"
#include "src/network/topics/messages.h"
#include "src/network/topics/topics.h"
#include "tests/chain/harness.h"
#include "tests/e2e/committee.h"
#include "tests/e2e/outside.h"
#include "tests/e2e/outside_peer.h"
#include "tests/e2e/owned.h"

namespace {
using namespace std::chrono_literals;
using e2e::owned::recover_text;
using e2e::owned::reshare_text;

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
  const auto proof = owner_proof(w.id, reshare_text({committee[removed].peer_id}, {committee[added].peer_id}));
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

    // A wallet nobody owns is refreshed by its maintenance coordinator, the lowest-sorted member.
    auto ids = committee.peer_ids();
    const std::size_t coordinator = static_cast<std::size_t>(std::min_element(ids.begin(), ids.end()) - ids.begin());
    const auto proof = owner_proof(w->id, "refresh");
    auto sent = e2e::http("POST", committee[coordinator].api("/refresh"),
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
// over "recover:old=<gone>;new=<fourth>": the remaining members and the new agent switch without it
// and sign.
TEST(Refresh, RecoverReplacesAMemberThatIsGoneForGood) {
  ASSERT_GE(sodium_init(), 0);
  const std::string id = "e2e-recover";
  e2e::Committee committee({.owners = {{id, owner_address()}}});
  auto w = create(committee, id, true);
  ASSERT_TRUE(w) << committee.dump();
  const std::string gone = committee[2].peer_id;
  committee.kill(2);
  const std::size_t fourth = committee.add_member();

  const auto proof = owner_proof(id, recover_text(gone, committee[fourth].peer_id));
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
  // Frozen before the others have its gossip subscriptions, it would be sent neither the reshare's
  // start nor its dealings (they are published only to peers known to take the topic); its first
  // heartbeat out (10 s after start) shows its gossip streams are up both ways.
  ASSERT_TRUE(harness::wait_until(
      [&] { return committee.count_in_output(fourth, "bytes to topic: tallowmar/heartbeat/v1") > 0; }, 60s))
      << committee.dump();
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

  // Handed to the network is not yet written out: member 1's dealing for the frozen member goes on
  // its own connection, signed and written by member 1's network task after the publish, and
  // nothing outside can see that write. Member 1 cannot switch while the new member is frozen (it
  // lacks that acknowledgement), so the kill can wait for the write.
  std::this_thread::sleep_for(2s);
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

// ---- runs that must leave every member on its old share ----

namespace topics = tallowmar::network::topics;

// The epoch `member` lists for the wallet (its periodic snapshot); nothing when it lists none.
std::optional<std::uint64_t> listed_epoch(e2e::Committee& committee, std::size_t member, const std::string& wallet_id) {
  auto r = e2e::http("GET", committee[member].api("/wallets"));
  auto doc = nlohmann::json::parse(r.body, nullptr, false);
  if (r.status != 200 || !doc.is_object() || !doc.contains("wallets") || !doc["wallets"].is_array()) return std::nullopt;
  for (const auto& w : doc["wallets"])
    if (w.value("wallet_id", "") == wallet_id) return w.value("epoch", std::uint64_t{0});
  return std::nullopt;
}

// No member logged a switch or a wipe for the wallet, and each of `holders` lists it at epoch 0.
void expect_nobody_switched(e2e::Committee& committee, const std::string& wallet_id,
                            const std::vector<std::size_t>& holders) {
  EXPECT_EQ(committee.count_in_output("of wallet " + wallet_id + " switched to epoch"), 0u) << committee.dump();
  EXPECT_EQ(committee.count_in_output("Removed from the committee of wallet " + wallet_id), 0u);
  for (auto m : holders) EXPECT_EQ(listed_epoch(committee, m, wallet_id), std::optional<std::uint64_t>{0}) << "member " << m;
}

// How a reshare with no acknowledgement from one member ends: the member is frozen (SIGSTOP) from
// before the owner's request, the others wait for it until their deadline, and then it is thawed
// or killed for good.
struct Unacknowledged {
  const char* what;
  bool frozen_is_new_member;  // else the staying member 1, which also never deals
  bool thaw;                  // else killed after the deadline
};

void run_unacknowledged(const Unacknowledged& row) {
  SCOPED_TRACE(row.what);
  ASSERT_GE(sodium_init(), 0);
  const std::string id = std::string("e2e-unacked-") + (row.frozen_is_new_member ? "new" : "staying");
  e2e::Committee committee({.owners = {{id, owner_address()}}});
  auto w = create(committee, id, true);
  ASSERT_TRUE(w) << committee.dump();
  const std::size_t fourth = committee.add_member();
  const std::size_t frozen = row.frozen_is_new_member ? fourth : 1;
  committee.freeze(frozen);

  auto sent = post_reshare(committee, 0, *w, 2, fourth);
  ASSERT_EQ(sent.status, 200) << sent.body;
  // A missing dealing ends a receiver's wait after 60 s; a missing acknowledgement parks the staged
  // share after 120 s. Generous limits: the deadlines are the agents' own.
  if (row.frozen_is_new_member) {
    ASSERT_TRUE(each_logged(committee, {0, 1}, "Parked the staged share of wallet " + id +
                                                   " epoch 1: not every member acknowledged within 120s",
                            300s))
        << committee.dump();
  } else {
    // The receiver whose deadline comes first says so; the other may hear its abort before its own.
    const std::string missing = committee[1].peer_id;
    ASSERT_TRUE(harness::wait_until(
        [&] {
          for (std::size_t m : {std::size_t{0}, fourth})
            if (committee.count_in_output(m, "Reshare of wallet " + id + " epoch 1 timed out after 60s: no dealing from [" +
                                                 missing + "]") == 0 &&
                committee.count_in_output(m, "Reshare aborted for wallet " + id +
                                                 " epoch 1: timeout:missing-dealings:" + missing) == 0)
              return false;
          return true;
        },
        240s))
        << committee.dump();
  }
  expect_nobody_switched(committee, id, {0, 2});

  if (row.thaw) {
    committee.thaw(frozen);
  } else {
    committee.kill(frozen);
  }
  // The old committee signs, the member the reshare would have removed included.
  expect_signs(committee, 0, *w, std::string(row.what) + ", afterwards");
  expect_signs(committee, 2, *w, std::string(row.what) + ", afterwards");
  expect_nobody_switched(committee, id, {0, 2});
}

TEST(RefreshFaults, AStayingMemberThatNeitherDealsNorAcknowledgesLeavesTheOldSharesSigning) {
  run_unacknowledged({"a staying member frozen during the reshare, thawed after the deadline", false, true});
}

TEST(RefreshFaults, ANewMemberThatNeverAcknowledgesLeavesTheOldSharesSigning) {
  run_unacknowledged({"the new member frozen during the reshare, killed after the deadline", true, false});
}

// Start messages published by a peer outside the committee, each carrying the owner's own valid
// proof, so that only the check of who sent it stands in the way: nobody joins, deals or switches.
TEST(RefreshFaults, StartMessagesFromAPeerOutsideTheCommitteeAreRefused) {
  ASSERT_GE(sodium_init(), 0);
  const std::string id = "e2e-forged-start";
  e2e::Committee committee({.owners = {{id, owner_address()}}});
  auto w = create(committee, id, true);
  ASSERT_TRUE(w) << committee.dump();

  e2e::OutsidePeer outsider("/ip4/127.0.0.1/tcp/" + std::to_string(committee[0].p2p_port) + "/p2p/" +
                            committee[0].peer_id);
  ASSERT_TRUE(harness::wait_until([&] { return outsider.connections() > 0 || outsider.failure(); }, 30s));
  ASSERT_FALSE(outsider.failure()) << *outsider.failure();

  auto old_committee = committee.peer_ids();
  std::sort(old_committee.begin(), old_committee.end());
  // The reshare would remove member 2 and hand its place, and a share, to the outsider.
  std::vector<std::string> new_committee = {committee[0].peer_id, committee[1].peer_id, outsider.id()};
  std::sort(new_committee.begin(), new_committee.end());
  const auto refresh = owner_proof(id, "refresh");
  const auto reshare = owner_proof(id, reshare_text({committee[2].peer_id}, {outsider.id()}));
  struct Row {
    const char* what;
    const char* op;
    topics::RefreshMessage message;
  };
  const Row rows[] = {
      {"a refresh", "refresh",
       {topics::refresh::InitRefresh{id, 1, refresh.address, refresh.signature, refresh.timestamp}}},
      {"a reshare that gives the outsider a share", "reshare",
       {topics::refresh::InitReshare{id, 1, old_committee, new_committee, {committee[2].peer_id},
                                     topics::CurveType::Ed25519, 2, reshare.address, reshare.signature,
                                     reshare.timestamp}}},
  };
  const std::string refusal = " from " + outsider.id() + ": the initiator " + outsider.id() +
                              " is not a member of the committee";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string text = std::string("Rejecting ") + row.op + " for wallet " + id + " epoch 1" + refusal;
    // The mesh takes a heartbeat or two to form after the connection: publish until every member
    // has refused it (gossip drops a repeat of bytes it has seen).
    EXPECT_TRUE(harness::wait_until(
        [&] {
          for (std::size_t i = 0; i < 3; ++i)
            if (committee.count_in_output(i, text) == 0) {
              outsider.publish_message(topics::kRefreshTopic, row.message);
              return false;
            }
          return true;
        },
        60s))
        << committee.dump();
  }
  EXPECT_EQ(committee.count_in_output("for wallet " + id + " epoch 1 (dealer="), 0u) << "somebody joined";
  EXPECT_EQ(committee.count_in_output("dealing to " + outsider.id()), 0u) << "somebody dealt to the outsider";
  expect_signs(committee, 0, *w, "after the forged starts");
  expect_signs(committee, 2, *w, "after the forged starts");
  expect_nobody_switched(committee, id, {0, 1, 2});
}

// An owner's proof starts one operation: sent again, to the member that took it or to another one
// (which saw it in the start message), it is refused, and with another committee change it proves
// nothing, since it names the change it was made for; the wallet signs as the first use left it.
// (The same reshare request again is refused before its proof is looked at: its replacement is a
// member by then.)
TEST(RefreshFaults, AnOwnerProofStartsOneOperationOnly) {
  ASSERT_GE(sodium_init(), 0);
  const std::string id = "e2e-replay";
  e2e::Committee committee({.owners = {{id, owner_address()}}});
  auto w = create(committee, id, true);
  ASSERT_TRUE(w) << committee.dump();
  const std::size_t fourth = committee.add_member();

  const auto refresh = owner_proof(id, "refresh");
  const std::string refresh_body =
      nlohmann::json{{"wallet_id", id}, {"owner_signature", refresh.signature}, {"timestamp", refresh.timestamp}}.dump();
  auto first = e2e::http("POST", committee[0].api("/refresh"), refresh_body);
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_TRUE(each_logged(committee, {0, 1, 2}, "of wallet " + id + " switched to epoch 1")) << committee.dump();

  const auto reshare = owner_proof(id, reshare_text({committee[2].peer_id}, {committee[fourth].peer_id}));
  auto reshare_body = [&](std::size_t removed, std::size_t added) {
    return nlohmann::json{{"wallet_id", id},
                          {"removed_members", {committee[removed].peer_id}},
                          {"replacements", {committee[added].peer_id}},
                          {"owner_signature", reshare.signature},
                          {"timestamp", reshare.timestamp}}
        .dump();
  };
  struct Row {
    const char* what;
    std::size_t via;
    std::string path, body;
    long status;
    std::string refusal;  // the answer's error (403), or what the member logs after its 200
  };
  auto check = [&](const Row& row) {
    SCOPED_TRACE(row.what);
    auto got = e2e::http("POST", committee[row.via].api(row.path), row.body);
    EXPECT_EQ(got.status, row.status) << got.body;
    if (row.status == 403) {
      auto error = nlohmann::json::parse(got.body, nullptr, false).value("error", "");
      EXPECT_TRUE(error.starts_with(row.refusal)) << got.body;
    } else {
      EXPECT_TRUE(each_logged(committee, {row.via}, row.refusal)) << committee.dump();
    }
  };
  // Another member recorded the proof as it admitted the start, in the record its API spends from.
  for (const Row& row : {
           Row{"the refresh again, at the member that took it", 0, "/refresh", refresh_body, 403,
               "Ownership proof already used"},
           Row{"the refresh again, at another member", 1, "/refresh", refresh_body, 403,
               "Ownership proof already used"},
       })
    check(row);

  auto second = e2e::http("POST", committee[0].api("/reshare"), reshare_body(2, fourth));
  ASSERT_EQ(second.status, 200) << second.body;
  ASSERT_TRUE(each_logged(committee, {0, 1, fourth}, "of wallet " + id + " switched to epoch 2")) << committee.dump();
  // The API checks a reshare against the committee it lists, which is its periodic snapshot.
  ASSERT_TRUE(harness::wait_until(
      [&] {
        return listed_epoch(committee, 0, id) == 2u && listed_epoch(committee, 1, id) == 2u &&
               listed_epoch(committee, fourth, id) == 2u;
      },
      20s));
  // Over another change the proof recovers another signer, wherever it is sent.
  for (const Row& row : {
           Row{"its proof for another change, at the member that took it", 0, "/reshare", reshare_body(fourth, 2), 403,
               "Signer does not match wallet owner"},
           Row{"its proof for another change, at a staying member", 1, "/reshare", reshare_body(fourth, 2), 403,
               "Signer does not match wallet owner"},
           Row{"its proof for another change, at the new member", fourth, "/reshare", reshare_body(fourth, 2), 403,
               "Signer does not match wallet owner"},
       })
    check(row);

  EXPECT_EQ(committee.count_in_output("Joining refresh for wallet " + id + " epoch 2"), 0u);
  EXPECT_EQ(committee.count_in_output("Joining reshare for wallet " + id + " epoch 3"), 0u);
  EXPECT_EQ(committee.count_in_output("of wallet " + id + " switched to epoch 3"), 0u);
  expect_signs(committee, 0, *w, "after the replays");
  expect_signs(committee, fourth, *w, "after the replays");
}

// A wallet with no owner on chain is changed only at the request of a caller on the agent's own
// host: from another host (a network namespace of the test's own), or from a page of another site
// through a loopback connection, the proof of any key is refused. A local caller's reshare, and
// its refresh at a member that is not the wallet's maintenance coordinator, are refused by that
// member's node, and the route answers with the node's reason at once (an unowned wallet is
// reshared only automatically, when its members confirm the removed ones dead, and refreshed only
// by its coordinator). A local key generation whose creator is no address is refused the same way
// and reaches nobody. Every member stays on its share.
TEST(RefreshFaults, AWalletWithoutAnOwnerIsNotChangedAtTheRequestOfARemoteCaller) {
  ASSERT_GE(sodium_init(), 0);
  const std::string id = "e2e-unowned";
  e2e::Committee committee;
  auto w = create(committee, id, false);
  ASSERT_TRUE(w) << committee.dump();
  const std::size_t fourth = committee.add_member();
  std::string why;
  auto outside = e2e::Outside::create(why);

  const auto refresh = owner_proof(id, "refresh");
  const auto reshare = owner_proof(id, reshare_text({committee[2].peer_id}, {committee[fourth].peer_id}));
  const auto recover = owner_proof(id, recover_text(committee[2].peer_id, committee[fourth].peer_id));
  const std::string refresh_body =
      nlohmann::json{{"wallet_id", id}, {"owner_signature", refresh.signature}, {"timestamp", refresh.timestamp}}.dump();
  const std::string reshare_body = nlohmann::json{{"wallet_id", id},
                                                  {"removed_members", {committee[2].peer_id}},
                                                  {"replacements", {committee[fourth].peer_id}},
                                                  {"owner_signature", reshare.signature},
                                                  {"timestamp", reshare.timestamp}}
                                       .dump();
  const std::string recover_body = nlohmann::json{{"wallet_id", id},
                                                  {"old_peer_id", committee[2].peer_id},
                                                  {"new_peer_id", committee[fourth].peer_id},
                                                  {"owner_signature", recover.signature},
                                                  {"timestamp", recover.timestamp}}
                                       .dump();
  struct Row {
    const char* what;
    bool from_outside;
    std::string path, body;
    std::vector<std::string> headers;
  };
  const Row rows[] = {
      {"refresh from another host", true, "/refresh", refresh_body, {}},
      {"reshare from another host", true, "/reshare", reshare_body, {}},
      {"recover from another host", true, "/recover", recover_body, {}},
      {"refresh through a rebound name", false, "/refresh", refresh_body, {"Host: evil.example"}},
      {"reshare for a page of another site", false, "/reshare", reshare_body, {"Origin: https://evil.example"}},
      {"recover for a page of another site", false, "/recover", recover_body, {"Origin: https://evil.example"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.from_outside && !outside) {
      std::cout << "skipped \"" << row.what << "\": " << why << "\n";
      continue;
    }
    e2e::Call call{.method = "POST", .body = row.body, .headers = row.headers};
    call.url = row.from_outside ? outside->url(committee[0].api_port, row.path) : committee[0].api(row.path);
    auto got = row.from_outside ? outside->request(call) : e2e::request(call);
    EXPECT_EQ(got.status, 403) << got.body;
    EXPECT_EQ(got.json(), (nlohmann::json{{"error", "wallet has no registered owner"}}));
  }

  auto ids = committee.peer_ids();
  ids.pop_back();  // the fourth agent holds nothing
  const std::string coordinator = *std::min_element(ids.begin(), ids.end());
  const std::size_t not_coordinator = committee[0].peer_id == coordinator ? 1 : 0;
  const std::string bad_creator_dkg = nlohmann::json{{"wallet_id", "e2e-bad-creator"},
                                                     {"participants", ids},
                                                     {"threshold", 2},
                                                     {"creator", "0xabc"}}
                                          .dump();
  struct LocalRow {
    const char* what;
    std::size_t via;
    std::string path, body;
    long status;
    std::string refusal;  // how the node's reason starts
  };
  const LocalRow local_rows[] = {
      {"a local reshare", 1, "/reshare", reshare_body, 403,
       "Cannot reshare wallet " + id + ": wallet has no registered owner, and "},
      {"a local refresh at a member that is not the coordinator", not_coordinator, "/refresh", refresh_body, 403,
       "Cannot refresh wallet " + id + ": wallet has no registered owner, and only its maintenance coordinator " +
           coordinator + " may refresh it, not " + committee[not_coordinator].peer_id},
      {"a local key generation whose creator is no address", 0, "/dkg/initiate", bad_creator_dkg, 400,
       "Cannot start the key generation of wallet e2e-bad-creator: creator 0xabc is not an address (0x and 40 hex "
       "digits)"},
  };
  for (const auto& row : local_rows) {
    SCOPED_TRACE(row.what);
    auto got = e2e::http("POST", committee[row.via].api(row.path), row.body);
    EXPECT_EQ(got.status, row.status) << got.body;
    const auto error = nlohmann::json::parse(got.body, nullptr, false).value("error", "");
    EXPECT_TRUE(error.starts_with(row.refusal)) << got.body;
  }

  EXPECT_EQ(committee.count_in_output("Joining refresh for wallet " + id), 0u);
  EXPECT_EQ(committee.count_in_output("Joining reshare for wallet " + id), 0u);
  expect_signs(committee, 0, *w, "after the refused requests");
  expect_signs(committee, 2, *w, "after the refused requests");
  expect_nobody_switched(committee, id, {0, 1, 2});
  EXPECT_EQ(committee.count_in_output("DKG init for wallet e2e-bad-creator"), 0u) << "the refused start went out";
}

// Requests for an owned wallet that its committee cannot carry out are refused by the route at once,
// with the reason, and change nothing: a recovery signed by a member's node wallet (not the owner),
// and, once the owner has reshared the 2-of-3 wallet to a 2-of-2 one, a recovery or reshare that
// would leave fewer than two of its members to deal. The member the reshare removed no longer holds
// the wallet: a signing request sent to it is refused as not found, never published, so no member
// waits for it and times out.
TEST(RefreshFaults, RequestsTheCommitteeCannotCarryOutAreRefusedAtOnce) {
  ASSERT_GE(sodium_init(), 0);
  const std::string id = "e2e-refused-starts";
  e2e::Committee committee({.owners = {{id, owner_address()}}});
  auto w = create(committee, id, true);
  ASSERT_TRUE(w) << committee.dump();
  const std::string elsewhere = p2p::Identity::generate().peer_id().to_base58();
  auto error_of = [](const e2e::HttpResult& r) {
    return nlohmann::json::parse(r.body, nullptr, false).value("error", "");
  };

  // A loopback recovery without a proof is signed by the node wallet, which is not the owner.
  auto node_signed = e2e::http("POST", committee[0].api("/recover"),
                               nlohmann::json{{"wallet_id", id},
                                              {"old_peer_id", committee[2].peer_id},
                                              {"new_peer_id", elsewhere},
                                              {"agent_peer_id", committee[0].peer_id}}
                                   .dump());
  EXPECT_EQ(node_signed.status, 403) << node_signed.body;
  EXPECT_TRUE(error_of(node_signed).starts_with("Cannot reshare wallet " + id + ": signer ")) << node_signed.body;
  EXPECT_NE(error_of(node_signed).find("does not match the wallet's creator " + e2e::owned::lower(owner_address())),
            std::string::npos)
      << node_signed.body;
  expect_nobody_switched(committee, id, {0, 1, 2});

  // The owner takes member 2 out: the wallet is 2-of-2.
  const auto shrink = owner_proof(id, reshare_text({committee[2].peer_id}, {}));
  auto shrunk = e2e::http("POST", committee[0].api("/reshare"),
                          nlohmann::json{{"wallet_id", id},
                                         {"removed_members", {committee[2].peer_id}},
                                         {"owner_signature", shrink.signature},
                                         {"timestamp", shrink.timestamp}}
                              .dump());
  ASSERT_EQ(shrunk.status, 200) << shrunk.body;
  ASSERT_TRUE(each_logged(committee, {0, 1}, "of wallet " + id + " switched to epoch 1")) << committee.dump();
  ASSERT_TRUE(each_logged(committee, {2}, "Removed from the committee of wallet " + id)) << committee.dump();
  // The routes check against the committee the API lists, its periodic snapshot.
  ASSERT_TRUE(harness::wait_until(
      [&] { return listed_epoch(committee, 0, id) == 1u && listed_epoch(committee, 1, id) == 1u; }, 20s));
  ASSERT_TRUE(comes_to_list(committee, 2, *w, false));

  const std::string too_few = "Cannot recover wallet " + id +
                              ": only 1 of its 2 members would stay, and at least the threshold 2 of them must stay to "
                              "deal the new shares; with no more members than its threshold, none of them can be "
                              "removed or replaced";
  const auto recover = owner_proof(id, recover_text(committee[1].peer_id, committee[2].peer_id));
  const auto reshare = owner_proof(id, reshare_text({committee[1].peer_id}, {committee[2].peer_id}));
  struct Row {
    const char* what;
    std::size_t via;
    std::string path, body;
    long status;
    std::string error;
  };
  const Row rows[] = {
      {"a recovery of one of the two", 0, "/recover",
       nlohmann::json{{"wallet_id", id},
                      {"old_peer_id", committee[1].peer_id},
                      {"new_peer_id", committee[2].peer_id},
                      {"owner_signature", recover.signature},
                      {"timestamp", recover.timestamp}}
           .dump(),
       400, too_few},
      {"a reshare replacing one of the two", 1, "/reshare",
       nlohmann::json{{"wallet_id", id},
                      {"removed_members", {committee[1].peer_id}},
                      {"replacements", {committee[2].peer_id}},
                      {"owner_signature", reshare.signature},
                      {"timestamp", reshare.timestamp}}
           .dump(),
       400, "Cannot reshare" + too_few.substr(std::string("Cannot recover").size())},
      {"a signing request at the removed member", 2, "/sign",
       nlohmann::json{{"wallet_id", id}, {"message", "0x" + e2e::hex_of("to the removed member")}}.dump(), 404,
       "Wallet " + id + " not found on this agent"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto got = e2e::http("POST", committee[row.via].api(row.path), row.body);
    EXPECT_EQ(got.status, row.status) << got.body;
    EXPECT_EQ(error_of(got), row.error) << got.body;
  }
  EXPECT_EQ(committee.count_in_output("Joining reshare for wallet " + id + " epoch 2"), 0u);
  EXPECT_EQ(committee.count_in_output("of wallet " + id + " switched to epoch 2"), 0u);
  for (std::size_t m : {0, 1})
    EXPECT_EQ(listed_epoch(committee, m, id), std::optional<std::uint64_t>{1}) << "member " << m;
  expect_signs(committee, 0, *w, "after the refusals");
  expect_signs(committee, 1, *w, "after the refusals");
  // A request that went out and was dropped would have timed out after 10 s on the members.
  std::this_thread::sleep_for(11s);
  EXPECT_EQ(committee.count_in_output("Signing timed out"), 0u) << committee.dump();
}

// A threshold-ECDSA wallet cannot be refreshed or reshared (the FROST redistribution does not apply
// to its shares): the API of a member that holds it refuses the request with the members' reason
// before it spends the proof, nobody joins, and the wallet signs on, ethers recovering its address.
TEST(RefreshFaults, AThresholdEcdsaWalletIsRefusedAndKeepsSigning) {
  const std::string id = "e2e-ecdsa-refused";
  e2e::Committee committee({.primes_fixture = E2E_PRIMES_FIXTURE});
  auto address = committee.create_wallet(id, "secp256k1", 120s);
  ASSERT_TRUE(address) << committee.dump();
  ASSERT_TRUE(harness::wait_until(
      [&] { return committee.count_in_output("complete for wallet " + id + " — adding to pool") >= 2; }, 150s))
      << committee.dump();

  const auto refresh = owner_proof(id, "refresh");
  const auto reshare = owner_proof(id, reshare_text({committee[2].peer_id}, {}));
  struct Row {
    const char* what;
    std::size_t via;
    std::string path, body, refusal;
  };
  const std::string why = " ECDSA wallet " + id +
                          ": key refresh and reshare are not available for threshold-ECDSA (CGGMP21) shares";
  const Row rows[] = {
      {"refresh", 0, "/refresh",
       nlohmann::json{{"wallet_id", id}, {"owner_signature", refresh.signature}, {"timestamp", refresh.timestamp}}.dump(),
       "Cannot refresh" + why},
      {"reshare", 1, "/reshare",
       nlohmann::json{{"wallet_id", id},
                      {"removed_members", {committee[2].peer_id}},
                      {"owner_signature", reshare.signature},
                      {"timestamp", reshare.timestamp}}
           .dump(),
       "Cannot reshare" + why},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto got = e2e::http("POST", committee[row.via].api(row.path), row.body);
    EXPECT_EQ(got.status, 400) << got.body;
    EXPECT_EQ(nlohmann::json::parse(got.body, nullptr, false), (nlohmann::json{{"error", row.refusal}}));
  }
  EXPECT_EQ(committee.count_in_output("Joining refresh for wallet " + id), 0u);
  EXPECT_EQ(committee.count_in_output("Joining reshare for wallet " + id), 0u);

  const std::string digest = "0x" + std::string(64, 'c');
  auto signature = committee.sign(0, id, digest);
  ASSERT_TRUE(signature) << committee.dump();
  auto recovered = chain_test::ethers_oracle(
      nlohmann::json::array({{{"kind", "recover"}, {"digest", digest}, {"signature", "0x" + *signature}}}));
  EXPECT_EQ(recovered.at(0).get<std::string>(), *address) << "ethers recovers another signer";
  expect_nobody_switched(committee, id, {0, 1, 2});
}

}  // namespace
