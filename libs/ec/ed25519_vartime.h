// Variable-time Edwards25519 arithmetic for public values: Strauss multi-scalar multiplication
// with width-w NAF, on points kept in extended coordinates between one decompression per input
// and one compression of the result (or a comparison with the identity); and the validation of
// received encodings.
//
// libsodium's noclamp multiplication is constant time and re-validates its point on every call
// (a second full multiplication, by the group order), which is right for secrets and slow for the
// binding factors, challenges and Lagrange coefficients a FROST signer multiplies by. This is the
// fast path for those, and only those: every branch and table index here depends on the scalars.
// Inputs of the multiplications must be valid encodings of prime-order points (ed25519::Point
// guarantees it).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace ec::ed25519::vartime {

using Encoding = std::array<std::uint8_t, 32>;

// Σ k_i·P_i; scalars are canonical little-endian, points canonical encodings. Returns the encoding
// of the result (the identity encodes as 0x01 00…00).
Encoding multi_mul(std::span<const Encoding> scalars, std::span<const Encoding> points);
// Σ P_i, with one decompression per point and one compression in all.
Encoding sum(std::span<const Encoding> points);
// Whether b·B = Σ k_i·P_i, as one multiplication whose result is compared with the identity in
// projective coordinates, without a compression; B's odd multiples up to 127·B come from a table
// built on first use.
bool mul_base_equals(const Encoding& b, std::span<const Encoding> scalars, std::span<const Encoding> points);

// The decision of libsodium's crypto_core_ed25519_is_valid_point, on public bytes: y < p, y not
// that of a point of small order, a point with that y on the curve, in the prime-order subgroup.
// The last is decided by Legendre symbols and square roots instead of a multiplication by L,
// about twice as fast.
bool is_valid_point(const std::uint8_t* s);

}  // namespace ec::ed25519::vartime
