/*
 * Keeps finished presignatures in per-wallet queues and records each handed-out id in RocksDB. A
 * wallet is registered first; mark_replenishing then reserves in-flight slots, and each push fills
 * one, while a failed or abandoned session returns one. The pop calls take an entry out and update
 * the shared total, the wallet's consumed ids and its last-used time. That time decides whether
 * the wallet counts as idle, which both the refill decision and give_back_idle read. At
 * construction the id counter is set from the store, so the store has to be open before the first
 * push.
 */
#include "src/ecdsa/presign_pool.h"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

#include "src/crypto/memory.h"

namespace tallowmar::ecdsa {

namespace {

// Wallet w1 and id 7 give "presign_consumed:w1:7". Ids are not zero-padded, so within a wallet
// "10" sorts before "9" and the last key need not hold the highest id; max_consumed_id therefore
// reads every key.
std::string store_key(std::string_view wallet_id, std::uint64_t id) {
  std::string key{ConsumedPresignStore::kKeyPrefix};
  key.append(wallet_id);
  key += ':';
  key += std::to_string(id);
  return key;
}

// Calls `visit` with every key that starts with `prefix`, in key order, until one does not or the
// iterator fails; a failed scan keeps what it has seen.
template <class Visit>
void scan_prefix(rocksdb::DB& db, std::string_view prefix, Visit&& visit) {
  std::unique_ptr<rocksdb::Iterator> it{db.NewIterator(rocksdb::ReadOptions{})};
  // Keys are sorted by bytes, so those sharing the prefix lie next to each other: Seek lands on
  // the first and the loop can stop at the first mismatch. The view given to `visit` points into
  // the iterator and must not be kept past the call.
  for (it->Seek(rocksdb::Slice(prefix.data(), prefix.size())); it->Valid(); it->Next()) {
    const auto key = it->key().ToStringView();
    if (!key.starts_with(prefix)) break;
    visit(key);
  }
  // Valid() turns false both at the end of the data and on an error; only the status tells them
  // apart.
  if (!it->status().ok()) {
    spdlog::warn("Presign pool: consumed store scan ended early: {}", it->status().ToString());
  }
}

}  // namespace

std::optional<std::uint64_t> parse_consumed_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" is refused as well as an empty text.
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v = 1844674407370955161, a next digit of 5
    // gives exactly 2^64 − 1 and passes; a 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

ConsumedPresignStore::ConsumedPresignStore(std::unique_ptr<rocksdb::DB> db) : db_(std::move(db)) {}
// The move operations and destructor are defined here because the header only forward-declares
// rocksdb::DB, and unique_ptr needs the complete type to delete it.
ConsumedPresignStore::ConsumedPresignStore(ConsumedPresignStore&&) noexcept = default;
ConsumedPresignStore& ConsumedPresignStore::operator=(ConsumedPresignStore&&) noexcept = default;
ConsumedPresignStore::~ConsumedPresignStore() = default;

base::Result<ConsumedPresignStore> ConsumedPresignStore::open(const std::filesystem::path& dir) {
  rocksdb::Options options;
  options.create_if_missing = true;
  options.max_open_files = 10;
  rocksdb::DB* raw = nullptr;
  auto s = rocksdb::DB::Open(options, dir.string(), &raw);
  if (!s.ok()) return base::Error{"Failed to open consumed presign store: " + s.ToString()};
  std::unique_ptr<rocksdb::DB> db{raw};
  if (auto secured = crypto::secure_directory(dir); !secured) {
    db.reset();  // closed before the caller falls back to memory
    return base::Error{"Failed to secure presign store: " + secured.error()};
  }
  return ConsumedPresignStore(std::move(db));
}

// Marking the same id again rewrites the same key, so a repeat does no harm.
base::Result<void> ConsumedPresignStore::mark_consumed(std::string_view wallet_id, std::uint64_t id) {
  auto s = db_->Put(rocksdb::WriteOptions{}, store_key(wallet_id, id), "1");
  if (!s.ok()) return base::Error{"Failed to persist consumed presign " + std::to_string(id) + ": " + s.ToString()};
  return {};
}

std::uint64_t ConsumedPresignStore::max_consumed_id() const {
  std::uint64_t max = 0;
  scan_prefix(*db_, kKeyPrefix, [&](std::string_view key) {
    // Searches from the right, so a wallet id that itself contains colons does not disturb the id.
    // The key prefix ends in a colon, so one is always found.
    const auto colon = key.rfind(':');
    if (auto id = parse_consumed_id(key.substr(colon + 1))) max = std::max(max, *id);
  });
  return max;
}

std::set<std::uint64_t> ConsumedPresignStore::consumed_ids(std::string_view wallet_id) const {
  std::string prefix{kKeyPrefix};
  prefix.append(wallet_id);
  prefix += ':';
  std::set<std::uint64_t> ids;
  // The colon closing the prefix keeps wallet "a" from matching "ab". Keys of a wallet "a:b" do
  // match, but what remains, such as "b:5", is not a number and is skipped.
  scan_prefix(*db_, prefix, [&](std::string_view key) {
    if (auto id = parse_consumed_id(key.substr(prefix.size()))) ids.insert(*id);
  });
  return ids;
}

PresignPool PresignPool::new_with_storage(const std::filesystem::path& data_dir, Now now) {
  auto store = ConsumedPresignStore::open(data_dir / ConsumedPresignStore::kDirName);
  if (!store) {
    spdlog::warn("Presign pool: failed to open consumed store: {} — running in-memory", store.error());
    return PresignPool(std::nullopt, std::move(now));
  }
  PresignPool pool(std::move(store).value(), std::move(now));
  // The constructor set next_id_ to the highest stored id plus one, so subtracting one gives that
  // id back, or 0 for an empty store.
  spdlog::info("Presign pool: loaded consumed store (max_id={})", pool.next_id_ - 1);
  return pool;
}

// With 41 as the highest stored id the next one is 42; without a store counting starts at 1. The
// body reads the member store_, since the parameter has already been moved from.
PresignPool::PresignPool(std::optional<ConsumedPresignStore> store, Now now)
    : store_(std::move(store)), now_(std::move(now)) {
  // Every id ever handed out stays used: the counter starts past the highest one on disk.
  if (store_) next_id_ = store_->max_consumed_id() + 1;
}

void PresignPool::register_wallet(const std::string& wallet_id, std::string owner) {
  // Registering a known wallet again changes nothing: its queue, counters and first owner stay.
  if (wallets_.contains(wallet_id)) return;
  WalletPresignPool w;
  w.owner = std::move(owner);
  if (store_) w.consumed_ids = store_->consumed_ids(wallet_id);
  // Registration counts as an attempt and as a use, so a new wallet waits out the base back-off of
  // 30 s before its first refill and is treated as active for its first ten minutes.
  w.last_attempt = now_();
  w.last_used = *w.last_attempt;
  // Read before the move below empties `w`.
  const auto loaded = w.consumed_ids.size();
  wallets_.emplace(wallet_id, std::move(w));
  spdlog::debug("Presign pool: registered wallet {} (previously consumed={})", wallet_id, loaded);
}

// Reserves `count` slots that pushes, failures and abandoned sessions return one at a time. The
// flag keeps the wallet out of further refill decisions until a record_session call clears it.
void PresignPool::mark_replenishing(std::string_view wallet_id, std::size_t count) {
  auto* w = wallet_mut(wallet_id);
  if (!w) return;
  w->replenishing = true;
  w->in_flight += count;
  w->last_attempt = now_();
}

std::vector<std::pair<std::string, std::size_t>> PresignPool::wallets_needing_replenishment(const Usable& usable) const {
  // 200 × 0.5 = 100: an active wallet at level 100 is refilled, one at 101 is not.
  const auto low_water = static_cast<std::size_t>(static_cast<double>(kTargetPerWallet) * kLowWaterRatio);
  std::vector<std::pair<std::string, std::size_t>> out;
  if (total_available_ >= kMaxTotal) return out;
  const auto now = now_();
  std::map<std::string_view, std::size_t> by_owner;  // held and asked for, by owner
  // Counts every held entry, usable or not, because unusable ones take up the owner's share too.
  // The map's keys are views into the owners stored in wallets_, which this method does not
  // change.
  for (const auto& [id, w] : wallets_) by_owner[w.owner] += w.available.size() + w.in_flight;
  for (const auto& [id, w] : wallets_) {
    if (w.replenishing) continue;
    if (w.last_attempt) {
      // The wait doubles with each failure up to three times: 30, 60, 120, then 240 s. Capping the
      // shift also keeps it in range however high the failure count goes.
      const auto backoff = kBaseBackoff * (1u << std::min(w.failures, kMaxBackoffDoublings));
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - *w.last_attempt);
      if (waited < backoff) continue;
    }
    const std::size_t held =
        usable ? static_cast<std::size_t>(std::count_if(w.available.begin(), w.available.end(),
                                                        [&](const PresignEntry& e) { return usable(id, e.parties); }))
               : w.available.size();
    // Presignatures already asked for count as held, so a refill under way is not ordered twice.
    const std::size_t level = w.in_flight + held;
    const bool quiet = now - w.last_used >= kIdleAfter;
    if (quiet ? level >= kIdleFloor : level > low_water) continue;
    const std::size_t target = quiet ? kIdleFloor : kTargetPerWallet;
    std::size_t& owned = by_owner[w.owner];
    const std::size_t room = owned >= kMaxPerOwner ? 0 : kMaxPerOwner - owned;
    // The smallest of batch, shortfall and owner's room wins. An active wallet at level 80 lacks
    // 120 and is asked for 50; an idle one at level 5 is asked for 15. The comparisons before the
    // subtractions keep the unsigned values from wrapping.
    const std::size_t count = std::min({kReplenishBatch, level >= target ? 0 : target - level, room});
    if (count == 0) continue;
    // Charged at once, so the owner's next wallet in this pass sees less room. An owner at 2480 of
    // 2500 gets at most 20 more across all its wallets.
    owned += count;
    out.emplace_back(id, count);
  }
  return out;
}

