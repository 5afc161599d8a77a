/*
 * Wraps libsodium's scalar and point functions and handles the inputs they refuse. Scalars are
 * stored as reduced little-endian bytes and points as compressed encodings, so each result can be
 * passed straight to the next call. Secret scalars take the libsodium route; the functions marked
 * _var, and sums of more than two points, hand the encodings to the vartime code. ensure_sodium()
 * guards the entry points from which random scalars, base multiples and decoded points come, so
 * later operations on those values find the library initialised.
 */
#include "libs/ec/ed25519.h"

#include "libs/ec/ed25519_arith.h"
#include "libs/ec/ed25519_vartime.h"
#include "libs/ec/modinv.h"

#include <sodium.h>

#include <cassert>
#include <cstring>
#include <vector>

namespace ec::ed25519 {
namespace {


// sodium_init() returns 0 the first time and 1 when already initialised, so only a negative result
// is a failure.
struct SodiumInit {
  SodiumInit() {
    [[maybe_unused]] int rc = sodium_init();
    assert(rc >= 0);
  }
};
// A function-local static is constructed once even when several threads arrive together, and later
// calls only test that it exists.
void ensure_sodium() { static SodiumInit once; }

// The terms of a product whose scalar and point are both non-zero, as the bytes the variable-time
// arithmetic reads.
void nonzero_terms(std::span<const Scalar> scalars, std::span<const Point> points, std::vector<vartime::Encoding>& ks,
                   std::vector<vartime::Encoding>& ps) {
  assert(scalars.size() == points.size());
  ks.reserve(points.size());
  ps.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Such a term contributes the identity, so leaving it out does not change the sum. Scalar and
    // point are skipped together, which keeps ks and ps aligned; both can end up empty.
    if (points[i].is_identity() || scalars[i].is_zero()) continue;
    ks.push_back(scalars[i].to_bytes());
    ps.push_back(points[i].raw());
  }
}

}  // namespace

// ---- Scalar ----

Scalar::~Scalar() { sodium_memzero(b_.data(), b_.size()); }

// Least significant byte first: 0x0102 gives b_[0] = 0x02 and b_[1] = 0x01. The upper 24 bytes
// stay zero, so the value is below L without a reduction.
Scalar Scalar::from_u64(std::uint64_t v) {
  Scalar s;
  for (int i = 0; i < 8; ++i) s.b_[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return s;
}

std::optional<Scalar> Scalar::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kBytes) return std::nullopt;
  // bytes < L, compared from the most significant byte; the verdict is public.
  int cmp = 0;
  const auto& order = arith::kGroupOrder;
  // Stops at the first differing byte from the top. L itself leaves cmp at 0 and is refused; L - 1
  // differs only in the lowest byte, 0xec against 0xed, gives -1 and is accepted.
  for (int i = 31; i >= 0 && cmp == 0; --i) cmp = (bytes[i] > order[i]) - (bytes[i] < order[i]);
  if (cmp >= 0) return std::nullopt;
  Scalar s;
  std::memcpy(s.b_.data(), bytes.data(), kBytes);
  return s;
}

Scalar Scalar::reduce(std::span<const std::uint8_t> bytes) {
  assert(bytes.size() <= 64);
  // libsodium reads 64 bytes whatever the input length. Zeros in the high positions leave a
  // little-endian number unchanged, so shorter input needs no special case.
  std::uint8_t wide[64] = {};
  if (!bytes.empty()) std::memcpy(wide, bytes.data(), bytes.size());
  Scalar s;
  crypto_core_ed25519_scalar_reduce(s.b_.data(), wide);
  // The input may have been secret, so the copy on the stack is wiped.
  sodium_memzero(wide, sizeof wide);
  return s;
}

Scalar Scalar::random() {
  ensure_sodium();
  Scalar s;
  crypto_core_ed25519_scalar_random(s.b_.data());  // never zero
  return s;
}

Scalar Scalar::operator+(const Scalar& o) const {
  Scalar r;
  crypto_core_ed25519_scalar_add(r.b_.data(), b_.data(), o.b_.data());
  return r;
}
Scalar Scalar::operator-(const Scalar& o) const {
  Scalar r;
  crypto_core_ed25519_scalar_sub(r.b_.data(), b_.data(), o.b_.data());
  return r;
}
Scalar Scalar::operator*(const Scalar& o) const {
  Scalar r;
  crypto_core_ed25519_scalar_mul(r.b_.data(), b_.data(), o.b_.data());
  return r;
}
Scalar Scalar::operator-() const {
  Scalar r;
  crypto_core_ed25519_scalar_negate(r.b_.data(), b_.data());
  return r;
}

Scalar Scalar::inverse() const {
  Scalar r;
  // Fails only for zero, whose inverse is taken to be zero; r stays zero then.
  if (crypto_core_ed25519_scalar_invert(r.b_.data(), b_.data()) != 0) return Scalar{};
  return r;
}

Scalar Scalar::inverse_var() const {
  if (is_zero()) return Scalar{};
  Scalar r;
  detail::invert_mod_var(r.b_.data(), b_.data(), arith::kGroupOrder, kBytes, -1);
  return r;
}

