// secp256k1 scalars against GMP and points against OpenSSL's EC, both independent of libsecp256k1
// and of the hand-written reduction.
#include "libs/ec/secp256k1.h"

#include <gmp.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "libs/base/hex.h"

namespace ec::secp256k1 {
namespace {

// Used both as GMP's modulus in the fixture and as the first encoding that from_bytes must refuse.
constexpr const char* kOrderHex = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141";

// Owns one mpz_t, so an ASSERT that returns early still clears it. Copying is deleted because a
// copied mpz_t would share the same limb storage and clear it twice.
struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  explicit Mpz(const char* hex) { mpz_init_set_str(v, hex, 16); }
  ~Mpz() { mpz_clear(v); }
  Mpz(const Mpz&) = delete;
};

// The two 1s mean most significant byte first and one-byte words. An empty span imports as zero,
// which the zero-length case of the reduction test relies on.
void to_mpz(mpz_t out, std::span<const std::uint8_t> be) { mpz_import(out, be.size(), 1, 1, 0, 0, be.data()); }

// Expects x already reduced mod n, so that it fits in 32 bytes.
Scalar::Bytes from_mpz(const mpz_t x) {
  Scalar::Bytes out{};
  std::size_t count = 0;
  std::uint8_t buf[64];
  mpz_export(buf, &count, 1, 1, 0, 0, x);
  EXPECT_LE(count, 32u);
  // mpz_export drops leading zero bytes, so the result is right-aligned: the value 1 gives count 1
  // and lands in out[31], while zero gives count 0 and leaves out all zeros.
  std::memcpy(out.data() + (32 - count), buf, count);
  return out;
}

// Values where carries and the reduction's edge cases live, mixed into the random ones.
std::vector<Scalar::Bytes> special_values() {
  // Each entry must be below n, because the tests dereference from_bytes() on it without checking.
  std::vector<std::string> hex = {
      std::string(64, '0'),
      std::string(63, '0') + "1",
      std::string(63, '0') + "2",
      "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364140",  // n-1
      "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD036413F",  // n-2
      "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF5D576E7357A4501DDFE92F46681B20A0",  // (n-1)/2
      "8000000000000000000000000000000000000000000000000000000000000000",
      "00000000000000000000000000000001FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
      "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE000000000000000000000000000000000",
  };
  std::vector<Scalar::Bytes> out;
  for (auto& h : hex) {
    auto b = base::from_hex(h.substr(0, 64));
    Scalar::Bytes a{};
    std::copy(b->begin(), b->end(), a.begin());
    out.push_back(a);
  }
  return out;
}

// Runs the same operation here and in GMP, then compares canonical 32-byte encodings, so a result
// that is right mod n but not fully reduced also fails.
class ScalarVsGmp : public ::testing::Test {
 protected:
  Mpz n{kOrderHex};
  // The fixed seed makes failures repeatable. GoogleTest builds a fresh fixture per test, so each
  // one starts the same sequence.
  std::mt19937_64 rng{20261215};

  // Rejection sampling: draws again until from_bytes() accepts, so callers may dereference the
  // decoded value directly.
  Scalar::Bytes random_below_n() {
    for (;;) {
      Scalar::Bytes b;
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      // Skew a quarter of the cases towards the top of the range, where reductions happen.
      if (rng() % 4 == 0) std::fill(b.begin(), b.begin() + 15, 0xFF);
      // In the skewed cases the first 15 bytes match those of n, whose next byte is 0xFE. A draw
      // of 0xFF there exceeds n and is thrown away.
      if (Scalar::from_bytes(b)) return b;
    }
  }

