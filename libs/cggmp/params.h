// Security parameters, fixed for the whole network (every member must run the same ones).
//
// 128-bit level: κ = 384 (1536-bit primes, 3072-bit moduli), ℓ = 256 = |n|, ε = 2ℓ = 512,
// ℓ' = 5ℓ = 1280, challenges e ∈ ±2^128, m = 128 repetitions for Πmod and Πprm. These satisfy the
// guidelines of the CGGMP21 description: ε ≥ 2 + s + log Q (512 ≥ 258), ℓ' ≥ 2ℓ + ε + s
// (1280 ≥ 1152) and ℓ' + ε < |N| − 1 (1792 < 3071), so no honest MtA value wraps mod N. The paper's
// m = 80 would leave Πmod and Πprm below the 128-bit target.
#pragma once

#include <cstddef>

namespace cggmp {

inline constexpr unsigned kEll = 256;
inline constexpr unsigned kEpsilon = 512;
inline constexpr unsigned kEllPrime = 1280;
inline constexpr unsigned kChallengeBits = 128;
inline constexpr std::size_t kRepetitions = 128;

// Accepted modulus sizes of a peer: at least the 128-bit level, at most a bound on the work a peer
// can make us do.
inline constexpr unsigned kMinModulusBits = 3072;
inline constexpr unsigned kMaxModulusBits = 4096;
// Upper bound on any big integer in a message (ciphertexts mod N², Πfac responses).
inline constexpr std::size_t kMaxIntBits = 2 * kMaxModulusBits + 2048;

// Bytes of the joint randomness rid / ρ and of commitment openings u (κ bits in the description;
// 256 bits here).
inline constexpr std::size_t kRandomBytes = 32;

}  // namespace cggmp