bool Scalar::is_zero() const { return sodium_is_zero(b_.data(), b_.size()) == 1; }

void Scalar::cmov(const Scalar& other, bool flag) {
  // A true flag gives the mask 0xFF and a false one 0x00, so the loop does the same work either
  // way and never branches on the flag.
  const std::uint8_t m = static_cast<std::uint8_t>(0 - static_cast<unsigned>(flag));
  for (std::size_t i = 0; i < kBytes; ++i) b_[i] = static_cast<std::uint8_t>((other.b_[i] & m) | (b_[i] & ~m));
}

bool operator==(const Scalar& a, const Scalar& b) { return sodium_memcmp(a.b_.data(), b.b_.data(), Scalar::kBytes) == 0; }

// ---- Point ----

Point Point::generator() { return mul_base(Scalar::one()); }

Point Point::mul_base(const Scalar& k) {
  ensure_sodium();
  if (k.is_zero()) return Point{};
  Point p;
  [[maybe_unused]] int rc = crypto_scalarmult_ed25519_base_noclamp(p.b_.data(), k.to_bytes().data());
  assert(rc == 0);
  return p;
}

bool Point::mul_base_equals_var(const Scalar& b, std::span<const Scalar> scalars, std::span<const Point> points) {
  std::vector<vartime::Encoding> ks, ps;
  // If every term drops out, the question left is whether b·B is the identity.
  nonzero_terms(scalars, points, ks, ps);
  return vartime::mul_base_equals(b.to_bytes(), ks, ps);
}

Point Point::operator+(const Point& o) const {
  if (is_identity()) return o;
  if (o.is_identity()) return *this;
  Point r;
  [[maybe_unused]] int rc = crypto_core_ed25519_add(r.b_.data(), b_.data(), o.b_.data());
  assert(rc == 0);
  return r;
}

Point Point::operator-(const Point& o) const {
  // Only the right operand gets a shortcut. Unary minus is written as identity minus the point, so
  // answering an identity on the left with -o would recurse without end.
  if (o.is_identity()) return *this;
  Point r;
  [[maybe_unused]] int rc = crypto_core_ed25519_sub(r.b_.data(), b_.data(), o.b_.data());
  assert(rc == 0);
  return r;
}

Point Point::operator-() const { return Point{} - *this; }

Point Point::operator*(const Scalar& k) const {
  if (is_identity() || k.is_zero()) return Point{};
  Point r;
  // Only points of the prime-order subgroup are ever built here, so the product is never the
  // identity and libsodium's subgroup check passes.
  [[maybe_unused]] int rc = crypto_scalarmult_ed25519_noclamp(r.b_.data(), k.to_bytes().data(), b_.data());
  assert(rc == 0);
  return r;
}

Point Point::mul_var(const Scalar& k) const {
  const Scalar ks[1] = {k};
  const Point ps[1] = {*this};
  return multi_mul_var(ks, ps);
}

// Three doublings: 2P, then 4P, then 8P.
Point Point::mul_by_cofactor() const {
  Point r = *this + *this;
  r = r + r;
  return r + r;
}

Point Point::sum(std::span<const Point> points) {
  if (points.size() <= 2) {
    Point r;
    // r starts as the identity, so the first addition just returns p: two points cost one
    // libsodium addition, and an empty span gives the identity.
    for (const Point& p : points) r = r + p;
    return r;
  }
  std::vector<vartime::Encoding> enc;
  enc.reserve(points.size());
  for (const Point& p : points) enc.push_back(p.b_);
  Point r;
  r.b_ = vartime::sum(enc);
  return r;
}

Point Point::multi_mul_var(std::span<const Scalar> scalars, std::span<const Point> points) {
  std::vector<vartime::Encoding> ks, ps;
  nonzero_terms(scalars, points, ks, ps);
  Point r;
  // With no terms left, r keeps its default value, the identity.
  if (!ps.empty()) r.b_ = vartime::multi_mul(ks, ps);
  return r;
}

// Comparing bytes is enough because a point is held in its canonical encoding, of which the
// identity has exactly one.
bool Point::is_identity() const { return b_ == Point{}.b_; }

std::optional<Point::Bytes> Point::to_bytes() const {
  if (is_identity()) return std::nullopt;
  return b_;
}

std::optional<Point> Point::from_bytes(std::span<const std::uint8_t> bytes) {
  ensure_sodium();  // the point's later operations are libsodium's
  // The length has to be checked first, since the validity test below receives only a pointer.
  if (bytes.size() != kBytes) return std::nullopt;
  // Canonical, on the curve, in the main subgroup, not of small order (the identity is of order 1),
  // as libsodium's crypto_core_ed25519_is_valid_point decides, at half its cost.
  if (!vartime::is_valid_point(bytes.data())) return std::nullopt;
  Point p;
  std::memcpy(p.b_.data(), bytes.data(), kBytes);
  return p;
}

}  // namespace ec::ed25519
