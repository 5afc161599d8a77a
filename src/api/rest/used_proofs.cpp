/*
 * Sums, over the given rate limits, the proofs one client could spend in a proof's lifetime;
 * kMaxProofShare is not applied here.
 */
#include "src/api/rest/used_proofs.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tallowmar::api::rest {

std::size_t proof_share(std::initializer_list<ProofSpender> limiters) {
  const std::int64_t lifetime_ns = std::chrono::nanoseconds(std::chrono::seconds(kProofLifetimeSecs)).count();
  std::size_t total = 0;
  for (const ProofSpender& s : limiters) {
    // A zero or negative interval counts as one tick, so the division below never divides by zero.
    const std::int64_t t = std::max<std::int64_t>(s.quota.interval.count(), 1);
    // With lifetime 10, interval 4, burst 5 and 2 proofs per request: (5 + 3) * 2 = 16.
    total += (s.quota.burst + static_cast<std::size_t>((lifetime_ns + t - 1) / t)) * s.proofs_per_request;
  }
  return total;
}

}  // namespace tallowmar::api::rest
