// The command loop's time source.
//
// The loop reads the time and sleeps only through this interface, so tests run its fourteen
// timers, the burst catch-up and the shutdown drain in virtual time: ManualClock moves only when
// the test advances it, and a sleeper wakes exactly when its deadline is reached.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "libs/async/doorbell.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace tallowmar::node {

class LoopClock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~LoopClock() = default;
  virtual time_point now() const = 0;
  // Completes at `deadline` or later; ends early (without an error) when cancelled.
  virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;
};

class SteadyClock final : public LoopClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;
};

// Virtual time for tests. Single-threaded use only: advance() and the sleepers run on one
// io_context.
class ManualClock final : public LoopClock {
 public:
  explicit ManualClock(time_point start = time_point{} + std::chrono::hours(1)) : now_(start) {}
  time_point now() const override { return now_; }
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;

  // Moves time forward and wakes every sleeper whose deadline has been reached.
  void advance(duration by);
  // The earliest deadline someone sleeps until, if anyone sleeps.
  std::optional<time_point> next_deadline() const;
  std::size_t sleepers() const { return sleepers_.size(); }

 private:
  time_point now_;
  std::uint64_t next_id_ = 0;
  std::multimap<time_point, std::pair<std::uint64_t, boost::asio::steady_timer*>> sleepers_;
};

// Rings a doorbell when a clock reaches a deadline, for a loop that waits on the bell instead of
// a select with a sleep: one sleeper coroutine lives as long as the alarm and sleeps through
// `clock.sleep_until` (so ManualClock's virtual time drives it), and a deadline that stays the same
// from one wait to the next (the common case: many messages between two ticks) costs nothing. A
// later deadline lets the current sleep end and starts the next one without ringing; an earlier
// one cuts the current sleep short (one post). The alarm rings once per deadline reached.
//
// Single strand: create it, call ring_at() and destroy it on the executor it was given (the loop's
// strand), on which the sleeper runs too. Destroying it ends the sleeper.
class LoopAlarm {
 public:
  LoopAlarm(boost::asio::any_io_executor ex, std::shared_ptr<LoopClock> clock, async::Doorbell bell);
  ~LoopAlarm();
  LoopAlarm(const LoopAlarm&) = delete;
  LoopAlarm& operator=(const LoopAlarm&) = delete;

  // Rings the bell once the clock reaches `deadline`; replaces the deadline set before.
  void ring_at(LoopClock::time_point deadline);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace tallowmar::node
