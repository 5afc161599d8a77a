#include "libs/ec/ed25519_vartime.h"

#include "libs/ec/ed25519_arith.h"

#include <gmp.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace ec::ed25519::vartime {

using namespace arith;

namespace {

using Naf = std::array<std::int8_t, 257>;

// Width-w NAF of a little-endian scalar below 2^256: digits odd in (-2^(w-1), 2^(w-1)) or zero,
// at most one non-zero digit in any w consecutive positions.
void naf(Naf& out, const Encoding& scalar, int w) { wnaf_width(out.data(), scalar, w); }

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
[[gnu::flatten]] void odd_multiples(GeCached* out, const Ge& p, int count) {
  out[0] = ge_to_cached(p);
  if (count == 1) return;
  const GeCached p2 = ge_to_cached(ge_p1p1_to_p3(ge_p2_dbl(ge_p3_to_p2(p))));
  Ge acc = p;
  for (int j = 1; j < count; ++j) {
    acc = ge_p1p1_to_p3(ge_add_cached(acc, p2, false));
    out[j] = ge_to_cached(acc);
  }
}

// Decompression and compression are one exponentiation each: flattened, as in fe_sqrt below.
[[gnu::flatten]] Ge decode(const Encoding& e) { return ge_decode(e); }
[[gnu::flatten]] Encoding encode(const Ge& p) { return ge_encode(p); }

// One summand of a Strauss product: digits (read from naf[0] up to naf[top]) and the odd
// multiples they index, cached or affine; `negate` subtracts the term.
struct Term {
  const std::int8_t* naf;
  int top;
  const GeCached* cached;
  const GeNiels* niels;
  bool negate;
};

[[gnu::flatten]] Ge strauss(std::span<const Term> terms) {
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

// This thread's recently decompressed points with their odd multiples: a verifying share is
// multiplied again in every check of its member's shares, a commitment's points again in the check
// of the share made from them. Keyed by the whole encoding, of which the point and its multiples
// are a function; direct-mapped, so a collision only costs the decompression again.
class DecodedCache {
 public:
  // Copies the first `count` odd multiples of the point into `out`.
  void odd_multiples_of(const Encoding& enc, int count, GeCached* out) {
    Entry& e = entries_[(enc[0] ^ enc[1]) % kSlots];
    if (!e.used || e.enc != enc) {
      e.used = true;
      e.enc = enc;
      e.point = decode(enc);
      e.count = 0;
    }
    if (e.count < count) {
      odd_multiples(e.table.data(), e.point, count);
      e.count = count;
    }
    std::copy_n(e.table.begin(), count, out);
  }
  static DecodedCache& of_this_thread() {
    // On the heap: a thread that never multiplies pays one pointer, not the tables.
    thread_local std::unique_ptr<DecodedCache> cache;
    if (!cache) cache = std::make_unique<DecodedCache>();
    return *cache;
  }

 private:
  static constexpr int kSlots = 16;
  struct Entry {
    bool used = false;
    Encoding enc{};
    int count = 0;
    Ge point{};
    std::array<GeCached, 8> table{};
  };
  Entry entries_[kSlots];
};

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
    DecodedCache& cache = DecodedCache::of_this_thread();
    for (std::size_t i = 0; i < n; ++i) {
      naf(nafs[i], scalars[i], 5);
      const int top = top_digit(nafs[i]);
      if (top < 0) continue;
      cache.odd_multiples_of(points[i], (largest_digit(nafs[i]) + 1) / 2, tables[i].data());
      terms.push_back(Term{nafs[i].data(), top, tables[i].data(), nullptr, false});
    }
  }
};

}  // namespace

