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

TEST(Committee, Ed25519WalletSignsThroughNodeCommandsAndLibsodiumVerifies) {
  Committee c(3);
  ASSERT_TRUE(c.fully_connected(30s)) << "agents did not connect";

  // A key generation whose init beat the gossip mesh is simply tried again under a new id.
  std::string wallet;
  bool made = false;
  for (int attempt = 0; attempt < 3 && !made; ++attempt) {
    wallet = "wallet-ed-" + std::to_string(attempt);
    rest::InitiateDkg dkg;
    dkg.wallet_id = wallet;
    dkg.participants = c.peer_ids();
    dkg.curve = "ed25519";
    dkg.threshold = 2;
    c.agent(0).commands->send(std::move(dkg));
    made = Committee::wait_until(
        [&] {
          for (std::size_t i = 0; i < c.size(); ++i) {
            auto ids = c.read(i, [](rest::SharedState& s) { return s.wallet_ids; });
            if (std::find(ids.begin(), ids.end(), wallet) == ids.end()) return false;
          }
          return true;
        },
        30s);
  }
  ASSERT_TRUE(made) << "key generation did not complete on every agent";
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

}  // namespace
}  // namespace tallowmar::node
