#include "libs/ec/ed25519_vartime.h"

#include "libs/ec/ed25519_arith.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ec::ed25519::vartime {

using namespace arith;

namespace {

using Naf = std::array<std::int8_t, 257>;

// Width-w NAF of a little-endian scalar below 2^256: digits odd in (-2^(w-1), 2^(w-1)) or zero,
// at most one non-zero digit in any w consecutive positions.
void naf(Naf& out, const Encoding& scalar, int w) {
  u64 k[5] = {};
  for (int i = 0; i < 32; ++i) k[i / 8] |= static_cast<u64>(scalar[i]) << (8 * (i % 8));
  out.fill(0);
  const int window = 1 << w, half = window >> 1;
  for (int i = 0; i < 257;) {
    if ((k[0] | k[1] | k[2] | k[3] | k[4]) == 0) break;
    int shift = 1;
    if (k[0] & 1) {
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
      shift = w;  // the next w - 1 digits are zero
    }
    shift = std::min(shift, 257 - i);
    for (int s = 0; s < shift; ++s) {
      for (int j = 0; j < 4; ++j) k[j] = (k[j] >> 1) | (k[j + 1] << 63);
      k[4] >>= 1;
    }
    i += shift;
  }
}

int top_digit(const Naf& n) {
  for (int b = 256; b >= 0; --b)
    if (n[b] != 0) return b;
  return -1;
}

int largest_digit(const Naf& n) {
  int m = 0;
  for (std::int8_t d : n) m = std::max(m, d < 0 ? -d : static_cast<int>(d));
  return m;
}

// P, 3P, 5P, … up to `count` entries.
void odd_multiples(GeCached* out, const Ge& p, int count) {
  out[0] = ge_to_cached(p);
  if (count == 1) return;
  const GeCached p2 = ge_to_cached(ge_p1p1_to_p3(ge_p2_dbl(ge_p3_to_p2(p))));
  Ge acc = p;
  for (int j = 1; j < count; ++j) {
    acc = ge_p1p1_to_p3(ge_add_cached(acc, p2, false));
    out[j] = ge_to_cached(acc);
  }
}

// One summand of a Strauss product: digits (read from naf[0] up to naf[top]) and the odd
// multiples they index, cached or affine; `negate` subtracts the term.
struct Term {
  const std::int8_t* naf;
  int top;
  const GeCached* cached;
  const GeNiels* niels;
  bool negate;
};

Ge strauss(std::span<const Term> terms) {
  int top = -1;
  for (const Term& t : terms) top = std::max(top, t.top);
  if (top < 0) return ge_identity();
  GeP2 r = ge_p3_to_p2(ge_identity());
  GeP1P1 t{};
  for (int b = top; b >= 0; --b) {
    t = ge_p2_dbl(r);
    for (const Term& term : terms) {
      const int d = b <= term.top ? term.naf[b] : 0;
      if (d == 0) continue;
      const bool sub = (d < 0) != term.negate;
      const int idx = (d < 0 ? -d : d) / 2;
      const Ge u = ge_p1p1_to_p3(t);
      t = term.cached ? ge_add_cached(u, term.cached[idx], sub) : ge_add_niels(u, term.niels[idx], sub);
    }
    if (b > 0) r = ge_p1p1_to_p2(t);
  }
  return ge_p1p1_to_p3(t);
}

// Odd multiples of 2^(64j)·B up to 127·2^(64j)·B for j = 0…3, affine: k·B is then four 64-bit
// slices of one width-8 NAF, with 64 doublings shared. Built once, ~256 inversions.
constexpr int kBaseWidth = 8;
constexpr int kBaseOdd = 1 << (kBaseWidth - 2);  // 64
struct BaseTables {
  GeNiels seg[4][kBaseOdd];
  BaseTables() {
    Encoding g{};
    g[0] = 0x58;
    for (int i = 1; i < 32; ++i) g[i] = 0x66;
    Ge base = ge_decode(g);
    for (int j = 0; j < 4; ++j) {
      Ge acc = base;
      const GeCached two = ge_to_cached(ge_p1p1_to_p3(ge_p2_dbl(ge_p3_to_p2(base))));
      for (int m = 0; m < kBaseOdd; ++m) {
        if (m > 0) acc = ge_p1p1_to_p3(ge_add_cached(acc, two, false));
        Fe zi = fe_invert(acc.Z);
        seg[j][m] = ge_to_niels_affine(fe_mul(acc.X, zi), fe_mul(acc.Y, zi));
      }
      for (int d = 0; d < 64; ++d) base = ge_p1p1_to_p3(ge_p2_dbl(ge_p3_to_p2(base)));
    }
  }
};
const BaseTables& base_tables() {
  static const BaseTables tables;
  return tables;
}

// L, little-endian.
constexpr Encoding kL = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Tables and digits of the points of a multi-scalar product. Terms with the scalar one (FROST's
// hiding commitments) get a table of one entry.
struct PointTerms {
  std::vector<Naf> nafs;
  std::vector<std::array<GeCached, 8>> tables;
  std::vector<Term> terms;
  PointTerms(std::span<const Encoding> scalars, std::span<const Encoding> points, std::size_t extra) {
    assert(scalars.size() == points.size());
    const std::size_t n = points.size();
    nafs.resize(n);
    tables.resize(n);
    terms.reserve(n + extra);
    for (std::size_t i = 0; i < n; ++i) {
      naf(nafs[i], scalars[i], 5);
      const int top = top_digit(nafs[i]);
      if (top < 0) continue;
      odd_multiples(tables[i].data(), ge_decode(points[i]), (largest_digit(nafs[i]) + 1) / 2);
      terms.push_back(Term{nafs[i].data(), top, tables[i].data(), nullptr, false});
    }
  }
};

}  // namespace

Encoding multi_mul(std::span<const Encoding> scalars, std::span<const Encoding> points) {
  PointTerms pt(scalars, points, 0);
  return ge_encode(strauss(pt.terms));
}

Encoding sum(std::span<const Encoding> points) {
  Ge acc = ge_identity();
  for (const auto& p : points) acc = ge_add(acc, ge_decode(p));
  return ge_encode(acc);
}

Encoding mul_base(const Encoding& scalar) {
  const BaseTables& bt = base_tables();
  Naf whole;
  naf(whole, scalar, kBaseWidth);
  Naf slice[4];
  Term terms[4];
  for (int j = 0; j < 4; ++j) {
    slice[j].fill(0);
    std::copy_n(whole.begin() + 64 * j, 64, slice[j].begin());
    terms[j] = Term{slice[j].data(), top_digit(slice[j]), nullptr, bt.seg[j], false};
  }
  // A canonical scalar is below 2^253, so its NAF ends before position 256.
  assert(top_digit(whole) < 256);
  return ge_encode(strauss(terms));
}

bool mul_base_equals(const Encoding& b, std::span<const Encoding> scalars, std::span<const Encoding> points) {
  PointTerms pt(scalars, points, 1);
  Naf bn;
  naf(bn, b, kBaseWidth);
  pt.terms.push_back(Term{bn.data(), top_digit(bn), nullptr, base_tables().seg[0], true});
  return ge_is_identity(strauss(pt.terms));
}

bool is_valid_point(const std::uint8_t* s) {
  // y >= p (the sign bit aside): y = 2^255 - 19 + k with k < 19.
  bool top_ones = (s[31] & 0x7f) == 0x7f;
  for (int i = 30; i > 0 && top_ones; --i) top_ones = s[i] == 0xff;
  if (top_ones && s[0] >= 0xed) return false;
  // The y of every point of order 1, 2, 4 or 8, sign bit aside.
  static constexpr std::uint8_t kSmall[5][32] = {
      {0x00},
      {0x01},
      {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
       0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
      {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
       0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
      {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
  };
  for (const auto& y : kSmall)
    if (std::memcmp(s, y, 31) == 0 && (s[31] & 0x7f) == y[31]) return false;
  Ge p;
  if (!ge_decode_checked(p, s)) return false;
  // [L]P = O: L = 2^252 + a 125-bit tail, so 252 doublings and ~21 additions.
  static const Naf l_naf = [] {
    Naf n;
    naf(n, kL, 5);
    return n;
  }();
  GeCached table[8];
  odd_multiples(table, p, 8);
  const Term term{l_naf.data(), 252, table, nullptr, false};
  return ge_is_identity(strauss(std::span<const Term>(&term, 1)));
}

}  // namespace ec::ed25519::vartime
