// A peer of the network that is not in a wallet's committee publishes sign requests straight onto
// the signing topic, past every check of the HTTP API: the delegation-id path, wallets without an
// owner on chain, an owned wallet with a proof made by another key, and the owner's own request,
// already taken by a member's API, again under a new request id. Members must refuse each before
// any commitment or partial signature, and say so; the committee's own callers and the wallet's
// owner keep signing. Then it answers a live request with a commitment and a partial signature
// whose identifier is 200 kB of nested arrays: every member drops both unread and keeps running,
// and the wallet signs again.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "libs/base/compact.h"
#include "libs/base/hex.h"
#include "src/crypto/auth.h"
#include "src/crypto/wallet.h"
#include "src/network/registry/settings.h"
#include "src/network/topics/messages.h"
#include "src/network/topics/topics.h"
#include "tests/e2e/committee.h"
#include "tests/e2e/outside_peer.h"

namespace {

using namespace std::chrono_literals;
namespace topics = tallowmar::network::topics;
namespace sig = tallowmar::network::topics::signing;
using nlohmann::json;

// A request for `message` proved by `signer` the way a wallet's client proves it (typed data over
// the action "0x" + hex of the message, for the testnet profile the agents run).
sig::SignRequest proved(const std::string& id, const std::string& wallet, const std::string& message,
                        const tallowmar::crypto::NodeWallet& signer) {
  sig::SignRequest r;
  r.request_id = id;
  r.wallet_id = wallet;
  r.message.assign(message.begin(), message.end());
  auto auth = signer.sign_auth_message_at(wallet, "0x" + base::to_hex(r.message), tallowmar::crypto::auth::unix_now(),
                                          tallowmar::network::registry::chain_id(),
                                          tallowmar::network::registry::wallet_factory());
  if (!auth) throw std::runtime_error("proof: " + auth.error());
  r.owner_address = signer.address();
  r.owner_signature = auth->signature;
  r.auth_timestamp = auth->timestamp;
  return r;
}

TEST(OutsidePeer, RequestsFromOutsideTheCommitteeAreRefusedBeforeAnyoneSigns) {
  auto owner = tallowmar::crypto::NodeWallet::generate();
  auto stranger = tallowmar::crypto::NodeWallet::generate();
  const std::string zero_frost = "outsider-frost", ecdsa = "outsider-ecdsa", owned = "outsider-owned";
  e2e::Committee c({.primes_fixture = E2E_PRIMES_FIXTURE, .owners = {{owned, owner.address()}}});
  for (std::size_t i = 0; i < 3; ++i) ASSERT_FALSE(c[i].peer_id.empty()) << c.dump();
  ASSERT_TRUE(c.create_wallet(zero_frost, "ed25519")) << c.dump();
  ASSERT_TRUE(c.create_wallet(owned, "ed25519")) << c.dump();
  ASSERT_TRUE(c.create_wallet(ecdsa, "secp256k1", 120s)) << c.dump();
  // Partial signatures need pooled presignatures: a refusal must be what keeps them back.
  ASSERT_TRUE(harness::wait_until(
      [&] { return c.count_in_output("complete for wallet " + ecdsa + " — adding to pool") >= 2; }, 150s))
      << c.dump();

  e2e::OutsidePeer outsider("/ip4/127.0.0.1/tcp/" + std::to_string(c[0].p2p_port) + "/p2p/" + c[0].peer_id);
  ASSERT_TRUE(harness::wait_until([&] { return outsider.connections() > 0 || outsider.failure(); }, 30s));
  ASSERT_FALSE(outsider.failure()) << *outsider.failure();

  struct Row {
    const char* what;
    std::string wallet;
    enum { Delegation, Stranger, Owner } proof;
    std::string refusal;  // in each member's log with the request id, or empty: the members sign
  };
  const std::string not_member = "author " + outsider.id() + " is not a member of the wallet's committee";
  const Row rows[] = {
      // Every agent has a delegation engine; the request carries no delegate's proof and names a
      // grant nobody holds.
      {"delegated, FROST", zero_frost, Row::Delegation, "Delegation verification failed for request"},
      {"delegated, ECDSA", ecdsa, Row::Delegation, "Delegation verification failed for request"},
      {"no owner on chain, FROST made without a creator", zero_frost, Row::Stranger, not_member},
      {"no owner on chain, ECDSA", ecdsa, Row::Stranger, not_member},
      {"owned, a stranger's proof", owned, Row::Stranger, "!= wallet creator"},
      {"owned, the owner's own proof", owned, Row::Owner, ""},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string id = "outside-" + std::to_string(n++) + "-" + outsider.id().substr(0, 8);
    sig::SignRequest r = proved(id, row.wallet, "pay to the outsider " + std::to_string(n),
                                row.proof == Row::Owner ? owner : stranger);
    if (row.proof == Row::Delegation) {
      r.owner_address.reset();
      r.owner_signature.reset();
      r.auth_timestamp.reset();
      r.delegation_id = "grant-of-nobody";
      r.delegate_address = stranger.address();
    }
    // The mesh takes a heartbeat or two to form after the connection: publish until every member
    // has the request (gossip drops a repeat of bytes it has seen).
    bool reached = harness::wait_until(
        [&] {
          if (c.count_in_output("Received sign request " + id) < 3)
            outsider.publish_message(topics::kSigningTopic, topics::SigningMessage{r});
          return c.count_in_output("Received sign request " + id) >= 3;
        },
        60s);
    ASSERT_TRUE(reached) << c.dump();
    if (row.refusal.empty()) {
      // Every member answered with its commitment (nobody coordinates it, so it goes no further).
      EXPECT_TRUE(harness::wait_until([&] { return c.count_in_output("Sign round1 for " + id) >= 3; }, 30s)) << c.dump();
      continue;
    }
    EXPECT_TRUE(harness::wait_until(
        [&] {
          std::size_t refused = 0;
          for (std::size_t i = 0; i < 3; ++i) {
            const std::string out = c[i].agent->output();
            for (auto at = out.find(id); at != std::string::npos; at = out.find(id, at + 1)) {
              auto line_end = out.find('\n', at);
              auto line_start = out.rfind('\n', at);
              std::string line = out.substr(line_start + 1, line_end - line_start - 1);
              if (line.find(row.refusal) != std::string::npos) {
                ++refused;
                break;
              }
            }
          }
          return refused == 3;
        },
        30s))
        << c.dump();
    EXPECT_EQ(c.count_in_output("Sign round1 for " + id), 0u);
    EXPECT_EQ(c.count_in_output("ECDSA signing " + id), 0u);
    EXPECT_EQ(c.count_in_output("ECDSA partial signature broadcast for " + id), 0u);
    for (std::size_t i = 0; i < 3; ++i) {
      auto got = e2e::http("GET", c[i].api("/sign/" + id));
      auto doc = json::parse(got.body, nullptr, false);
      EXPECT_TRUE(got.status == 404 || (doc.is_object() && doc.value("status", "") != "complete")) << got.body;
    }
  }

  {
    SCOPED_TRACE("the owner's request taken by a member's API, republished by the outsider under a new id");
    const std::string message = "pay the owner once";
    sig::SignRequest taken = proved("unused", owned, message, owner);
    std::string request_id;
    ASSERT_TRUE(c.sign(0, owned, "0x" + base::to_hex(taken.message), &request_id,
                       {{"owner_address", owner.address()},
                        {"owner_signature", *taken.owner_signature},
                        {"timestamp", *taken.auth_timestamp}}))
        << c.dump();
    // Every member admitted it, and with it recorded its proof.
    ASSERT_TRUE(harness::wait_until([&] { return c.count_in_output("Sign round1 for " + request_id) >= 3; }, 30s))
        << c.dump();
    sig::SignRequest copy = taken;
    copy.request_id = "republished-" + outsider.id().substr(0, 8);
    ASSERT_TRUE(harness::wait_until(
        [&] {
          if (c.count_in_output("Received sign request " + copy.request_id) < 3)
            outsider.publish_message(topics::kSigningTopic, topics::SigningMessage{copy});
          return c.count_in_output("Received sign request " + copy.request_id) >= 3;
        },
        60s))
        << c.dump();
    EXPECT_TRUE(harness::wait_until(
        [&] {
          return c.count_in_output("Dropping sign request " + copy.request_id + " for wallet " + owned + " from " +
                                   outsider.id() + ": its owner proof was already used by another request") >= 3;
        },
        30s))
        << c.dump();
    EXPECT_EQ(c.count_in_output("Sign round1 for " + copy.request_id), 0u) << c.dump();
  }

  // A request the owner proved is live on every member once each has committed (the outsider
  // coordinates nothing, so it stays open until it times out): the outsider answers it with a
  // commitment and a partial signature whose identifier is 200 kB of nested arrays. A try whose
  // request timed out before they reached every member is made again with a new request.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const topics::Bytes deep_id(deep.begin(), deep.end());
  bool every_member_dropped_both = false;
  for (int attempt = 0; attempt < 4 && !every_member_dropped_both; ++attempt) {
    const std::string id = "outside-deep-" + std::to_string(attempt) + "-" + outsider.id().substr(0, 8);
    const sig::SignRequest r = proved(id, owned, "pay to the outsider, deep " + std::to_string(attempt), owner);
    ASSERT_TRUE(harness::wait_until(
        [&] {
          if (c.count_in_output("Received sign request " + id) < 3)
            outsider.publish_message(topics::kSigningTopic, topics::SigningMessage{r});
          return c.count_in_output("Sign round1 for " + id) >= 3;
        },
        60s))
        << c.dump();
    const std::string dropped_commitment = "Dropping commitment from " + outsider.id() + " for " + id + ": not a member";
    const std::string dropped_share = "Dropping partial sig for " + id + ": " + outsider.id() + " is not a member";
    int n = 0;
    every_member_dropped_both = harness::wait_until(
        [&] {
          bool all = true;
          for (std::size_t i = 0; i < 3; ++i)
            all = all && c.count_in_output(i, dropped_commitment) > 0 && c.count_in_output(i, dropped_share) > 0;
          if (all) return true;
          // Bytes of their own each time: gossip drops a repeat of a message it has seen.
          const std::string tag = std::to_string(n++);
          const topics::Bytes payload(tag.begin(), tag.end());
          outsider.publish_message(topics::kSigningTopic,
                                   topics::SigningMessage{sig::Commitment{id, outsider.id(), deep_id, payload}});
          outsider.publish_message(topics::kSigningTopic,
                                   topics::SigningMessage{sig::PartialSignature{id, outsider.id(), deep_id, payload}});
          return false;
        },
        20s);
  }
  EXPECT_TRUE(every_member_dropped_both) << c.dump();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(e2e::http("GET", c[i].api("/health")).status, 200) << "member " << i;
  EXPECT_EQ(c.count_in_output("Failed to deserialize"), 0u) << c.dump();
  {
    const std::string message = "0x" + base::to_hex(base::as_bytes("owned, after the deep identifier"));
    auto auth = owner.sign_auth_message_at(owned, message, tallowmar::crypto::auth::unix_now(),
                                           tallowmar::network::registry::chain_id(),
                                           tallowmar::network::registry::wallet_factory());
    ASSERT_TRUE(auth) << auth.error();
    EXPECT_TRUE(c.sign(0, owned, message, nullptr,
                       {{"owner_address", owner.address()}, {"owner_signature", auth->signature}, {"timestamp", auth->timestamp}}))
        << c.dump();
  }

  // The committee's own callers still sign the wallets that have no owner.
  EXPECT_TRUE(c.sign(1, zero_frost, "0x6c6f63616c")) << c.dump();
  EXPECT_TRUE(c.sign(2, ecdsa, "0x" + std::string(64, 'b'))) << c.dump();
}

}  // namespace
