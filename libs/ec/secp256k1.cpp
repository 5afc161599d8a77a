#include "libs/ec/secp256k1.h"

#include <secp256k1_ecdh.h>

#include "libs/ec/modinv.h"

#include <sodium.h>

#include <cassert>
#include <cstring>

namespace ec::secp256k1 {
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

// n = FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFE BAAEDCE6 AF48A03B BFD25E8C D0364141, limbs low first.
constexpr u64 kN[4] = {0xBFD25E8CD0364141ULL, 0xBAAEDCE6AF48A03BULL, 0xFFFFFFFFFFFFFFFEULL,
                       0xFFFFFFFFFFFFFFFFULL};
// c = 2^256 - n (129 bits): 2^256 ≡ c (mod n), which is what the reduction folds with.
constexpr u64 kC[3] = {0x402DA1732FC9BEBFULL, 0x4551231950B75FC4ULL, 1};

// All-ones when flag is 1, zero when 0.
inline u64 mask_of(u64 flag) { return 0 - flag; }

// r = a - n; returns the borrow (1 when a < n).
inline u64 sub_n(u64 r[4], const u64 a[4]) {
  u64 borrow = 0;
  for (int i = 0; i < 4; ++i) {
    u128 t = static_cast<u128>(a[i]) - kN[i] - borrow;
    r[i] = static_cast<u64>(t);
    borrow = static_cast<u64>(t >> 64) & 1;
  }
  return borrow;
}

// a (256 bits plus an overflow bit) reduced once: subtract n unless that would go below zero.
inline void final_reduce(u64 a[4], u64 overflow) {
  u64 t[4];
  u64 borrow = sub_n(t, a);
  u64 take = mask_of(overflow | (borrow ^ 1));
  for (int i = 0; i < 4; ++i) a[i] = (t[i] & take) | (a[i] & ~take);
}

// w ← w[0..3] + w[4..7]·c. Each pass shrinks the value by about 127 bits; four passes bring any
// 512-bit value below 2^256 (see reduce512).
inline void fold(u64 w[8]) {
  u64 r[8] = {w[0], w[1], w[2], w[3], 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    u128 carry = 0;
    for (int j = 0; j < 3; ++j) {
      u128 t = static_cast<u128>(w[4 + i]) * kC[j] + r[i + j] + carry;
      r[i + j] = static_cast<u64>(t);
      carry = t >> 64;
    }
    for (int k = i + 3; k < 8; ++k) {
      u128 t = static_cast<u128>(r[k]) + carry;
      r[k] = static_cast<u64>(t);
      carry = t >> 64;
    }
  }
  std::memcpy(w, r, sizeof(r));
}

// w < 2^512 → w mod n. After pass 1 w < 2^386, pass 2 < 2^260, pass 3 < 2^256 + 2^133, and pass 4
// leaves w < 2^256 (if the top limb was 1, the low part was below 2^133). One subtraction of n
// finishes, since 2^256 < 2n.
void reduce512(u64 out[4], u64 w[8]) {
  fold(w);
  fold(w);
  fold(w);
  fold(w);
  assert((w[4] | w[5] | w[6] | w[7]) == 0);
  std::memcpy(out, w, 32);
  final_reduce(out, 0);
  sodium_memzero(w, 64);
}

void mul_wide(u64 w[8], const u64 a[4], const u64 b[4]) {
  for (int i = 0; i < 8; ++i) w[i] = 0;
  for (int i = 0; i < 4; ++i) {
    u128 carry = 0;
    for (int j = 0; j < 4; ++j) {
      u128 t = static_cast<u128>(a[i]) * b[j] + w[i + j] + carry;
      w[i + j] = static_cast<u64>(t);
      carry = t >> 64;
    }
    w[i + 4] = static_cast<u64>(carry);
  }
}

void load_be(u64 out[4], const std::uint8_t* p) {
  for (int i = 0; i < 4; ++i) {
    u64 v = 0;
    for (int j = 0; j < 8; ++j) v = (v << 8) | p[(3 - i) * 8 + j];
    out[i] = v;
  }
}

secp256k1_context* make_context() {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  if (sodium_init() < 0) assert(false && "libsodium failed to initialise");
  std::uint8_t seed[32];
  randombytes_buf(seed, sizeof seed);
  [[maybe_unused]] int ok = secp256k1_context_randomize(ctx, seed);
  assert(ok);
  sodium_memzero(seed, sizeof seed);
  return ctx;
}

// libsecp256k1 takes scalars as 32-byte big-endian "secret keys"; this buffer wipes itself.
struct KeyBytes {
  Scalar::Bytes b;
  explicit KeyBytes(const Scalar& s) : b(s.to_bytes()) {}
  ~KeyBytes() { sodium_memzero(b.data(), b.size()); }
};

}  // namespace

const secp256k1_context* context() {
  static secp256k1_context* ctx = make_context();
  return ctx;
}

// ---- Scalar ----

Scalar::~Scalar() { sodium_memzero(d_.data(), sizeof d_); }

