// The wallet-owner cache: who the WalletFactory says owns a wallet, remembered for 300 s.
//
// Every owner-checked request of every endpoint shares one cache. A fresh entry (stored less than
// the TTL ago, counted in whole seconds rounded down) answers without asking the chain. A miss runs
// the blocking eth_call on the cache's own small thread pool, never on an I/O thread, and the
// request waits for it with a time limit; the cache lock is held only to read or store an entry,
// never across the call. Concurrent misses for one wallet share one call (the chain is asked once
// and every waiter gets its answer). Failed lookups are not stored; an expired entry is dropped
// when it is read.
//
// A wallet this agent holds answers to the owner its record gives (storage::recorded_owner: its
// creator, or nobody) whatever the factory says, so for it the cache gives that owner at once and
// never waits for the chain. The factory is still asked, in the background, whether it names
// someone else: such a record is a conflict, told to the conflict sink (the ERROR line and /status).
// A zero answer is kept for such a wallet only `recorded_recheck`, so a registration made later is
// judged within seconds, while a busy wallet's requests ask the chain at most once in that time.
//
// Outside callers choose the wallet ids, so the cache is bounded: least-recently-used entries go
// first once it holds `max_entries`, and at most `max_pending_lookups` calls wait for the pool, so a
// chain endpoint that stops answering costs a bounded queue, not unbounded memory. One client may
// have started at most `max_lookups_per_client` of those calls (joining a call already under way
// costs nothing), so one client's random wallet ids cannot take every place from the others; its
// next miss is refused with the figures.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libs/async/oneshot.h"
#include "libs/base/result.h"
#include "src/api/rest/rate_limiter.h"
#include "src/storage/wallets.h"

namespace tallowmar::api::rest {

inline constexpr std::string_view kZeroOwner = storage::kNoOwner;

// The uncached lookup: rpc url, factory address, wallet id -> owner text "0x" + 40 lower-case hex.
using OwnerFetch = std::function<base::Result<std::string>(std::string_view, std::string_view, std::string_view)>;

struct OwnerCacheConfig {
  std::chrono::seconds ttl{300};
  std::size_t max_entries = 100'000;
  std::size_t lookup_threads = 4;
  std::size_t max_pending_lookups = 256;
  std::size_t max_lookups_per_client = 32;  // an eighth of the calls
  // Longer than the JSON-RPC client's own 10 s, so a slow answer is normally reported by the client
  // with its reason; this limit only ends waits behind a queue of such calls.
  std::chrono::milliseconds wait_limit{12'000};
  // How long a zero answer stands for a wallet whose record gives its owner (see above).
  std::chrono::seconds recorded_recheck{5};
};

class WalletOwnerCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The owner this agent's record gives a wallet (storage::recorded_owner), or nothing when it
  // holds none or its record leaves the owner to the factory. Never asked under the cache's lock.
  using RecordedOwnerSource = std::function<std::optional<std::string>(const std::string& wallet_id)>;
  // Told of each factory answer that names an owner the wallet's record does not: the wallet, the
  // factory's owner and why the record does not count. Called from the lookup threads.
  using ConflictSink =
      std::function<void(const std::string& wallet_id, const std::string& factory_owner, const std::string& why)>;

  explicit WalletOwnerCache(OwnerCacheConfig config = {}, OwnerFetch fetch = {});
  ~WalletOwnerCache();  // waits for lookups still running on the pool
  WalletOwnerCache(const WalletOwnerCache&) = delete;
  WalletOwnerCache& operator=(const WalletOwnerCache&) = delete;

  // The owner by storage::resolve_owner: the recorded one at once, else the factory's, from the
  // cache while fresh, else from the chain. Errors are the lookup's texts, or "owner lookup timed
  // out" / "too many owner lookups in progress" / "too many owner lookups in progress for this
  // client ({n} of {max})" from the cache itself. `client`: whose share a call it starts counts
  // against (none: only the total bounds it).
  boost::asio::awaitable<base::Result<std::string>> get(std::string rpc_url, std::string factory,
                                                        std::string wallet_id,
                                                        std::optional<ClientKey> client = std::nullopt);

