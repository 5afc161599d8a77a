// Gossip's per-message id bookkeeping at an agent's steady state in the committee (about 9,000 new
// message ids a second, seen for 60 s up to max_seen_ids, 20,000 cached messages so that every
// insert drops the oldest, own ids for 10 s, first deliveries for the scoring window), the current
// tables beside the previous layout (std::unordered_map of id strings, with a second copy of each
// id in a deque for its order), which is kept here only to be measured against.
//
// One operation is one message: two in three are received (checked against seen, own published,
// being verified and promised ids, marked verifying and done, marked seen, a first delivery for the
// score, cached), one in three is our own publish (seen, published, cached); each operation also
// looks up one duplicate (seen, the score's near-first copies) and lets time run on by 1/9000 s,
// which forgets what has expired. A heartbeat every 9,000 operations shifts the cache's windows.
// The clock is simulated, so expiry happens as it would at that rate whatever the machine's speed.
//
// Reported: ns per message and C++ heap allocations per message, for committee ids (8 bytes) and
// libp2p's default ids (author ‖ seqno, 46 bytes).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "libs/p2p/id_table.h"
#include "libs/p2p/score.h"
#include "bench/p2p/count_allocations.h"


namespace {

using namespace p2p::gossipsub;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStep = std::chrono::nanoseconds(1'000'000'000 / 9000);
constexpr int kOpsPerHeartbeat = 9000;
constexpr auto kSeenTtl = 60s;
constexpr auto kPublishedTtl = 10s;
constexpr auto kDeliveryWindow = 10ms;
constexpr std::size_t kMaxSeen = 500'000;
constexpr std::size_t kMaxCached = 20'000;
constexpr std::size_t kMaxCachedBytes = 128 * 1024 * 1024;
constexpr std::size_t kHistory = 5;
constexpr std::size_t kMessageBytes = 300;
const std::string kTopic = "committee/sign";

// What a cached message and a first delivery hold beside their ids (the message bytes themselves
// are allocated by the message's handling either way, so here they are left empty).
struct Cached {
  std::vector<std::uint8_t> wire;
  std::string topic;
  std::map<int, std::size_t> sent_by_iwant;
};
struct Delivery {
  Clock::time_point first;
  std::string topic;
  std::set<int> peers;
};

// The previous layout, as gossip used it.
struct PreviousLayout {
  // Looked up through views of the ids' bytes, with std::hash's hash.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
  };
  template <class V>
  using IdMap = std::unordered_map<std::string, V, IdHash, std::equal_to<>>;
  IdMap<Clock::time_point> seen;
  std::deque<std::pair<Clock::time_point, std::string>> seen_order;
  IdMap<Cached> mcache;
  std::deque<std::deque<std::string>> windows{1};
  std::size_t mcache_bytes = 0;
  IdMap<Clock::time_point> published;
  std::deque<std::pair<Clock::time_point, std::string>> published_order;
  std::unordered_set<std::string, IdHash, std::equal_to<>> verifying;
  IdMap<std::pair<int, Clock::time_point>> promises;
  IdMap<Delivery> deliveries;
  std::deque<std::pair<Clock::time_point, std::string>> delivery_order;

  void forget_expired_seen(Clock::time_point now) {
    while (!seen_order.empty() && seen_order.front().first <= now) {
      auto f = seen.find(seen_order.front().second);
      if (f != seen.end() && f->second <= now) seen.erase(f);
      seen_order.pop_front();
    }
  }
  bool is_seen(std::string_view id, Clock::time_point now) {
    forget_expired_seen(now);
    return seen.find(id) != seen.end();
  }
  void mark_seen(std::string_view id, Clock::time_point now) {
    if (is_seen(id, now)) return;
    auto k = seen.emplace(std::string(id), now + kSeenTtl).first;
    seen_order.emplace_back(now + kSeenTtl, k->first);
    while (seen.size() > kMaxSeen && !seen_order.empty()) {
      auto f = seen.find(seen_order.front().second);
      if (f != seen.end() && f->second == seen_order.front().first) seen.erase(f);
      seen_order.pop_front();
    }
  }
  void evict_cached(std::string_view key) {
    auto it = mcache.find(key);
    if (it == mcache.end()) return;
    mcache_bytes -= kMessageBytes;
    mcache.erase(it);
  }
  void cache(std::string_view key) {
    evict_cached(key);
    mcache_bytes += kMessageBytes;
    auto it = mcache.emplace(std::string(key), Cached{{}, kTopic, {}}).first;
    windows.front().push_back(it->first);
    while (mcache.size() > kMaxCached || mcache_bytes > kMaxCachedBytes) {
      auto w = std::find_if(windows.rbegin(), windows.rend(), [](const auto& win) { return !win.empty(); });
      if (w == windows.rend()) break;
      evict_cached(w->front());
      w->pop_front();
    }
  }
  void forget_old_deliveries(Clock::time_point now) {
    while (!delivery_order.empty() && now - delivery_order.front().first > kDeliveryWindow) {
      if (auto d = deliveries.find(delivery_order.front().second); d != deliveries.end()) deliveries.erase(d);
      delivery_order.pop_front();
    }
  }

  void receive(std::string_view id, Clock::time_point now) {
    if (seen.count(id) || published.count(id) || verifying.count(id)) return;
    verifying.emplace(id);
    if (auto v = verifying.find(id); v != verifying.end()) verifying.erase(v);
    if (seen.count(id)) return;
    if (auto p = published.find(id); p != published.end() && p->second > now) return;
    if (auto p = promises.find(id); p != promises.end()) promises.erase(p);
    mark_seen(id, now);
    forget_old_deliveries(now);
    if (deliveries.find(id) == deliveries.end()) {
      auto d = deliveries.emplace(std::string(id), Delivery{now, kTopic, {1}}).first;
      delivery_order.emplace_back(now, d->first);
    }
    cache(id);
  }
  void publish(std::string_view id, Clock::time_point now) {
    if (is_seen(id, now)) return;
    mark_seen(id, now);
    while (!published_order.empty() && published_order.front().first <= now) {
      auto f = published.find(published_order.front().second);
      if (f != published.end() && f->second == published_order.front().first) published.erase(f);
      published_order.pop_front();
    }
    published.insert_or_assign(std::string(id), now + kPublishedTtl);
    published_order.emplace_back(now + kPublishedTtl, std::string(id));
    cache(id);
  }
  bool duplicate(std::string_view id, Clock::time_point now) {
    if (!seen.count(id)) return false;
    forget_old_deliveries(now);
    if (auto d = deliveries.find(id); d != deliveries.end()) d->second.peers.insert(2);
    return true;
  }
  void heartbeat(Clock::time_point now) {
    for (auto it = promises.begin(); it != promises.end();)
      it = it->second.second <= now ? promises.erase(it) : std::next(it);
    windows.emplace_front();
    while (windows.size() > kHistory) {
      for (const auto& id : windows.back()) evict_cached(id);
      windows.pop_back();
    }
  }
  std::size_t seen_count() const { return seen.size(); }
  std::size_t cached_count() const { return mcache.size(); }
};

// The current tables, as gossip and the score use them.
struct CurrentLayout {
  struct Nothing {};
  struct Promise {
    int from = 0;
    Clock::time_point by{};
  };
  IdQueue<Nothing> seen;
  WindowedCache<Cached> mcache;
  IdTable<Clock::time_point> published;
  std::deque<std::pair<Clock::time_point, IdTable<Clock::time_point>::Slot>> published_order;
  IdTable<Nothing> verifying;
  IdTable<Promise> promises;
  // The score's record points at its topic's parameters instead of copying the name.
  struct PointingDelivery {
    Clock::time_point first;
    const std::string* topic = nullptr;
    std::set<int> peers;
  };
  IdQueue<PointingDelivery> deliveries;