Scalar Scalar::from_u64(std::uint64_t v) {
  Scalar s;
  s.d_[0] = v;  // every u64 is below n
  return s;
}

std::optional<Scalar> Scalar::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kBytes) return std::nullopt;
  Scalar s;
  load_be(s.d_.data(), bytes.data());
  u64 t[4];
  u64 below = sub_n(t, s.d_.data());
  sodium_memzero(t, sizeof t);
  if (!below) return std::nullopt;  // the verdict is public: a malformed encoding is refused
  return s;
}

Scalar Scalar::reduce(std::span<const std::uint8_t> bytes) {
  assert(bytes.size() <= 64);
  std::uint8_t buf[64] = {};
  if (!bytes.empty()) std::memcpy(buf + (64 - bytes.size()), bytes.data(), bytes.size());
  u64 w[8];
  load_be(w + 4, buf);
  load_be(w, buf + 32);
  sodium_memzero(buf, sizeof buf);
  Scalar s;
  reduce512(s.d_.data(), w);
  return s;
}

Scalar Scalar::random() {
  if (sodium_init() < 0) assert(false && "libsodium failed to initialise");
  for (;;) {
    // 512 random bits reduced mod n: the bias is below 2^-256.
    std::uint8_t buf[64];
    randombytes_buf(buf, sizeof buf);
    Scalar s = reduce(buf);
    sodium_memzero(buf, sizeof buf);
    if (!s.is_zero()) return s;
  }
}

Scalar::Bytes Scalar::to_bytes() const {
  Bytes out;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) out[(3 - i) * 8 + j] = static_cast<std::uint8_t>(d_[i] >> (56 - 8 * j));
  return out;
}

Scalar Scalar::operator+(const Scalar& o) const {
  Scalar r;
  u128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    u128 t = static_cast<u128>(d_[i]) + o.d_[i] + carry;
    r.d_[i] = static_cast<u64>(t);
    carry = t >> 64;
  }
  final_reduce(r.d_.data(), static_cast<u64>(carry));
  return r;
}

Scalar Scalar::operator-(const Scalar& o) const {
  Scalar r;
  u64 borrow = 0;
  for (int i = 0; i < 4; ++i) {
    u128 t = static_cast<u128>(d_[i]) - o.d_[i] - borrow;
    r.d_[i] = static_cast<u64>(t);
    borrow = static_cast<u64>(t >> 64) & 1;
  }
  // Went below zero: add n back, masked.
  u64 m = mask_of(borrow);
  u128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    u128 t = static_cast<u128>(r.d_[i]) + (kN[i] & m) + carry;
    r.d_[i] = static_cast<u64>(t);
    carry = t >> 64;
  }
  return r;
}

Scalar Scalar::operator-() const { return Scalar{} - *this; }

Scalar Scalar::operator*(const Scalar& o) const {
  u64 w[8];
  mul_wide(w, d_.data(), o.d_.data());
  Scalar r;
  reduce512(r.d_.data(), w);
  return r;
}

Scalar Scalar::inverse() const {
  // Fermat: x^(n-2). The exponent is public, so branching on its bits leaks nothing about x.
  // Fixed 4-bit windows: 15 table entries, then 64 windows of four squarings and a multiply.
  Scalar table[16];
  table[0] = one();
  for (int i = 1; i < 16; ++i) table[i] = table[i - 1] * *this;
  u64 e[4] = {kN[0] - 2, kN[1], kN[2], kN[3]};
  Scalar r = one();
  for (int w = 63; w >= 0; --w) {
    for (int k = 0; k < 4; ++k) r = r * r;
    unsigned nib = static_cast<unsigned>((e[w / 16] >> ((w % 16) * 4)) & 0xF);
    if (nib) r = r * table[nib];
  }
  return r;
}

Scalar Scalar::inverse_var() const {
  if (is_zero()) return Scalar{};
  Bytes x = to_bytes(), inv;
  static const Bytes kOrder = [] {
    // n itself is not a Scalar; write its limbs out directly.
    Bytes b;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 8; ++j) b[(3 - i) * 8 + j] = static_cast<std::uint8_t>(kN[i] >> (56 - 8 * j));
    return b;
  }();
  detail::invert_mod_var(inv.data(), x.data(), kOrder.data(), kBytes, 1);
  return *from_bytes(inv);
}

bool Scalar::is_zero() const {
  u64 x = d_[0] | d_[1] | d_[2] | d_[3];
  return ((x | (0 - x)) >> 63) == 0;
}

void Scalar::cmov(const Scalar& other, bool flag) {
  u64 m = mask_of(static_cast<u64>(flag));
  for (int i = 0; i < 4; ++i) d_[i] = (other.d_[i] & m) | (d_[i] & ~m);
}

bool operator==(const Scalar& a, const Scalar& b) {
  u64 x = 0;
  for (int i = 0; i < 4; ++i) x |= a.d_[i] ^ b.d_[i];
  return ((x | (0 - x)) >> 63) == 0;
}

// ---- Point ----

