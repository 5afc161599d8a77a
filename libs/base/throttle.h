// A log line that a flood would repeat, let through at most once per interval.
//
// A bound that refuses outsiders says so, with its figures; a line for each refusal would be the
// flood again, in the log. A Throttle stands for one such line: the first occurrence passes, the
// ones that follow within the interval are only counted, and the first after it passes with the
// count of those held back, so nothing goes unreported for longer than the interval lasts plus
// the time to the next occurrence. Time comes in as an argument, so the schedule is checked without
// waiting. Safe to share between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace base {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Throttle(Clock::duration interval) : interval_(interval) {}

  // Notes one occurrence. When it is to be written: how many occurred since the last one written,
  // this one included (1 unless some were held back). Otherwise 0.
  std::uint64_t note(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(m_);
    ++count_;
    if (last_ && now - *last_ < interval_) return 0;
    last_ = now;
    const std::uint64_t n = count_;
    count_ = 0;
    return n;
  }

  Clock::duration interval() const { return interval_; }

 private:
  std::mutex m_;
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
  std::uint64_t count_ = 0;
};

}  // namespace base
