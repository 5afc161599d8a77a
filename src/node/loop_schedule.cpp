/*
 * Keeps a next-tick time for each branch, moves it on by one period for each tick taken, and finds
 * the first ready branch from a given start. due() changes nothing, so each run needs a take().
 */
#include "src/node/loop_schedule.h"

#include <algorithm>

namespace tallowmar::node {

Intervals::Intervals(time_point start) {
  // A branch without an interval stays at the maximum, so it cannot pull earliest() forward.
  next_.fill(time_point::max());
  for (const auto& spec : kIntervals) {
    const std::size_t i = index(spec.branch);
    specs_[i] = &spec;
    next_[i] = spec.first_tick_before_loop ? start + spec.period : start;
  }
}

bool Intervals::due(Branch b, time_point now) const { return specs_[index(b)] && next_[index(b)] <= now; }

void Intervals::take(Branch b) {
  const std::size_t i = index(b);
  if (specs_[i]) next_[i] += periods_[i].value_or(specs_[i]->period);
}

void Intervals::set_period(Branch b, std::chrono::seconds period) { periods_[index(b)] = period; }

Intervals::time_point Intervals::earliest() const { return *std::min_element(next_.begin(), next_.end()); }

std::optional<std::size_t> pick_branch(const std::array<bool, kBranchCount>& ready, std::size_t start) {
  for (std::size_t k = 0; k < kBranchCount; ++k) {
    const std::size_t b = (start + k) % kBranchCount;
    if (ready[b]) return b;
  }
  return std::nullopt;
}

}  // namespace tallowmar::node