Point Point::from_raw(const secp256k1_pubkey& pk) {
  Point p;
  p.has_ = true;
  p.pk_ = pk;
  return p;
}

Point Point::generator() { return mul_base(Scalar::one()); }

Point Point::mul_base(const Scalar& k) {
  if (k.is_zero()) return Point{};
  KeyBytes kb{k};
  Point p;
  p.has_ = secp256k1_ec_pubkey_create(context(), &p.pk_, kb.b.data()) == 1;
  assert(p.has_);
  return p;
}

Point Point::operator+(const Point& o) const {
  if (!has_) return o;
  if (!o.has_) return *this;
  const secp256k1_pubkey* ins[2] = {&pk_, &o.pk_};
  Point r;
  // The only failure is a sum at infinity, which is exactly the identity.
  r.has_ = secp256k1_ec_pubkey_combine(context(), &r.pk_, ins, 2) == 1;
  return r;
}

Point Point::sum(std::span<const Point> points) {
  std::vector<const secp256k1_pubkey*> ins;
  ins.reserve(points.size());
  for (const Point& p : points)
    if (p.has_) ins.push_back(&p.pk_);
  if (ins.empty()) return Point{};
  if (ins.size() == 1) return from_raw(*ins[0]);
  Point r;
  r.has_ = secp256k1_ec_pubkey_combine(context(), &r.pk_, ins.data(), ins.size()) == 1;
  return r;
}

Point Point::multi_mul_var(std::span<const Scalar> scalars, std::span<const Point> points) {
  assert(scalars.size() == points.size());
  std::vector<Point> terms;
  terms.reserve(points.size());
  const Scalar one = Scalar::one();
  for (std::size_t i = 0; i < points.size(); ++i) terms.push_back(scalars[i] == one ? points[i] : points[i].mul_var(scalars[i]));
  return sum(terms);
}

Point Point::operator-() const {
  Point r = *this;
  if (r.has_) {
    [[maybe_unused]] int ok = secp256k1_ec_pubkey_negate(context(), &r.pk_);
    assert(ok);
  }
  return r;
}

Point Point::mul_var(const Scalar& k) const {
  if (!has_ || k.is_zero()) return Point{};
  KeyBytes kb{k};
  Point r = *this;
  // Cannot fail: k is in [1, n) and the point has prime order n. Variable time (see the header).
  r.has_ = secp256k1_ec_pubkey_tweak_mul(context(), &r.pk_, kb.b.data()) == 1;
  assert(r.has_);
  return r;
}

namespace {
// ECDH "hash" that hands back the shared point itself as 0x04 ‖ X ‖ Y.
int copy_point(unsigned char* out, const unsigned char* x32, const unsigned char* y32, void*) {
  out[0] = 0x04;
  std::memcpy(out + 1, x32, 32);
  std::memcpy(out + 33, y32, 32);
  return 1;
}
}  // namespace

Point Point::operator*(const Scalar& k) const {
  if (!has_ || k.is_zero()) return Point{};
  KeyBytes kb{k};
  std::uint8_t out[kUncompressedBytes];
  [[maybe_unused]] int ok = secp256k1_ecdh(context(), out, &pk_, kb.b.data(), copy_point, nullptr);
  assert(ok);
  Point r;
  r.has_ = secp256k1_ec_pubkey_parse(context(), &r.pk_, out, sizeof out) == 1;
  sodium_memzero(out, sizeof out);
  assert(r.has_);
  return r;
}

bool operator==(const Point& a, const Point& b) {
  if (a.has_ != b.has_) return false;
  if (!a.has_) return true;
  return secp256k1_ec_pubkey_cmp(context(), &a.pk_, &b.pk_) == 0;
}

std::optional<Point::Bytes> Point::to_bytes() const {
  if (!has_) return std::nullopt;
  Bytes out;
  std::size_t len = out.size();
  secp256k1_ec_pubkey_serialize(context(), out.data(), &len, &pk_, SECP256K1_EC_COMPRESSED);
  return out;
}

std::optional<std::array<std::uint8_t, Point::kUncompressedBytes>> Point::to_uncompressed() const {
  if (!has_) return std::nullopt;
  std::array<std::uint8_t, kUncompressedBytes> out;
  std::size_t len = out.size();
  secp256k1_ec_pubkey_serialize(context(), out.data(), &len, &pk_, SECP256K1_EC_UNCOMPRESSED);
  return out;
}

std::optional<Point> Point::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kBytes || (bytes[0] != 0x02 && bytes[0] != 0x03)) return std::nullopt;
  Point p;
  if (secp256k1_ec_pubkey_parse(context(), &p.pk_, bytes.data(), bytes.size()) != 1) return std::nullopt;
  p.has_ = true;
  return p;
}

std::optional<Point> Point::from_uncompressed(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kUncompressedBytes || bytes[0] != 0x04) return std::nullopt;
  Point p;
  if (secp256k1_ec_pubkey_parse(context(), &p.pk_, bytes.data(), bytes.size()) != 1) return std::nullopt;
  p.has_ = true;
  return p;
}

}  // namespace ec::secp256k1
