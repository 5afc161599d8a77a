// Big-integer hygiene for the threshold-ECDSA code.
//
// Everything here runs on GMP (mpz_class). Three promises hold for every value that passes through:
// GMP's allocator is replaced by one that wipes every block it frees or moves (so a secret limb
// never lingers in freed heap, however often GMP reallocates); exponentiations with a secret
// exponent go through mpz_powm_sec; and every random number comes from libsodium's generator,
// never from GMP's own (a Mersenne Twister). Encodings have fixed, stated widths so that hashes
// over them are unambiguous.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <span>
#include <vector>

#include "libs/base/result.h"

namespace cggmp {

using Int = mpz_class;

// Installs the wiping allocator (idempotent). Called from every entry point that builds secrets and
// from a static initialiser; blocks GMP allocated earlier with the default allocator are still freed
// correctly, since both sit on malloc.
void install_zeroising_allocator();
bool zeroising_allocator_installed();

// Overwrites the limbs of `x` with zeros and sets it to 0 (for values that hold secrets and are
// about to be reused).
void wipe(Int& x);

// Uniform in [0, bound); bound > 0.
Int random_below(const Int& bound);
// Uniform in [-bound, bound] (the paper's ±bound).
Int random_pm(const Int& bound);
// Uniform in ±2^bits.
Int random_pm_bits(unsigned bits);
// Uniform element of Z*_n (gcd(r, n) = 1, r ≠ 0).
Int random_unit(const Int& n);
// Exactly `bits` random bits (top bit not forced).
Int random_bits(unsigned bits);

// base^exp mod m for a public exponent (exp may be negative: base is inverted first, and must be
// a unit). m > 0.
Int powm(const Int& base, const Int& exp, const Int& m);
// The same for a secret exponent: constant time in the exponent's value (mpz_powm_sec); m odd.
// A negative exponent uses the inverse of the base, selected without a branch on the sign.
Int powm_sec(const Int& base, const Int& exp, const Int& m);
// x mod m in [0, m).
Int mod(const Int& x, const Int& m);
// Inverse mod m, or std::nullopt-like failure as Error when not invertible.
base::Result<Int> invert(const Int& x, const Int& m);
// x in the symmetric range: |x| ≤ 2^bits.
bool in_pm_bits(const Int& x, unsigned bits);
bool in_pm(const Int& x, const Int& bound);
// |x| bit length (0 for 0).
std::size_t bit_length(const Int& x);

// Big-endian magnitude, minimal length (empty for 0).
std::vector<std::uint8_t> to_bytes(const Int& x);
// Big-endian magnitude left-padded to exactly `width` bytes; asserts it fits.
std::vector<std::uint8_t> to_bytes_fixed(const Int& x, std::size_t width);
void to_bytes_into(const Int& x, std::span<std::uint8_t> out);
Int from_bytes(std::span<const std::uint8_t> bytes);

Int pow2(unsigned bits);

}  // namespace cggmp