std::optional<std::uint64_t> PresignPool::push_presignature_with_session(std::string_view wallet_id,
                                                                         std::string session_id,
                                                                         base::SecretString presignature,
                                                                         std::vector<std::uint16_t> parties) {
  auto* w = wallet_mut(wallet_id);
  // Checked before the counter moves, so a push for an unregistered wallet uses up no id; its
  // presignature is dropped.
  if (!w) return std::nullopt;
  const std::uint64_t id = next_id_++;
  w->available.push_back(
      PresignEntry{std::string(wallet_id), std::move(session_id), std::move(presignature), id, std::move(parties)});
  ++total_available_;
  // Returns the slot reserved by mark_replenishing. A push without a reservation finds 0, and the
  // guard keeps the unsigned count from wrapping.
  if (w->in_flight > 0) --w->in_flight;
  spdlog::debug("Presign pool: stored presignature {} for wallet {} (pool: {}/{})", id, wallet_id,
                w->available.size(), kTargetPerWallet);
  return id;
}

// Takes the entry that arrived first. An empty result means an unknown wallet, an empty queue or a
// failed store write; the caller cannot tell which from the value.
std::optional<PoppedPresignature> PresignPool::pop_presignature(std::string_view wallet_id) {
  auto* w = wallet_mut(wallet_id);
  if (!w || w->available.empty()) return std::nullopt;
  return dispense_write_ahead(wallet_id, *w, w->available.begin());
}