  // Checks a binary op for 100,000 pairs, with the special values crossed with each other first.
  void check_binary(const std::function<Scalar(const Scalar&, const Scalar&)>& ours,
                    const std::function<void(mpz_t, const mpz_t, const mpz_t)>& theirs) {
    std::vector<Scalar::Bytes> inputs = special_values();
    std::vector<std::pair<Scalar::Bytes, Scalar::Bytes>> cases;
    // Nine special values give 81 ordered pairs, so non-commutative operations see both orders;
    // random pairs fill the rest.
    for (auto& a : inputs)
      for (auto& b : inputs) cases.emplace_back(a, b);
    while (cases.size() < 100000) cases.emplace_back(random_below_n(), random_below_n());
    Mpz a, b, r;
    for (auto& [x, y] : cases) {
      to_mpz(a.v, x);
      to_mpz(b.v, y);
      theirs(r.v, a.v, b.v);
      // mpz_mod never returns a negative result, so a difference such as 0 - 1 becomes n-1, the
      // form Scalar holds.
      mpz_mod(r.v, r.v, n.v);
      Scalar got = ours(*Scalar::from_bytes(x), *Scalar::from_bytes(y));
      ASSERT_EQ(got.to_bytes(), from_mpz(r.v)) << base::to_hex(x) << " " << base::to_hex(y);
    }
  }
};

// The largest case is (n-1) + (n-1) = 2n-2, which carries out of 256 bits; one subtraction of n
// must bring it to n-2.
TEST_F(ScalarVsGmp, Add) {
  check_binary([](auto& a, auto& b) { return a + b; }, [](mpz_t r, const mpz_t a, const mpz_t b) { mpz_add(r, a, b); });
}
// 0 - (n-1) borrows, and adding n back must give 1.
TEST_F(ScalarVsGmp, Sub) {
  check_binary([](auto& a, auto& b) { return a - b; }, [](mpz_t r, const mpz_t a, const mpz_t b) { mpz_sub(r, a, b); });
}
// (n-1)·(n-1) is 1 mod n, so a nearly full 512-bit product has to fold down to 1.
TEST_F(ScalarVsGmp, Mul) {
  check_binary([](auto& a, auto& b) { return a * b; }, [](mpz_t r, const mpz_t a, const mpz_t b) { mpz_mul(r, a, b); });
}
TEST_F(ScalarVsGmp, NegAndInverse) {
  // Negation, the constant-time inverse and the variable-time one over the same inputs.
  std::vector<Scalar::Bytes> inputs = special_values();
  while (inputs.size() < 100000) inputs.push_back(random_below_n());
  Mpz a, r;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    Scalar s = *Scalar::from_bytes(inputs[i]);
    to_mpz(a.v, inputs[i]);
    mpz_neg(r.v, a.v);
    // Negated zero stays zero here, so -s must give 0 and not n.
    mpz_mod(r.v, r.v, n.v);
    ASSERT_EQ((-s).to_bytes(), from_mpz(r.v));
    // Zero has no inverse and mpz_invert would report failure, so it is checked apart and skipped.
    if (s.is_zero()) {
      EXPECT_TRUE(s.inverse().is_zero());
      EXPECT_TRUE(s.inverse_var().is_zero());
      continue;
    }
    // n is prime, so every nonzero input is invertible, and GMP returns the inverse in canonical
    // range.
    ASSERT_TRUE(mpz_invert(r.v, a.v, n.v));
    ASSERT_EQ(s.inverse_var().to_bytes(), from_mpz(r.v));
    // The Fermat ladder costs ~10 µs; a tenth of the cases is plenty.
    if (i % 10 == 0) {
      ASSERT_EQ(s.inverse().to_bytes(), from_mpz(r.v));
    }
  }
}

TEST_F(ScalarVsGmp, ReduceWideAndStrictDecode) {
  Mpz a, r;
  for (int i = 0; i < 100000; ++i) {
    // The first 65 rounds cover each length from 0 to 64 once; later ones pick 32 to 64 bytes.
    std::size_t len = (i < 65) ? static_cast<std::size_t>(i) : 32 + rng() % 33;
    std::vector<std::uint8_t> b(len);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    // Random 32-byte values almost never reach n. Twenty leading 0xFF bytes push them above it, so
    // the strict decoder's refusals are exercised too. The min keeps the fill inside short inputs.
    if (i % 3 == 0) std::fill(b.begin(), b.begin() + std::min<std::size_t>(len, 20), 0xFF);
    to_mpz(a.v, b);
    mpz_mod(r.v, a.v, n.v);
    ASSERT_EQ(Scalar::reduce(b).to_bytes(), from_mpz(r.v)) << base::to_hex(b);
    if (len == 32) {
      EXPECT_EQ(Scalar::from_bytes(b).has_value(), mpz_cmp(a.v, n.v) < 0);
    }
  }
  auto n_bytes = base::from_hex(kOrderHex).value();
  EXPECT_FALSE(Scalar::from_bytes(n_bytes));
  EXPECT_FALSE(Scalar::from_bytes(std::vector<std::uint8_t>(32, 0xFF)));
  // Zero is a valid scalar value, so only the wrong length can cause these two refusals.
  EXPECT_FALSE(Scalar::from_bytes(std::vector<std::uint8_t>(31, 0)));
  EXPECT_FALSE(Scalar::from_bytes(std::vector<std::uint8_t>(33, 0)));
}

TEST(Scalar, RandomIsNonZeroAndCmovSelects) {
  Scalar a = Scalar::random(), b = Scalar::random();
  EXPECT_FALSE(a.is_zero());
  EXPECT_FALSE(a == b);
  Scalar c = a;
  c.cmov(b, false);
  EXPECT_TRUE(c == a);
  c.cmov(b, true);
  EXPECT_TRUE(c == b);
  EXPECT_TRUE((a * a.inverse()) == Scalar::one());
}

