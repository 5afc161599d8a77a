/*
 * Keeps per-wallet queues of precomputed signing nonces, refills them in parallel batches and
 * hands them out oldest first. A wallet is registered before anything else works on it; refill and
 * pop on an unknown wallet do nothing. The public refill and pop calls for each suite forward to
 * one shared template, which picks the queue by suite. The id counter and the pooled total span
 * wallets and suites, so code that adds or removes entries must keep the total in step. With a
 * store present, an id is written there before its entry leaves the queue.
 */
#include "src/nonce_pool/nonce_pool.h"

#include <sodium.h>
#include <spdlog/spdlog.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "libs/base/log_target.h"

namespace tallowmar::nonce_pool {
namespace {

spdlog::logger* log() { return base::log_target<"tallowmar_agent::nonce_pool">(); }

template <frost::Ciphersuite C>
constexpr std::string_view suite_name() {
  return std::is_same_v<C, Secp256k1> ? "secp256k1" : "ed25519";
}

// Clamps at zero because size_t would wrap: 50 - 500 gives 0 here, so a queue above its target
// asks for no refill instead of a huge one.
std::size_t saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

}  // namespace

NoncePool::NoncePool(NoncePoolLimits limits, Now now) : NoncePool(nullptr, limits, std::move(now)) {}

NoncePool::NoncePool(std::unique_ptr<ConsumedNonceStore> store, NoncePoolLimits limits, Now now)
    : limits_(limits), now_(std::move(now)), store_(std::move(store)) {
  // frost::commit draws from libsodium on the worker threads; initialise it once, here.
  [[maybe_unused]] int rc = sodium_init();
  // sodium_init returns 0 on first use and 1 if already initialised, so both pass; rc goes unread
  // when NDEBUG removes the assert.
  assert(rc >= 0);
  // An empty store reports 0, so ids start at 1. If ids 1 to 100 were pooled and only 1 to 3
  // consumed, the next run starts at 4: the unconsumed nonces died with the process, so those
  // numbers go to fresh ones.
  if (store_) next_id_ = store_->max_consumed_id() + 1;
}

NoncePool::NoncePool(NoncePool&&) noexcept = default;
NoncePool& NoncePool::operator=(NoncePool&&) noexcept = default;
NoncePool::~NoncePool() = default;

NoncePool NoncePool::new_with_storage(const std::filesystem::path& data_dir) {
  auto store = ConsumedNonceStore::open(data_dir);
  if (!store) {
    log()->warn("Nonce pool: failed to open consumed store: {} — running in-memory", store.error());
    return NoncePool();
  }
  NoncePool pool(std::move(store).value());
  log()->info("Nonce pool: loaded consumed store (max_id={})", pool.next_id_ - 1);
  return pool;
}

std::size_t NoncePool::refill_threshold() const {
  const double t = std::trunc(static_cast<double>(limits_.target_per_wallet) * limits_.low_water_ratio);
  // Written as a negated test because comparisons with NaN are false; a negative product also ends
  // here, as casting it to size_t would be undefined.
  if (!(t > 0)) return 0;  // also NaN
  // With a 64-bit size_t the maximum rounds up to 2^64 as a double, so an equal value is already
  // out of range for the cast.
  if (t >= static_cast<double>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(t);
}

void NoncePool::register_wallet(std::string_view wallet_id, CurveType curve) {
  if (wallets_.find(wallet_id) != wallets_.end()) return;
  WalletNoncePool wallet;
  if (store_) wallet.consumed_ids = store_->consumed_ids(wallet_id);
  wallet.consumed_count = wallet.consumed_ids.size();
  wallet.curve = curve;
  wallet.last_used = now_();
  // Copied out because the log line runs after wallet has been moved into the map.
  const auto previously = wallet.consumed_count;
  wallets_.emplace(std::string(wallet_id), std::move(wallet));
  log()->debug("Nonce pool: registered wallet {} (curve={}, previously consumed={})", wallet_id,
               network::topics::to_string(curve), previously);
}

// These specialisations must stay ahead of the first use that instantiates replenish or pop.
template <>
std::deque<NoncePool::Entry<Secp256k1>>& NoncePool::queue_of<Secp256k1>(WalletNoncePool& wallet) {
  return wallet.secp256k1;
}
template <>
std::deque<NoncePool::Entry<Ed25519>>& NoncePool::queue_of<Ed25519>(WalletNoncePool& wallet) {
  return wallet.ed25519;
}

template <frost::Ciphersuite C>
std::size_t NoncePool::replenish(std::string_view wallet_id, const frost::KeyPackage<C>& key) {
  auto it = wallets_.find(wallet_id);
  if (it == wallets_.end()) return 0;
  WalletNoncePool& wallet = it->second;
  auto& queue = queue_of<C>(wallet);

  // The tightest of three bounds wins: with 450 of 500 queued and 49,980 of 50,000 pooled, n is
  // min(100, 50, 20) = 20.
  const std::size_t n = std::min({limits_.batch_size, saturating_sub(target_of(wallet, now_()), queue.size()),
                                  saturating_sub(limits_.global_cap, total_pooled_)});
  if (n == 0) {
    wallet.replenishing = false;
    return 0;
  }
  wallet.replenishing = true;

  // Each item draws its own randomness, so the items are independent; the results are appended
  // afterwards, on this thread, in index order, so ids follow generation order.
  std::vector<std::optional<NoncePair<C>>> batch(n);
  // The vector already has its full size, so each worker writes only its own slot and needs no
  // lock; the call returns once the whole batch is done.
  tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) { batch[i].emplace(frost::commit<C>(key.signing_share)); });

