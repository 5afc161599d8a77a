// Parallel loops for the independent pieces of a round (one proof per peer, one check per
// repetition). The caller still sees a synchronous call; oneTBB spreads the work over the cores of
// whichever pool runs it. Errors are reported for the lowest failing index, so every run of the
// same input reports the same error.
#pragma once

#include <tbb/parallel_for.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "libs/base/result.h"

namespace cggmp {

template <class F>
void parallel_each(std::size_t count, F&& fn) {
  tbb::parallel_for(std::size_t{0}, count, [&](std::size_t k) { fn(k); });
}

// fn(k) -> base::Result<void>; returns the error of the lowest failing k.
template <class F>
base::Result<void> parallel_check(std::size_t count, F&& fn) {
  std::vector<std::optional<base::Error>> errors(count);
  tbb::parallel_for(std::size_t{0}, count, [&](std::size_t k) {
    auto r = fn(k);
    if (!r) errors[k] = std::move(r).take_error();
  });
  for (auto& e : errors)
    if (e) return std::move(*e);
  return {};
}

}  // namespace cggmp
