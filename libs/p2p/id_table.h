// Gossip's per-message id bookkeeping (seen ids, the message cache, own published ids, ids being
// verified or promised, first deliveries for scoring). At the committee's rates these hold hundreds
// of thousands of ids that come and go thousands of times a second, so each id's bytes are stored
// once, in a flat table, and every queue or window that orders them holds a 4-byte slot instead of
// a copy. A message's id is hashed once (HashedId) and that hash serves every table it meets.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

namespace p2p::gossipsub {

// SipHash-1-3 under a key drawn once per process. Ids come from peers (the committee's are an
// unkeyed 64-bit hash of the payload, which anyone can grind), so no peer may know where an id
// lands in our tables.
std::uint64_t id_hash(std::string_view id) noexcept;

struct HashedId {
  std::string_view bytes;
  std::uint64_t hash = 0;
  static HashedId of(std::string_view b) noexcept { return {b, id_hash(b)}; }
};

// Ids to values, open addressing with linear probing over an index of (slot, hash tag) cells; the
// ids and values live in a slab whose slots stay put until erased, so a slot names its entry for
// as long as the entry lives. Ids of up to kInline bytes are stored inline, longer ones on the heap.
template <class V>
class IdTable {
 public:
  using Slot = std::uint32_t;
  static constexpr Slot kNone = ~Slot{0};

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool contains(HashedId id) const { return find(id) != kNone; }
  V& operator[](Slot s) { return entries_[s].value; }
  const V& operator[](Slot s) const { return entries_[s].value; }
  std::string_view key(Slot s) const { return entries_[s].key.view(); }
  bool live(Slot s) const { return s < entries_.size() && !entries_[s].key.free(); }

  Slot find(HashedId id) const {
    if (cells_.empty()) return kNone;
    const std::uint32_t tag = tag_of(id.hash);
    for (std::size_t i = tag & mask_;; i = (i + 1) & mask_) {
      const Cell& c = cells_[i];
      if (c.slot == kNone) return kNone;
      if (c.tag == tag && entries_[c.slot].key.view() == id.bytes) return c.slot;
    }
  }

  // Inserts V(args...) when the id is absent; its slot, and whether it was inserted.
  template <class... A>
  std::pair<Slot, bool> try_emplace(HashedId id, A&&... args) {
    if ((size_ + 1) * 8 > cells_.size() * 5) grow();
    const std::uint32_t tag = tag_of(id.hash);
    std::size_t i = tag & mask_;
    for (;; i = (i + 1) & mask_) {
      const Cell& c = cells_[i];
      if (c.slot == kNone) break;
      if (c.tag == tag && entries_[c.slot].key.view() == id.bytes) return {c.slot, false};
    }
    Slot s;
    if (!free_.empty()) {
      s = free_.back();
      free_.pop_back();
    } else {
      s = static_cast<Slot>(entries_.size());
      entries_.emplace_back();
    }
    entries_[s].key.assign(id.bytes, tag);
    if constexpr (sizeof...(A) > 0) entries_[s].value = V(std::forward<A>(args)...);
    cells_[i] = {s, tag};
    ++size_;
    return {s, true};
  }

  void erase(Slot s) {
    const std::uint32_t tag = entries_[s].key.tag();
    std::size_t i = tag & mask_;
    while (cells_[i].slot != s) i = (i + 1) & mask_;
    // Backward shift: each later cell of the run moves up when its home allows, so no tombstones.
    for (std::size_t j = (i + 1) & mask_; cells_[j].slot != kNone; j = (j + 1) & mask_) {
      const std::size_t home = cells_[j].tag & mask_;
      if (((j - home) & mask_) >= ((j - i) & mask_)) {
        cells_[i] = cells_[j];
        i = j;
      }
    }
    cells_[i] = Cell{};
    entries_[s].key.release();
    entries_[s].value = V{};
    free_.push_back(s);
    --size_;
  }

  // Calls f(slot) for every entry; f may erase the entry it is given.
  template <class F>
  void for_each(F&& f) {
    for (std::size_t s = 0; s < entries_.size(); ++s)
      if (!entries_[s].key.free()) f(static_cast<Slot>(s));
  }

 private:
  static constexpr std::uint32_t kInline = 24;
  static std::uint32_t tag_of(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32); }

  class Key {
   public:
    Key() = default;
    Key(const Key& o) { copy_from(o); }
    Key(Key&& o) noexcept : size_(o.size_), tag_(o.tag_) {
      std::memcpy(buf_, o.buf_, sizeof buf_);
      o.size_ = kFree;
    }
    Key& operator=(const Key& o) {
      if (this != &o) {
        release();
        copy_from(o);
      }
      return *this;
    }
    Key& operator=(Key&& o) noexcept {
      if (this != &o) {
        release();
        size_ = o.size_;
        tag_ = o.tag_;
        std::memcpy(buf_, o.buf_, sizeof buf_);
        o.size_ = kFree;
      }
      return *this;
    }
    ~Key() { release(); }

    bool free() const { return size_ == kFree; }
    std::uint32_t tag() const { return tag_; }
    std::string_view view() const {
      if (size_ == kFree) return {};
      return {size_ <= kInline ? buf_ : heap(), size_};
    }
    void assign(std::string_view b, std::uint32_t tag) {
      release();
      tag_ = tag;
      size_ = static_cast<std::uint32_t>(b.size());
      if (b.size() <= kInline) {
        if (!b.empty()) std::memcpy(buf_, b.data(), b.size());
        return;
      }
      char* p = new char[b.size()];
      std::memcpy(p, b.data(), b.size());
      std::memcpy(buf_, &p, sizeof p);
    }
    void release() {
      if (size_ != kFree && size_ > kInline) delete[] heap();
      size_ = kFree;
    }