std::optional<PoppedPresignature> PresignPool::pop_earliest_session(std::string_view wallet_id, const Usable& usable) {
  auto* w = wallet_mut(wallet_id);
  if (!w || w->available.empty()) return std::nullopt;
  auto earliest = w->available.end();
  for (auto it = w->available.begin(); it != w->available.end(); ++it) {
    if (usable && !usable(wallet_id, it->parties)) continue;
    // Only a strictly earlier session replaces the current choice, so among entries with the same
    // session id the first to arrive wins.
    if (earliest == w->available.end() || session_precedes(it->session_id, earliest->session_id)) earliest = it;
  }
  if (earliest == w->available.end()) return std::nullopt;
  return dispense_write_ahead(wallet_id, *w, earliest);
}

bool PresignPool::holds_session(std::string_view wallet_id, std::string_view session_id) const {
  const auto* w = wallet(wallet_id);
  return w && std::any_of(w->available.begin(), w->available.end(),
                          [&](const PresignEntry& e) { return e.session_id == session_id; });
}

std::optional<PoppedPresignature> PresignPool::dispense_write_ahead(std::string_view wallet_id, WalletPresignPool& pool,
                                                                    std::deque<PresignEntry>::iterator it) {
  auto* w = &pool;
  const std::uint64_t id = it->id;
  // The write comes before any change to the pool, so returning on failure leaves the queue, total
  // and consumed ids as they were.
  if (store_) {
    if (auto written = store_->mark_consumed(wallet_id, id); !written) {
      spdlog::warn(
          "Presign pool: REFUSING to dispense presignature {} for wallet {} — write-ahead persistence failed: {}. "
          "Presignature stays in pool (safe).",
          id, wallet_id, written.error());
      return std::nullopt;
    }
  }
  // Moved out before the erase, which destroys the element and invalidates `it`.
  PresignEntry entry = std::move(*it);
  w->available.erase(it);
  if (total_available_ > 0) --total_available_;
  w->consumed_ids.insert(id);
  w->last_used = now_();
  spdlog::debug("Presign pool: popped presignature {} (session={}) for wallet {} ({} remaining)", id,
                entry.session_id, wallet_id, w->available.size());
  return PoppedPresignature{std::move(entry.session_id), id, std::move(entry.presignature)};
}

