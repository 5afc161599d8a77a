// Edwards25519 field and group arithmetic for public values, shared by this library's
// variable-time paths: GF(2^255 - 19) in five 51-bit limbs and points in extended coordinates.
// Nothing here is constant time; secrets never reach it.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>

namespace ec::ed25519::arith {

using u64 = std::uint64_t;
using u128 = unsigned __int128;
constexpr u64 kMask51 = (1ULL << 51) - 1;

// L, the order of the prime-order subgroup, little-endian.
inline constexpr std::uint8_t kGroupOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Every 255-bit y whose point has order dividing 8, as libsodium lists them: 0 (order 4), 1 (the
// identity), the two of order 8, p - 1 (order 2), and p and p + 1, the only torsion values with a
// second spelling below 2^255. The sign bit is not compared.
inline constexpr std::uint8_t kSmallOrder[7][32] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

inline bool has_small_order(const std::uint8_t* s) {
  for (const auto& bad : kSmallOrder)
    if (std::memcmp(s, bad, 31) == 0 && (s[31] & 0x7f) == bad[31]) return true;
  return false;
}

// GF(2^255 - 19) in five 51-bit limbs, lazily reduced (limbs stay below 2^52 between operations).
struct Fe {
  u64 v[5];
};

inline Fe fe_from_bytes(const std::uint8_t* s) {
  auto load64 = [&](int i) {
    u64 x = 0;
    for (int k = 7; k >= 0; --k) x = (x << 8) | s[i + k];
    return x;
  };
  Fe h;
  h.v[0] = load64(0) & kMask51;
  h.v[1] = (load64(6) >> 3) & kMask51;
  h.v[2] = (load64(12) >> 6) & kMask51;
  h.v[3] = (load64(19) >> 1) & kMask51;
  h.v[4] = (load64(24) >> 12) & kMask51;
  return h;
}

inline Fe fe_carry(Fe a) {
  for (int round = 0; round < 2; ++round) {
    u64 c;
    for (int i = 0; i < 4; ++i) {
      c = a.v[i] >> 51;
      a.v[i] &= kMask51;
      a.v[i + 1] += c;
    }
    c = a.v[4] >> 51;
    a.v[4] &= kMask51;
    a.v[0] += 19 * c;
  }
  return a;
}

inline void fe_to_bytes(std::uint8_t* s, Fe a) {
  a = fe_carry(a);
  // Now a < 2^255 + small; subtract p if a ≥ p: add 19 and look at bit 255.
  u64 q = (a.v[0] + 19) >> 51;
  q = (a.v[1] + q) >> 51;
  q = (a.v[2] + q) >> 51;
  q = (a.v[3] + q) >> 51;
  q = (a.v[4] + q) >> 51;
  a.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    a.v[i + 1] += a.v[i] >> 51;
    a.v[i] &= kMask51;
  }
  a.v[4] &= kMask51;
  u64 w[4] = {a.v[0] | (a.v[1] << 51), (a.v[1] >> 13) | (a.v[2] << 38), (a.v[2] >> 26) | (a.v[3] << 25),
              (a.v[3] >> 39) | (a.v[4] << 12)};
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 8; ++k) s[8 * i + k] = static_cast<std::uint8_t>(w[i] >> (8 * k));
}

inline Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return r;
}
// a - b + 4p keeps every limb positive for inputs below 2^53.
inline Fe fe_sub(const Fe& a, const Fe& b) {
  constexpr u64 k4p0 = 0x1FFFFFFFFFFFB4ULL, k4pi = 0x1FFFFFFFFFFFFCULL;
  Fe r;
  r.v[0] = a.v[0] + k4p0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + k4pi - b.v[i];
  return fe_carry(r);
}
inline Fe fe_neg(const Fe& a) { return fe_sub(Fe{{0, 0, 0, 0, 0}}, a); }

