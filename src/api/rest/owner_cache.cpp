/*
 * Answers who owns a wallet from the agent's own record, from a stored factory answer, or from a
 * blocking lookup on a private thread pool. A request without a recorded owner goes from get to
 * lookup, which tries the cache, then joins or starts a flight and waits for its answer or a
 * timer. The pool task runs the fetch and passes the result to finish, which stores a success,
 * removes the flight and wakes the waiters. One mutex guards the entries, the LRU list, the
 * flights and the counters; the fetch, the record source, the conflict sink and the sends run
 * outside it. The record source, sink and clock are read without a lock, so they must be set
 * before the first request.
 */
#include "src/api/rest/owner_cache.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <vector>

#include "libs/async/oneshot.h"
#include "libs/async/select.h"
#include "src/network/registry/wallet_factory.h"

namespace tallowmar::api::rest {

namespace asio = boost::asio;
using OwnerResult = base::Result<std::string>;

struct WalletOwnerCache::Flight {
  // Empty for a background call that nobody waits on; a later request may still add itself while
  // the call runs.
  std::vector<async::OneshotSender<OwnerResult>> waiters;
  std::optional<ClientKey> client;  // who started it
};

WalletOwnerCache::WalletOwnerCache(OwnerCacheConfig config, OwnerFetch fetch)
    : config_(config), fetch_(fetch ? std::move(fetch) : OwnerFetch(get_wallet_owner)) {}

// Pool tasks capture this and end in finish, so they must be done before the members they use are
// destroyed.
WalletOwnerCache::~WalletOwnerCache() {
  if (pool_) pool_->join();
}

asio::thread_pool& WalletOwnerCache::pool() {
  std::call_once(pool_once_, [this] { pool_ = std::make_unique<asio::thread_pool>(config_.lookup_threads); });
  return *pool_;
}

// Without a source every wallet counts as unrecorded, and the factory's answer decides.
std::optional<std::string> WalletOwnerCache::recorded_of(const std::string& wallet_id) const {
  return recorded_ ? recorded_(wallet_id) : std::nullopt;
}

void WalletOwnerCache::judge(const std::string& wallet_id, const std::string& factory_owner,
                             const std::string& recorded) const {
  if (!conflict_) return;
  auto owner = storage::resolve_owner(recorded, factory_owner);
  if (owner && owner->conflict) conflict_(wallet_id, factory_owner, *owner->conflict);
}

// The record source is asked only for a zero hit and between two locked sections, so the entry is
// looked up again before it is dropped. Its lifetime serves as the mark: one equal to the TTL was
// stored without a recorded owner, so recorded_recheck has to differ from ttl.
std::optional<std::string> WalletOwnerCache::cached(const std::string& wallet_id) {
  auto hit = fresh(wallet_id);
  if (!hit || *hit != kZeroOwner || !recorded_of(wallet_id)) return hit;
  // A zero answer kept for the whole TTL was stored before the wallet had a record: dropped.
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(wallet_id);
      it != entries_.end() && it->second.owner == kZeroOwner && it->second.lifetime == config_.ttl) {
    lru_.erase(it->second.lru);
    entries_.erase(it);
    return std::nullopt;
  }
  return hit;
}

std::optional<std::string> WalletOwnerCache::fresh(const std::string& wallet_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(wallet_id);
  if (it == entries_.end()) return std::nullopt;
  // Truncation to whole seconds means that with a lifetime of 5 s an entry aged 4.9 s counts as 4
  // and is served, while one aged 5.0 s is dropped.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_() - it->second.stored);
  if (age >= it->second.lifetime) {
    // The list node goes first, because its iterator is held in the map entry.
    lru_.erase(it->second.lru);
    entries_.erase(it);
    return std::nullopt;
  }
  // Splicing moves the node without invalidating iterators, so the one kept in the entry stays
  // good.
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return it->second.owner;
}

void WalletOwnerCache::store(const std::string& wallet_id, std::string owner) {
  const bool recorded = owner == kZeroOwner && recorded_of(wallet_id);
  keep(wallet_id, std::move(owner), recorded);
}

