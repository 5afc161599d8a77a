// The command loop's fourteen intervals and its random-start choice of branch.
//
// Pure logic over a time value, so the schedule is checked without waiting. An interval's ticks
// fall at start + k·period; a tick is taken by running its branch once, and the next one is due one
// period after the tick taken, not after the moment it ran. So a loop held up for 35 s finds 35
// one-second ticks due and runs them back to back (one per pass) until it has caught up; none is
// skipped.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

#include "src/node/command_loop.h"

namespace tallowmar::node {

struct IntervalSpec {
  Branch branch;
  std::chrono::seconds period;
  bool first_tick_before_loop;  // the immediate first tick is taken before the first pass
};

// In creation order. Only the 2 s sync, the upgrade poll and the policy sync run at once.
inline constexpr std::array<IntervalSpec, 14> kIntervals{{
    {Branch::Sync, std::chrono::seconds(2), false},
    {Branch::Discovery, std::chrono::seconds(30), true},
    {Branch::GossipHeartbeat, std::chrono::seconds(10), true},
    {Branch::HeartbeatTx, std::chrono::seconds(300), true},
    {Branch::Withdraw, std::chrono::seconds(300), true},
    {Branch::Health, std::chrono::seconds(10), true},
    {Branch::AutoReshare, std::chrono::seconds(30), true},
    {Branch::Rotation, std::chrono::seconds(60), true},
    {Branch::Verification, std::chrono::seconds(120), true},
    {Branch::Pools, std::chrono::seconds(1), true},
    {Branch::Connections, std::chrono::seconds(30), true},
    {Branch::Webhooks, std::chrono::seconds(1), true},
    {Branch::Upgrade, std::chrono::seconds(300), false},
    {Branch::PolicySync, std::chrono::seconds(60), false},
}};

class Intervals {
 public:
  using time_point = LoopClock::time_point;

  explicit Intervals(time_point start);
  bool is_timer(Branch b) const { return specs_[index(b)] != nullptr; }
  bool due(Branch b, time_point now) const;
  // Takes the tick that is due: the next one falls one period after it.
  void take(Branch b);
  // Another period for one timer, from its next tick on (the policy sync's test-only setting).
  void set_period(Branch b, std::chrono::seconds period);
  time_point next(Branch b) const { return next_[index(b)]; }
  time_point earliest() const;

 private:
  static std::size_t index(Branch b) { return static_cast<std::size_t>(b); }
  std::array<const IntervalSpec*, kBranchCount> specs_{};
  std::array<time_point, kBranchCount> next_{};
  std::array<std::optional<std::chrono::seconds>, kBranchCount> periods_{};
};

// The branch a pass runs: the first ready one from `start` on, wrapping round; none when nothing
// is ready.
std::optional<std::size_t> pick_branch(const std::array<bool, kBranchCount>& ready, std::size_t start);

}  // namespace tallowmar::node
