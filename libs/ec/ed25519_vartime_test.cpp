// This library's variable-time Edwards25519 products against libsodium's constant-time
// multiplications.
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
