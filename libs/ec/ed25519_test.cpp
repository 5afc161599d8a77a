// Ed25519 scalars against GMP, points against libsodium's signing keys and the RFC 9591 rules for
// which encodings a peer may send.
#include "libs/ec/ed25519.h"

#include <gmp.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libs/base/hex.h"
#include "libs/ec/hash.h"

namespace ec::ed25519 {
namespace {

// Each test computes a result in two ways and compares the canonical encodings or the points.
// Scalars pass to GMP as little-endian bytes through to_mpz and return through from_mpz after
// reduction modulo L. Many point tests take mul_base of a scalar expression as the expected value,
// so a broken scalar operation can fail them too. Decoding tests work from fixed byte strings,
// most of which must be refused. The tests share no state and need no particular order.
struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  ~Mpz() { mpz_clear(v); }
};
// Order -1 with one-byte words reads the least significant byte first; the span may have any
// length, and both 32 and 64 bytes are used below.
void to_mpz(mpz_t out, std::span<const std::uint8_t> le) { mpz_import(out, le.size(), -1, 1, 0, 0, le.data()); }
// mpz_export writes only the bytes the value needs, and none for zero, so the zeroed array
// supplies the high bytes. It neither checks the room in out nor records the sign: x must be
// non-negative and below 2^256.
Scalar::Bytes from_mpz(const mpz_t x) {
  Scalar::Bytes out{};
  std::size_t count = 0;
  mpz_export(out.data(), &count, -1, 1, 0, 0, x);
  return out;
}

TEST(Ed25519Scalar, AgreesWithGmp) {
  Mpz l, a, b, r;
  mpz_set_str(l.v, "1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed", 16);
  // A fixed seed repeats the same inputs on each run, so a failure comes back at the same i.
  std::mt19937_64 rng{99};
  auto random_scalar = [&] {
    Scalar::Bytes x;
    for (auto& v : x) v = static_cast<std::uint8_t>(rng());
    // Clearing the top four bits keeps the value below 2^252, hence below L, so from_bytes accepts
    // it and the dereference is valid.
    x[31] &= 0x0f;
    return *Scalar::from_bytes(x);
  };
  std::vector<Scalar> specials = {Scalar::zero(), Scalar::one(), -Scalar::one(), Scalar::from_u64(~0ULL)};
  for (int i = 0; i < 100000; ++i) {
    // The first 16 rounds cover each ordered pair of specials: i = 6 gives x = L-1 and y = 1,
    // whose sum must wrap to zero.
    Scalar x = i < 16 ? specials[i % 4] : random_scalar();
    Scalar y = i < 16 ? specials[i / 4] : random_scalar();
    to_mpz(a.v, x.to_bytes());
    to_mpz(b.v, y.to_bytes());
    mpz_add(r.v, a.v, b.v);
    mpz_mod(r.v, r.v, l.v);
    ASSERT_EQ((x + y).to_bytes(), from_mpz(r.v));
    mpz_sub(r.v, a.v, b.v);
    // mpz_mod never returns a negative result, so 0 - 1 becomes L-1, as the scalar type must
    // encode it.
    mpz_mod(r.v, r.v, l.v);
    ASSERT_EQ((x - y).to_bytes(), from_mpz(r.v));
    mpz_mul(r.v, a.v, b.v);
    mpz_mod(r.v, r.v, l.v);
    ASSERT_EQ((x * y).to_bytes(), from_mpz(r.v));
    // libsodium's constant-time inversion costs ~15 µs: every tenth case is plenty.
    if (x.is_zero() || i % 10 != 0) {
      // Zero has no inverse and both functions must return zero for it. Handling it here also
      // keeps it away from mpz_invert, which would report failure.
      if (x.is_zero()) {
        EXPECT_TRUE(x.inverse().is_zero());
        EXPECT_TRUE(x.inverse_var().is_zero());
      }
    } else {
      ASSERT_TRUE(mpz_invert(r.v, a.v, l.v));
      ASSERT_EQ(x.inverse().to_bytes(), from_mpz(r.v));
      ASSERT_EQ(x.inverse_var().to_bytes(), from_mpz(r.v));
    }
    std::uint8_t wide[64];
    for (auto& v : wide) v = static_cast<std::uint8_t>(rng());
    // This overwrites a, so it has to follow the inversion check, which still needs x there.
    to_mpz(a.v, wide);
    mpz_mod(r.v, a.v, l.v);
    ASSERT_EQ(Scalar::reduce(wide).to_bytes(), from_mpz(r.v));
  }
  // Strict decoding: L itself and anything with the top bits set is refused.
  Scalar::Bytes lb = from_mpz(l.v);
  EXPECT_FALSE(Scalar::from_bytes(lb));
  // The low byte of L is 0xed, so this borrows nothing and gives L-1, the largest value accepted.
  lb[0] -= 1;
  EXPECT_TRUE(Scalar::from_bytes(lb));
  Scalar::Bytes top{};
  top[31] = 0x20;
  EXPECT_FALSE(Scalar::from_bytes(top));
  // The value would be a valid zero; the length alone makes it fail.
  EXPECT_FALSE(Scalar::from_bytes(std::vector<std::uint8_t>(31, 0)));
}

TEST(Ed25519Point, BaseMulMatchesLibsodiumKeys) {
  // A libsodium key pair's public key is the clamped SHA-512(seed) scalar times the base point.
  for (int i = 0; i < 20; ++i) {
    std::uint8_t seed[32], pk[32], sk[64];
    randombytes_buf(seed, sizeof seed);
    crypto_sign_seed_keypair(pk, sk, seed);
    auto h = sha512({Bytes(seed, 32)});
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;
    // Clamping sets bit 254, so the number exceeds L and strict from_bytes would refuse it.
    // Reducing leaves the product unchanged because the base point has order L.
    Scalar a = Scalar::reduce(std::span<const std::uint8_t>(h.data(), 32));
    EXPECT_EQ(base::to_hex(*Point::mul_base(a).to_bytes()), base::to_hex(std::span<const std::uint8_t>(pk, 32)));
  }
}

TEST(Ed25519Point, GroupLawsAndIdentity) {
  Scalar a = Scalar::random(), b = Scalar::random();
  Point pa = Point::mul_base(a), pb = Point::mul_base(b), id = Point::identity();
  EXPECT_EQ(pa + pb, Point::mul_base(a + b));
  EXPECT_EQ(pa - pb, Point::mul_base(a - b));
  EXPECT_EQ(pa * b, Point::mul_base(a * b));
  EXPECT_EQ(-pa, Point::mul_base(-a));
  EXPECT_TRUE((pa - pa).is_identity());
  EXPECT_TRUE((pa + (-pa)).is_identity());
  EXPECT_TRUE(Point::mul_base(Scalar::zero()).is_identity());
  EXPECT_TRUE((pa * Scalar::zero()).is_identity());
  EXPECT_TRUE((id * a).is_identity());
  EXPECT_EQ(id + pa, pa);
  EXPECT_EQ(pa + id, pa);
  EXPECT_EQ(pa - id, pa);
  EXPECT_EQ(id - pa, -pa);
  // The identity has no encoding, so to_bytes must come back empty; the dereferences elsewhere
  // rely on a non-identity point.
  EXPECT_FALSE(id.to_bytes());
  EXPECT_EQ(pa.mul_by_cofactor(), Point::mul_base(a * Scalar::from_u64(8)));
  // The points are crossed on purpose: a goes with b·B and b with a·B, giving 2ab. Pairing them
  // wrongly would give a² + b² instead.
  std::vector<Scalar> s = {a, b};
  std::vector<Point> p = {pb, pa};
  EXPECT_EQ(Point::multi_mul_var(s, p), Point::mul_base(a * b + b * a));
  std::vector<Point> cancel = {pa, -pa};
  EXPECT_TRUE(Point::sum(cancel).is_identity());
  EXPECT_EQ(Point::from_bytes(*pa.to_bytes()), pa);
}

TEST(Ed25519Point, StrictDecodingRejects) {
  auto hex = [](const char* h) { return base::from_hex(h).value(); };
  Point g = Point::generator();
  // G plus the order-2 point (0, -1): on the curve, outside the prime-order subgroup.
  std::uint8_t torsion[32];
  auto order2 = hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // The sum has order 2L, so a list of small-order points cannot catch it; only a real subgroup
  // test can.
  ASSERT_EQ(crypto_core_ed25519_add(torsion, g.raw().data(), order2.data()), 0);
  struct Case {
    const char* why;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> rejects = {
      {"identity", hex("0100000000000000000000000000000000000000000000000000000000000000")},
      {"order-2 point", order2},
      {"order-4 point", hex("0000000000000000000000000000000000000000000000000000000000000000")},
      {"order-8 point", hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05")},
      {"y = p (non-canonical identity)", hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"y = p + 1 (non-canonical)", hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"torsion component", std::vector<std::uint8_t>(torsion, torsion + 32)},
      {"short", std::vector<std::uint8_t>(31, 1)},
      {"long", std::vector<std::uint8_t>(33, 1)},
  };
  for (auto& c : rejects) EXPECT_FALSE(Point::from_bytes(c.bytes)) << c.why;
  // Guards against a decoder that passes the loop above by refusing everything.
  EXPECT_TRUE(Point::from_bytes(*g.to_bytes()));
}

}  // namespace
}  // namespace ec::ed25519

namespace ec {
namespace {

TEST(ExpandMessageXmd, Rfc9380Sha256Vectors) {
  // RFC 9380 Appendix K.1, expand_message_xmd(SHA-256), DST "QUUX-V01-CS02-with-expander-SHA256-128".
  constexpr std::string_view kDst = "QUUX-V01-CS02-with-expander-SHA256-128";
  struct Case {
    std::string_view msg;
    std::size_t len;
    std::string_view expected;
  };
  constexpr Case kCases[] = {
      {"", 0x20, "68a985b87eb6b46952128911f2a4412bbc302a9d759667f87f7a21d803f07235"},
      {"abc", 0x20, "d8ccab23b5985ccea865c6c97b6e5b8350e794e603b4b97902f53a8a0d605615"},
  };
  for (const auto& c : kCases) {
    auto out = expand_message_xmd_sha256({as_bytes(c.msg)}, kDst, c.len);
    EXPECT_EQ(base::to_hex(out), c.expected) << "msg \"" << c.msg << "\"";
  }
  // Splitting the message into pieces changes nothing.
  EXPECT_EQ(expand_message_xmd_sha256({as_bytes("a"), as_bytes("bc")}, kDst, 0x20),
            expand_message_xmd_sha256({as_bytes("abc")}, kDst, 0x20));
  // Only the length is checked: 128 bytes take four SHA-256 outputs, where the vectors above need
  // one.
  EXPECT_EQ(expand_message_xmd_sha256({as_bytes("abc")}, kDst, 0x80).size(), 0x80u);
}

}  // namespace
}  // namespace ec

namespace ec::ed25519 {
namespace {

// The variable-time multi-scalar path against libsodium's own multiplication and addition.
TEST(Ed25519Point, MultiMulAndSumAgreeWithLibsodium) {
  for (std::size_t n : {1u, 2u, 3u, 5u, 9u}) {
    // Rounds 0 to 2 use fixed scalars, later ones random. In round 2 term i gets 15 + i: in
    // width-5 NAF 15 is the largest digit, while 17 becomes 32 - 15 and carries, which takes n of
    // at least 3.
    for (int round = 0; round < 20; ++round) {
      std::vector<Scalar> ks;
      std::vector<Point> ps;
      // Both accumulators start from the default constructor, so the comparisons hold only if a
      // default Point is the identity.
      Point expect, plain;
      for (std::size_t i = 0; i < n; ++i) {
        // Mix in the scalars where NAF carries and the top bit live: 1, L-1, small values.
        Scalar k = round == 0 ? Scalar::one() : round == 1 ? -Scalar::one() : round == 2 ? Scalar::from_u64(15 + i) : Scalar::random();
        Point p = Point::mul_base(Scalar::random());
        ks.push_back(k);
        ps.push_back(p);
        expect = expect + p * k;
        plain = plain + p;
      }
      ASSERT_EQ(Point::multi_mul_var(ks, ps), expect) << "n=" << n << " round " << round;
      ASSERT_EQ(Point::sum(ps), plain) << "n=" << n;
      ASSERT_EQ(ps[0].mul_var(ks[0]), ps[0] * ks[0]);
    }
  }
  Point g = Point::generator();
  std::vector<Scalar> ks = {Scalar::one(), -Scalar::one()};
  // The same point twice, with scalars 1 and L-1, adds up to L·G, the identity.
  std::vector<Point> ps = {g, g};
  EXPECT_TRUE(Point::multi_mul_var(ks, ps).is_identity());
  // Adding g to g is a doubling, so the addition must cope with equal inputs as well as with
  // opposite ones.
  std::vector<Point> cancel = {g, g, -g, -g};
  EXPECT_TRUE(Point::sum(cancel).is_identity());
  // With its only scalar zero, the product has nothing to add and must still yield the identity.
  std::vector<Scalar> zeros = {Scalar::zero()};
  std::vector<Point> one_point = {g};
  EXPECT_TRUE(Point::multi_mul_var(zeros, one_point).is_identity());
}

}  // namespace
}  // namespace ec::ed25519
