// The maintenance managers' time source.
//
// The managers only compare instants and never sleep, so a test drives days of schedule by moving a
// FakeClock. Wall-clock time is used only for round ids and history stamps.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace tallowmar::maintenance {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  virtual std::uint64_t unix_ms() const = 0;  // 0 before the epoch
  std::uint64_t unix_secs() const { return unix_ms() / 1000; }
};

class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::uint64_t unix_ms() const override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  }
};

// Moves only when told; both readings move together.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(time_point start = time_point{} + std::chrono::hours(1),
                     std::uint64_t unix_ms = 1'700'000'000'000)
      : now_(start), unix_ms_(unix_ms) {}
  time_point now() const override { return now_; }
  std::uint64_t unix_ms() const override { return unix_ms_; }
  void advance(duration by) {
    now_ += by;
    unix_ms_ += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(by).count());
  }

 private:
  time_point now_;
  std::uint64_t unix_ms_;
};

inline std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

// Seconds left from `from` until `to`, rounded up (half a second left is not yet "due"); 0 when
// `to` is not later.
inline std::uint64_t secs_until(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(to - from).count());
}
inline double secs_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace tallowmar::maintenance
