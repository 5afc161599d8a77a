// Ed25519 scalars and points on libsodium.
//
// Scalar is an integer mod L = 2^252 + 27742317777372353535851937790883648493, 32 bytes
// little-endian (RFC 8032 / RFC 9591 SerializeScalar), wiped on destruction. Arithmetic is
// libsodium's crypto_core_ed25519_scalar_*, which is constant time; its invert(0) fails, so the
// inverse of zero is zero here, as on secp256k1.
//
// Point is the canonical 32-byte compressed encoding of a point in the prime-order subgroup, the
// identity (0x01 00…00) included. libsodium's noclamp multiplications refuse a zero scalar and an
// identity operand (they return -1 where the answer is the identity), so those cases are taken
// before the call. from_bytes() is the strict RFC 9591 DeserializeElement: canonical, on the curve,
// in the prime-order subgroup, not of small order and not the identity, exactly as libsodium's
// crypto_core_ed25519_is_valid_point decides, in half its time (ed25519_vartime.h:
// Legendre symbols instead of a multiplication by L); to_bytes() of the identity is empty.
// libsodium's byte API decodes its operands afresh on every call (a point add costs
// ~10 µs), so sums of more than two points and every multi-scalar product go through this
// library's own extended-coordinate arithmetic (ed25519_vartime.h): one decompression per input,
// one compression of the result.
//
// Timing: mul_base() and operator* are constant time in the scalar; mul_var(), multi_mul_var() and
// mul_base_equals_var() are variable time, for public scalars only; from_bytes() is variable time
// in the bytes, which are public.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace ec::ed25519 {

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
  // Strict: std::nullopt unless the 32 little-endian bytes are < L.
  static std::optional<Scalar> from_bytes(std::span<const std::uint8_t> bytes);
  // Up to 64 little-endian bytes, reduced mod L (hash outputs).
  static Scalar reduce(std::span<const std::uint8_t> bytes);
  // Uniform in [1, L).
  static Scalar random();

  const Bytes& to_bytes() const { return b_; }

  Scalar operator+(const Scalar& o) const;
  Scalar operator-(const Scalar& o) const;
  Scalar operator*(const Scalar& o) const;
  Scalar operator-() const;
  Scalar& operator+=(const Scalar& o) { return *this = *this + o; }
  Scalar& operator-=(const Scalar& o) { return *this = *this - o; }
  Scalar& operator*=(const Scalar& o) { return *this = *this * o; }

  Scalar inverse() const;                                 // constant time; zero gives zero
  Scalar inverse_var() const;                             // variable time (GMP): public values only
  bool is_zero() const;                                   // constant time
  void cmov(const Scalar& other, bool flag);
  friend bool operator==(const Scalar& a, const Scalar& b);  // constant time

 private:
  Bytes b_{};
};

class Point {
 public:
  static constexpr std::size_t kBytes = 32;
  using Bytes = std::array<std::uint8_t, kBytes>;

  Point() = default;  // the identity
  static Point identity() { return Point{}; }
  static Point generator();
  static Point mul_base(const Scalar& k);  // constant time in k; zero gives the identity
  // Whether b·B = Σ k_i·P_i, VARIABLE time, public scalars only: one multi-scalar product checked
  // against the identity, no compression.
  static bool mul_base_equals_var(const Scalar& b, std::span<const Scalar> scalars, std::span<const Point> points);
  static Point sum(std::span<const Point> points);
  // Σ k_i·P_i by Strauss' method in this library's own arithmetic (ed25519_vartime.h): VARIABLE
  // time in the scalars, public scalars only; several times faster than libsodium's validating
  // constant-time multiplication, which operator* uses.
  static Point multi_mul_var(std::span<const Scalar> scalars, std::span<const Point> points);

  Point operator+(const Point& o) const;
  Point operator-(const Point& o) const;
  Point operator-() const;
  Point operator*(const Scalar& k) const;  // constant time in k (libsodium's fixed-window ladder)
  // VARIABLE time in k, public scalars only: the multi-scalar path with one term.
  Point mul_var(const Scalar& k) const;
  Point& operator+=(const Point& o) { return *this = *this + o; }
  // [8]P: the cofactor clearing RFC 8032's verification equation asks for.
  Point mul_by_cofactor() const;

  bool is_identity() const;
  friend bool operator==(const Point& a, const Point& b) { return a.b_ == b.b_; }

  std::optional<Bytes> to_bytes() const;  // std::nullopt for the identity
  static std::optional<Point> from_bytes(std::span<const std::uint8_t> bytes);
  // The encoding whatever the point, identity included (hash inputs, libsodium calls).
  const Bytes& raw() const { return b_; }

 private:
  Bytes b_{1};  // 0x01 00…00: y = 1, x = 0
};

}  // namespace ec::ed25519
