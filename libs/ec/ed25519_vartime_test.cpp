// This library's own Edwards25519 paths against libsodium: which encodings a peer may send
// (crypto_core_ed25519_is_valid_point decides), and the variable-time products (libsodium's
// constant-time multiplications are the reference).
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libs/base/hex.h"
#include "libs/ec/ed25519.h"

namespace ec::ed25519 {
namespace {

using Enc = std::array<std::uint8_t, 32>;

Enc hex32(const char* h) {
  auto v = base::from_hex(h).value();
  Enc e{};
  std::memcpy(e.data(), v.data(), 32);
  return e;
}

// The eight points of order dividing 8: k·T for k = 0…7, T of order 8.
std::vector<Enc> torsion_points() {
  std::vector<Enc> out = {hex32("0100000000000000000000000000000000000000000000000000000000000000")};
  const Enc t = hex32("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
  for (int k = 1; k < 8; ++k) {
    Enc next;
    EXPECT_EQ(crypto_core_ed25519_add(next.data(), out.back().data(), t.data()), 0);
    out.push_back(next);
  }
  return out;
}

// Compares Point::from_bytes with libsodium on one encoding; counts the accepted ones.
struct Oracle {
  int accepted = 0, total = 0;
  void check(const Enc& e, const std::string& what) {
    const bool want = crypto_core_ed25519_is_valid_point(e.data()) == 1;
    const bool got = Point::from_bytes(e).has_value();
    ++total;
    accepted += want;
    ASSERT_EQ(got, want) << what << ": " << base::to_hex(e);
  }
};

TEST(Ed25519FromBytes, AgreesWithLibsodiumOnEveryKindOfEncoding) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937_64 rng{2024};
  auto random_bytes = [&] {
    Enc e;
    for (auto& b : e) b = static_cast<std::uint8_t>(rng());
    return e;
  };
  auto with_sign = [](Enc e, bool s) {
    e[31] = static_cast<std::uint8_t>((e[31] & 0x7f) | (s ? 0x80 : 0));
    return e;
  };
  Oracle o;
  const std::vector<Enc> torsion = torsion_points();
  // Every point of small order, both signs of x: none is accepted.
  for (std::size_t k = 0; k < torsion.size(); ++k)
    for (bool s : {false, true}) o.check(with_sign(torsion[k], s), "torsion " + std::to_string(k));
  EXPECT_EQ(o.accepted, 0);

  // Points of the prime-order subgroup and of each of the 7 other cosets, their negations too.
  for (int i = 0; i < 400; ++i) {
    Enc p = Point::mul_base(Scalar::random()).raw();
    for (std::size_t k = 0; k < torsion.size(); ++k) {
      Enc q;
      ASSERT_EQ(crypto_core_ed25519_add(q.data(), p.data(), torsion[k].data()), 0);
      o.check(q, "coset " + std::to_string(k));
      ASSERT_EQ(crypto_core_ed25519_sub(q.data(), torsion[k].data(), p.data()), 0);
      o.check(q, "negated coset " + std::to_string(k));
    }
  }
  EXPECT_EQ(o.accepted, 800);

  // y = p + k for k < 19 (and the rest of the top range), both signs: never canonical, even
  // where y - p is the y of a curve point.
  for (int low = 0xed; low <= 0xff; ++low)
    for (bool s : {false, true}) {
      Enc e;
      e.fill(0xff);
      e[0] = static_cast<std::uint8_t>(low);
      o.check(with_sign(e, s), "y >= p");
    }
  // x = 0 with the sign bit set: y = 1 and y = -1.
  o.check(hex32("0100000000000000000000000000000000000000000000000000000000000080"), "x = 0, sign set, y = 1");
  o.check(hex32("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"), "x = 0, sign set, y = -1");
  // Small y values, most of them not on the curve, and y = p - k.
  for (int k = 0; k < 64; ++k)
    for (bool s : {false, true}) {
      Enc e{};
      e[0] = static_cast<std::uint8_t>(k);
      o.check(with_sign(e, s), "small y");
      Enc m;
      m.fill(0xff);
      m[31] = 0x7f;
      m[0] = static_cast<std::uint8_t>(0xec - k);
      o.check(with_sign(m, s), "y = p - 1 - k");
    }
  // Random 32-byte strings: about half have an x, hardly any is in the subgroup.
  for (int i = 0; i < 20000; ++i) o.check(random_bytes(), "random bytes");
  // Random y on the curve, outside the subgroup: [8] of it lands in the subgroup, so mixing in a
  // torsion point covers every coset with points not built from the base point.
  int on_curve = 0;
  for (int i = 0; i < 2000; ++i) {
    Enc e = random_bytes();
    e[31] &= 0x7f;
    Enc cleared;
    if (crypto_core_ed25519_add(cleared.data(), e.data(), torsion[0].data()) != 0) continue;  // no x
    ++on_curve;
    std::uint8_t eight[32] = {8};
    if (crypto_scalarmult_ed25519_noclamp(cleared.data(), eight, e.data()) != 0) continue;
    for (const Enc& t : torsion) {
      Enc q;
      ASSERT_EQ(crypto_core_ed25519_add(q.data(), cleared.data(), t.data()), 0);
      o.check(q, "cleared random point plus torsion");
    }
  }
  EXPECT_GT(on_curve, 500);
}


// Scalars whose NAF digits sit at every awkward place: runs of ones and zeros (long carries),
// the top bits, small values.
std::vector<Scalar> awkward_scalars(std::mt19937_64& rng, int random_count) {
  std::vector<Scalar> out = {Scalar::one(), -Scalar::one(), Scalar::from_u64(2), Scalar::from_u64(127),
                             Scalar::from_u64(128), Scalar::from_u64(~0ULL)};
  Scalar two = Scalar::from_u64(2), pow = Scalar::one();
  for (int i = 0; i < 253; i += 3, pow *= two * two * two) {
    out.push_back(pow);
    out.push_back(-pow);
    out.push_back(pow - Scalar::one());
  }
  for (int i = 0; i < random_count; ++i) {
    Scalar::Bytes b;
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    if (i % 2 == 1)
      for (auto& v : b) v = (v & 1) ? 0xff : 0x00;
    out.push_back(Scalar::reduce(b));
  }
  return out;
}

TEST(Ed25519MultiMulVar, AgreesWithLibsodiumOnAwkwardScalars) {
  std::mt19937_64 rng{7};
  const auto ks = awkward_scalars(rng, 600);
  const Point p = Point::mul_base(Scalar::random()), q = Point::mul_base(Scalar::random());
  for (std::size_t i = 0; i < ks.size(); ++i) {
    const Scalar& a = ks[i];
    const Scalar& b = ks[(i * 7 + 3) % ks.size()];
    std::vector<Scalar> s = {a, b, Scalar::one()};
    std::vector<Point> pts = {p, q, p};
    ASSERT_EQ(Point::multi_mul_var(s, pts), p * a + q * b + p) << base::to_hex(a.to_bytes()) << " " << base::to_hex(b.to_bytes());
    ASSERT_EQ(p.mul_var(a), p * a);
  }
}

// Products keep the odd multiples of recently used points per thread: points that share a slot
// of that cache, in one product and in turn, with tables of every length, against libsodium.
TEST(Ed25519MultiMulVar, RepeatedAndCollidingPointsStayExact) {
  std::vector<Point> same_slot;
  while (same_slot.size() < 12) {
    Point p = Point::mul_base(Scalar::random());
    if (((p.raw()[0] ^ p.raw()[1]) & 15) == 0) same_slot.push_back(p);
  }
  std::mt19937_64 rng{5};
  const auto ks = awkward_scalars(rng, 40);
  for (std::size_t round = 0; round < 200; ++round) {
    const std::size_t n = 1 + round % 4;
    std::vector<Scalar> s;
    std::vector<Point> pts;
    Point expect;
    for (std::size_t j = 0; j < n; ++j) {
      // Scalar one (a table of one entry) and small scalars (short tables) before long ones.
      const Scalar k = (round + j) % 3 == 0 ? Scalar::one() : (round + j) % 3 == 1 ? Scalar::from_u64(3) : ks[(round * 5 + j) % ks.size()];
      const Point& p = same_slot[(round * 7 + j * 3) % same_slot.size()];
      s.push_back(k);
      pts.push_back(p);
      expect = expect + p * k;
    }
    ASSERT_EQ(Point::multi_mul_var(s, pts), expect) << "round " << round;
    Scalar z;  // z·B = Σ k_j·P_j for P_j = x_j·B is not known here; the identity check instead:
    std::vector<Scalar> with_neg = s;
    std::vector<Point> twice = pts;
    for (std::size_t j = 0; j < n; ++j) {
      with_neg.push_back(-s[j]);
      twice.push_back(pts[j]);
    }
    ASSERT_TRUE(Point::mul_base_equals_var(z, with_neg, twice)) << "round " << round;
  }
}

TEST(Ed25519MulBaseEqualsVar, AcceptsExactlyTheTrueEquations) {
  std::mt19937_64 rng{11};
  const auto awkward = awkward_scalars(rng, 200);
  // The base point's width-8 digits against libsodium's constant-time multiplication.
  for (const Scalar& z : awkward) {
    std::vector<Scalar> k = {Scalar::one()};
    std::vector<Point> p = {Point::mul_base(z)};
    ASSERT_TRUE(Point::mul_base_equals_var(z, k, p)) << base::to_hex(z.to_bytes());
    ASSERT_FALSE(Point::mul_base_equals_var(z + Scalar::one(), k, p));
  }
}

TEST(Ed25519MulBaseEqualsVar, SharesOfRandomEquations) {
  Point g = Point::generator();
  for (int i = 0; i < 300; ++i) {
    const std::size_t n = 1 + i % 4;
    std::vector<Scalar> ks;
    std::vector<Point> ps;
    Scalar b;
    for (std::size_t j = 0; j < n; ++j) {
      Scalar k = j == 0 ? Scalar::one() : Scalar::random(), x = Scalar::random();
      ks.push_back(k);
      ps.push_back(Point::mul_base(x));
      b += k * x;
    }
    ASSERT_TRUE(Point::mul_base_equals_var(b, ks, ps));
    ASSERT_FALSE(Point::mul_base_equals_var(b + Scalar::one(), ks, ps));
    ASSERT_FALSE(Point::mul_base_equals_var(-b, ks, ps));
    std::vector<Point> off = ps;
    off[i % n] = off[i % n] + g;
    ASSERT_FALSE(Point::mul_base_equals_var(b, ks, off));
    std::vector<Scalar> koff = ks;
    koff[i % n] = -koff[i % n];
    ASSERT_FALSE(Point::mul_base_equals_var(b, koff, ps));
  }
  // Zero scalars and identities on either side.
  std::vector<Scalar> none;
  std::vector<Point> nopoints;
  EXPECT_TRUE(Point::mul_base_equals_var(Scalar::zero(), none, nopoints));
  EXPECT_FALSE(Point::mul_base_equals_var(Scalar::one(), none, nopoints));
  std::vector<Scalar> ks = {Scalar::zero(), Scalar::from_u64(3)};
  std::vector<Point> ps = {g, Point::identity()};
  EXPECT_TRUE(Point::mul_base_equals_var(Scalar::zero(), ks, ps));
  std::vector<Scalar> k1 = {Scalar::from_u64(5)};
  std::vector<Point> p1 = {g};
  EXPECT_TRUE(Point::mul_base_equals_var(Scalar::from_u64(5), k1, p1));
  EXPECT_FALSE(Point::mul_base_equals_var(Scalar::from_u64(4), k1, p1));
}

}  // namespace
}  // namespace ec::ed25519