  // Asks the factory again now, in the background, about a wallet whose record gives its owner and
  // whose factory answer is the zero one kept for the recheck: called when a proof was refused for
  // it, so a registrar's record is found at the request that tries it, not a recheck later.
  void recheck(std::string rpc_url, std::string factory, const std::string& wallet_id,
               std::optional<ClientKey> client = std::nullopt);

  // A fresh entry, if any: the factory's answer as stored (an expired one is dropped, and so is a
  // zero answer kept for the TTL before the wallet had a recorded owner).
  std::optional<std::string> cached(const std::string& wallet_id);
  // Keeps the factory's answer: for the TTL, or a zero one for a wallet with a recorded owner for
  // `recorded_recheck`.
  void store(const std::string& wallet_id, std::string owner);

  void set_recorded_owner_source(RecordedOwnerSource source) { recorded_ = std::move(source); }  // before first use
  void set_conflict_sink(ConflictSink sink) { conflict_ = std::move(sink); }                     // before first use
  void set_clock(Clock clock) { clock_ = std::move(clock); }  // before first use; tests only
  std::size_t size() const;
  std::uint64_t fetches() const;  // calls made to the chain so far
  std::size_t lookups_in_flight() const;  // calls to the chain not finished yet
  std::size_t lookups_in_flight(const ClientKey& client) const;  // of them, those the client started

 private:
  struct Entry {
    std::string owner;
    std::chrono::steady_clock::time_point stored;
    std::chrono::seconds lifetime;
    std::list<std::string>::iterator lru;
  };
  struct Flight;
  boost::asio::thread_pool& pool();
  std::optional<std::string> recorded_of(const std::string& wallet_id) const;
  std::optional<std::string> fresh(const std::string& wallet_id);
  boost::asio::awaitable<base::Result<std::string>> lookup(std::string rpc_url, std::string factory,
                                                           std::string wallet_id, std::optional<ClientKey> client);
  // Joins the chain call for the wallet, starting one if none runs; why not, when too many run (in
  // all, or started by `client`).
  std::optional<std::string> join_flight(std::string rpc_url, std::string factory, const std::string& wallet_id,
                                         std::optional<async::OneshotSender<base::Result<std::string>>> waiter,
                                         const std::optional<ClientKey>& client);
  // Compares a factory answer with the wallet's recorded owner and tells the sink of a conflict.
  void judge(const std::string& wallet_id, const std::string& factory_owner, const std::string& recorded) const;
  void keep(const std::string& wallet_id, std::string owner, bool recorded);
  void finish(const std::string& wallet_id, const base::Result<std::string>& result);

  OwnerCacheConfig config_;
  OwnerFetch fetch_;
  Clock clock_ = std::chrono::steady_clock::now;
  RecordedOwnerSource recorded_;
  ConflictSink conflict_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> lru_;  // front: most recently used
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
  std::map<ClientKey, std::size_t> client_flights_;  // calls running, by the client that started them
  std::uint64_t fetches_ = 0;
  std::once_flag pool_once_;
  std::unique_ptr<boost::asio::thread_pool> pool_;  // made on the first miss
};

// The uncached lookup of the agent: registry::get_wallet_owner (one eth_call, blocking).
base::Result<std::string> get_wallet_owner(std::string_view rpc_url, std::string_view factory,
                                           std::string_view wallet_id);

// The cached lookup, with the JSON-RPC url and factory the endpoints pass.
// The arguments are copied into the coroutine, so it may outlive the caller's strings.
boost::asio::awaitable<base::Result<std::string>> get_wallet_owner_cached(std::string rpc_url, std::string factory,
                                                                          std::string wallet_id,
                                                                          WalletOwnerCache& cache,
                                                                          std::optional<ClientKey> client = std::nullopt);

}  // namespace tallowmar::api::rest
