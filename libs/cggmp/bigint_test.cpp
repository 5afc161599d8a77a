/*
 * Exercises the arithmetic and encoding layers under the protocols by comparing two routes to one
 * value: powm against powm_sec and the fixed-base table, decryption against encryption, reading
 * against writing, and openssl against the prime search. Fixture primes stand in for generated
 * ones wherever a modulus is needed, which keeps the slow search out of the Paillier tests. Those
 * tests also share a single key, built once for the suite.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "libs/cggmp/bigint.h"
#include "libs/cggmp/curve.h"
#include "libs/cggmp/fixed_base.h"
#include "libs/cggmp/paillier.h"
#include "libs/cggmp/parallel.h"
#include "libs/cggmp/primes.h"
#include "libs/cggmp/testing.h"
#include "libs/cggmp/transcript.h"
#include "libs/cggmp/wire.h"

namespace cggmp {
namespace {

TEST(BigInt, WipingAllocatorIsInstalled) {
  install_zeroising_allocator();
  EXPECT_TRUE(zeroising_allocator_installed());
  // A grow forces GMP through the realloc hook; the value must survive the move.
  Int x = 1;
  // The bit length roughly doubles each round, so the number outgrows its block again and again.
  for (int i = 0; i < 20; ++i) x *= x + 12345;
  Int y = x;
  // Shifting up by 100000 bits and back down loses nothing, so a difference from y means limbs
  // were damaged in a move.
  mpz_mul_2exp(x.get_mpz_t(), x.get_mpz_t(), 100000);
  mpz_fdiv_q_2exp(x.get_mpz_t(), x.get_mpz_t(), 100000);
  EXPECT_EQ(x, y);
}

TEST(BigInt, SecretExponentMatchesPublicOneForEverySign) {
  Int m = (pow2(521) - 1);  // odd modulus
  // The negative exponents below need an inverse, hence a unit as base.
  Int b = random_unit(m);
  // Zero takes the branch that bypasses mpz_powm_sec, and -2^600 is longer than the 521-bit
  // modulus.
  for (const Int& e : {Int(0), Int(1), Int(-1), random_pm_bits(300), random_pm_bits(300), Int(-pow2(600))}) {
    EXPECT_EQ(powm_sec(b, e, m), powm(b, e, m)) << e.get_str();
  }
}

// The table must give powm's value for every exponent, whatever the shape of the table and wherever
// the exponent's zero bits fall against its rows and columns.
TEST(BigInt, FixedBasePowerMatchesPowm) {
  auto [p, q] = testing::fixture_primes(0);
  const Int n3072 = p * q;
  struct Case {
    const char* what;
    Int m;
    unsigned rows, cols;
  };
  // rows times cols is the number of chunks an exponent is cut into. For the 127-bit modulus, 8 x
  // 4 = 32 chunks of 4 bits cover 128 bits. With modulus 1 the expected result is 0, even for
  // exponent 0.
  const Case cases[] = {
      {"modulus 1", Int(1), 2, 2},
      {"modulus 3", Int(3), 1, 1},
      {"one limb, top bit set", Int("fffffffffffffffb", 16), 3, 2},
      {"two limbs", pow2(127) - 1, 8, 4},
      {"odd 521-bit, one row", pow2(521) - 1, 1, 5},
      {"odd 521-bit, one column", pow2(521) - 1, 7, 1},
      {"odd 521-bit, 16 rows", pow2(521) - 1, 16, 1},
      {"even modulus (no table)", pow2(300) + 6, 8, 4},
      {"3072-bit Paillier modulus", n3072, 8, 4},
      {"1279-bit odd, 5 x 3", pow2(1279) - 1, 5, 3},
  };
  for (const auto& c : cases) {
    const std::size_t bits = bit_length(c.m);
    // Big moduli are slow for the powm oracle: the edge bases run on the small ones.
    std::vector<Int> bases = {c.m + 5, random_below(c.m)};
    // -7 and the c.m + 5 above lie outside [0, m), so they check that the table reduces its base
    // first.
    if (bits <= 1024) bases.insert(bases.end(), {Int(0), Int(1), c.m - 1, Int(-7)});
    for (const Int& base : bases) {
      FixedBasePowm table(base, c.m, bits, c.rows, c.cols);
      // Rounding up the chunk size adds at most chunks - 1 bits of cover, 31 for the largest shape
      // here. The 2^(bits + 70) entry is therefore too long for each table in the list.
      std::vector<Int> exps = {Int(0), Int(1), Int(2), c.m - 1, c.m, pow2(unsigned(bits) - 1),
                               pow2(unsigned(bits)) - 1,
                               // only the top and the bottom bit: every window in between is zero
                               pow2(unsigned(bits) - 1) + 1,
                               // longer than the table was built for: the powm path
                               pow2(unsigned(bits) + 70) + 3, random_bits(unsigned(bits)), random_bits(unsigned(bits)),
                               random_bits(unsigned(bits) / 2 + 1)};
      for (const Int& e : exps) {
        EXPECT_EQ(table.pow(e), powm(base, e, c.m)) << c.what << ": base " << base.get_str(16) << " exp " << e.get_str(16);
      }
    }
    // Leaves out modulus 1, for which random_unit would not return.
    if (c.m > 2) {
      const Int unit = random_unit(c.m);
      FixedBasePowm table(unit, c.m, bits, c.rows, c.cols);
      // The negative exponents fall back to powm, while the positive one uses the table built for
      // the same unit.
      for (const Int& e : {Int(-1), Int(-random_bits(unsigned(bits))), Int(random_bits(unsigned(bits)))})
        EXPECT_EQ(table.pow(e), powm(unit, e, c.m)) << c.what << ": negative exponent " << e.get_str(16);
    }
  }

  // One table, many threads: the verifiers share it across their repetitions.
  const Int t = random_below(n3072);
  const FixedBasePowm shared(t, n3072, 3072);
  std::vector<Int> exps(16), got(16);
  for (auto& e : exps) e = random_below(n3072);
  // Each task writes only its own element of got, so the results need no lock; they are compared
  // afterwards on this thread.
  parallel_each(exps.size(), [&](std::size_t k) { got[k] = shared.pow(exps[k]); });
  for (std::size_t k = 0; k < exps.size(); ++k) EXPECT_EQ(got[k], powm(t, exps[k], n3072)) << k;
  EXPECT_LE(shared.table_bytes(), 4u << 20) << "a table stays a few MB";
}

TEST(BigInt, RandomRangesAndFixedWidthBytes) {
  Int bound = 1000;
  for (int i = 0; i < 200; ++i) {
    Int r = random_pm(bound);
    EXPECT_TRUE(in_pm(r, bound));
    Int u = random_below(bound);
    EXPECT_TRUE(u >= 0 && u < bound);
  }
  Int v("0102030405", 16);
  auto b = to_bytes_fixed(v, 8);
  EXPECT_EQ(b, (std::vector<std::uint8_t>{0, 0, 0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(from_bytes(b), v);
  EXPECT_TRUE(to_bytes(Int(0)).empty());
}

TEST(Wire, RoundTripAndStrictness) {
  Writer w;
  w.u8(7).u16(513).integer(Int(-12345)).integer(Int(0)).scalar(Scalar::from_u64(9)).point(Point::generator());
  w.point(Point::identity());
  auto bytes = w.take();
  Reader r(bytes);
  // Fields have to be read back in the order they were written, and finish() then confirms that
  // nothing is left over.
  EXPECT_EQ(r.u8().value(), 7);
  EXPECT_EQ(r.u16().value(), 513);
  EXPECT_EQ(r.integer(64).value(), Int(-12345));
  EXPECT_EQ(r.integer(64).value(), Int(0));
  EXPECT_TRUE(r.scalar().value() == Scalar::from_u64(9));
  EXPECT_TRUE(r.point().value() == Point::generator());
  EXPECT_TRUE(r.point().value().is_identity());
  EXPECT_TRUE(r.finish());

  struct Bad {
    std::vector<std::uint8_t> bytes;
    const char* why;
  };
  // Each row is a sign byte, a four-byte big-endian length and the magnitude. The first one reads
  // as sign 0, length 2, bytes 0 and 1: the value 1 with a needless leading zero.
  const Bad bad[] = {
      {{0, 0, 0, 0, 2, 0, 1}, "leading zero byte"},
      {{1, 0, 0, 0, 0}, "negative zero"},
      {{2, 0, 0, 0, 1, 5}, "bad sign byte"},
      {{0, 0, 0, 0, 9, 1}, "length beyond the message"},
      {{0, 0, 0, 0, 1, 5, 0}, "trailing byte"},
  };
  for (const auto& c : bad) {
    Reader rd(c.bytes);
    auto v = rd.integer(64);
    // Either call may do the rejecting: the trailing-byte row holds a valid 5 and is caught only
    // by finish().
    EXPECT_FALSE(v && rd.finish()) << c.why;
  }
  Reader big(std::vector<std::uint8_t>{0, 0, 0, 0, 2, 1, 0});
  // The magnitude bytes 1, 0 are 256, which takes nine bits against a limit of eight.
  EXPECT_FALSE(big.integer(8)) << "more bits than allowed";
}

TEST(Transcript, ItemsAreUnambiguous) {
  // Label and value join to "abc" in both d1 and d2, so only the boundary between them can tell
  // the digests apart.
  auto d1 = Transcript("t").str("a", "bc").digest();
  auto d2 = Transcript("t").str("ab", "c").digest();
  auto d3 = Transcript("t").integer("a", Int(5)).digest();
  auto d4 = Transcript("t").integer("a", Int(-5)).digest();
  auto d5 = Transcript("u").str("a", "bc").digest();
  EXPECT_NE(d1, d2);
  EXPECT_NE(d3, d4);
  EXPECT_NE(d1, d5);
  auto s = Transcript("t").challenges();
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(in_pm_bits(s.signed_bits(128), 128));
}

class PaillierTest : public ::testing::Test {
 protected:
  // Runs once before the suite's tests, which all read the same key; a test that changed it would
  // affect the others.
  static void SetUpTestSuite() {
    auto [p, q] = testing::fixture_primes(0);
    sk_ = new PaillierSecret(p, q);
  }
  static void TearDownTestSuite() { delete sk_; }
  static PaillierSecret* sk_;
};
PaillierSecret* PaillierTest::sk_ = nullptr;

TEST_F(PaillierTest, FixturesAreSafePrimesMakingExactly3072Bits) {
  for (std::size_t k = 0; k < testing::kFixtureParties; ++k) {
    auto [p, q] = testing::fixture_primes(k);
    EXPECT_EQ(bit_length(p), 1536u);
    EXPECT_TRUE(is_safe_prime(p) && is_safe_prime(q)) << k;
    // Two 1536-bit primes can also multiply to 3071 bits, so the sizes of p and q alone do not
    // settle this.
    EXPECT_EQ(bit_length(p * q), 3072u);
  }
}

TEST_F(PaillierTest, EncryptDecryptSignedAndHomomorphic) {
  const auto& pk = sk_->pub();
  // Plaintexts are signed, and ±half are the two ends of the range that decrypts without wrapping.
  const Int half = (pk.n - 1) / 2;
  for (const Int& m : {Int(0), Int(1), Int(-1), random_pm_bits(1500), half, Int(-half)}) {
    auto [c, r] = pk.encrypt(m);
    ASSERT_TRUE(pk.check_ciphertext(c));
    EXPECT_EQ(sk_->decrypt(c), m);
    // Reuses the nonce r, since a fresh one would give a different ciphertext for the same m.
    EXPECT_EQ(sk_->encrypt(m, r), c) << "CRT encryption differs from the plain one";
  }
  // Sums and products stay near 2^956 at most, far below N / 2, so the results match as plain
  // integers.
  Int a = random_pm_bits(700), b = random_pm_bits(700), k = random_pm_bits(256);
  auto ca = pk.encrypt(a).first;
  auto cb = pk.encrypt(b).first;
  EXPECT_EQ(sk_->decrypt(pk.add(ca, cb)), a + b);
  EXPECT_EQ(sk_->decrypt(pk.mul(k, ca)), k * a);
  EXPECT_EQ(sk_->decrypt(pk.mul_public(k, ca)), k * a);
}

TEST_F(PaillierTest, RejectsMalformedCiphertexts) {
  const auto& pk = sk_->pub();
  EXPECT_FALSE(pk.check_ciphertext(Int(0)));
  EXPECT_FALSE(pk.check_ciphertext(pk.nn));
  EXPECT_FALSE(pk.check_ciphertext(Int(-5)));
  EXPECT_FALSE(pk.check_ciphertext(sk_->p() * 7)) << "shares a factor with N";
}

TEST_F(PaillierTest, RingPedersenParametersAreWellFormed) {
  auto [rp, lambda] = generate_ring_pedersen(*sk_);
  EXPECT_TRUE(rp.check());
  EXPECT_EQ(rp.s, powm(rp.t, lambda, rp.n));
  // Both exponents may be negative, and y can be longer than the 3072-bit modulus.
  Int x = random_pm_bits(500), y = random_pm_bits(3500);
  EXPECT_EQ(rp.commit(x, y), rp.commit_sec(x, y));
  // Each bad copy starts from the valid set and changes one field, so the rejection is due to that
  // field.
  RingPedersen bad = rp;
  bad.s = 1;
  EXPECT_FALSE(bad.check());
  bad = rp;
  bad.t = sk_->p();
  EXPECT_FALSE(bad.check());
  bad = rp;
  // Halving drops one bit, and the | 1 keeps the modulus odd so that evenness is not the cause of
  // rejection.
  bad.n = Int(rp.n / 2) | 1;
  EXPECT_FALSE(bad.check()) << "short modulus";
}

// The one test that really searches for a safe prime; openssl is the independent judge.
TEST(SafePrime, GeneratedPrimeHasExactSizeAndPassesOpenssl) {
  auto p = generate_safe_prime(kPaillierPrimeBits);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(bit_length(p.value()), kPaillierPrimeBits);
  // With the top two bits set, a prime is at least 1.5 · 2^1535, and two of them multiply to at
  // least 2.25 · 2^3070, which needs all 3072 bits.
  EXPECT_TRUE(mpz_tstbit(p.value().get_mpz_t(), kPaillierPrimeBits - 2)) << "second bit set";
  // p = 2q + 1 with q odd, say q = 2k + 1, gives p = 4k + 3.
  EXPECT_EQ(mpz_fdiv_ui(p.value().get_mpz_t(), 4), 3u);
  // A safe prime needs both p and (p - 1) / 2 to be prime, so openssl judges each.
  for (const Int& v : {p.value(), Int((p.value() - 1) / 2)}) {
    std::string cmd = "openssl prime " + v.get_str() + " 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    std::string out;
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
    EXPECT_NE(out.find("is prime"), std::string::npos) << out;
  }
}

TEST(SafePrime, CancelStopsTheSearch) {
  // Set before the call, so the search has to notice it without another thread.
  std::atomic<bool> cancel{true};
  auto p = generate_safe_prime(kPaillierPrimeBits, &cancel);
  EXPECT_FALSE(p);
}

}  // namespace
}  // namespace cggmp