  bool is_seen(HashedId id, Clock::time_point now) {
    seen.forget_through(now);
    return seen.contains(id);
  }
  void mark_seen(HashedId id, Clock::time_point now) {
    if (is_seen(id, now)) return;
    seen.push(id, now + kSeenTtl);
    seen.trim(kMaxSeen);
  }
  void cache(HashedId id) { mcache.put(id, Cached{{}, kTopic, {}}, kMessageBytes, kMaxCached, kMaxCachedBytes); }
  void forget_old_deliveries(Clock::time_point now) {
    while (!deliveries.empty() && now - deliveries.front_time() > kDeliveryWindow) deliveries.pop_front();
  }

  void receive(std::string_view bytes, Clock::time_point now) {
    const HashedId id = HashedId::of(bytes);  // once, where the message's id is worked out
    if (seen.contains(id) || published.contains(id) || verifying.contains(id)) return;
    verifying.try_emplace(id);
    if (auto v = verifying.find(id); v != verifying.kNone) verifying.erase(v);
    if (seen.contains(id)) return;
    if (auto p = published.find(id); p != published.kNone && published[p] > now) return;
    if (auto p = promises.find(id); p != promises.kNone) promises.erase(p);
    mark_seen(id, now);
    forget_old_deliveries(now);
    if (!deliveries.contains(id)) deliveries.push(id, now, PointingDelivery{now, &kTopic, {1}});
    cache(id);
  }
  void publish(std::string_view bytes, Clock::time_point now) {
    const HashedId id = HashedId::of(bytes);
    if (is_seen(id, now)) return;
    mark_seen(id, now);
    while (!published_order.empty() && published_order.front().first <= now) {
      const auto f = published_order.front().second;
      if (published.live(f) && published[f] == published_order.front().first) published.erase(f);
      published_order.pop_front();
    }
    const auto slot = published.try_emplace(id).first;
    published[slot] = now + kPublishedTtl;
    published_order.emplace_back(now + kPublishedTtl, slot);
    cache(id);
  }
  bool duplicate(std::string_view bytes, Clock::time_point now) {
    const HashedId id = HashedId::of(bytes);
    if (!seen.contains(id)) return false;
    forget_old_deliveries(now);
    if (auto d = deliveries.find(id); d != deliveries.kNone) deliveries[d].peers.insert(2);
    return true;
  }
  void heartbeat(Clock::time_point now) {
    promises.for_each([&](auto s) {
      if (promises[s].by <= now) promises.erase(s);
    });
    mcache.shift(kHistory);
  }
  std::size_t seen_count() const { return seen.size(); }
  std::size_t cached_count() const { return mcache.size(); }
};

// The n-th id of a run: committee ids are 8 bytes of hash output, default ids an author's 38-byte
// multihash and an 8-byte sequence number.
struct Ids {
  explicit Ids(std::size_t len) : buf(len, '\x5a') {}
  std::string buf;
  std::string_view operator()(std::uint64_t n) {
    std::uint64_t x = n * 0x9e3779b97f4a7c15ull;  // spread, as a hash output would be
    std::memcpy(buf.data() + buf.size() - 8, &x, 8);
    return buf;
  }
};

template <class Layout>
void run(benchmark::State& state) {
  const auto id_len = static_cast<std::size_t>(state.range(0));
  Layout layout;
  Ids ids(id_len);
  auto now = Clock::now();
  std::uint64_t n = 0;
  std::uint64_t op = 0;
  auto one = [&] {
    now += kStep;
    const auto id = ids(++n);
    if (op % 3 == 2) layout.publish(id, now);
    else layout.receive(id, now);
    // A copy of a message from a moment ago, which a mesh peer forwards.
    benchmark::DoNotOptimize(layout.duplicate(ids(n > 40 ? n - 40 : 1), now));
    if (++op % kOpsPerHeartbeat == 0) layout.heartbeat(now);
  };
  // Up to the steady state: past the seen ttl, so seen is full and expiring.
  const std::uint64_t warm = 9000ull * 62;
  for (std::uint64_t i = 0; i < warm; ++i) one();
  const std::uint64_t a0 = bench_alloc::allocations();
  std::uint64_t done = 0;
  for (auto _ : state) {
    one();
    ++done;
  }
  const std::uint64_t allocations = bench_alloc::allocations() - a0;
  state.counters["allocs_per_msg"] = static_cast<double>(allocations) / static_cast<double>(done);
  state.counters["seen"] = static_cast<double>(layout.seen_count());
  state.counters["cached"] = static_cast<double>(layout.cached_count());
}

void BM_IdBookkeeping_Previous(benchmark::State& state) { run<PreviousLayout>(state); }
void BM_IdBookkeeping_Current(benchmark::State& state) { run<CurrentLayout>(state); }

// Arg: id length in bytes.
BENCHMARK(BM_IdBookkeeping_Previous)->Arg(8)->Arg(46)->Unit(benchmark::kNanosecond)->MinTime(3.0);
BENCHMARK(BM_IdBookkeeping_Current)->Arg(8)->Arg(46)->Unit(benchmark::kNanosecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