Encoding multi_mul(std::span<const Encoding> scalars, std::span<const Encoding> points) {
  PointTerms pt(scalars, points, 0);
  return encode(strauss(pt.terms));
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

namespace {

// Legendre symbol of a mod p: 1, -1, or 0 for zero. GMP's Jacobi symbol is several times cheaper
// than Euler's criterion as an exponentiation.
int legendre(const Fe& a) {
  static_assert(GMP_LIMB_BITS == 64, "limbs of 64 bits");
  static const mp_limb_t kP[4] = {0xffffffffffffffedULL, ~0ULL, ~0ULL, 0x7fffffffffffffffULL};
  std::uint8_t b[32];
  fe_to_bytes(b, a);
  mp_limb_t limbs[4];
  for (int i = 0; i < 4; ++i) {
    u64 w = 0;
    for (int k = 7; k >= 0; --k) w = (w << 8) | b[8 * i + k];
    limbs[i] = w;
  }
  // Read-only views of the limbs: no allocation.
  mpz_t z, prime;
  return mpz_jacobi(mpz_roinit_n(z, limbs, 4), mpz_roinit_n(prime, kP, 4));
}

// A square root of a, false when a is not a square (p = 5 mod 8: a^((p+3)/8), times sqrt(-1)
// when that squares to -a). Flattened: the exponentiation's 250 squarings in a row run a third
// faster with the squaring inlined into their loops.
[[gnu::flatten]] bool fe_sqrt(Fe& out, const Fe& a) {
  Fe b = fe_mul(a, fe_pow22523(a));
  Fe b2 = fe_sq(b);
  if (fe_equal(b2, a)) {
    out = b;
    return true;
  }
  if (!fe_is_zero(fe_add(b2, a))) return false;
  out = fe_mul(b, fe_const("sqrtm1"));
  return true;
}

}  // namespace

bool is_valid_point(const std::uint8_t* s) {
  // y >= p (the sign bit aside): y = 2^255 - 19 + k with k < 19.
  bool top_ones = (s[31] & 0x7f) == 0x7f;
  for (int i = 30; i > 0 && top_ones; --i) top_ones = s[i] == 0xff;
  if (top_ones && s[0] >= 0xed) return false;
  if (has_small_order(s)) return false;

  // The rest is decided on the Montgomery form v^2 = u^3 + A·u^2 + u, u = (1 + y)/(1 - y), kept
  // as the fraction N/D; the sign of x plays no part (P and -P are in the subgroup together).
  // E(F_p) is Z/8 × Z/L, so P is in the prime-order subgroup iff P ∈ 8E. With χ the Legendre
  // symbol, r = sqrt(u^2 + A·u + 1) and p = 5 mod 8 (χ(2) = χ(2 - A) = -1, χ(-1) = χ(-(A + 2)) = 1):
  //   P ∈ 2E      iff χ(u) = 1 (then P is on the curve iff u^2 + A·u + 1 is a square);
  //   P ∈ 4E      iff moreover χ(u - 1 + r) = -1, whichever root r is;
  //   the halves Q of P have u_Q + 1/u_Q = w = 2(u ± r), the sign the one with χ(u + 1 ± r) = -1
  //   (the other w gives no rational u_Q), and P ∈ 8E iff Q ∈ 4E.
  // Three square roots and four Legendre symbols in all, against a multiplication by L.
  const Fe one{{1, 0, 0, 0, 0}}, a{{486662, 0, 0, 0, 0}};
  const Fe y = fe_from_bytes(s);
  const Fe n = fe_add(one, y), d = fe_sub(one, y);
  if (legendre(fe_mul(n, d)) != 1) return false;
  auto r_num = [&](const Fe& num, const Fe& den, Fe& m) {  // D·r = sqrt(N^2 + A·N·D + D^2)
    return fe_sqrt(m, fe_add(fe_add(fe_sq(num), fe_sq(den)), fe_mul(fe_mul(num, den), a)));
  };
  auto in_4e = [&](const Fe& num, const Fe& den, const Fe& m) {  // χ((u - 1 + r)·D^2) = -1
    return legendre(fe_mul(fe_add(fe_sub(num, den), m), den)) == -1;
  };
  Fe m;
  if (!r_num(n, d, m) || !in_4e(n, d, m)) return false;
  const Fe w_half = legendre(fe_mul(fe_add(fe_add(n, d), m), d)) == -1 ? fe_add(n, m) : fe_sub(n, m);
  const Fe w = fe_add(w_half, w_half);  // w·D
  const Fe dq = fe_add(d, d);
  Fe t;  // D·sqrt(w^2 - 4)
  if (!fe_sqrt(t, fe_sub(fe_sq(w), fe_sq(dq)))) return false;
  const Fe nq = fe_add(w, t);  // u_Q = (w + sqrt(w^2 - 4))/2 = nq/dq
  Fe mq;
  return r_num(nq, dq, mq) && in_4e(nq, dq, mq);
}

}  // namespace ec::ed25519::vartime
