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

// Odd multiples of B up to 127·B, affine, built once (64 inversions): the base point's term of
// a product takes width-8 digits, a third fewer additions than the other points' width 5.
constexpr int kBaseWidth = 8;
constexpr int kBaseOdd = 1 << (kBaseWidth - 2);  // 64
struct BaseTable {
  GeNiels odd[kBaseOdd];
  BaseTable() {
    Encoding g{};
    g[0] = 0x58;
    for (int i = 1; i < 32; ++i) g[i] = 0x66;
    const Ge base = ge_decode(g);
    const GeCached two = ge_to_cached(ge_p1p1_to_p3(ge_p2_dbl(ge_p3_to_p2(base))));
    Ge acc = base;
    for (int m = 0; m < kBaseOdd; ++m) {
      if (m > 0) acc = ge_p1p1_to_p3(ge_add_cached(acc, two, false));
      const Fe zi = fe_invert(acc.Z);
      odd[m] = ge_to_niels_affine(fe_mul(acc.X, zi), fe_mul(acc.Y, zi));
    }
  }
};
const BaseTable& base_table() {
  static const BaseTable table;
  return table;
}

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

bool mul_base_equals(const Encoding& b, std::span<const Encoding> scalars, std::span<const Encoding> points) {
  PointTerms pt(scalars, points, 1);
  Naf bn;
  naf(bn, b, kBaseWidth);
  pt.terms.push_back(Term{bn.data(), top_digit(bn), nullptr, base_table().odd, true});
  return ge_is_identity(strauss(pt.terms));
}

}  // namespace ec::ed25519::vartime