void WalletOwnerCache::keep(const std::string& wallet_id, std::string owner, bool recorded) {
  // Only a zero answer gets the short lifetime; a named owner is kept for the TTL even when the
  // wallet has a record.
  const auto lifetime = recorded && owner == kZeroOwner ? config_.recorded_recheck : config_.ttl;
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  if (auto it = entries_.find(wallet_id); it != entries_.end()) {
    it->second.owner = std::move(owner);
    it->second.stored = now;
    it->second.lifetime = lifetime;
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return;
  }
  // The key is read from the list's last node, so the map entry is erased before the node. With
  // max_entries at 0 the emptiness test ends the loop and the new entry is still stored.
  while (!entries_.empty() && entries_.size() >= config_.max_entries) {
    entries_.erase(lru_.back());
    lru_.pop_back();
  }
  lru_.push_front(wallet_id);
  entries_.emplace(wallet_id, Entry{std::move(owner), now, lifetime, lru_.begin()});
}

std::size_t WalletOwnerCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::uint64_t WalletOwnerCache::fetches() const {
  std::lock_guard lock(mutex_);
  return fetches_;
}

std::size_t WalletOwnerCache::lookups_in_flight() const {
  std::lock_guard lock(mutex_);
  return flights_.size();
}

std::size_t WalletOwnerCache::lookups_in_flight(const ClientKey& client) const {
  std::lock_guard lock(mutex_);
  auto it = client_flights_.find(client);
  return it == client_flights_.end() ? 0 : it->second;
}

// The answer is stored before the flight is removed, so a request arriving between the two finds
// the entry; the other way round it would start a second call.
void WalletOwnerCache::finish(const std::string& wallet_id, const OwnerResult& result) {
  std::shared_ptr<Flight> flight;
  if (result) {
    auto recorded = recorded_of(wallet_id);
    keep(wallet_id, result.value(), recorded.has_value());
    if (recorded) judge(wallet_id, result.value(), *recorded);
  }
  {
    std::lock_guard lock(mutex_);
    auto it = flights_.find(wallet_id);
    if (it != flights_.end()) {
      // Once the flight is out of the map no waiter can be added, so the list can be walked below
      // without the lock.
      flight = std::move(it->second);
      flights_.erase(it);
      if (flight->client)
        if (auto c = client_flights_.find(*flight->client); c != client_flights_.end() && --c->second == 0)
          client_flights_.erase(c);
    }
  }
  if (!flight) return;
  // A waiter that timed out has already dropped its receiver, so the outcome of the send is
  // ignored.
  for (auto& waiter : flight->waiters) (void)std::move(waiter).send(result);
}

asio::awaitable<OwnerResult> WalletOwnerCache::get(std::string rpc_url, std::string factory, std::string wallet_id,
                                                   std::optional<ClientKey> client) {
  if (auto recorded = recorded_of(wallet_id)) {
    // The factory cannot change a recorded owner, so nobody waits for it: it is asked only whether
    // it names someone else, and a fresh answer is judged at once.
    if (auto hit = fresh(wallet_id)) {
      judge(wallet_id, *hit, *recorded);
    } else {
      (void)join_flight(std::move(rpc_url), std::move(factory), wallet_id, std::nullopt, client);
    }
    co_return std::move(*recorded);  // storage::resolve_owner: a recorded owner stands
  }
  auto answer = co_await lookup(std::move(rpc_url), std::move(factory), wallet_id, client);
  auto owner = storage::resolve_owner(std::nullopt, answer);
  if (!owner) co_return std::move(owner).take_error();
  co_return std::move(owner->address);
}

