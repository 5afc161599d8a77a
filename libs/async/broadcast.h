// Broadcast channel with a fixed capacity and lagging receivers.
//
// The event bus: every subscriber (each WebSocket, the event stream, the dashboard) sees every value
// sent after it subscribed. Sending never waits for slow subscribers: the channel keeps the last
// `capacity` values, and a receiver that fell further behind is told how many it missed
// (`Lagged{n}`) and then continues with the oldest value still kept. Sending with no subscriber is
// not an error. Once every sender is gone a receiver drains what it has not seen and then gets
// `Closed`.
//
// Values are copied to each receiver, so T should be cheap to copy (or a shared_ptr).
// A cancelled `recv()` consumes nothing.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "libs/async/channel.h"

namespace async {

struct Lagged {
  std::uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};
struct Closed {
  bool operator==(const Closed&) const = default;
};

// What a broadcast receive yields: a value, a report of values missed, or the end.
template <class T>
using BroadcastItem = std::variant<T, Lagged, Closed>;

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
struct BroadcastCore;

template <class T>
class SubscriberState final : public WaitState {
 public:
  explicit SubscriberState(std::shared_ptr<BroadcastCore<T>> c, std::uint64_t next) : core(std::move(c)), next_seq(next) {}
  std::mutex& mutex() override { return core->m; }
  bool ready_locked() const override { return next_seq < core->end_seq || core->senders == 0; }

  std::shared_ptr<BroadcastCore<T>> core;
  std::uint64_t next_seq;
};

template <class T>
struct BroadcastCore {
  explicit BroadcastCore(std::size_t cap) : capacity(cap) {}
  std::mutex m;
  std::size_t capacity;
  std::deque<T> ring;          // values with sequence numbers [end_seq - ring.size(), end_seq)
  std::uint64_t end_seq = 0;   // sequence number the next value gets
  std::size_t senders = 0;
  std::vector<SubscriberState<T>*> subscribers;

  std::uint64_t begin_seq() const { return end_seq - ring.size(); }
};

}  // namespace detail

// A new broadcast channel keeping at most `capacity` (> 0) values for slow receivers.
template <class T>
BroadcastSender<T> broadcast_channel(std::size_t capacity);

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& o) : core_(o.core_) { add(); }
  BroadcastSender(BroadcastSender&& o) noexcept : core_(std::move(o.core_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Sends to every current subscriber; returns how many there were (0 is not an error).
  std::size_t send(T value) const {
    std::lock_guard lk(core_->m);
    core_->ring.push_back(std::move(value));
    ++core_->end_seq;
    if (core_->ring.size() > core_->capacity) core_->ring.pop_front();
    for (auto* s : core_->subscribers) s->wake_locked();
    return core_->subscribers.size();
  }

  // A receiver that sees every value sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(core_); }

  std::size_t subscriber_count() const {
    std::lock_guard lk(core_->m);
    return core_->subscribers.size();
  }

 private:
  friend BroadcastSender<T> broadcast_channel<T>(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> c) : core_(std::move(c)) { add(); }
  void add() {
    std::lock_guard lk(core_->m);
    ++core_->senders;
  }
  void release() {
    if (!core_) return;
    std::lock_guard lk(core_->m);
    if (--core_->senders == 0)
      for (auto* s : core_->subscribers) s->wake_locked();
  }

  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    unregister();
    st_ = std::move(o.st_);
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { unregister(); }

  // The next item, waiting for one. Throws boost::system::system_error(operation_aborted) when
  // cancelled.
  asio::awaitable<BroadcastItem<T>> recv() {
    std::shared_ptr<detail::WaitState> st = st_;
    for (;;) {
      ASYNC_DETAIL_THROW_IF_CANCELLED();
      if (auto item = try_recv()) co_return std::move(*item);
      co_await detail::wait_ready_or_throw(st);
    }
  }

  // Rings `bell` on every value sent and when the last sender goes (at once if something is
  // already there to take).
  void attach(const Doorbell& bell) {
    std::lock_guard lk(st_->core->m);
    st_->attach_bell_locked(bell.state());
  }

  // The next item if one is available now; nullopt when there is nothing new yet.
  std::optional<BroadcastItem<T>> try_recv() {
    auto& core = *st_->core;
    std::lock_guard lk(core.m);
    if (st_->next_seq < core.begin_seq()) {
      std::uint64_t missed = core.begin_seq() - st_->next_seq;
      st_->next_seq = core.begin_seq();
      return BroadcastItem<T>{std::in_place_index<1>, Lagged{missed}};
    }
    if (st_->next_seq < core.end_seq) {
      const T& v = core.ring[static_cast<std::size_t>(st_->next_seq - core.begin_seq())];
      ++st_->next_seq;
      return BroadcastItem<T>{std::in_place_index<0>, v};
    }
    if (core.senders == 0) return BroadcastItem<T>{std::in_place_index<2>, Closed{}};
    return std::nullopt;
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core) {
    std::lock_guard lk(core->m);
    st_ = std::make_shared<detail::SubscriberState<T>>(core, core->end_seq);
    core->subscribers.push_back(st_.get());
  }
  void unregister() {
    if (!st_) return;
    auto& core = *st_->core;
    std::lock_guard lk(core.m);
    std::erase(core.subscribers, st_.get());
  }

  std::shared_ptr<detail::SubscriberState<T>> st_;
};

template <class T>
BroadcastSender<T> broadcast_channel(std::size_t capacity) {
  assert(capacity > 0);
  return BroadcastSender<T>(std::make_shared<detail::BroadcastCore<T>>(capacity));
}

}  // namespace async