std::optional<std::pair<std::uint64_t, base::SecretString>> PresignPool::pop_by_session_id(
    std::string_view wallet_id, std::string_view session_id) {
  auto* w = wallet_mut(wallet_id);
  if (!w || w->available.empty()) return std::nullopt;
  auto it = std::find_if(w->available.begin(), w->available.end(),
                         [&](const PresignEntry& e) { return e.session_id == session_id; });
  if (it == w->available.end()) return std::nullopt;
  // The entry leaves the queue before the write is tried, so a failed write cannot put it back in
  // reach of another pop; its id still joins the in-memory consumed set below.
  PresignEntry entry = std::move(*it);
  w->available.erase(it);
  if (store_) {
    if (auto written = store_->mark_consumed(wallet_id, entry.id); !written) {
      spdlog::warn("Presign pool: persistence failed for session {} — proceeding anyway: {}", session_id,
                   written.error());
    }
  }
  if (total_available_ > 0) --total_available_;
  w->consumed_ids.insert(entry.id);
  w->last_used = now_();
  spdlog::debug("Presign pool: popped presignature {} (session={}) for wallet {} ({} remaining)", entry.id,
                entry.session_id, wallet_id, w->available.size());
  return std::pair{entry.id, std::move(entry.presignature)};
}

// Works only on wallets that are both idle and above the floor. One holding 200 usable sessions
// drops 180; with 15 usable out of 50 it keeps those 15 and the 5 earliest unusable.
std::size_t PresignPool::give_back_idle(const Usable& usable) {
  std::size_t dropped = 0;
  const auto now = now_();
  for (auto& [id, w] : wallets_) {
    if (w.available.size() <= kIdleFloor || now - w.last_used < kIdleAfter) continue;
    // Usable sessions before unusable ones, each in session order: the first kIdleFloor stay.
    std::vector<std::size_t> order(w.available.size());
    // Sorts positions instead of entries, so the queue keeps its arrival order for
    // pop_presignature.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // `usable` is asked once per entry up front, so its answer cannot change in mid-sort and break
    // the ordering std::sort relies on.
    std::vector<bool> ok(order.size(), true);
    if (usable)
      for (std::size_t i = 0; i < order.size(); ++i) ok[i] = usable(id, w.available[i].parties);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (ok[a] != ok[b]) return static_cast<bool>(ok[a]);
      return session_precedes(w.available[a].session_id, w.available[b].session_id);
    });
    std::vector<bool> keep(order.size(), false);
    // The size check at the top of the loop guarantees more than kIdleFloor positions, so this
    // index stays in range.
    for (std::size_t i = 0; i < kIdleFloor; ++i) keep[order[i]] = true;
    std::deque<PresignEntry> kept;
    for (std::size_t i = 0; i < w.available.size(); ++i)
      if (keep[i]) kept.push_back(std::move(w.available[i]));
    const std::size_t gone = w.available.size() - kept.size();
    w.available = std::move(kept);  // the dropped ones are wiped with the old queue
    total_available_ = total_available_ > gone ? total_available_ - gone : 0;
    dropped += gone;
    spdlog::info("Presign pool: wallet {} handed out no presignature for {} s — gave back {}, keeping {} (pool: {}/{})",
                 id, std::chrono::duration_cast<std::chrono::seconds>(now - w.last_used).count(), gone, kIdleFloor,
                 total_available_, kMaxTotal);
  }
  return dropped;
}

