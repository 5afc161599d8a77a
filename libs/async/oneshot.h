// One-shot channel: one value, sent at most once, received at most once.
//
// A task that finishes work for someone else (a CGGMP21 key generation, a presigning session)
// hands its result back through one of these; the command loop polls `try_recv()` on its timers,
// other callers `co_await rx.recv()`. Dropping the sender without sending ends the wait with
// nullopt, so a receiver never waits for a task that died.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "libs/async/channel.h"

namespace async {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {
template <class T>
class OneshotState final : public WaitState {
 public:
  std::mutex& mutex() override { return m; }
  bool ready_locked() const override { return value.has_value() || sender_gone; }
  std::mutex m;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    drop();
    st_ = std::move(o.st_);
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers `value`; false when the receiver is already gone. Consumes the sender.
  bool send(T value) && {
    auto st = std::move(st_);
    std::lock_guard lk(st->m);
    st->sender_gone = true;
    if (st->receiver_gone) return false;
    st->value.emplace(std::move(value));
    st->wake_locked();
    return true;
  }

  // True when nobody is left to receive.
  bool receiver_gone() const {
    std::lock_guard lk(st_->m);
    return st_->receiver_gone;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  void drop() {
    if (!st_) return;
    std::lock_guard lk(st_->m);
    st_->sender_gone = true;
    st_->wake_locked();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    drop();
    st_ = std::move(o.st_);
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value once sent; nullopt when the sender was dropped without sending, or after the value
  // was already taken.
  asio::awaitable<std::optional<T>> recv() {
    std::shared_ptr<detail::WaitState> st = st_;
    for (;;) {
      ASYNC_DETAIL_THROW_IF_CANCELLED();
      if (auto v = try_recv()) co_return v;
      if (closed()) co_return std::nullopt;
      co_await detail::wait_ready_or_throw(st);
    }
  }

  // The value if it has arrived (taking it).
  std::optional<T> try_recv() {
    std::lock_guard lk(st_->m);
    if (!st_->value) return std::nullopt;
    std::optional<T> v = std::move(st_->value);
    st_->value.reset();
    return v;
  }

  // Rings `bell` when the value arrives or the sender goes (at once if either already happened).
  void attach(const Doorbell& bell) {
    std::lock_guard lk(st_->m);
    st_->attach_bell_locked(bell.state());
  }

  // True when no value can arrive any more (never sent and the sender is gone, or already taken).
  bool closed() const {
    std::lock_guard lk(st_->m);
    return !st_->value && st_->sender_gone;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  void drop() {
    if (!st_) return;
    std::lock_guard lk(st_->m);
    st_->receiver_gone = true;
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace async
