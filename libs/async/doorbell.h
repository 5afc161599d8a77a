// Doorbell: one loop's "something may be ready" signal, rung by every receiver it is attached to.
//
// A loop that serves several receivers (the command loop, the network task) attaches its bell to
// each of them once; from then on every send, close or last-sender-gone on any of them rings it,
// and so may anyone else holding a copy (a timer). The loop's shape is then:
//
//   for (;;) {
//     bool any = serve(a.try_recv()) | serve(b.try_recv()) | ...;  // every source, a random start
//     if (!any) co_await bell.wait();                              // nothing: sleep until a ring
//   }
//
// instead of a select over their receives: no coroutine, strand or cancellation per wait, and no
// exception on the normal path. A ring while the loop is busy costs one atomic operation and no
// post; a ring while it is parked posts its wake-up, once. The bell is edge-triggered and keeps one
// pending ring: a ring that comes between the loop's last try_recv and its wait ends that wait at
// once, so none is lost, and several rings in a row wake the loop once. A wait may also end for a
// ring whose value the loop already took in its last round (it then finds nothing and waits again).
// A closed or finished receiver rings when it closes, not again: the loop notes that it is closed
// (finished()) and leaves it out.
//
// One waiter at a time. Cancelling the waiting coroutine ends its wait with operation_aborted.
// Copies are handles to the same bell.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

#include "libs/async/wait.h"

namespace async {

namespace asio = boost::asio;

template <class T>
class Receiver;
template <class T>
class BroadcastReceiver;
template <class T>
class OneshotReceiver;

class Doorbell {
 public:
  Doorbell() : st_(std::make_shared<detail::BellState>()) {}

  // Any thread, never waits.
  void ring() const noexcept { st_->ring(); }

  // Takes the pending ring, if any, without waiting.
  bool take() const noexcept { return st_->take(); }

  // Completes with success once rung (at once when a ring is pending), with operation_aborted when
  // cancelled. The completion is posted to the handler's executor.
  template <class Token>
  auto async_wait(Token&& token) const {
    return asio::async_initiate<Token, void(detail::error_code)>(
        [](auto handler, std::shared_ptr<detail::BellState> st) { st->park(std::move(handler), st); }, token, st_);
  }

  // A pending ring ends it without suspending; throws system_error(operation_aborted) when the
  // coroutine is cancelled while parked.
  asio::awaitable<void> wait() const {
    if (st_->take()) co_return;
    co_await async_wait(asio::use_awaitable);
  }

 private:
  template <class T>
  friend class Receiver;
  template <class T>
  friend class BroadcastReceiver;
  template <class T>
  friend class OneshotReceiver;
  const std::shared_ptr<detail::BellState>& state() const { return st_; }

  std::shared_ptr<detail::BellState> st_;
};

}  // namespace async