// ---- Points against OpenSSL ----

class PointVsOpenssl : public ::testing::Test {
 protected:
  // The fixture owns the group and the BN_CTX; points returned by mul_g() and mul() belong to the
  // caller.
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp256k1);
  BN_CTX* bn = BN_CTX_new();
  ~PointVsOpenssl() override {
    BN_CTX_free(bn);
    EC_GROUP_free(group);
  }

  // OpenSSL's compressed encoding, or "" for infinity.
  std::string encode(const EC_POINT* p) {
    // OpenSSL encodes infinity as a single byte, which would fail the 33-byte check below.
    if (EC_POINT_is_at_infinity(group, p)) return "";
    std::uint8_t buf[33];
    EXPECT_EQ(EC_POINT_point2oct(group, p, POINT_CONVERSION_COMPRESSED, buf, sizeof buf, bn), 33u);
    return base::to_hex(std::span<const std::uint8_t>(buf, 33));
  }
  // Gives "" for the identity, as the OpenSSL overload does, so one string comparison covers
  // infinity as well.
  std::string encode(const Point& p) {
    auto b = p.to_bytes();
    return b ? base::to_hex(*b) : "";
  }
  EC_POINT* mul_g(const Scalar& k) {
    BIGNUM* x = BN_bin2bn(k.to_bytes().data(), 32, nullptr);
    EC_POINT* p = EC_POINT_new(group);
    // EC_POINT_mul takes the generator's scalar before the point and its own scalar; here only the
    // generator term is present.
    EC_POINT_mul(group, p, x, nullptr, nullptr, bn);
    BN_free(x);
    return p;
  }
  EC_POINT* mul(const EC_POINT* q, const Scalar& k) {
    BIGNUM* x = BN_bin2bn(k.to_bytes().data(), 32, nullptr);
    EC_POINT* p = EC_POINT_new(group);
    EC_POINT_mul(group, p, nullptr, q, x, bn);
    BN_free(x);
    return p;
  }
};

TEST_F(PointVsOpenssl, MulAddNegAgree) {
  std::mt19937_64 rng{7};
  std::vector<Scalar> ks = {Scalar::zero(), Scalar::one(), -Scalar::one(), Scalar::from_u64(2)};
  for (int i = 0; i < 200; ++i) ks.push_back(Scalar::random());
  for (std::size_t i = 0; i < ks.size(); ++i) {
    const Scalar& a = ks[i];
    // There are 204 scalars and 7 shares no factor with 204, so each serves as b exactly once. At
    // i = 87 the index is 612 % 204 = 0, which multiplies a random point by zero.
    const Scalar& b = ks[(i * 7 + 3) % ks.size()];
    EC_POINT* oa = mul_g(a);
    EC_POINT* ob = mul_g(b);
    Point pa = Point::mul_base(a), pb = Point::mul_base(b);
    ASSERT_EQ(encode(pa), encode(oa));
    // Scalar mul of a non-generator point.
    EC_POINT* oab = mul(oa, b);
    ASSERT_EQ(encode(pa * b), encode(oab));
    ASSERT_EQ(encode(pa.mul_var(b)), encode(oab));
    // Addition, including P + P and P + (-P).
    EC_POINT* sum = EC_POINT_new(group);
    EC_POINT_add(group, sum, oa, ob, bn);
    ASSERT_EQ(encode(pa + pb), encode(sum));
    EC_POINT_add(group, sum, oa, oa, bn);
    ASSERT_EQ(encode(pa + pa), encode(sum));
    // libsecp256k1's combine fails on a sum at infinity, and that failure must come back as the
    // identity.
    EXPECT_TRUE((pa + (-pa)).is_identity());
    EXPECT_TRUE((pa - pa).is_identity());
    // Inverts oa in place, so this must follow the last use of oa as a·G.
    EC_POINT_invert(group, oa, bn);
    ASSERT_EQ(encode(-pa), encode(oa));
    EC_POINT_free(oa);
    EC_POINT_free(ob);
    EC_POINT_free(oab);
    EC_POINT_free(sum);
  }
}