// Carries the five 128-bit column sums of a product back into 51-bit limbs; the carry out of the
// top limb comes back into the bottom one times 19, as 2^255 = 19 mod p. Multiplication and
// squaring differ only in how they form the columns; this is small enough to be inlined into both.
inline Fe fe_reduce_wide(u128 t0, u128 t1, u128 t2, u128 t3, u128 t4) {
  Fe r;
  t1 += (u64)(t0 >> 51);
  r.v[0] = (u64)t0 & kMask51;
  t2 += (u64)(t1 >> 51);
  r.v[1] = (u64)t1 & kMask51;
  t3 += (u64)(t2 >> 51);
  r.v[2] = (u64)t2 & kMask51;
  t4 += (u64)(t3 >> 51);
  r.v[3] = (u64)t3 & kMask51;
  u64 c = (u64)(t4 >> 51);
  r.v[4] = (u64)t4 & kMask51;
  r.v[0] += c * 19;
  r.v[1] += r.v[0] >> 51;
  r.v[0] &= kMask51;
  return r;
}

inline Fe fe_mul(const Fe& a, const Fe& b) {
  const u64 b1_19 = b.v[1] * 19, b2_19 = b.v[2] * 19, b3_19 = b.v[3] * 19, b4_19 = b.v[4] * 19;
  u128 t0 = (u128)a.v[0] * b.v[0] + (u128)a.v[1] * b4_19 + (u128)a.v[2] * b3_19 + (u128)a.v[3] * b2_19 + (u128)a.v[4] * b1_19;
  u128 t1 = (u128)a.v[0] * b.v[1] + (u128)a.v[1] * b.v[0] + (u128)a.v[2] * b4_19 + (u128)a.v[3] * b3_19 + (u128)a.v[4] * b2_19;
  u128 t2 = (u128)a.v[0] * b.v[2] + (u128)a.v[1] * b.v[1] + (u128)a.v[2] * b.v[0] + (u128)a.v[3] * b4_19 + (u128)a.v[4] * b3_19;
  u128 t3 = (u128)a.v[0] * b.v[3] + (u128)a.v[1] * b.v[2] + (u128)a.v[2] * b.v[1] + (u128)a.v[3] * b.v[0] + (u128)a.v[4] * b4_19;
  u128 t4 = (u128)a.v[0] * b.v[4] + (u128)a.v[1] * b.v[3] + (u128)a.v[2] * b.v[2] + (u128)a.v[3] * b.v[1] + (u128)a.v[4] * b.v[0];
  return fe_reduce_wide(t0, t1, t2, t3, t4);
}
// Squaring: the symmetric products once each, doubled.
inline Fe fe_sq(const Fe& a) {
  const u64 d0 = 2 * a.v[0], d1 = 2 * a.v[1], d2 = 2 * a.v[2], d3 = 2 * a.v[3];
  const u64 a3_19 = 19 * a.v[3], a4_19 = 19 * a.v[4];
  u128 t0 = (u128)a.v[0] * a.v[0] + (u128)d1 * a4_19 + (u128)d2 * a3_19;
  u128 t1 = (u128)d0 * a.v[1] + (u128)a.v[3] * a3_19 + (u128)d2 * a4_19;
  u128 t2 = (u128)d0 * a.v[2] + (u128)a.v[1] * a.v[1] + (u128)d3 * a4_19;
  u128 t3 = (u128)d0 * a.v[3] + (u128)d1 * a.v[2] + (u128)a.v[4] * a4_19;
  u128 t4 = (u128)d0 * a.v[4] + (u128)d1 * a.v[3] + (u128)a.v[2] * a.v[2];
  return fe_reduce_wide(t0, t1, t2, t3, t4);
}
inline Fe fe_sqn(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = fe_sq(a);
  return a;
}