  for (auto& item : batch) {
    queue.push_back(Entry<C>{std::move(item->first), next_id_++, item->second});
    ++total_pooled_;
  }
  batch.clear();  // the moved-from nonces are already wiped; this frees them

  wallet.replenishing = false;
  log()->debug("Nonce pool: generated {} {} nonces for wallet {} (pool: {}/{}) [oneTBB]", n, suite_name<C>(),
               wallet_id, queue.size(), limits_.target_per_wallet);
  return n;
}

template <frost::Ciphersuite C>
std::optional<NoncePair<C>> NoncePool::pop(std::string_view wallet_id) {
  auto it = wallets_.find(wallet_id);
  if (it == wallets_.end()) return std::nullopt;
  WalletNoncePool& wallet = it->second;
  auto& queue = queue_of<C>(wallet);
  if (queue.empty()) return std::nullopt;

  const std::uint64_t id = queue.front().id;
  if (store_) {
    // Comes before any change to the queue or counters, so a failed write needs no rollback. The
    // caller gets the same empty result as for an empty queue.
    if (auto written = store_->mark_consumed(wallet_id, id); !written) {
      log()->warn(
          "Nonce pool: REFUSING to dispense {} nonce {} for wallet {} — write-ahead persistence failed: {}. "
          "Nonce stays in pool (safe).",
          suite_name<C>(), id, wallet_id, written.error());
      return std::nullopt;
    }
  }

  // Moving out wipes the queued copy before it is popped.
  NoncePair<C> out{std::move(queue.front().nonces), queue.front().commitments};
  queue.pop_front();
  total_pooled_ = saturating_sub(total_pooled_, 1);
  ++wallet.consumed_count;
  wallet.consumed_ids.insert(id);
  wallet.last_used = now_();
  log()->debug("Nonce pool: popped {} nonce {} for wallet {} ({} remaining)", suite_name<C>(), id, wallet_id,
               queue.size());
  return out;
}

std::size_t NoncePool::replenish_secp256k1(std::string_view wallet_id, const frost::KeyPackage<Secp256k1>& key) {
  return replenish<Secp256k1>(wallet_id, key);
}
std::size_t NoncePool::replenish_ed25519(std::string_view wallet_id, const frost::KeyPackage<Ed25519>& key) {
  return replenish<Ed25519>(wallet_id, key);
}
std::optional<NoncePair<Secp256k1>> NoncePool::pop_secp256k1_nonce(std::string_view wallet_id) {
  return pop<Secp256k1>(wallet_id);
}
std::optional<NoncePair<Ed25519>> NoncePool::pop_ed25519_nonce(std::string_view wallet_id) {
  return pop<Ed25519>(wallet_id);
}

