/*
 * Carries values between Int and Scalar as 32-byte strings, reducing mod the group order on the
 * way in, and supplies the Shamir arithmetic: Horner evaluation over points or scalars, and
 * Lagrange weights at zero.
 */
#include "libs/cggmp/curve.h"

#include <sodium.h>

#include <cassert>

namespace cggmp {

const Int& curve_order() {
  static const Int n("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141", 16);
  return n;
}

Int to_int(const Scalar& s) { return from_bytes(s.to_bytes()); }

Scalar to_scalar(const Int& x) {
  Int r = mod(x, curve_order());
  std::array<std::uint8_t, 32> b;
  to_bytes_into(r, b);
  auto s = Scalar::from_bytes(b);
  sodium_memzero(b.data(), b.size());
  wipe(r);
  assert(s);
  return *s;
}

Point mul(const Point& p, const Int& x) { return p * to_scalar(x); }
Point mul_base(const Int& x) { return Point::mul_base(to_scalar(x)); }

Point eval_commitment(std::span<const Point> coeffs, const Scalar& x) {
  Point acc;
  // Horner from the highest coefficient: three of them give (C_2·x + C_1)·x + C_0.
  for (std::size_t k = coeffs.size(); k-- > 0;) acc = acc * x + coeffs[k];
  return acc;
}

Scalar eval_poly(std::span<const Scalar> coeffs, const Scalar& x) {
  Scalar acc;
  for (std::size_t k = coeffs.size(); k-- > 0;) acc = acc * x + coeffs[k];
  return acc;
}

Scalar lagrange_at_zero(std::span<const std::uint16_t> set, std::uint16_t j) {
  Scalar num = Scalar::one();
  Scalar den = Scalar::one();
  Scalar xj = Scalar::from_u64(std::uint64_t{j} + 1);
  for (auto m : set) {
    if (m == j) continue;
    Scalar xm = Scalar::from_u64(std::uint64_t{m} + 1);
    // For set {0, 1} the points are 1 and 2: j = 0 gives 2 / (2 - 1) = 2, and j = 1 gives 1 / (1 -
    // 2) = -1.
    num *= xm;
    den *= (xm - xj);
  }
  return num * den.inverse_var();
}

}  // namespace cggmp
