// The id tables against the standard containers gossip kept its ids in before: the same
// operations must give the same answers, the cache's windows included where an id is dropped and
// cached again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "libs/p2p/id_table.h"

namespace p2p::gossipsub {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

HashedId hashed(const std::string& s) { return HashedId::of(s); }

// Distinct ids of lengths around the inline limit, the empty one among them.
std::vector<std::string> id_pool(std::size_t n) {
  const std::size_t lengths[] = {0, 1, 8, 23, 24, 25, 46, 300};
  std::vector<std::string> ids;
  for (std::size_t i = 0; ids.size() < n; ++i) {
    const std::size_t len = lengths[i % std::size(lengths)];
    if (len == 0 && i > 0) continue;
    std::string id(len, '\0');
    for (std::size_t b = 0; b < len; ++b) id[b] = static_cast<char>((i * 131 + b * 7) >> (b % 3));
    // Long enough ids carry the index, so that they are distinct.
    if (len >= 8) std::memcpy(id.data(), &i, sizeof i);
    if (len > 0 && len < 8) id = std::string(len, static_cast<char>(i)) + std::to_string(i);
    ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

TEST(IdTable, AgreesWithAnUnorderedMapThroughGrowthAndErasure) {
  // Phases that fill the table, empty most of it (every erase shifts the probe runs behind it) and
  // churn it, each with its own mix of inserts and erases.
  struct Phase {
    int steps;
    int insert_percent;
  };
  const Phase phases[] = {{40'000, 90}, {40'000, 10}, {60'000, 50}, {20'000, 0}, {20'000, 70}};
  const auto pool = id_pool(6000);
  std::mt19937_64 rng(20261217);
  IdTable<std::uint64_t> table;
  std::unordered_map<std::string, std::uint64_t> oracle;
  std::unordered_map<std::string, IdTable<std::uint64_t>::Slot> slots;
  for (const auto& phase : phases) {
    for (int step = 0; step < phase.steps; ++step) {
      const auto& id = pool[rng() % pool.size()];
      const auto roll = static_cast<int>(rng() % 100);
      if (roll < phase.insert_percent) {
        const std::uint64_t v = rng();
        auto [slot, inserted] = table.try_emplace(hashed(id), v);
        ASSERT_EQ(inserted, oracle.try_emplace(id, v).second) << id.size();
        if (inserted) slots[id] = slot;
        ASSERT_EQ(slot, slots[id]);  // a slot names its entry as long as it lives
        ASSERT_EQ(table[slot], oracle[id]);
        ASSERT_EQ(table.key(slot), id);
      } else if (auto it = oracle.find(id); it != oracle.end()) {
        table.erase(slots[id]);
        oracle.erase(it);
        slots.erase(id);
      }
      const auto probe = pool[rng() % pool.size()];
      const auto found = table.find(hashed(probe));
      ASSERT_EQ(found != table.kNone, oracle.count(probe) > 0);
      if (found != table.kNone) ASSERT_EQ(table[found], oracle[probe]);
      ASSERT_EQ(table.size(), oracle.size());
    }
  }
  std::unordered_map<std::string, std::uint64_t> visited;
  table.for_each([&](auto s) { visited.emplace(std::string(table.key(s)), table[s]); });
  EXPECT_EQ(visited, oracle);
  const IdTable<std::uint64_t> copy = table;
  for (const auto& id : pool) EXPECT_EQ(copy.contains(hashed(id)), oracle.count(id) > 0);
}

TEST(IdQueue, ForgetsByTimeAndCountOldestFirst) {
  enum Op { kPush, kForgetThrough, kTrim };
  struct Step {
    Op op;
    std::string id;
    int at_ms = 0;  // push's time, forget_through's bound
    std::size_t keep = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"an id whose time has come is forgotten, the next one kept",
       {{kPush, "a", 10}, {kPush, "b", 11}, {kForgetThrough, "", 10}},
       {"b"}},
      {"nothing is due a tick before", {{kPush, "a", 10}, {kPush, "b", 11}, {kForgetThrough, "", 9}}, {"a", "b"}},
      {"forgetting stops at the first later id, older ones behind it wait",
       {{kPush, "a", 10}, {kPush, "b", 20}, {kPush, "c", 5}, {kForgetThrough, "", 10}},
       {"b", "c"}},
      {"trimming drops the oldest",
       {{kPush, "a", 1}, {kPush, "b", 2}, {kPush, "c", 3}, {kPush, "d", 4}, {kTrim, "", 0, 2}},
       {"c", "d"}},
      {"trimming to the size drops nothing", {{kPush, "a", 1}, {kPush, "b", 2}, {kTrim, "", 0, 2}}, {"a", "b"}},
      {"trimming to zero empties it", {{kPush, "a", 1}, {kPush, "b", 2}, {kTrim, "", 0, 0}}, {}},
      {"an id pushed again after it was forgotten lives by its new time",
       {{kPush, "a", 10}, {kForgetThrough, "", 10}, {kPush, "a", 30}, {kForgetThrough, "", 20}},
       {"a"}},
      {"an id pushed again after a trim goes to the back",
       {{kPush, "a", 1}, {kPush, "b", 2}, {kTrim, "", 0, 1}, {kPush, "a", 3}, {kTrim, "", 0, 1}},
       {"a"}},
  };
  const auto t0 = Clock::now();
  for (const auto& c : cases) {
    IdQueue<int> q;
    std::vector<std::string> all;
    for (const auto& s : c.steps) {
      switch (s.op) {
        case kPush:
          q.push(hashed(s.id), t0 + 1ms * s.at_ms);
          all.push_back(s.id);
          break;
        case kForgetThrough: q.forget_through(t0 + 1ms * s.at_ms); break;
        case kTrim: q.trim(s.keep); break;
      }
    }
    EXPECT_EQ(q.size(), c.kept.size()) << c.name;
    for (const auto& id : all)
      EXPECT_EQ(q.contains(hashed(id)), std::count(c.kept.begin(), c.kept.end(), id) > 0) << c.name << ": " << id;
  }
}

// The message cache as gossip kept it before: values by id string, and windows of copies of the
// ids, which still name an id after its value was dropped.
struct PreviousCache {
  struct Entry {
    int value;
    std::size_t bytes;
  };
  std::unordered_map<std::string, Entry> map;
  std::deque<std::deque<std::string>> windows{1};
  std::size_t bytes = 0;

  void evict(const std::string& id) {
    auto it = map.find(id);
    if (it == map.end()) return;
    bytes -= it->second.bytes;
    map.erase(it);
  }
  void put(const std::string& id, int value, std::size_t b, std::size_t max_count, std::size_t max_bytes) {
    evict(id);
    bytes += b;
    map.emplace(id, Entry{value, b});
    windows.front().push_back(id);
    while (map.size() > max_count || bytes > max_bytes) {
      auto w = std::find_if(windows.rbegin(), windows.rend(), [](const auto& win) { return !win.empty(); });
      if (w == windows.rend()) break;
      evict(w->front());
      w->pop_front();
    }
  }
  void shift(std::size_t history) {
    windows.emplace_front();
    while (windows.size() > history) {
      for (const auto& id : windows.back()) evict(id);
      windows.pop_back();
    }
  }
  std::vector<std::pair<std::string, int>> recent(std::size_t n) const {
    std::vector<std::pair<std::string, int>> out;
    std::size_t w = 0;
    for (const auto& window : windows) {
      if (w++ >= n) break;
      for (const auto& id : window)
        if (auto it = map.find(id); it != map.end()) out.emplace_back(id, it->second.value);
    }
    return out;
  }
};

std::vector<std::pair<std::string, int>> recent_of(WindowedCache<int>& c, std::size_t n) {
  std::vector<std::pair<std::string, int>> out;
  c.for_recent(n, [&](std::string_view id, int v) { out.emplace_back(std::string(id), v); });
  return out;
}

TEST(WindowedCache, AgreesWithThePreviousLayout) {
  // Few ids, so that they are cached again while earlier windows still name them (seen forgot
  // them): the replaced value, and the value dropped through a stale window's name.
  struct Case {
    const char* name;
    std::size_t ids, history, gossip, max_count, max_bytes;
    int steps;
  };
  const Case cases[] = {
      {"windows only", 6, 3, 2, 1000, 1 << 20, 20'000},
      {"count bound", 12, 5, 3, 4, 1 << 20, 20'000},
      {"byte bound", 12, 5, 3, 1000, 25, 20'000},
      {"both bounds, one window", 5, 1, 1, 3, 12, 20'000},
      {"many ids", 400, 5, 3, 150, 2000, 50'000},
  };
  for (const auto& c : cases) {
    const auto pool = id_pool(c.ids);
    std::mt19937_64 rng(7);
    WindowedCache<int> cache;
    PreviousCache previous;
    for (int step = 0; step < c.steps; ++step) {
      const auto roll = rng() % 100;
      const auto& id = pool[rng() % pool.size()];
      if (roll < 70) {
        const int v = static_cast<int>(rng() % 1000);
        const std::size_t b = 1 + rng() % 9;
        cache.put(hashed(id), v, b, c.max_count, c.max_bytes);
        previous.put(id, v, b, c.max_count, c.max_bytes);
      } else if (roll < 85) {
        cache.shift(c.history);
        previous.shift(c.history);
      } else {
        auto* v = cache.find(hashed(id));
        auto it = previous.map.find(id);
        ASSERT_EQ(v != nullptr, it != previous.map.end()) << c.name << " step " << step;
        if (v) ASSERT_EQ(*v, it->second.value) << c.name;
      }
      ASSERT_EQ(cache.size(), previous.map.size()) << c.name << " step " << step;
      ASSERT_EQ(cache.bytes(), previous.bytes) << c.name << " step " << step;
      if (step % 16 == 0) ASSERT_EQ(recent_of(cache, c.gossip), previous.recent(c.gossip)) << c.name;
    }
  }
}

TEST(WindowedCache, AStaleWindowDropsTheIdCachedAgain) {
  // history 2: a value cached again in a newer window is dropped with the older window that named
  // the id first, and a third copy with the window that named the second.
  WindowedCache<int> cache;
  const auto a = hashed("a");
  cache.put(a, 1, 10, 100, 1000);
  cache.shift(2);
  cache.put(a, 2, 20, 100, 1000);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.bytes(), 20u);
  ASSERT_NE(cache.find(a), nullptr);
  EXPECT_EQ(*cache.find(a), 2);
  cache.shift(2);
  EXPECT_EQ(cache.find(a), nullptr);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
  cache.put(a, 3, 30, 100, 1000);
  ASSERT_NE(cache.find(a), nullptr);
  EXPECT_EQ(recent_of(cache, 2), (std::vector<std::pair<std::string, int>>{{"a", 3}, {"a", 3}}));
  cache.shift(2);
  EXPECT_EQ(cache.find(a), nullptr);
  cache.shift(2);
  cache.put(a, 4, 40, 100, 1000);
  EXPECT_EQ(*cache.find(a), 4);  // no window names the old copies any more
  cache.shift(2);
  EXPECT_EQ(*cache.find(a), 4);
}

}  // namespace
}  // namespace p2p::gossipsub