namespace {

// (ms, k) of a "{wallet}-replenish-{ms}-{k}" id.
std::optional<std::pair<std::uint64_t, std::uint64_t>> session_run(std::string_view id) {
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    // Nineteen digits at most: the largest such number is below 2^64, so the loop needs no
    // overflow check.
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  };
  // Splits from the right, so hyphens inside the wallet id do no harm: "a-b-replenish-900-2" gives
  // (900, 2).
  const auto k_at = id.rfind('-');
  if (k_at == std::string_view::npos) return std::nullopt;
  const auto ms_at = id.substr(0, k_at).rfind('-');
  if (ms_at == std::string_view::npos || !id.substr(0, ms_at).ends_with("-replenish")) return std::nullopt;
  auto ms = number(id.substr(ms_at + 1, k_at - ms_at - 1));
  auto k = number(id.substr(k_at + 1));
  if (!ms || !k) return std::nullopt;
  return std::pair{*ms, *k};
}

}  // namespace

// Comparing as numbers puts "w-replenish-900-2" before "w-replenish-1000-0", which text order
// would reverse. Equal pairs, as from two wallets or from "05" and "5", fall through to the text.
bool session_precedes(std::string_view a, std::string_view b) {
  const auto ra = session_run(a), rb = session_run(b);
  if (ra.has_value() != rb.has_value()) return ra.has_value();
  if (ra && *ra != *rb) return *ra < *rb;
  return a < b;
}

// Leaves in_flight alone, because the push of the finished presignature has already returned the
// slot.
void PresignPool::record_session_success(std::string_view wallet_id) {
  auto* w = wallet_mut(wallet_id);
  if (!w) return;
  w->replenishing = false;
  w->failures = 0;
}

void PresignPool::record_session_failure(std::string_view wallet_id) {
  auto* w = wallet_mut(wallet_id);
  if (!w) return;
  w->replenishing = false;
  // Stops at the maximum instead of wrapping to 0, which would reset the back-off.
  if (w->failures < std::numeric_limits<std::uint32_t>::max()) ++w->failures;
  if (w->in_flight > 0) --w->in_flight;
}

void PresignPool::record_session_abandoned(std::string_view wallet_id) {
  auto* w = wallet_mut(wallet_id);
  if (!w) return;
  w->replenishing = false;
  if (w->in_flight > 0) --w->in_flight;
}

// The pointer refers to the map's own element: null for an unknown wallet, and not invalidated by
// registering others.
const WalletPresignPool* PresignPool::wallet(std::string_view wallet_id) const {
  auto it = wallets_.find(wallet_id);
  return it == wallets_.end() ? nullptr : &it->second;
}

WalletPresignPool* PresignPool::wallet_mut(std::string_view wallet_id) {
  auto it = wallets_.find(wallet_id);
  return it == wallets_.end() ? nullptr : &it->second;
}

}  // namespace tallowmar::ecdsa
