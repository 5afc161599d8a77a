// Three agents on loopback make an Ed25519 wallet and sign with it, driven only through
// NodeCommands and read back only through SharedState; libsodium checks the signature.
#include <gtest/gtest.h>
#include <sodium.h>

#include "libs/base/hex.h"
#include "src/node/committee_rig.h"

namespace tallowmar::node {
namespace {

using namespace std::chrono_literals;
using testing::Committee;
namespace rest = api::rest;

// The group key of `wallet_id` from an agent's WalletCreated event.
std::optional<std::string> created_key(testing::Agent& agent, const std::string& wallet_id) {
  while (auto item = agent.events->try_recv()) {
    auto* bus = std::get_if<rest::BusItem>(&*item);
    if (!bus) continue;
    if (auto* created = std::get_if<rest::ev::WalletCreated>(&(*bus)->event); created && created->wallet_id == wallet_id)
      return created->public_key;
  }
  return std::nullopt;
}

// A 2-of-n Ed25519 wallet of the agents `members` (indices), started by the first of them; its id,
// or none when key generation did not complete on every member. A key generation whose init beat
// the gossip mesh is simply tried again under a new id.
std::optional<std::string> make_wallet(Committee& c, const std::string& prefix, const std::vector<std::size_t>& members) {
  std::vector<std::string> peers;
  for (auto i : members) peers.push_back(c.agent(i).peer_id);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string wallet = prefix + std::to_string(attempt);
    rest::InitiateDkg dkg;
    dkg.wallet_id = wallet;
    dkg.participants = peers;
    dkg.curve = "ed25519";
    dkg.threshold = 2;
    c.agent(members.front()).commands->send(std::move(dkg));
    const bool made = Committee::wait_until(
        [&] {
          for (auto i : members) {
            auto ids = c.read(i, [](rest::SharedState& s) { return s.wallet_ids; });
            if (std::find(ids.begin(), ids.end(), wallet) == ids.end()) return false;
          }
          return true;
        },
        30s);
    if (made) return wallet;
  }
  return std::nullopt;
}

TEST(Committee, Ed25519WalletSignsThroughNodeCommandsAndLibsodiumVerifies) {
  Committee c(3);
  ASSERT_TRUE(c.fully_connected(30s)) << "agents did not connect";

  auto made = make_wallet(c, "wallet-ed-", {0, 1, 2});
  ASSERT_TRUE(made) << "key generation did not complete on every agent";
  const std::string wallet = *made;
  auto key_hex = created_key(c.agent(0), wallet);
  ASSERT_TRUE(key_hex);
  auto key = base::from_hex(*key_hex);
  ASSERT_TRUE(key) << key.error();
  ASSERT_EQ(key->size(), crypto_sign_PUBLICKEYBYTES);

  // Agent 1's API takes the request: agent 1 coordinates.
  const std::string text = "transfer 1 unit to the committee's favourite charity";
  std::vector<std::uint8_t> message(text.begin(), text.end());
  c.agent(1).commands->send(c.sign_request("req-ed-1", wallet, message));
  std::string signature;
  ASSERT_TRUE(Committee::wait_until(
      [&] {
        auto r = c.result(1, "req-ed-1");
        if (!r || r->empty()) return false;
        signature = *r;
        return true;
      },
      30s));
  ASSERT_EQ(rest::read_sign_result(signature).status, rest::SignStatus::Complete) << signature;
  auto sig = base::from_hex(signature);
  ASSERT_TRUE(sig) << sig.error();
  ASSERT_EQ(sig->size(), crypto_sign_BYTES);
  EXPECT_EQ(crypto_sign_verify_detached(sig->data(), message.data(), message.size(), key->data()), 0);

  // The coordinator counted it once.
  EXPECT_TRUE(Committee::wait_until([&] { return c.read(1, [](rest::SharedState& s) { return s.total_signings; }) == 1; }, 10s));
}

// Agent 2 is connected to the committee of agents 0 and 1 but holds none of its wallet, so no
// result for that wallet can reach it: the 2,000 requests it takes for the wallet fail at once
// with the reason (not at a deadline, not pending for ever), and a signature it coordinates after
// them for a wallet it does hold reads back there as complete.
TEST(Committee, RequestsForAnotherCommitteesWalletFailAtOnceAndLaterResultsStayReadable) {
  Committee c(3);
  ASSERT_TRUE(c.fully_connected(30s)) << "agents did not connect";
  auto made = make_wallet(c, "wallet-pair-", {0, 1});
  ASSERT_TRUE(made) << "key generation did not complete on both members";
  const std::string wallet = *made;
  auto own = make_wallet(c, "wallet-own-", {2, 1});
  ASSERT_TRUE(own) << "key generation did not complete on both members";

  constexpr int kRequests = 2000;
  for (int i = 0; i < kRequests; ++i)
    c.agent(2).commands->send(c.sign_request("elsewhere-" + std::to_string(i), wallet, {std::uint8_t(i), 1}));
  const std::string reason = "wallet " + wallet + " is not held by this agent";
  int failed = 0;
  Committee::wait_until(
      [&] {
        failed = c.read(2, [&](rest::SharedState& s) {
          int n = 0;
          for (int i = 0; i < kRequests; ++i) {
            auto it = s.signing_results.find("elsewhere-" + std::to_string(i));
            if (it == s.signing_results.end()) continue;
            auto outcome = rest::read_sign_result(it->second.second);
            if (outcome.status == rest::SignStatus::Failed && outcome.text == reason) ++n;
          }
          return n;
        });
        return failed == kRequests;
      },
      60s);
  EXPECT_EQ(failed, kRequests);

  const std::string text = "after the refusals";
  c.agent(2).commands->send(c.sign_request("req-after", *own, std::vector<std::uint8_t>(text.begin(), text.end())));
  std::optional<std::string> signature;
  ASSERT_TRUE(Committee::wait_until(
      [&] {
        signature = c.result(2, "req-after");
        return signature && !signature->empty();
      },
      30s));
  EXPECT_EQ(rest::read_sign_result(*signature).status, rest::SignStatus::Complete) << *signature;
  // Over the pruning bound and all young: nothing goes, and the signature stays through the syncs
  // that follow (that it stays ten minutes is the sync's own test, on a clock of its own).
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(c.result(2, "req-after"), signature);
  EXPECT_EQ(c.read(2, [](rest::SharedState& s) { return s.signing_results.size(); }), std::size_t(kRequests + 1));
}

}  // namespace
}  // namespace tallowmar::node