void NoncePool::drop_wallet_nonces(std::string_view wallet_id) {
  auto it = wallets_.find(wallet_id);
  if (it == wallets_.end()) return;
  // Both queues count, since refills choose by suite and not by the wallet's curve; the sizes must
  // be read before the clears.
  total_pooled_ = saturating_sub(total_pooled_, it->second.secp256k1.size() + it->second.ed25519.size());
  it->second.secp256k1.clear();
  it->second.ed25519.clear();
}

bool NoncePool::idle(const WalletNoncePool& wallet, Clock::time_point now) const {
  return now - wallet.last_used >= limits_.idle_after;
}

std::size_t NoncePool::target_of(const WalletNoncePool& wallet, Clock::time_point now) const {
  // The min keeps a floor set above the normal target from raising it: floor 50 with target 10
  // gives 10.
  return idle(wallet, now) ? std::min(limits_.idle_floor, limits_.target_per_wallet) : limits_.target_per_wallet;
}

std::vector<std::pair<std::string, CurveType>> NoncePool::wallets_needing_replenishment() const {
  std::vector<std::pair<std::string, CurveType>> out;
  if (total_pooled_ >= limits_.global_cap) return out;
  const std::size_t threshold = refill_threshold();
  const auto now = now_();
  for (const auto& [id, wallet] : wallets_) {
    const std::size_t len = wallet.curve == CurveType::Ed25519 ? wallet.ed25519.size() : wallet.secp256k1.size();
    // With the defaults an active wallet is listed at 250 entries but not at 251, an idle one at
    // 49 but not at 50.
    const bool low = idle(wallet, now) ? len < target_of(wallet, now) : len <= threshold;
    if (!wallet.replenishing && low) out.emplace_back(id, wallet.curve);
  }
  return out;
}

std::size_t NoncePool::give_back_idle() {
  std::size_t dropped = 0;
  const auto now = now_();
  for (auto& [id, wallet] : wallets_) {
    if (!idle(wallet, now)) continue;
    const std::size_t floor = target_of(wallet, now);
    std::size_t gone = 0;
    // Generic because the two deques hold different entry types. The floor applies to each queue
    // separately: 300 and 20 entries with a floor of 50 become 50 and 20, with gone at 250.
    auto trim = [&](auto& queue) {
      while (queue.size() > floor) {  // the newest go; popping wipes them
        queue.pop_back();
        ++gone;
      }
    };
    trim(wallet.secp256k1);
    trim(wallet.ed25519);
    if (gone == 0) continue;
    total_pooled_ = saturating_sub(total_pooled_, gone);
    dropped += gone;
    log()->info("Nonce pool: wallet {} dispensed nothing for {} s — gave back {} nonces, keeping {} (pool: {}/{})", id,
                std::chrono::duration_cast<std::chrono::seconds>(now - wallet.last_used).count(), gone, floor,
                total_pooled_, limits_.global_cap);
  }
  return dropped;
}

std::vector<WalletPoolStatus> NoncePool::status() const {
  std::vector<WalletPoolStatus> rows;
  rows.reserve(wallets_.size());
  for (const auto& [id, wallet] : wallets_) {
    const std::size_t len = wallet.curve == CurveType::Ed25519 ? wallet.ed25519.size() : wallet.secp256k1.size();
    // The target reported is the full per-wallet one, even while an idle wallet is refilled only
    // to its floor.
    rows.push_back({id, std::string(network::topics::to_string(wallet.curve)), len, wallet.consumed_count,
                    limits_.target_per_wallet, wallet.replenishing});
  }
  return rows;
}

}  // namespace tallowmar::nonce_pool