// z^(2^250 - 1), shared by the inversion and the square root (the usual addition chain).
inline void fe_chain(const Fe& z, Fe& z_250_0, Fe& z11) {
  Fe z2 = fe_sq(z);
  Fe z9 = fe_mul(fe_sqn(z2, 2), z);
  z11 = fe_mul(z9, z2);
  Fe z_5_0 = fe_mul(fe_sq(z11), z9);
  Fe z_10_0 = fe_mul(fe_sqn(z_5_0, 5), z_5_0);
  Fe z_20_0 = fe_mul(fe_sqn(z_10_0, 10), z_10_0);
  Fe z_40_0 = fe_mul(fe_sqn(z_20_0, 20), z_20_0);
  Fe z_50_0 = fe_mul(fe_sqn(z_40_0, 10), z_10_0);
  Fe z_100_0 = fe_mul(fe_sqn(z_50_0, 50), z_50_0);
  Fe z_200_0 = fe_mul(fe_sqn(z_100_0, 100), z_100_0);
  z_250_0 = fe_mul(fe_sqn(z_200_0, 50), z_50_0);
}
inline Fe fe_invert(const Fe& z) {
  Fe z_250_0, z11;
  fe_chain(z, z_250_0, z11);
  return fe_mul(fe_sqn(z_250_0, 5), z11);  // z^(p-2)
}
inline Fe fe_pow22523(const Fe& z) {
  Fe z_250_0, z11;
  fe_chain(z, z_250_0, z11);
  return fe_mul(fe_sqn(z_250_0, 2), z);  // z^((p-5)/8)
}

inline bool fe_equal(const Fe& a, const Fe& b) {
  std::uint8_t x[32], y[32];
  fe_to_bytes(x, a);
  fe_to_bytes(y, b);
  return std::memcmp(x, y, 32) == 0;
}
inline bool fe_is_odd(const Fe& a) {
  std::uint8_t x[32];
  fe_to_bytes(x, a);
  return x[0] & 1;
}

inline const Fe& fe_const(const char* which) {
  static const Fe d = [] {
    const std::uint8_t b[32] = {0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75, 0xab, 0xd8, 0x41, 0x41, 0x4d, 0x0a, 0x70, 0x00,
                                0x98, 0xe8, 0x79, 0x77, 0x79, 0x40, 0xc7, 0x8c, 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52};
    return fe_from_bytes(b);
  }();
  static const Fe d2 = [] {
    const std::uint8_t b[32] = {0x59, 0xf1, 0xb2, 0x26, 0x94, 0x9b, 0xd6, 0xeb, 0x56, 0xb1, 0x83, 0x82, 0x9a, 0x14, 0xe0, 0x00,
                                0x30, 0xd1, 0xf3, 0xee, 0xf2, 0x80, 0x8e, 0x19, 0xe7, 0xfc, 0xdf, 0x56, 0xdc, 0xd9, 0x06, 0x24};
    return fe_from_bytes(b);
  }();
  static const Fe sqrtm1 = [] {
    const std::uint8_t b[32] = {0xb0, 0xa0, 0x0e, 0x4a, 0x27, 0x1b, 0xee, 0xc4, 0x78, 0xe4, 0x2f, 0xad, 0x06, 0x18, 0x43, 0x2f,
                                0xa7, 0xd7, 0xfb, 0x3d, 0x99, 0x00, 0x4d, 0x2b, 0x0b, 0xdf, 0xc1, 0x4f, 0x80, 0x24, 0x83, 0x2b};
    return fe_from_bytes(b);
  }();
  switch (which[0]) {
    case 'd':
      return which[1] == '2' ? d2 : d;
    default:
      return sqrtm1;
  }
}

struct Ge {
  Fe X, Y, Z, T;
};

inline Ge ge_identity() { return Ge{{{0, 0, 0, 0, 0}}, {{1, 0, 0, 0, 0}}, {{1, 0, 0, 0, 0}}, {{0, 0, 0, 0, 0}}}; }

// RFC 8032 §5.1.3 decoding that reports an encoding off the curve instead of asserting, with the
// same treatment of the input as libsodium's verification: the top bit is x's sign, y is taken
// as the low 255 bits (the caller decides whether y ≥ p is acceptable), and x = 0 with the sign
// bit set decodes to x = 0.
inline bool ge_decode_checked(const std::uint8_t s[32], Ge& out) {
  Fe y = fe_from_bytes(s);
  Fe one{{1, 0, 0, 0, 0}};
  Fe y2 = fe_sq(y);
  Fe u = fe_sub(y2, one);
  Fe v = fe_add(fe_mul(y2, fe_const("d")), one);
  Fe v3 = fe_mul(fe_sq(v), v);
  Fe v7 = fe_mul(fe_sq(v3), v);
  Fe x = fe_mul(fe_mul(u, v3), fe_pow22523(fe_mul(u, v7)));
  Fe vx2 = fe_mul(v, fe_sq(x));
  if (!fe_equal(vx2, u)) {
    if (!fe_equal(vx2, fe_neg(u))) return false;
    x = fe_mul(x, fe_const("sqrtm1"));
  }
  if (fe_is_odd(x) != ((s[31] >> 7) & 1)) x = fe_neg(x);
  out = Ge{x, y, one, fe_mul(x, y)};
  return true;
}

