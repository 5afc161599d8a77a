// The parking spot behind every asynchronous receive in this library.
//
// A receiver that finds nothing to take parks one completion handler here; a sender, a close or a
// cancellation takes it out and posts it. Completions are always posted, never run inline, so a
// select that starts its branches in a random order also sees the ready ones finish in that order.
// A parked handler keeps its executor's work count up, so an io_context never runs dry under a
// coroutine that is waiting for a message.
//
// A state may also have one doorbell attached (libs/async/doorbell.h): every wake of the state
// (a send, a close, the last sender gone) rings it too, for a loop that serves several receivers
// with try_recv and sleeps on the bell instead of a select.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cassert>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace async::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// A parked completion handler of any type. Our own erasure: Boost 1.81's any_completion_handler
// recurses without end when it is copied or assigned from an lvalue.
template <class... Args>
class ParkedHandler {
 public:
  virtual ~ParkedHandler() = default;
  // Posts the handler with `args` to its own executor, keeping that executor busy until it runs.
  virtual void post(Args... args) && = 0;
};

template <class Handler, class... Args>
class ParkedHandlerImpl final : public ParkedHandler<Args...> {
 public:
  explicit ParkedHandlerImpl(Handler h) : h_(std::move(h)) {}
  void post(Args... args) && override {
    auto ex = asio::get_associated_executor(h_, asio::system_executor{});
    auto work = asio::prefer(asio::any_io_executor(ex), asio::execution::outstanding_work.tracked);
    asio::post(work, [h = std::move(h_), args...]() mutable { std::move(h)(args...); });
  }

 private:
  Handler h_;
};

template <class... Args, class Handler>
std::unique_ptr<ParkedHandler<Args...>> park(Handler&& h) {
  return std::make_unique<ParkedHandlerImpl<std::decay_t<Handler>, Args...>>(std::forward<Handler>(h));
}

// The state behind an async::Doorbell. Edge-triggered and for one waiter at a time:
//   idle   --ring-->  rung     (the loop is busy: one atomic operation, no post)
//   rung   --ring-->  rung     (a load only)
//   parked --ring-->  idle     (whoever leaves `parked` owns the handler and posts it: one post)
//   rung   --wait-->  idle     (the ring since the last wait is taken; the wait ends at once)
//   idle   --wait-->  parked   (the handler is stored first, then published by the transition)
//   parked --cancel-> idle     (the handler is posted with operation_aborted)
// Only a waiter leaves `rung`, and only one party leaves `parked`, so a ring between a loop's last
// try_recv and its park finds the state `rung` and the park completes at once: nothing is lost.
class BellState {
 public:
  // Any thread; may be called with a channel's mutex held (it takes no lock of its own).
  void ring() noexcept {
    auto s = state_.load(std::memory_order_acquire);
    for (;;) {
      if (s == kRung) return;
      if (s == kIdle) {
        if (state_.compare_exchange_weak(s, kRung, std::memory_order_acq_rel, std::memory_order_acquire)) return;
        continue;
      }
      if (state_.compare_exchange_weak(s, kIdle, std::memory_order_acq_rel, std::memory_order_acquire)) {
        complete(error_code{});
        return;
      }
    }
  }

  // Takes a ring that came since the last wait; false when there was none.
  bool take() noexcept {
    auto s = kRung;
    return state_.compare_exchange_strong(s, kIdle, std::memory_order_acq_rel, std::memory_order_relaxed);
  }

  template <class Handler>
  void park(Handler&& handler, const std::shared_ptr<BellState>& self) {
    // Assigned before the handler is published: once parked, a ring may resume the waiter at once
    // on another thread, and the waiter's slot must not be touched after that.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<BellState>(self)](asio::cancellation_type) {
        if (auto s = weak.lock()) s->cancel();
      });
    }
    handler_ = detail::park<error_code>(std::forward<Handler>(handler));
    auto s = kIdle;
    if (state_.compare_exchange_strong(s, kParked, std::memory_order_acq_rel, std::memory_order_acquire)) return;
    // Rung after the caller's last look: the ring is this wait's, and the wait ends at once.
    assert(s == kRung && "a doorbell has one waiter at a time");
    state_.store(kIdle, std::memory_order_release);
    complete(error_code{});
  }

 private:
  static constexpr std::uint8_t kIdle = 0, kRung = 1, kParked = 2;

  void cancel() noexcept {
    auto s = kParked;
    if (state_.compare_exchange_strong(s, kIdle, std::memory_order_acq_rel, std::memory_order_acquire))
      complete(asio::error::operation_aborted);
  }

  // Called by the one party that took the state out of `parked` (or the waiter itself).
  void complete(error_code ec) {
    auto h = std::move(handler_);
    std::move(*h).post(ec);
  }

  std::atomic<std::uint8_t> state_{kIdle};
  std::unique_ptr<ParkedHandler<error_code>> handler_;
};

// Base of every state that a receiver can wait on. `mutex()` guards both the owner's data and the
// parked handler; `ready_locked()` says whether a receive would find something (or the end).
class WaitState {
 public:
  virtual ~WaitState() = default;
  virtual std::mutex& mutex() = 0;
  virtual bool ready_locked() const = 0;

  // Posts the parked handler, if any, with success, and rings the attached bell. Call with
  // mutex() held.
  void wake_locked() {
    complete_locked(error_code{});
    if (bell_) bell_->ring();
  }

  // Rings `bell` (null: none) on every wake from now on, and at once when a receive would already
  // find something. Replaces the bell attached before. Call with mutex() held.
  void attach_bell_locked(std::shared_ptr<BellState> bell) {
    bell_ = std::move(bell);
    if (bell_ && ready_locked()) bell_->ring();
  }

  template <class Handler>
  void park_locked(Handler&& handler, std::shared_ptr<WaitState> self) {
    // One receive at a time per receiver: a second one displaces the first, which ends aborted
    // rather than hanging forever.
    if (handler_) complete_locked(asio::error::operation_aborted);
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::uint64_t id = ++next_id_;
    if (slot.is_connected()) {
      // The slot may fire on another thread after this wait already ended; the id tells them apart.
      slot.assign([weak = std::weak_ptr<WaitState>(self), id](asio::cancellation_type) {
        if (auto s = weak.lock()) s->cancel(id);
      });
    }
    handler_ = park<error_code>(std::forward<Handler>(handler));
    parked_id_ = id;
  }

 private:
  void cancel(std::uint64_t id) {
    std::lock_guard lk(mutex());
    if (handler_ && parked_id_ == id) complete_locked(asio::error::operation_aborted);
  }

  void complete_locked(error_code ec) {
    if (!handler_) return;
    auto h = std::move(handler_);
    parked_id_ = 0;
    std::move(*h).post(ec);
  }

  std::unique_ptr<ParkedHandler<error_code>> handler_;
  std::shared_ptr<BellState> bell_;
  std::uint64_t parked_id_ = 0;
  std::uint64_t next_id_ = 0;
};

// Completes once `state` is ready (success) or the wait is cancelled (operation_aborted).
template <class Token>
auto async_wait_ready(std::shared_ptr<WaitState> state, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [](auto handler, std::shared_ptr<WaitState> st) {
        std::unique_lock lk(st->mutex());
        if (st->ready_locked()) {
          lk.unlock();
          std::move(*park<error_code>(std::move(handler))).post(error_code{});
          return;
        }
        st->park_locked(std::move(handler), st);
      },
      token, std::move(state));
}

}  // namespace async::detail
