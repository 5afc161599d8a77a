// An in-process ECDSA committee for tests and benchmarks: protocol handlers on the in-memory gossip
// of test_harness.h, each with the checked-in Paillier primes (distinct per agent), the signing
// family with an owner lookup, and a presignature pool on a clock the caller moves.
#pragma once

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include "libs/base/hex.h"
#include "libs/cggmp/testing.h"
#include "src/crypto/auth.h"
#include "src/crypto/secp.h"
#include "src/crypto/wallet.h"
#include "src/protocol/ecdsa.h"
#include "src/protocol/ecdsa_key_fixture.h"
#include "src/protocol/signing.h"
#include "src/protocol/test_harness.h"

namespace tallowmar::protocol::testing {

using namespace std::chrono_literals;
namespace sig = network::topics::signing;

inline const std::string kWallet = "ecdsa-wallet-1";

inline std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

struct FakeOwner : OwnerLookup {
  std::string owner;
  base::Result<std::string> wallet_owner(const std::string&, std::chrono::milliseconds) override { return owner; }
};

// A wallet owner who proves sign requests the way a client does (legacy digest, r ‖ s ‖ v).
struct Owner {
  std::array<std::uint8_t, 32> secret{};
  std::string address;
  Owner() {
    secret.fill(0x37);
    secp256k1_pubkey pub;
    if (!secp256k1_ec_pubkey_create(crypto::secp_context(), &pub, secret.data())) throw std::runtime_error("bad owner key");
    address = lower(crypto::derive_evm_address(pub));
  }
  std::string prove(const std::string& wallet, const Bytes& message, std::uint64_t ts) const {
    return prove_action(wallet, "0x" + base::to_hex(message), ts);
  }
  // A proof for any action text ("refresh", "reshare", …).
  std::string prove_action(const std::string& wallet, const std::string& action, std::uint64_t ts) const {
    const auto digest = crypto::auth::legacy_digest(wallet, action, ts);
    secp256k1_ecdsa_recoverable_signature s;
    (void)secp256k1_ecdsa_sign_recoverable(crypto::secp_context(), &s, digest.data(), secret.data(), nullptr, nullptr);
    std::array<std::uint8_t, 65> out{};
    int recid = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(crypto::secp_context(), out.data(), &recid, &s);
    out[64] = static_cast<std::uint8_t>(27 + recid);
    return "0x" + base::to_hex(out);
  }
};

// A committee of agents holding (after create_wallet) one ECDSA wallet.
class EcdsaNet {
 public:
  EcdsaNet(std::size_t n, std::uint64_t seed, std::optional<std::filesystem::path> data_root = std::nullopt)
      : c(n, seed, data_root), root_(data_root) {
    for (std::size_t i = 0; i < n; ++i) attach(i);
  }

  Committee c;
  Owner owner;
  std::vector<std::shared_ptr<FakeOwner>> owners;
  std::vector<std::unique_ptr<Signing>> signing;
  Instant pool_clock = Clock::now();
  // Heartbeats arrive and liveness is judged on this clock, which moves only when a test moves
  // it; members in `silent` neither send nor hear any (heartbeats()).
  Instant heartbeat_clock = Clock::now();
  std::set<std::size_t> silent;

  ProtocolHandler& h(std::size_t i) { return *c.node(i).handler; }

  // Fixture primes per agent (distinct moduli), the signing family, and a pool on a test clock.
  void attach(std::size_t i) {
    h(i).set_ecdsa_prime_source([i](const std::atomic<bool>*) -> base::Result<ecdsa::PrimePair> {
      return cggmp::testing::fixture_primes(i);
    });
    if (owners.size() <= i) owners.resize(i + 1);
    if (signing.size() <= i) signing.resize(i + 1);
    owners[i] = std::make_shared<FakeOwner>();
    owners[i]->owner = owner.address;
    SigningDeps deps;
    deps.owner_lookup = owners[i];
    signing[i] = std::make_unique<Signing>(h(i), std::move(deps));
    h(i).set_heartbeat_clocks([this] { return heartbeat_clock; }, unix_millis);
    use_test_clock(i);
  }
  // Every member not silent hears every other one, as the 10 s heartbeat has it.
  void heartbeats() {
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (silent.contains(i)) continue;
      const auto beat = h(i).create_heartbeat();
      for (std::size_t j = 0; j < c.size(); ++j)
        if (j != i && !silent.contains(j)) h(j).handle_message(topics::kHeartbeatTopic, c.node(i).identity.peer_id(), beat);
    }
    for (std::size_t j = 0; j < c.size(); ++j) (void)h(j).take_received_heartbeats();  // the health tick's
  }
  void use_test_clock(std::size_t i) {
    auto& pool = h(i).presign_pool();
    const bool persistent = pool.persistent();
    std::optional<ecdsa::ConsumedPresignStore> store;
    if (persistent) {
      pool = ecdsa::PresignPool{};  // closes the store before it is opened again
      auto opened = ecdsa::ConsumedPresignStore::open(c.node(i).data_dir / ecdsa::ConsumedPresignStore::kDirName);
      if (!opened) throw std::runtime_error(opened.error());
      store.emplace(std::move(opened).value());
    }
    pool = ecdsa::PresignPool(std::move(store), [this] { return pool_clock; });
    for (const auto& [id, keys] : h(i).wallets()) {
      if (keys.use_ecdsa) pool.register_wallet(id);
    }
  }