// The same for an encoding validated when the Point was made.
inline Ge ge_decode(const std::array<std::uint8_t, 32>& s) {
  Ge p;
  [[maybe_unused]] const bool on_curve = ge_decode_checked(s.data(), p);
  assert(on_curve && "point encoding was validated beforehand");
  return p;
}

inline std::array<std::uint8_t, 32> ge_encode(const Ge& p) {
  Fe zi = fe_invert(p.Z);
  Fe x = fe_mul(p.X, zi), y = fe_mul(p.Y, zi);
  std::array<std::uint8_t, 32> out;
  fe_to_bytes(out.data(), y);
  out[31] |= static_cast<std::uint8_t>(fe_is_odd(x) << 7);
  return out;
}

// add-2008-hwcd-3 for a = -1: complete, so it also doubles and takes the identity.
inline Ge ge_add(const Ge& p, const Ge& q) {
  Fe a = fe_mul(fe_sub(p.Y, p.X), fe_sub(q.Y, q.X));
  Fe b = fe_mul(fe_add(p.Y, p.X), fe_add(q.Y, q.X));
  Fe c = fe_mul(fe_mul(p.T, fe_const("d2")), q.T);
  Fe d = fe_mul(p.Z, fe_add(q.Z, q.Z));
  Fe e = fe_sub(b, a), f = fe_sub(d, c), g = fe_add(d, c), h = fe_add(b, a);
  return Ge{fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

// dbl-2008-hwcd for a = -1: D = -A, G = B - A, F = G - C, H = -A - B, E = (X + Y)^2 - A - B.
inline Ge ge_double(const Ge& p) {
  Fe a = fe_sq(p.X), b = fe_sq(p.Y);
  Fe zz = fe_sq(p.Z);
  Fe c = fe_add(zz, zz);
  Fe a_plus_b = fe_carry(fe_add(a, b));
  Fe e = fe_sub(fe_sq(fe_add(p.X, p.Y)), a_plus_b);
  Fe g = fe_sub(b, a);
  Fe f = fe_sub(g, c);
  Fe h = fe_neg(a_plus_b);
  return Ge{fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

inline Ge ge_neg(const Ge& p) { return Ge{fe_neg(p.X), p.Y, p.Z, fe_neg(p.T)}; }

// Width-w NAF (2 ≤ w ≤ 8) of a little-endian scalar below 2^256: digits odd in
// [-(2^(w-1) - 1), 2^(w-1) - 1] or zero, Σ d_i·2^i.
inline void wnaf_width(std::int8_t out[257], const std::array<std::uint8_t, 32>& scalar, int w) {
  assert(w >= 2 && w <= 8);
  u64 k[5] = {};
  for (int i = 0; i < 32; ++i) k[i / 8] |= static_cast<u64>(scalar[i]) << (8 * (i % 8));
  std::memset(out, 0, 257);
  const int window = 1 << w, half = window >> 1;
  auto shift_right = [&](int n) {  // 1 <= n <= 63
    for (int j = 0; j < 4; ++j) k[j] = (k[j] >> n) | (k[j + 1] << (64 - n));
    k[4] >>= n;
  };
  for (int i = 0; i < 257;) {
    if ((k[0] | k[1] | k[2] | k[3] | k[4]) == 0) break;
    if ((k[0] & 1) == 0) {  // a run of zero digits, skipped at once
      const int zeros = k[0] == 0 ? 63 : __builtin_ctzll(k[0]);
      shift_right(zeros);
      i += zeros;
      continue;
    }
    int d = static_cast<int>(k[0] & static_cast<u64>(window - 1));
    if (d >= half) d -= window;
    out[i] = static_cast<std::int8_t>(d);
    if (d > 0) {  // k -= d
      u64 borrow = static_cast<u64>(d);
      for (int j = 0; j < 5 && borrow; ++j) {
        u64 before = k[j];
        k[j] -= borrow;
        borrow = k[j] > before ? 1 : 0;
      }
    } else {  // k += -d
      u64 carry = static_cast<u64>(-d);
      for (int j = 0; j < 5 && carry; ++j) {
        k[j] += carry;
        carry = k[j] < carry ? 1 : 0;
      }
    }
    shift_right(w);  // k is now a multiple of 2^w: the next w - 1 digits are zero
    i += w;
  }
}

// Width 5: digits odd in [-15, 15] or zero, at most one non-zero digit in any five positions.
inline void wnaf(std::int8_t out[257], const std::array<std::uint8_t, 32>& scalar) { wnaf_width(out, scalar, 5); }


// ---- Signature verification: lazily reduced differences and the ref10 point forms ----
//
// Bounds, in bits of the largest limb: a product or square leaves limbs below 2^51 + 2^11 ("reduced"),
// fe_mul and fe_sq take inputs up to 2^54, and the helpers below skip the carry pass where the
// subtrahend is small enough for the added multiple of p to keep every limb positive.

// a + 2p - b for b reduced (its limbs below 2p's, 2^52 - 38); the result is below a + 2^52.
inline Fe fe_sub_2p(const Fe& a, const Fe& b) {
  constexpr u64 k2p0 = 0xFFFFFFFFFFFDAULL, k2pi = 0xFFFFFFFFFFFFEULL;
  Fe r;
  r.v[0] = a.v[0] + k2p0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + k2pi - b.v[i];
  return r;
}
// a + 4p - b for b below 2^53 - 76 (a sum of two reduced values); the result is below a + 2^53.
inline Fe fe_sub_4p(const Fe& a, const Fe& b) {
  constexpr u64 k4p0 = 0x1FFFFFFFFFFFB4ULL, k4pi = 0x1FFFFFFFFFFFFCULL;
  Fe r;
  r.v[0] = a.v[0] + k4p0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + k4pi - b.v[i];
  return r;
}

// An affine point as mixed additions take it: y + x, y - x, 2d·x·y (limbs reduced).
struct NielsAffine {
  Fe ypx, ymx, xy2d;
};
// A projective point as additions take it: Y + X, Y - X, 2Z, 2d·T.
struct NielsProj {
  Fe ypx, ymx, z2, t2d;
};
// The completed form an addition or doubling leaves: x = X/Z, y = Y/T. Converting it costs three
// products to projective (X:Y:Z), enough for a following doubling, or four to extended.
struct GeCompleted {
  Fe X, Y, Z, T;
};
struct GeProj {
  Fe X, Y, Z;
};

inline Ge completed_to_ext(const GeCompleted& p) {
  return Ge{fe_mul(p.X, p.T), fe_mul(p.Y, p.Z), fe_mul(p.Z, p.T), fe_mul(p.X, p.Y)};
}
inline GeProj completed_to_proj(const GeCompleted& p) { return GeProj{fe_mul(p.X, p.T), fe_mul(p.Y, p.Z), fe_mul(p.Z, p.T)}; }

inline NielsProj ext_to_niels_proj(const Ge& p) {
  return NielsProj{fe_carry(fe_add(p.Y, p.X)), fe_carry(fe_sub_2p(p.Y, p.X)), fe_carry(fe_add(p.Z, p.Z)),
                   fe_mul(p.T, fe_const("d2"))};
}

// madd-2008-hwcd-3 for a = -1, p + q or (negate) p - q; -q swaps y + x with y - x and negates 2dxy.
inline GeCompleted ge_madd_niels(const Ge& p, const NielsAffine& q, bool negate) {
  Fe a = fe_mul(fe_add(p.Y, p.X), negate ? q.ymx : q.ypx);
  Fe b = fe_mul(fe_sub_2p(p.Y, p.X), negate ? q.ypx : q.ymx);
  Fe c = fe_mul(q.xy2d, p.T);
  Fe d = fe_add(p.Z, p.Z);
  Fe sum = fe_add(d, c), diff = fe_sub_2p(d, c);
  return GeCompleted{fe_sub_2p(a, b), fe_add(a, b), negate ? diff : sum, negate ? sum : diff};
}
// add-2008-hwcd-3 for a = -1 with q in projective Niels form, p + q or (negate) p - q.
inline GeCompleted ge_add_niels(const Ge& p, const NielsProj& q, bool negate) {
  Fe a = fe_mul(fe_add(p.Y, p.X), negate ? q.ymx : q.ypx);
  Fe b = fe_mul(fe_sub_2p(p.Y, p.X), negate ? q.ypx : q.ymx);
  Fe c = fe_mul(q.t2d, p.T);
  Fe d = fe_mul(p.Z, q.z2);
  Fe sum = fe_add(d, c), diff = fe_sub_2p(d, c);
  return GeCompleted{fe_sub_2p(a, b), fe_add(a, b), negate ? diff : sum, negate ? sum : diff};
}
// dbl-2008-hwcd for a = -1 from projective coordinates (T is not needed to double).
inline GeCompleted ge_dbl_proj(const GeProj& p) {
  Fe xx = fe_sq(p.X), yy = fe_sq(p.Y);
  Fe zz = fe_sq(p.Z);
  Fe b = fe_add(zz, zz);
  Fe y = fe_add(yy, xx);
  Fe z = fe_sub_2p(yy, xx);
  return GeCompleted{fe_sub_4p(fe_sq(fe_add(p.X, p.Y)), y), y, z, fe_sub_4p(b, z)};
}


// Signed radix 2^w (2 ≤ w ≤ 8) of a little-endian scalar below 2^253: `digits` = ⌈256/w⌉ digits in
// [-2^(w-1), 2^(w-1)], Σ e_i·2^(w·i).
inline void signed_radix(std::int8_t* e, int digits, const std::uint8_t s[32], int w) {
  assert(w >= 2 && w <= 8 && digits * w >= 256);
  const int window = 1 << w, half = window >> 1;
  int carry = 0;
  for (int i = 0; i < digits; ++i) {
    const int bit = w * i, byte = bit / 8;
    unsigned v = byte < 32 ? s[byte] : 0;
    if (byte + 1 < 32) v |= static_cast<unsigned>(s[byte + 1]) << 8;
    const int d = static_cast<int>((v >> (bit % 8)) & static_cast<unsigned>(window - 1)) + carry;
    // The top digit keeps its carry: below 2^253 it stays within 2^(w-1).
    carry = i + 1 < digits ? (d + half) >> w : 0;
    e[i] = static_cast<std::int8_t>(d - carry * window);
  }
}



// ---- Lazily reduced point formulas ----
// The representations of ref10: a doubling that is followed by another doubling needs neither T
// on input nor on output, and an addition reads its second operand in a form prepared once
// (cached: Y+X, Y-X, 2Z, 2d·T; niels: the same for Z = 1). Limb bounds, in bits: mul and sq take
// inputs below 2^54 and return limbs below 2^51.01; every sum or difference below is annotated.

// a - b + 4p without a carry: b below 2^53 - 76; the result stays below a + 2^53.
inline Fe fe_sub_nc(const Fe& a, const Fe& b) {
  constexpr u64 k4p0 = 0x1FFFFFFFFFFFB4ULL, k4pi = 0x1FFFFFFFFFFFFCULL;
  Fe r;
  r.v[0] = a.v[0] + k4p0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + k4pi - b.v[i];
  return r;
}
inline bool fe_is_zero(const Fe& a) {
  std::uint8_t x[32];
  fe_to_bytes(x, a);
  std::uint8_t acc = 0;
  for (std::uint8_t b : x) acc |= b;
  return acc == 0;
}

struct GeP2 {  // x = X/Z, y = Y/Z
  Fe X, Y, Z;
};
struct GeP1P1 {  // x = X/Z, y = Y/T: what a doubling or an addition leaves before its last products
  Fe X, Y, Z, T;
};
struct GeCached {
  Fe YplusX, YminusX, Z2, T2d;
};
struct GeNiels {  // affine: Z = 1
  Fe YplusX, YminusX, XY2d;
};

inline GeP2 ge_p3_to_p2(const Ge& p) { return GeP2{p.X, p.Y, p.Z}; }
inline GeP2 ge_p1p1_to_p2(const GeP1P1& p) { return GeP2{fe_mul(p.X, p.T), fe_mul(p.Y, p.Z), fe_mul(p.Z, p.T)}; }
inline Ge ge_p1p1_to_p3(const GeP1P1& p) {
  return Ge{fe_mul(p.X, p.T), fe_mul(p.Y, p.Z), fe_mul(p.Z, p.T), fe_mul(p.X, p.Y)};
}

// 4S, no T: 2P with X' = 2XY, Y' = Y^2 + X^2, Z' = Y^2 - X^2, T' = 2Z^2 - Y^2 + X^2.
inline GeP1P1 ge_p2_dbl(const GeP2& p) {
  Fe xx = fe_sq(p.X), yy = fe_sq(p.Y), zz = fe_sq(p.Z);
  Fe aa = fe_sq(fe_add(p.X, p.Y));
  GeP1P1 r;
  r.Y = fe_add(yy, xx);                            // < 2^52.01
  r.Z = fe_sub_nc(yy, xx);                         // < 2^53.33
  r.X = fe_sub_nc(aa, r.Y);                        // < 2^53.33
  r.T = fe_sub_nc(fe_add(fe_add(zz, zz), xx), yy);  // < 2^53.7
  return r;
}

inline GeCached ge_to_cached(const Ge& p) {
  return GeCached{fe_carry(fe_add(p.Y, p.X)), fe_carry(fe_sub_nc(p.Y, p.X)), fe_add(p.Z, p.Z),
                  fe_mul(p.T, fe_const("d2"))};
}
// Affine form of a point with Z = 1 (the caller has divided by Z).
inline GeNiels ge_to_niels_affine(const Fe& x, const Fe& y) {
  return GeNiels{fe_carry(fe_add(y, x)), fe_carry(fe_sub_nc(y, x)), fe_mul(fe_mul(x, y), fe_const("d2"))};
}

// p + q and p - q: 8M (cached) or 7M (niels), complete for a = -1. Both end alike: A and B are
// the products with q's Y-X and Y+X (swapped to subtract), C with q's 2d·T, D = 2·Z_p·Z_q.
inline GeP1P1 ge_add_tail(const Fe& a, const Fe& b, const Fe& c, const Fe& d, bool subtract) {
  GeP1P1 r;
  r.X = fe_sub_nc(b, a);
  r.Y = fe_add(b, a);
  r.Z = subtract ? fe_sub_nc(d, c) : fe_add(d, c);  // < 2^53.6
  r.T = subtract ? fe_add(d, c) : fe_sub_nc(d, c);
  return r;
}
inline GeP1P1 ge_add_cached(const Ge& p, const GeCached& q, bool subtract) {
  return ge_add_tail(fe_mul(fe_sub_nc(p.Y, p.X), subtract ? q.YplusX : q.YminusX),
                     fe_mul(fe_add(p.Y, p.X), subtract ? q.YminusX : q.YplusX), fe_mul(p.T, q.T2d), fe_mul(p.Z, q.Z2),
                     subtract);
}
inline GeP1P1 ge_add_niels(const Ge& p, const GeNiels& q, bool subtract) {
  return ge_add_tail(fe_mul(fe_sub_nc(p.Y, p.X), subtract ? q.YplusX : q.YminusX),
                     fe_mul(fe_add(p.Y, p.X), subtract ? q.YminusX : q.YplusX), fe_mul(p.T, q.XY2d), fe_add(p.Z, p.Z),
                     subtract);
}

// X = 0 and Y = Z.
inline bool ge_is_identity(const Ge& p) { return fe_is_zero(p.X) && fe_is_zero(fe_sub(p.Y, p.Z)); }

}  // namespace ec::ed25519::arith
