// A peer of the network that is not in a wallet's committee publishes sign requests straight onto
// the signing topic, past every check of the HTTP API: the delegation-id path, wallets without an
// owner on chain, an owned wallet with a proof made by another key, with the owner's own proof, and
// the owner's request, already taken by a member's API, again under a new request id. Only a
// member's request counts: every member drops each before it reads the proof, leaving a debug line
// and nothing else, so none gets a commitment, a refusal or an info line; the owner's proof it
// carried is still unspent and signs through a member's API, and the committee's own callers keep
// signing. Then, while a request a member's API took is live (a threshold-3 wallet with one member
// frozen, so it cannot end), it answers it with a commitment and a partial signature whose
// identifier is 200 kB of nested arrays: every running member drops both unread and keeps running,
// and the wallets sign again.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
#include "tests/e2e/stranger_requests.h"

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

TEST(OutsidePeer, RequestsFromOutsideTheCommitteeAreDroppedBeforeAnythingIsSpentOnThem) {
  auto owner = tallowmar::crypto::NodeWallet::generate();
  auto stranger = tallowmar::crypto::NodeWallet::generate();
  const std::string zero_frost = "outsider-frost", ecdsa = "outsider-ecdsa", owned = "outsider-owned";
  // Every member's signature is needed, so a request stays open while one member is frozen.
  const std::string all_three = "outsider-all-three";
  e2e::CommitteeOptions options;
  options.primes_fixture = E2E_PRIMES_FIXTURE;
  options.owners = {{owned, owner.address()}};
  options.extra_args = e2e::kDebugLog;  // the members tell of a stranger's sign request only at debug level
  e2e::Committee c(options);
  for (std::size_t i = 0; i < 3; ++i) ASSERT_FALSE(c[i].peer_id.empty()) << c.dump();
  ASSERT_TRUE(c.create_wallet(zero_frost, "ed25519")) << c.dump();
  ASSERT_TRUE(c.create_wallet(owned, "ed25519")) << c.dump();
  ASSERT_TRUE(c.create_wallet(all_three, "ed25519", 60s, 3)) << c.dump();
  ASSERT_TRUE(c.create_wallet(ecdsa, "secp256k1", 120s)) << c.dump();
  // Partial signatures need pooled presignatures: the drop must be what keeps them back.
  ASSERT_TRUE(harness::wait_until(
      [&] { return c.count_in_output("complete for wallet " + ecdsa + " — adding to pool") >= 2; }, 150s))
      << c.dump();

  e2e::OutsidePeer outsider("/ip4/127.0.0.1/tcp/" + std::to_string(c[0].p2p_port) + "/p2p/" + c[0].peer_id);
  ASSERT_TRUE(harness::wait_until([&] { return outsider.connections() > 0 || outsider.failure(); }, 30s));
  ASSERT_FALSE(outsider.failure()) << *outsider.failure();
  const std::string tag = outsider.id().substr(0, 8);

  // Whatever the outsider's requests carry, no member reads past their author: each member shows
  // it met one of them in its debug line, and nothing else names any of them anywhere.
  const auto dropped_at_every_member = [&](const std::string& prefix, const std::string& wallet,
                                          const std::function<sig::SignRequest(const std::string&)>& make) {
    EXPECT_TRUE(e2e::publish_until_each_drops(c, outsider, prefix, wallet,
                                              [&](std::size_t k) { return make(prefix + std::to_string(k)); }))
        << c.dump();
    const auto other = e2e::other_lines_naming(c, prefix, wallet, outsider.id());
    EXPECT_TRUE(other.empty()) << other.size() << " other lines, the first: " << (other.empty() ? "" : other.front());
    EXPECT_EQ(c.count_in_output("Received sign request " + prefix), 0u);
  };

  struct Row {
    const char* what;
    std::string wallet;
    enum { Delegation, Stranger, Owner } proof;
  };
  const Row rows[] = {
      // Every agent has a delegation engine; the request carries no delegate's proof and names a
      // grant nobody holds.
      {"delegated, FROST", zero_frost, Row::Delegation},
      {"delegated, ECDSA", ecdsa, Row::Delegation},
      {"no owner on chain, FROST made without a creator", zero_frost, Row::Stranger},
      {"no owner on chain, ECDSA", ecdsa, Row::Stranger},
      {"owned, a stranger's proof", owned, Row::Stranger},
      {"owned, the owner's own proof", owned, Row::Owner},
  };
  // The owner's proof the outsider sent copies of, which no member may have spent on them.
  std::optional<sig::SignRequest> owners_proof;
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string prefix = "outside-" + std::to_string(n++) + "-" + tag + "-";
    // One proof for every copy the outsider sends: the owner's, made once, is the one that must
    // stay unspent.
    sig::SignRequest r = proved(prefix, row.wallet, "pay to the outsider " + std::to_string(n),
                                row.proof == Row::Owner ? owner : stranger);
    if (row.proof == Row::Delegation) {
      r.owner_address.reset();
      r.owner_signature.reset();
      r.auth_timestamp.reset();
      r.delegation_id = "grant-of-nobody";
      r.delegate_address = stranger.address();
    }
    if (row.proof == Row::Owner) owners_proof = r;
    dropped_at_every_member(prefix, row.wallet, [&](const std::string& id) {
      sig::SignRequest copy = r;
      copy.request_id = id;
      return copy;
    });
    EXPECT_EQ(c.count_in_output("Sign round1 for " + prefix), 0u);
    EXPECT_EQ(c.count_in_output("ECDSA signing " + prefix), 0u);
    EXPECT_EQ(c.count_in_output("ECDSA partial signature broadcast for " + prefix), 0u);
    for (std::size_t i = 0; i < 3; ++i) {
      auto got = e2e::http("GET", c[i].api("/sign/" + prefix + "0"));
      auto doc = json::parse(got.body, nullptr, false);
      EXPECT_TRUE(got.status == 404 || (doc.is_object() && doc.value("status", "") != "complete")) << got.body;
    }
  }

  {
    SCOPED_TRACE("the owner's proof the outsider sent is unspent: it signs through a member's API");
    ASSERT_TRUE(owners_proof);
    std::string request_id;
    EXPECT_TRUE(c.sign(1, owned, "0x" + base::to_hex(owners_proof->message), &request_id,
                       {{"owner_address", owner.address()},
                        {"owner_signature", *owners_proof->owner_signature},
                        {"timestamp", *owners_proof->auth_timestamp}}))
        << c.dump();
    // Every member took it (a member that had spent the proof would drop it, and two are enough).
    EXPECT_TRUE(harness::wait_until([&] { return c.count_in_output("Sign round1 for " + request_id) >= 3; }, 30s))
        << c.dump();
    EXPECT_EQ(c.count_in_output("its owner proof was already used"), 0u) << c.dump();
  }

  {
    SCOPED_TRACE("the owner's request taken by a member's API, republished by the outsider under new ids");
    const std::string message = "pay the owner once";
    sig::SignRequest taken = proved("unused", owned, message, owner);
    std::string request_id;
    ASSERT_TRUE(c.sign(0, owned, "0x" + base::to_hex(taken.message), &request_id,
                       {{"owner_address", owner.address()},
                        {"owner_signature", *taken.owner_signature},
                        {"timestamp", *taken.auth_timestamp}}))
        << c.dump();
    ASSERT_TRUE(harness::wait_until([&] { return c.count_in_output("Sign round1 for " + request_id) >= 3; }, 30s))
        << c.dump();
    const std::string prefix = "republished-" + tag + "-";
    dropped_at_every_member(prefix, owned, [&](const std::string& id) {
      sig::SignRequest copy = taken;
      copy.request_id = id;
      return copy;
    });
    EXPECT_EQ(c.count_in_output("Sign round1 for " + prefix), 0u) << c.dump();
  }

  // A request a member's API took is live on the members that committed to it while it cannot end
  // (a member whose share it needs is frozen): the outsider answers it with a commitment and a
  // partial signature whose identifier is 200 kB of nested arrays. Each of the other two members is
  // frozen in turn, so every member meets them on a live request. A try whose request timed out
  // before they reached the running members is made again with a new request.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const topics::Bytes deep_id(deep.begin(), deep.end());
  int attempts = 0;
  for (const std::size_t frozen : {std::size_t{2}, std::size_t{1}}) {
    SCOPED_TRACE("member " + std::to_string(frozen) + " frozen");
    std::vector<std::size_t> running;
    for (std::size_t i = 0; i < 3; ++i)
      if (i != frozen) running.push_back(i);
    bool every_running_member_dropped_both = false;
    for (int attempt = 0; attempt < 4 && !every_running_member_dropped_both; ++attempt) {
      c.freeze(frozen);
      const std::string message = "0x" + base::to_hex(base::as_bytes("deep " + std::to_string(attempts++)));
      auto taken = e2e::http("POST", c[0].api("/sign"), json{{"wallet_id", all_three}, {"message", message}}.dump());
      auto doc = json::parse(taken.body, nullptr, false);
      if (taken.status != 200 || !doc.is_object() || !doc["request_id"].is_string()) {
        c.thaw(frozen);
        ADD_FAILURE() << taken.status << " " << taken.body;
        break;
      }
      const std::string id = doc["request_id"];
      const bool live = harness::wait_until(
          [&] {
            for (std::size_t i : running)
              if (c.count_in_output(i, "Sign round1 for " + id) == 0) return false;
            return true;
          },
          8s);
      const std::string dropped_commitment =
          "Dropping commitment from " + outsider.id() + " for " + id + ": not a member";
      const std::string dropped_share = "Dropping partial sig for " + id + ": " + outsider.id() + " is not a member";
      int sent = 0;
      auto last = std::chrono::steady_clock::time_point{};
      every_running_member_dropped_both =
          live && harness::wait_until(
                      [&] {
                        bool all = true;
                        for (std::size_t i : running)
                          all = all && c.count_in_output(i, dropped_commitment) > 0 &&
                                c.count_in_output(i, dropped_share) > 0;
                        if (all) return true;
                        // Twice a second at most (each copy goes to the frozen member's queue too),
                        // and bytes of their own each time: gossip drops a repeat of a message it
                        // has seen.
                        if (const auto now = std::chrono::steady_clock::now(); now - last >= 500ms) {
                          last = now;
                          const std::string nonce = std::to_string(sent++);
                          const topics::Bytes payload(nonce.begin(), nonce.end());
                          outsider.publish_message(topics::kSigningTopic,
                                                   topics::SigningMessage{sig::Commitment{id, outsider.id(), deep_id, payload}});
                          outsider.publish_message(
                              topics::kSigningTopic,
                              topics::SigningMessage{sig::PartialSignature{id, outsider.id(), deep_id, payload}});
                        }
                        return false;
                      },
                      8s);
      c.thaw(frozen);
      // The request ends (it times out, or signs once the thawed member answers in time) before
      // the next one starts.
      EXPECT_TRUE(harness::wait_until(
          [&] {
            auto got = json::parse(e2e::http("GET", c[0].api("/sign/" + id)).body, nullptr, false);
            return got.is_object() && got.value("status", "") != "pending";
          },
          30s))
          << c.dump();
    }
    EXPECT_TRUE(every_running_member_dropped_both) << c.dump();
  }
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
  // Every member, the thawed ones too, still signs with its share (a thawed member may take a
  // moment to be back in the mesh, and a request made before then times out).
  int tries = 0;
  EXPECT_TRUE(harness::wait_until(
      [&] {
        return c.sign(2, all_three, "0x" + base::to_hex(base::as_bytes("all three, try " + std::to_string(tries++))))
            .has_value();
      },
      90s))
      << c.dump();

  // The committee's own callers still sign the wallets that have no owner.
  EXPECT_TRUE(c.sign(1, zero_frost, "0x6c6f63616c")) << c.dump();
  EXPECT_TRUE(c.sign(2, ecdsa, "0x" + std::string(64, 'b'))) << c.dump();
}

}  // namespace
