// One public base raised to many public exponents modulo one public odd modulus.
//
// A verifier that checks t^z_i for many z_i with the same t and N cannot split the work by CRT (it
// does not know the factors of N), so each mpz_powm costs about |z| modular squarings. Here powers of
// the base are tabulated once with the comb of Lim and Lee: the exponent is cut into `rows` rows of
// `cols` columns of b bits each, the table holds, for every column, the product of the row powers
// selected by every pattern of one bit per row, and one exponentiation then costs b − 1 squarings and
// one multiplication per column and bit position. The arithmetic is Montgomery multiplication on
// GMP's public mpn layer.
//
// The running time and the memory reads depend on the exponent's bits: never pass a secret exponent
// (provers use powm_sec). The table is read-only once built, so one instance may be shared by any
// number of threads.
#pragma once

#include <cstddef>
#include <vector>

#include "libs/cggmp/bigint.h"

namespace cggmp {

class FixedBasePowm {
 public:
  // Tabulates `base` (any integer; it is reduced mod m) for exponents of up to `max_exp_bits` bits,
  // in cols·2^rows entries of m's size. m > 0; an even m keeps no table and every pow() is a powm().
  // rows in [1, 16], cols ≥ 1.
  FixedBasePowm(const Int& base, const Int& m, std::size_t max_exp_bits, unsigned rows = 8, unsigned cols = 4);

  // base^exp mod m: always the value powm(base, exp, m) gives. Exponents the table does not cover
  // (negative, or longer than it was built for) go through powm.
  Int pow(const Int& exp) const;

  // Size of the table, for callers that keep several alive at once.
  std::size_t table_bytes() const { return table_.size() * sizeof(mp_limb_t); }

 private:
  const mp_limb_t* entry(std::size_t col, std::size_t pattern) const {
    return table_.data() + (col * (std::size_t{1} << rows_) + pattern) * limbs_;
  }

  Int base_, m_;
  unsigned rows_, cols_;
  std::size_t col_bits_ = 0;  // b: bits per column of one row
  std::size_t limbs_ = 0;     // of m
  mp_limb_t m_inv_ = 0;       // −m^{-1} mod the limb base
  std::vector<mp_limb_t> mod_limbs_;
  std::vector<mp_limb_t> table_;  // empty: no table, pow() falls back to powm
};

}  // namespace cggmp
