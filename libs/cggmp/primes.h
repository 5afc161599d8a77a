// Safe primes for Paillier moduli.
//
// A safe prime p = 2q + 1 (q prime) is found by a combined sieve: a random odd q with its top two
// bits set is the start of a window, and every offset where q or 2q + 1 has a small prime factor
// (q ≡ 0 or q ≡ (b − 1)/2 mod b) is struck out before any exponentiation is spent. Survivors get a
// base-2 Fermat test on q and on p, then GMP's Baillie–PSW plus Miller–Rabin rounds on both. With
// the top two bits set, two 1536-bit primes multiply to exactly 3072 bits. Every safe prime above 7
// is 3 mod 4, so such a product is a Blum integer, which the Πmod proof needs.
//
// The search checks `cancel` between candidates, so a caller on a thread pool can stop it.
#pragma once

#include <atomic>
#include <utility>

#include "libs/base/result.h"
#include "libs/cggmp/bigint.h"

namespace cggmp {

inline constexpr unsigned kPaillierPrimeBits = 1536;

// A safe prime of exactly `bits` bits (bits ≥ 64), top two bits set. Fails only when cancelled.
base::Result<Int> generate_safe_prime(unsigned bits, const std::atomic<bool>* cancel = nullptr);

// The two 1536-bit safe primes of one party's Paillier key, found in parallel on two threads;
// p ≠ q. Fails only when cancelled.
base::Result<std::pair<Int, Int>> generate_paillier_primes(const std::atomic<bool>* cancel = nullptr);

// Probable-prime test with at least 40 rounds (Baillie–PSW plus Miller–Rabin).
bool is_probable_prime(const Int& x);
bool is_safe_prime(const Int& p);

}  // namespace cggmp