TEST_F(PointVsOpenssl, IdentityBehaves) {
  Point g = Point::generator();
  Point id = Point::identity();
  // k is never zero, so the identity results for id below come from the point and not from the
  // scalar.
  Scalar k = Scalar::random();
  EXPECT_TRUE(id.is_identity());
  EXPECT_FALSE(id.to_bytes());
  EXPECT_FALSE(id.to_uncompressed());
  EXPECT_TRUE(Point::mul_base(Scalar::zero()).is_identity());
  EXPECT_TRUE((g * Scalar::zero()).is_identity());
  EXPECT_TRUE(g.mul_var(Scalar::zero()).is_identity());
  EXPECT_TRUE(id.mul_var(k).is_identity());
  EXPECT_TRUE((id * k).is_identity());
  EXPECT_EQ(id + g, g);
  EXPECT_EQ(g + id, g);
  EXPECT_EQ(-id, id);
  EXPECT_NE(id, g);
  EXPECT_EQ(Point::mul_base(-Scalar::one()) + g, id);
  // n·G is the identity; (n-1)·G + G lands there through addition too.
  EXPECT_TRUE((Point::mul_base(-Scalar::one()) * Scalar::one() + g).is_identity());
  // The identity is skipped and g, -g, g add up to g.
  std::vector<Point> parts = {g, id, -g, g};
  EXPECT_EQ(Point::sum(parts), g);
  std::vector<Point> cancel = {g, -g};
  EXPECT_TRUE(Point::sum(cancel).is_identity());
  std::vector<Scalar> s = {Scalar::from_u64(3), Scalar::from_u64(5)};
  std::vector<Point> p = {g, g * Scalar::from_u64(2)};
  // 3·G + 5·(2·G) = 13·G.
  EXPECT_EQ(Point::multi_mul_var(s, p), Point::mul_base(Scalar::from_u64(13)));
}

TEST_F(PointVsOpenssl, EncodingsRoundTripAndAgree) {
  for (int i = 0; i < 50; ++i) {
    Scalar k = Scalar::random();
    Point p = Point::mul_base(k);
    auto c = p.to_bytes();
    auto u = p.to_uncompressed();
    ASSERT_TRUE(c && u);
    EXPECT_EQ(Point::from_bytes(*c), p);
    EXPECT_EQ(Point::from_uncompressed(*u), p);
    EC_POINT* o = mul_g(k);
    std::uint8_t buf[65];
    EC_POINT_point2oct(group, o, POINT_CONVERSION_UNCOMPRESSED, buf, 65, bn);
    // A round trip alone would pass if encoder and decoder shared a mistake; OpenSSL's bytes rule
    // that out.
    EXPECT_EQ(base::to_hex(*u), base::to_hex(std::span<const std::uint8_t>(buf, 65)));
    EC_POINT_free(o);
  }
}

TEST(PointDecode, RejectsMalformed) {
  Point g = Point::generator();
  auto c = *g.to_bytes();
  auto u = *g.to_uncompressed();
  // Takes the array by value, so c and u stay intact and the tag is the only thing changed.
  auto with_tag = [](auto bytes, std::uint8_t tag) {
    bytes[0] = tag;
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  };
  // Tag 02 followed by the field prime p: congruent to x = 0, but coordinates must be below p.
  std::vector<std::uint8_t> x_is_p = base::from_hex(
      "02FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F").value();
  // x = 5 has no point on y^2 = x^3 + 7 (125 + 7 = 132 is not a square mod p).
  std::vector<std::uint8_t> off_curve(33, 0);
  off_curve[0] = 0x02;
  off_curve[32] = 0x05;
  struct Case {
    const char* why;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> compressed_rejects = {
      {"empty", {}},
      {"identity tag alone", {0x00}},
      {"33 zero bytes", std::vector<std::uint8_t>(33, 0)},
      {"tag 04 on 33 bytes", with_tag(c, 0x04)},
      {"tag 06", with_tag(c, 0x06)},
      {"tag 07", with_tag(c, 0x07)},
      {"tag 05", with_tag(c, 0x05)},
      {"uncompressed form", std::vector<std::uint8_t>(u.begin(), u.end())},
      {"hybrid 65-byte form", with_tag(u, 0x06 | (u[64] & 1))},
      {"x = p", x_is_p},
      {"x not on the curve", off_curve},
      {"truncated", std::vector<std::uint8_t>(c.begin(), c.end() - 1)},
  };
  for (auto& rc : compressed_rejects) EXPECT_FALSE(Point::from_bytes(rc.bytes)) << rc.why;
  // The tag's low bit follows the parity of y, so this is a well-formed hybrid encoding and only
  // the strict tag check refuses it.
  EXPECT_FALSE(Point::from_uncompressed(with_tag(u, 0x06 | (u[64] & 1)))) << "hybrid";
  EXPECT_FALSE(Point::from_uncompressed(std::vector<std::uint8_t>(c.begin(), c.end()))) << "compressed";
  auto bad_y = u;
  // Flipping the low bit of y leaves a valid x and tag, so only the curve equation can refuse it.
  bad_y[64] ^= 1;
  EXPECT_FALSE(Point::from_uncompressed(bad_y)) << "y off the curve";
}

}  // namespace
}  // namespace ec::secp256k1
