#include "src/node/loop_clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tallowmar::node {

namespace asio = boost::asio;

asio::awaitable<void> SteadyClock::sleep_until(time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A sleeper parks a real timer that never expires on its own; advance() cancels it once virtual
// time reaches its deadline, and a select that drops the sleeper cancels it just the same.
asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
  if (deadline <= now_) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  const std::uint64_t id = ++next_id_;
  auto it = sleepers_.emplace(deadline, std::pair{id, &timer});
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // advance() removes what it wakes; a cancelled sleeper removes itself.
  for (auto i = sleepers_.begin(); i != sleepers_.end(); ++i) {
    if (i->second.first == id) {
      sleepers_.erase(i);
      break;
    }
  }
  (void)it;
}

void ManualClock::advance(duration by) {
  now_ += by;
  while (!sleepers_.empty() && sleepers_.begin()->first <= now_) {
    auto* timer = sleepers_.begin()->second.second;
    sleepers_.erase(sleepers_.begin());
    timer->cancel();
  }
}

std::optional<LoopClock::time_point> ManualClock::next_deadline() const {
  if (sleepers_.empty()) return std::nullopt;
  return sleepers_.begin()->first;
}

// Touched only on the alarm's strand, by the owner and by the sleeper.
struct LoopAlarm::State {
  asio::any_io_executor ex;
  std::shared_ptr<LoopClock> clock;
  async::Doorbell bell;    // the loop's
  async::Doorbell wakeup;  // the sleeper's own: a deadline to sleep for, or the end
  asio::cancellation_signal cut;  // bound to the sleeper: ends its current sleep early
  std::optional<LoopClock::time_point> target;          // not yet rung for
  std::optional<LoopClock::time_point> sleeping_until;  // set while inside sleep_until
  std::uint64_t sleep_id = 0;
  bool stopped = false;

  // Ends the current sleep, if it is still the one numbered `id` when the post runs (it may have
  // ended meanwhile; a cut must never reach the sleeper's next wait).
  static void cut_sleep(const std::shared_ptr<State>& st) {
    asio::post(st->ex, [st, id = st->sleep_id] {
      if (st->sleeping_until && st->sleep_id == id) st->cut.emit(asio::cancellation_type::terminal);
    });
  }
};

namespace {

asio::awaitable<void> alarm_sleeper(std::shared_ptr<LoopAlarm::State> st) {
  while (!st->stopped) {
    if (!st->target) {
      if (!st->wakeup.take()) (void)co_await st->wakeup.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await asio::this_coro::reset_cancellation_state();
      continue;
    }
    const auto deadline = *st->target;
    if (st->clock->now() < deadline) {
      st->sleeping_until = deadline;
      ++st->sleep_id;
      co_await st->clock->sleep_until(deadline);  // early when cut: the loop looks again
      st->sleeping_until.reset();
      co_await asio::this_coro::reset_cancellation_state();
      continue;
    }
    st->target.reset();
    st->bell.ring();
  }
}

}  // namespace

LoopAlarm::LoopAlarm(asio::any_io_executor ex, std::shared_ptr<LoopClock> clock, async::Doorbell bell)
    : st_(std::make_shared<State>()) {
  st_->ex = ex;
  st_->clock = std::move(clock);
  st_->bell = std::move(bell);
  // The handler keeps the state, and with it the signal the sleeper's slot belongs to, to the end.
  asio::co_spawn(st_->ex, alarm_sleeper(st_),
                 asio::bind_cancellation_slot(st_->cut.slot(), [keep = st_](std::exception_ptr) {}));
}

LoopAlarm::~LoopAlarm() {
  st_->stopped = true;
  if (st_->sleeping_until) State::cut_sleep(st_);
  st_->wakeup.ring();
}

void LoopAlarm::ring_at(LoopClock::time_point deadline) {
  auto& s = *st_;
  if (s.target == deadline) return;
  s.target = deadline;
  if (!s.sleeping_until) {
    s.wakeup.ring();
  } else if (deadline < *s.sleeping_until) {
    State::cut_sleep(st_);
  }
  // A later deadline: the current sleep ends first, then the sleeper sleeps on to this one.
}

}  // namespace tallowmar::node