// Returns nothing when the call was joined or started, else the reason for refusal. Limits are
// checked only for a new flight.
std::optional<std::string> WalletOwnerCache::join_flight(std::string rpc_url, std::string factory,
                                                         const std::string& wallet_id,
                                                         std::optional<async::OneshotSender<OwnerResult>> waiter,
                                                         const std::optional<ClientKey>& client) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    // This inserts an empty slot, which the size below already counts: with a limit of 256, the
    // 256th call passes and the 257th is refused. Each refusal must erase the slot again, or it
    // would go on taking a place.
    auto& flight = flights_[wallet_id];
    if (!flight) {
      if (flights_.size() > config_.max_pending_lookups) {
        flights_.erase(wallet_id);
        return std::string("too many owner lookups in progress");
      }
      if (client) {
        auto& mine = client_flights_[*client];
        if (mine >= config_.max_lookups_per_client) {
          // Copied because erasing the client's counter ends the reference. The counter can be 0
          // here only when the limit itself is 0.
          const std::size_t held = mine;
          if (mine == 0) client_flights_.erase(*client);
          flights_.erase(wallet_id);
          return fmt::format("too many owner lookups in progress for this client ({} of {})", held,
                             config_.max_lookups_per_client);
        }
        ++mine;
      }
      flight = std::make_shared<Flight>();
      flight->client = client;
      start = true;
      ++fetches_;
    }
    // Added under the same lock that found the flight, so finish cannot remove it in between and
    // leave this waiter unanswered.
    if (waiter) flight->waiters.push_back(std::move(*waiter));
  }
  if (start) {
    // Posted after the lock is released. The strings are owned by the task, since the request may
    // time out and be gone before it runs.
    asio::post(pool(), [this, rpc_url = std::move(rpc_url), factory = std::move(factory), wallet_id] {
      OwnerResult result = base::Error{"owner lookup failed"};
      try {
        result = fetch_(rpc_url, factory, wallet_id);
      } catch (const std::exception& e) {
        // Turned into an error so that finish still runs; otherwise the flight would keep its
        // place and its waiters would get no answer.
        result = base::Error{e.what()};
      }
      finish(wallet_id, result);
    });
  }
  return std::nullopt;
}

// Goes straight to join_flight, past the freshness check, so a zero answer that is still fresh
// does not stop the call. If a call for the wallet is already running, no second one starts.
void WalletOwnerCache::recheck(std::string rpc_url, std::string factory, const std::string& wallet_id,
                               std::optional<ClientKey> client) {
  if (!recorded_of(wallet_id)) return;
  {
    std::lock_guard lock(mutex_);
    // A factory answer naming an owner is judged at every request already.
    if (auto it = entries_.find(wallet_id); it != entries_.end() && it->second.owner != kZeroOwner) return;
  }
  (void)join_flight(std::move(rpc_url), std::move(factory), wallet_id, std::nullopt, client);
}

asio::awaitable<OwnerResult> WalletOwnerCache::lookup(std::string rpc_url, std::string factory, std::string wallet_id,
                                                      std::optional<ClientKey> client) {
  if (auto hit = cached(wallet_id)) co_return std::move(*hit);

  auto [tx, rx] = async::oneshot<OwnerResult>();
  if (auto refused = join_flight(std::move(rpc_url), std::move(factory), wallet_id, std::move(tx), client))
    co_return base::Error{std::move(*refused)};

  // Ends only this request's wait: the call keeps running, and its answer is stored for later
  // requests.
  asio::steady_timer timer(co_await asio::this_coro::executor, config_.wait_limit);
  auto sleep = [&timer]() -> asio::awaitable<void> { co_await timer.async_wait(asio::use_awaitable); };
  auto won = co_await async::select(rx.recv(), sleep());
  if (won.index() == 0) {
    auto& answer = std::get<0>(won);
    // The value inside is itself a result, so a failed lookup's own error text leaves here too.
    if (answer) co_return std::move(*answer);
    co_return base::Error{"owner lookup failed"};
  }
  co_return base::Error{"owner lookup timed out"};
}

// Blocks the calling thread; it is the fetch the cache uses when its constructor is given none.
base::Result<std::string> get_wallet_owner(std::string_view rpc_url, std::string_view factory,
                                           std::string_view wallet_id) {
  return network::registry::get_wallet_owner(rpc_url, factory, wallet_id);
}

// The cache is held by reference, so it must outlive the coroutine.
asio::awaitable<base::Result<std::string>> get_wallet_owner_cached(std::string rpc_url, std::string factory,
                                                                   std::string wallet_id, WalletOwnerCache& cache,
                                                                   std::optional<ClientKey> client) {
  co_return co_await cache.get(std::move(rpc_url), std::move(factory), std::move(wallet_id), std::move(client));
}

}  // namespace tallowmar::api::rest
