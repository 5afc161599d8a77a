// The bridge between GMP integers and libs/ec's secp256k1 scalars and points, plus the Shamir
// helpers (Feldman commitments, Lagrange coefficients) that key generation and presigning share.
// Party i's evaluation point is i + 1, so no share is ever the secret itself.
#pragma once

#include <span>
#include <vector>

#include "libs/cggmp/bigint.h"
#include "libs/ec/secp256k1.h"

namespace cggmp {

using Scalar = ec::secp256k1::Scalar;
using Point = ec::secp256k1::Point;

// The group order n.
const Int& curve_order();
Int to_int(const Scalar& s);
// x mod n (x may be negative or wider than 256 bits).
Scalar to_scalar(const Int& x);
// x·P for an integer exponent (reduced mod n first).
Point mul(const Point& p, const Int& x);
Point mul_base(const Int& x);

// Σ_k x^k · C_k.
Point eval_commitment(std::span<const Point> coeffs, const Scalar& x);
Scalar eval_poly(std::span<const Scalar> coeffs, const Scalar& x);
// λ_j for evaluation points {i + 1 : i ∈ set} at zero; `j` must be in `set`, entries distinct.
Scalar lagrange_at_zero(std::span<const std::uint16_t> set, std::uint16_t j);

}  // namespace cggmp
