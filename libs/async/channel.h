// Unbounded multi-producer channel for Asio coroutines.
//
// The agent's tasks talk through these: the API sends NodeCommand values to the command loop, the
// node and the protocol handler send PublishRequest values to the network task, which sends
// NetworkEvent values back. Sending never blocks and never waits, from any thread; one receiver
// takes values in send order (per sender) with `co_await rx.recv()` or, without waiting,
// `rx.try_recv()`.
//
// Closing: `close()` on either end, or dropping the receiver, makes further sends fail (they
// return false and the value is dropped); values already queued are still delivered. When the
// last sender is dropped or the channel is closed, `recv()` drains the queue and then yields
// nullopt.
//
// Cancellation is safe: a `recv()` that is cancelled (for example as the losing branch of
// async::select) takes nothing out of the queue, so no value is lost.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "libs/async/doorbell.h"
#include "libs/async/wait.h"

namespace async {

namespace asio = boost::asio;

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
class ChannelState final : public WaitState {
 public:
  std::mutex& mutex() override { return m; }
  bool ready_locked() const override { return !queue.empty() || closed || senders == 0; }

  std::mutex m;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool closed = false;
};

// Throws operation_aborted when the awaiting coroutine has been asked to stop, so that a woken
// receive that lost a select leaves its value in the queue.
inline asio::awaitable<void> wait_ready_or_throw(std::shared_ptr<WaitState> st) {
  auto [ec] = co_await async_wait_ready(std::move(st), asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
}

// Checked before every take: a receive whose coroutine was told to stop (a select branch that lost
// before it even started) must leave the value where it is.
#define ASYNC_DETAIL_THROW_IF_CANCELLED()                                              \
  do {                                                                                 \
    auto async_cs_ = co_await ::boost::asio::this_coro::cancellation_state;           \
    if (async_cs_.cancelled() != ::boost::asio::cancellation_type::none)               \
      throw ::boost::system::system_error(::boost::asio::error::operation_aborted);   \
  } while (0)

}  // namespace detail

// A new channel: one receiver, and a sender that may be copied to every producer.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel();

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : st_(o.st_) { add(); }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`; false (value dropped) when the channel is closed or the receiver is gone.
  bool send(T value) const {
    std::lock_guard lk(st_->m);
    if (st_->closed) return false;
    st_->queue.push_back(std::move(value));
    st_->wake_locked();
    return true;
  }

  void close() const {
    std::lock_guard lk(st_->m);
    st_->closed = true;
    st_->wake_locked();
  }

  bool is_closed() const {
    std::lock_guard lk(st_->m);
    return st_->closed;
  }

  // Values sent and not yet received: a producer that bounds what it leaves waiting asks here.
  std::size_t queued() const {
    std::lock_guard lk(st_->m);
    return st_->queue.size();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { add(); }
  void add() {
    std::lock_guard lk(st_->m);
    ++st_->senders;
  }
  void release() {
    if (!st_) return;
    std::lock_guard lk(st_->m);
    if (--st_->senders == 0) st_->wake_locked();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (st_) close();
  }

  // The next value, waiting for one; nullopt once the channel is closed (or every sender is gone)
  // and drained. Throws boost::system::system_error(operation_aborted) when cancelled.
  asio::awaitable<std::optional<T>> recv() {
    auto st = st_;
    for (;;) {
      ASYNC_DETAIL_THROW_IF_CANCELLED();
      if (auto v = try_recv()) co_return v;
      if (finished()) co_return std::nullopt;
      co_await detail::wait_ready_or_throw(st);
    }
  }

  // The next value if one is queued now.
  std::optional<T> try_recv() {
    std::lock_guard lk(st_->m);
    if (st_->queue.empty()) return std::nullopt;
    T v = std::move(st_->queue.front());
    st_->queue.pop_front();
    return v;
  }

  // True once nothing more can arrive and the queue is empty.
  bool finished() const {
    std::lock_guard lk(st_->m);
    return st_->queue.empty() && (st_->closed || st_->senders == 0);
  }

  // Refuses further sends; queued values can still be received.
  void close() {
    std::lock_guard lk(st_->m);
    st_->closed = true;
    st_->wake_locked();
  }

  std::size_t queued() const {
    std::lock_guard lk(st_->m);
    return st_->queue.size();
  }

  // Rings `bell` on every send, on the close and when the last sender goes, from now on (and at
  // once if a value or the end is already there). The attachment stays with the channel when the
  // receiver is moved; a later attach replaces it.
  void attach(const Doorbell& bell) {
    std::lock_guard lk(st_->m);
    st_->attach_bell_locked(bell.state());
  }
  void detach() {
    std::lock_guard lk(st_->m);
    st_->attach_bell_locked(nullptr);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto st = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace async
