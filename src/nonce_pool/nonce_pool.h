// FROST round-one nonces computed ahead of time, per wallet, handed out at most once.
//
// A committee member answers a sign request with a commitment; taking a ready pair from here saves
// the two scalar multiplications on the request path. Refills run in batches on the oneTBB worker
// pool, blocking the caller (the command loop) until the batch is done. Each entry carries a
// pool-wide id, and dispensing is write-ahead: the id is persisted as consumed before the nonces
// leave the pool, and when that write fails nothing leaves. Nonces themselves are never written
// anywhere; after a restart every queue starts empty and ids continue above the highest one ever
// consumed. Entries are wiped when dropped, including the moved-from copy left while dispensing.
//
// The pool holds global_cap entries over all wallets. A wallet that has dispensed nothing for
// idle_after gives back all but idle_floor of its entries (give_back_idle) and is refilled to that
// floor only, so wallets nobody signs with cannot hold the room the active ones need; its next
// dispense makes it active again. Nonces are this member's own, so what it gives back concerns
// no other member.
//
// One owner thread (the protocol handler's); no locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/frost/frost.h"
#include "src/network/topics/curve.h"
#include "src/nonce_pool/consumed_store.h"

namespace tallowmar::nonce_pool {

using network::topics::CurveType;
using Secp256k1 = frost::Secp256k1Sha256;
using Ed25519 = frost::Ed25519Sha512;

// What a dispense yields: the secret half for round two and the public half for the coordinator.
template <frost::Ciphersuite C>
using NoncePair = std::pair<frost::SigningNonces<C>, frost::SigningCommitments<C>>;

// One row of the node's nonce-pool status.
struct WalletPoolStatus {
  std::string wallet_id;
  std::string curve;        // "secp256k1" or "ed25519"
  std::size_t available;    // entries in the queue of the wallet's curve
  std::uint64_t consumed;   // ids persisted for this wallet, this run and earlier ones
  std::size_t target;
  bool replenishing;
};

// A wallet that has dispensed nothing for this long is idle: an hour is far beyond any pause in
// steady signing, and short enough that wallets gone quiet free their share the same day.
inline constexpr std::chrono::seconds kIdleAfter{3600};

// The pool's sizes. The agent always runs with these defaults; tests shrink them to reach the
// bounds without generating tens of thousands of nonces.
struct NoncePoolLimits {
  std::size_t target_per_wallet = 500;
  double low_water_ratio = 0.5;   // refill at or below target × ratio (truncated): 250
  std::size_t batch_size = 100;   // most entries one refill adds
  std::size_t global_cap = 50'000;  // most entries over all wallets
  std::chrono::seconds idle_after = kIdleAfter;
  std::size_t idle_floor = 50;  // what an idle wallet keeps: a burst's worth while its refill catches up
};

class NoncePool {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // In memory: ids start at 1 and are not persisted. For the storage-less handler only.
  explicit NoncePool(NoncePoolLimits limits = {}, Now now = Clock::now);
  // Write-ahead against `store`; ids start above its highest consumed id.
  explicit NoncePool(std::unique_ptr<ConsumedNonceStore> store, NoncePoolLimits limits = {}, Now now = Clock::now);
  // Opens <data_dir>/nonce_consumed; falls back to in-memory mode (with a warning) if that fails.
  static NoncePool new_with_storage(const std::filesystem::path& data_dir);

  NoncePool(NoncePool&&) noexcept;
  NoncePool& operator=(NoncePool&&) noexcept;
  ~NoncePool();

  // Adds an empty pool for the wallet; a wallet already present keeps its queues, counters and curve.
  void register_wallet(std::string_view wallet_id, CurveType curve);

  // Refills the wallet's queue of that suite by up to one batch; returns how many were added
  // (0 when the wallet is not registered, its queue is at target — idle_floor for an idle
  // wallet — or the global cap is reached).
  std::size_t replenish_secp256k1(std::string_view wallet_id, const frost::KeyPackage<Secp256k1>& key);
  std::size_t replenish_ed25519(std::string_view wallet_id, const frost::KeyPackage<Ed25519>& key);

  // The oldest entry of that queue, its id persisted first. Nothing when the wallet is not
  // registered, the queue is empty or the consumed-id write failed (the entry then stays first).
  std::optional<NoncePair<Secp256k1>> pop_secp256k1_nonce(std::string_view wallet_id);
  std::optional<NoncePair<Ed25519>> pop_ed25519_nonce(std::string_view wallet_id);

  // Drops every pooled nonce of the wallet (its key share changed: the nonces were hedged with the
  // old one); the wallet stays registered and refills from the next tick.
  void drop_wallet_nonces(std::string_view wallet_id);

  // Wallets whose queue (of their curve) holds refill_threshold() entries or fewer (an idle
  // wallet: fewer than idle_floor), in wallet-id order; empty once the global cap is reached.
  std::vector<std::pair<std::string, CurveType>> wallets_needing_replenishment() const;

  // Every idle wallet drops the newest of its entries beyond idle_floor, per suite (wiped, never
  // dispensed, so no id is written); one log line per wallet says how many. Returns how many were
  // dropped in all.
  std::size_t give_back_idle();

  std::vector<WalletPoolStatus> status() const;
  std::vector<WalletPoolStatus> wallet_statuses() const { return status(); }

  bool persistent() const { return store_ != nullptr; }
  std::uint64_t next_id() const { return next_id_; }
  std::size_t total_pooled() const { return total_pooled_; }
  std::size_t refill_threshold() const;

  const NoncePoolLimits& limits() const { return limits_; }

 private:
  template <frost::Ciphersuite C>
  struct Entry {
    frost::SigningNonces<C> nonces;  // secret; wiped on drop and when moved from
    std::uint64_t id;
    frost::SigningCommitments<C> commitments;
  };

  struct WalletNoncePool {
    std::deque<Entry<Secp256k1>> secp256k1;
    std::deque<Entry<Ed25519>> ed25519;
    std::set<std::uint64_t> consumed_ids;
    std::uint64_t consumed_count = 0;
    CurveType curve = CurveType::Secp256k1;
    bool replenishing = false;
    Clock::time_point last_used{};  // last dispense, or registration: when idleness is counted from
  };

  template <frost::Ciphersuite C>
  static std::deque<Entry<C>>& queue_of(WalletNoncePool& wallet);
  template <frost::Ciphersuite C>
  std::size_t replenish(std::string_view wallet_id, const frost::KeyPackage<C>& key);
  template <frost::Ciphersuite C>
  std::optional<NoncePair<C>> pop(std::string_view wallet_id);
  bool idle(const WalletNoncePool& wallet, Clock::time_point now) const;
  std::size_t target_of(const WalletNoncePool& wallet, Clock::time_point now) const;

  NoncePoolLimits limits_;
  Now now_;
  std::unique_ptr<ConsumedNonceStore> store_;
  std::map<std::string, WalletNoncePool, std::less<>> wallets_;
  std::uint64_t next_id_ = 1;
  std::size_t total_pooled_ = 0;
};

}  // namespace tallowmar::nonce_pool
