// secp256k1 scalars and points.
//
// Scalar is an integer mod the group order n, held in four 64-bit limbs. Every operation runs in
// time independent of the values (fixed loops, masks instead of branches), because shares, nonces
// and keys pass through it; the one exception is inverse_var(), for public values only. Scalars
// wipe themselves on destruction. Bytes are 32, big-endian (SEC1 / RFC 9591 SerializeScalar).
//
// Point wraps libsecp256k1's public-key type and adds the identity (the point at infinity), which
// libsecp256k1 cannot represent: combine(P, -P) and tweak_mul(P, 0) fail there, so both are
// special-cased here and the sum or product comes back as the identity. Decoding is strict:
// from_bytes() takes exactly 33 bytes with tag 0x02/0x03 (libsecp256k1's own parser would also take
// 65-byte and hybrid 0x06/0x07 forms); from_uncompressed() takes exactly 65 bytes with tag 0x04.
// The identity has no encoding, so to_bytes() of it is empty.
//
// Timing: mul_base() and operator* are constant time in the scalar (libsecp256k1's blinded
// generator table and its constant-time ECDH ladder), so the obvious spelling is the safe one.
// mul_var() and multi_mul_var() use libsecp256k1's tweak_mul, which is VARIABLE time in the scalar
// (several times faster for small scalars) and ~20% faster in general: public scalars only
// (binding factors, challenges, Lagrange coefficients, identifiers, verification).
//
//   auto k = Scalar::random();                 // uniform in [1, n)
//   Point R = Point::mul_base(k);               // k·G
//   Point S = R + pk * c;                       // identity-safe
//   auto bytes = S.to_bytes();                  // std::nullopt if S is the identity
//   auto back = Point::from_bytes(*bytes);      // std::nullopt on any malformed input
#pragma once

#include <secp256k1.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ec::secp256k1 {

// The library context every call here uses: created once, randomised for blinding, then only read.
const secp256k1_context* context();

class Scalar {
 public:
  static constexpr std::size_t kBytes = 32;
  using Bytes = std::array<std::uint8_t, kBytes>;

  Scalar() = default;  // zero
  Scalar(const Scalar&) = default;
  Scalar& operator=(const Scalar&) = default;
  ~Scalar();

  static Scalar zero() { return Scalar{}; }
  static Scalar one() { return from_u64(1); }
  static Scalar from_u64(std::uint64_t v);
  // Strict: std::nullopt unless the 32 big-endian bytes are < n.
  static std::optional<Scalar> from_bytes(std::span<const std::uint8_t> bytes);
  // Any number of big-endian bytes up to 64, reduced mod n (hash-to-field, wide random).
  static Scalar reduce(std::span<const std::uint8_t> bytes);
  // Uniform in [1, n), from the system's secure random generator.
  static Scalar random();

  Bytes to_bytes() const;

  Scalar operator+(const Scalar& o) const;
  Scalar operator-(const Scalar& o) const;
  Scalar operator*(const Scalar& o) const;
  Scalar operator-() const;
  Scalar& operator+=(const Scalar& o) { return *this = *this + o; }
  Scalar& operator-=(const Scalar& o) { return *this = *this - o; }
  Scalar& operator*=(const Scalar& o) { return *this = *this * o; }

  // Constant time; the inverse of zero is zero.
  Scalar inverse() const;
  // Variable time: public values only (Lagrange coefficients, identifiers). Zero gives zero.
  Scalar inverse_var() const;

  bool is_zero() const;                     // constant time
  void cmov(const Scalar& other, bool flag);  // *this = flag ? other : *this, without branching
  friend bool operator==(const Scalar& a, const Scalar& b);  // constant time

  // Limbs, least significant first: for code that needs the raw integer (tests, GMP bridges).
  const std::array<std::uint64_t, 4>& limbs() const { return d_; }

 private:
  std::array<std::uint64_t, 4> d_{};
};

class Point {
 public:
  static constexpr std::size_t kBytes = 33;
  static constexpr std::size_t kUncompressedBytes = 65;
  using Bytes = std::array<std::uint8_t, kBytes>;

  Point() = default;  // the identity
  static Point identity() { return Point{}; }
  static Point generator();
  // k·G; constant time in k. Zero gives the identity.
  static Point mul_base(const Scalar& k);
  // Σ points in one pass (libsecp256k1 adds them in Jacobian coordinates before one normalisation).
  static Point sum(std::span<const Point> points);
  // Σ k_i·P_i, VARIABLE time in the scalars (public scalars only). No batch algorithm behind it:
  // one libsecp256k1 multiplication per term (none for a scalar of one) and one summation.
  static Point multi_mul_var(std::span<const Scalar> scalars, std::span<const Point> points);

  Point operator+(const Point& o) const;
  Point operator-(const Point& o) const { return *this + (-o); }
  Point operator-() const;
  Point operator*(const Scalar& k) const;  // constant time in k (libsecp256k1's ECDH ladder)
  Point mul_var(const Scalar& k) const;     // VARIABLE time in k: public scalars only
  Point& operator+=(const Point& o) { return *this = *this + o; }

  bool is_identity() const { return !has_; }
  friend bool operator==(const Point& a, const Point& b);

  // Compressed SEC1, 33 bytes; std::nullopt for the identity.
  std::optional<Bytes> to_bytes() const;
  // Uncompressed SEC1, 65 bytes (0x04 ‖ X ‖ Y); std::nullopt for the identity.
  std::optional<std::array<std::uint8_t, kUncompressedBytes>> to_uncompressed() const;
  // Strict: exactly 33 bytes, tag 0x02 or 0x03, x < p and on the curve.
  static std::optional<Point> from_bytes(std::span<const std::uint8_t> bytes);
  // Strict: exactly 65 bytes, tag 0x04, on the curve.
  static std::optional<Point> from_uncompressed(std::span<const std::uint8_t> bytes);

  // The libsecp256k1 value, for calls into that library (ECDSA, recovery); nullptr for the identity.
  const secp256k1_pubkey* raw() const { return has_ ? &pk_ : nullptr; }
  static Point from_raw(const secp256k1_pubkey& pk);

 private:
  bool has_ = false;
  secp256k1_pubkey pk_{};
};

}  // namespace ec::secp256k1