   private:
    static constexpr std::uint32_t kFree = ~std::uint32_t{0};
    char* heap() const {
      char* p;
      std::memcpy(&p, buf_, sizeof p);
      return p;
    }
    void copy_from(const Key& o) {
      size_ = kFree;
      if (!o.free()) assign(o.view(), o.tag_);
    }
    std::uint32_t size_ = kFree;
    std::uint32_t tag_ = 0;
    char buf_[kInline]{};
  };
  struct Entry {
    Key key;
    V value{};
  };
  struct Cell {
    Slot slot = kNone;
    std::uint32_t tag = 0;
  };

  void grow() {
    const std::size_t n = cells_.empty() ? 16 : cells_.size() * 2;
    cells_.assign(n, Cell{});
    mask_ = n - 1;
    for (std::size_t s = 0; s < entries_.size(); ++s) {
      if (entries_[s].key.free()) continue;
      const std::uint32_t tag = entries_[s].key.tag();
      std::size_t i = tag & mask_;
      while (cells_[i].slot != kNone) i = (i + 1) & mask_;
      cells_[i] = {static_cast<Slot>(s), tag};
    }
  }

  std::vector<Entry> entries_;
  std::vector<Slot> free_;
  std::vector<Cell> cells_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

// Ids kept in the order they came, each with a time, and forgotten oldest first (by the owner's
// rule: a deadline passed, a count exceeded).
template <class V>
class IdQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Slot = typename IdTable<V>::Slot;
  static constexpr Slot kNone = IdTable<V>::kNone;

  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  Slot find(HashedId id) const { return ids_.find(id); }
  bool contains(HashedId id) const { return ids_.contains(id); }
  V& operator[](Slot s) { return ids_[s]; }
  // `id` must be absent.
  Slot push(HashedId id, Clock::time_point t, V value = {}) {
    const Slot s = ids_.try_emplace(id, std::move(value)).first;
    order_.push_back({t, s});
    return s;
  }
  Clock::time_point front_time() const { return order_.front().time; }
  void pop_front() {
    ids_.erase(order_.front().slot);
    order_.pop_front();
  }
  // Forgets the ids whose time is at or before `t`, stopping at the first later one.
  void forget_through(Clock::time_point t) {
    while (!order_.empty() && order_.front().time <= t) pop_front();
  }
  // Forgets the oldest ids until at most `n` remain.
  void trim(std::size_t n) {
    while (order_.size() > n) pop_front();
  }

 private:
  struct Record {
    Clock::time_point time;
    Slot slot;
  };
  IdTable<V> ids_;
  std::deque<Record> order_;
};

// Values kept by id for the last few windows (heartbeats) and within count and byte bounds, oldest
// dropped first. A window names its ids by slot, and keeps naming an id after its value was dropped
// and the same id was cached again (it came again once seen had forgotten it), exactly as a window
// of id strings would: such an entry stays in the table, not live, until no window names it.
template <class V>
class WindowedCache {
 public:
  using Slot = std::uint32_t;

  WindowedCache() { windows_.emplace_back(); }
  std::size_t size() const { return live_; }
  std::size_t bytes() const { return bytes_; }
  V* find(HashedId id) {
    auto s = table_.find(id);
    return s != IdTable<Entry>::kNone && table_[s].live ? &table_[s].value : nullptr;
  }
  // Caches `value` (`bytes` long) in the newest window, replacing a value cached under the same id,
  // then drops the oldest entries until within both bounds.
  void put(HashedId id, V value, std::size_t bytes, std::size_t max_count, std::size_t max_bytes) {
    const Slot s = table_.try_emplace(id).first;
    Entry& e = table_[s];
    if (e.live) {
      bytes_ -= e.bytes;
    } else {
      e.live = true;
      ++live_;
    }
    e.value = std::move(value);
    e.bytes = bytes;
    bytes_ += bytes;
    ++e.refs;
    windows_.front().push_back(s);
    while (live_ > max_count || bytes_ > max_bytes) {
      auto w = windows_.rbegin();
      while (w != windows_.rend() && w->empty()) ++w;
      if (w == windows_.rend()) break;
      release(w->front());
      w->pop_front();
    }
  }
  // Opens a new window and drops those beyond the newest `history`.
  void shift(std::size_t history) {
    windows_.emplace_front();
    while (windows_.size() > history) {
      for (Slot s : windows_.back()) release(s);
      windows_.pop_back();
    }
  }
  // f(id, value) for each entry of the newest `n` windows that still holds a value, newest window
  // first, each window in the order its entries came.
  template <class F>
  void for_recent(std::size_t n, F&& f) {
    std::size_t w = 0;
    for (const auto& window : windows_) {
      if (w++ >= n) break;
      for (Slot s : window)
        if (table_[s].live) f(table_.key(s), table_[s].value);
    }
  }

 private:
  struct Entry {
    V value{};
    std::size_t bytes = 0;
    std::uint32_t refs = 0;  // windows naming it
    bool live = false;
  };
  void release(Slot s) {
    Entry& e = table_[s];
    if (e.live) {
      e.live = false;
      --live_;
      bytes_ -= e.bytes;
      e.value = V{};
    }
    if (--e.refs == 0) table_.erase(s);
  }

  IdTable<Entry> table_;
  std::deque<std::deque<Slot>> windows_;  // newest first
  std::size_t live_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace p2p::gossipsub
