// Test-only helpers: the checked-in Paillier prime fixtures (safe primes are slow to make, so
// tests other than the one that exercises the generator read these).
#pragma once

#include <utility>

#include "libs/cggmp/bigint.h"

namespace cggmp::testing {

inline constexpr std::size_t kFixtureParties = 5;
// The prime pair of fixture party k (k < kFixtureParties). Aborts if the file is missing.
std::pair<Int, Int> fixture_primes(std::size_t k);

}  // namespace cggmp::testing