  void restart(std::size_t i) {
    signing[i].reset();
    c.node(i).handler.reset();  // its key store must be closed before it is opened again
    c.start(i, root_);
    attach(i);
  }

  // Moves messages and polls every agent until `done` holds; the deadline only stops a hung run.
  template <class Pred>
  void pump_until(Pred done, const char* what) {
    const auto deadline = Clock::now() + 600s;
    while (!done()) {
      c.deliver(500);
      for (std::size_t i = 0; i < c.size(); ++i) {
        h(i).poll_pending_ecdsa_dkg();
        h(i).poll_pending_presigning();
      }
      if (Clock::now() > deadline) throw std::runtime_error(std::string("timed out waiting for ") + what);
      std::this_thread::sleep_for(2ms);
    }
  }

  void init_dkg(std::size_t initiator, std::vector<std::string> members, std::uint16_t threshold) {
    auto bytes = base::compact::encode<WipedBytes>(
        topics::EcdsaDkgMessage{topics::EcdsaDkgMessage::InitEcdsaDkg{kWallet, std::move(members), threshold, std::nullopt}});
    h(initiator).publish(std::string(topics::kEcdsaDkgTopic), WipedBytes(bytes));
    h(initiator).handle_message(topics::kEcdsaDkgTopic, std::nullopt, bytes);
  }

  bool all_hold_wallet() {
    for (std::size_t i = 0; i < c.size(); ++i)
      if (!h(i).wallets().contains(kWallet)) return false;
    return true;
  }

  void create_wallet(std::uint16_t threshold) {
    init_dkg(0, c.ids(), threshold);
    pump_until([&] { return all_hold_wallet(); }, "the ECDSA wallet at every member");
    for (std::size_t i = 0; i < c.size(); ++i) use_test_clock(i);
    heartbeats();
  }

  // The first `members` agents (all when 0) hold `fixture`'s wallet as a key generation among them
  // leaves it, each the share of its own party index, stored by its handler's completion path.
  void load_wallet(const KeyFixture& fixture, std::size_t members = 0) {
    if (members == 0) members = c.size();
    if (fixture.n != members) throw std::runtime_error("the key fixture is for another committee size");
    auto ids = c.ids();
    ids.resize(members);
    for (std::size_t i = 0; i < members; ++i) {
      auto parties = ecdsa::PartyMap::create(ids, c.node(i).id);
      const auto& material = fixture.parties.at(parties->local_index());
      auto entered = EcdsaEngineAccess::finish_key_generation(h(i), kWallet, ids, material);
      if (!entered) throw std::runtime_error("member " + std::to_string(i) + ": " + entered.error());
    }
    pump_until(
        [&] {
          for (std::size_t i = 0; i < members; ++i)
            if (!h(i).wallets().contains(kWallet)) return false;
          return true;
        },
        "the ECDSA wallet at every member");
    settle();  // the completion notices and subscriptions
    for (std::size_t i = 0; i < members; ++i) use_test_clock(i);
    heartbeats();
  }

  std::uint16_t party(std::size_t i) { return h(i).wallets().at(kWallet).ecdsa_key_material->party_index; }
  std::size_t node_of_party(std::uint16_t p) {
    for (std::size_t i = 0; i < c.size(); ++i)
      if (party(i) == p) return i;
    throw std::runtime_error("no such party");
  }
  const ecdsa::WalletPresignPool& pool(std::size_t i) { return *h(i).presign_pool().wallet(kWallet); }
  std::string address(std::size_t i) { return lower(h(i).wallet_metadata().at(kWallet).address); }

  // One trigger run after the back-off: party 0 announces three sessions; waits until they end.
  void replenish() {
    heartbeats();
    pool_clock += 31s;
    for (std::size_t i = 0; i < c.size(); ++i) h(i).trigger_presigning_replenishment();
    pump_until(
        [&] {
          for (std::size_t i = 0; i < c.size(); ++i)
            if (!h(i).ecdsa().pending_presigning().empty()) return false;
          return true;
        },
        "the presigning sessions");
  }

  sig::SignRequest request(const std::string& id, Bytes message) const {
    sig::SignRequest r;
    r.request_id = id;
    r.wallet_id = kWallet;
    r.message = std::move(message);
    r.owner_address = owner.address;
    r.auth_timestamp = crypto::auth::unix_now();
    r.owner_signature = owner.prove(kWallet, r.message, *r.auth_timestamp);
    return r;
  }
  // What the agent node does with a request from its API.
  void submit(std::size_t at, const sig::SignRequest& r) {
    heartbeats();
    auto bytes = base::compact::encode<WipedBytes>(topics::SigningMessage{r});
    h(at).publish(std::string(topics::kSigningTopic), WipedBytes(bytes));
    h(at).handle_message(topics::kSigningTopic, std::nullopt, bytes);
  }
  const sessions::SigningSession* session(std::size_t i, const std::string& id) {
    return h(i).session_manager().get_signing(id);
  }
  bool complete_everywhere(const std::string& id) {
    for (std::size_t i = 0; i < c.size(); ++i) {
      const auto* s = session(i, id);
      if (!s || s->round != sessions::SigningRound::Complete) return false;
    }
    return true;
  }
  // Drains the network and the runs without waiting for any condition.
  void settle() {
    for (int k = 0; k < 50; ++k) {
      c.deliver(500);
      std::this_thread::sleep_for(1ms);
    }
  }

 private:
  std::optional<std::filesystem::path> root_;
};

}  // namespace tallowmar::protocol::testing
