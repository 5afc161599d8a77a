/*
 * Runs the prove and verify functions of the Schnorr, encryption-range, log*, affine, modulus,
 * ring-Pedersen and factor proofs against each other. Each test builds a true statement, expects
 * the honest proof to be accepted, then alters the context, the statement or the proof and expects
 * refusal. Apart from Schnorr, an honest proof is also encoded and decoded before it is verified.
 * The keys and parameters are built once and shared by the suite, so tests alter local copies and
 * leave the fixture as it was. Several verifiers are run a second time with their own secret key,
 * which selects the CRT path and has to reach the same verdict.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "libs/cggmp/params.h"
#include "libs/cggmp/primes.h"
#include "libs/cggmp/testing.h"
#include "libs/cggmp/zk.h"

namespace cggmp::zk {
namespace {

// Prover i = 0 with its Paillier key; verifier j = 1 with its ring-Pedersen parameters.
class ZkTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The parameters come from party 1's key, so skj_
  // has to exist before generate_ring_pedersen is called; the lambda returned with them is kept
  // because the ring-Pedersen prover needs it.
  static void SetUpTestSuite() {
    auto [p0, q0] = testing::fixture_primes(0);
    auto [p1, q1] = testing::fixture_primes(1);
    ski_ = new PaillierSecret(p0, q0);
    skj_ = new PaillierSecret(p1, q1);
    auto [rp, lambda] = generate_ring_pedersen(*skj_);
    rpj_ = new RingPedersen(rp);
    lambda_j_ = new Int(lambda);
  }
  static void TearDownTestSuite() {
    delete ski_;
    delete skj_;
    delete rpj_;
    delete lambda_j_;
  }
  // The defaults describe party 0 proving to party 1. Prover and verifier must pass equal
  // contexts, so a negative case only has to change one of the two indices.
  ProofContext ctx(std::uint32_t prover = 0, std::uint32_t verifier = 1) const {
    return ProofContext{"test-sid", prover, verifier, rid_};
  }
  static PaillierSecret* ski_;
  static PaillierSecret* skj_;
  static RingPedersen* rpj_;
  static Int* lambda_j_;
  std::vector<std::uint8_t> rid_ = std::vector<std::uint8_t>(32, 7);
};
PaillierSecret* ZkTest::ski_ = nullptr;
PaillierSecret* ZkTest::skj_ = nullptr;
RingPedersen* ZkTest::rpj_ = nullptr;
Int* ZkTest::lambda_j_ = nullptr;

// Sends a proof through its wire form and returns the decoded copy, so a verifier given the result
// also tests that encode and decode agree on every value it relies on. The reader's finish() must
// succeed as well once decoding is done.
template <class P>
P round_trip(const P& p) {
  Writer w;
  p.encode(w);
  auto bytes = w.take();
  Reader r(bytes);
  auto back = P::decode(r);
  EXPECT_TRUE(back) << (back ? "" : back.error());
  EXPECT_TRUE(r.finish());
  return back.value();
}

TEST_F(ZkTest, Schnorr) {
  Scalar x = Scalar::random();
  Point X = Point::mul_base(x);
  auto c = sch_commit();
  Scalar z = sch_prove(ctx(0, kEveryone), X, c, x);
  EXPECT_TRUE(sch_verify(ctx(0, kEveryone), X, c.a, z));
  // The context is hashed into the challenge, so another prover index gives another e and the old
  // response no longer fits.
  EXPECT_FALSE(sch_verify(ctx(1, kEveryone), X, c.a, z)) << "another prover";
  // X plus the generator is the public point of x + 1, which this response does not answer for.
  EXPECT_FALSE(sch_verify(ctx(0, kEveryone), X + Point::generator(), c.a, z)) << "another statement";
  // Adding one to z moves the left side of the verification equation by exactly one generator,
  // while the right side stays put.
  EXPECT_FALSE(sch_verify(ctx(0, kEveryone), X, c.a, z + Scalar::one())) << "tampered response";
}

TEST_F(ZkTest, EncRangeProof) {
  Int k = to_int(Scalar::random());
  auto [K, rho] = ski_->encrypt(k);
  auto proof = enc_prove(ctx(), *rpj_, *ski_, K, k, rho);
  const auto& pk = ski_->pub();
  EXPECT_TRUE(enc_verify(ctx(), *rpj_, pk, K, round_trip(proof)));
  EXPECT_TRUE(enc_verify(ctx(), *rpj_, pk, K, proof, skj_)) << "CRT path of the verifier";

  // One way to spoil a valid proof. The callback may change the proof, the ciphertext or the
  // context, and the text names the culprit when a case fails.
  struct Case {
    const char* why;
    std::function<void(EncProof&, Int&, ProofContext&)> tamper;
  };
  // The statement case adds an encryption of 1, so the ciphertext then holds k + 1 while the proof
  // still speaks of k. The S and z2 cases reduce after the change, which keeps the altered value
  // an ordinary residue instead of one that could be refused merely for its size.
  const Case cases[] = {
      {"statement", [&](EncProof&, Int& c, ProofContext&) { c = pk.add(c, pk.encrypt(Int(1)).first); }},
      {"S", [&](EncProof& p, Int&, ProofContext&) { p.s = mod(p.s * 2, rpj_->n); }},
      {"A", [&](EncProof& p, Int&, ProofContext&) { p.a = pk.add(p.a, p.a); }},
      {"z1", [](EncProof& p, Int&, ProofContext&) { p.z1 += 1; }},
      {"z2", [&](EncProof& p, Int&, ProofContext&) { p.z2 = mod(p.z2 + 1, pk.n); }},
      {"z3", [](EncProof& p, Int&, ProofContext&) { p.z3 -= 1; }},
      {"sid", [](EncProof&, Int&, ProofContext& c) { c.sid = "other"; }},
      {"verifier", [](EncProof&, Int&, ProofContext& c) { c.verifier = 2; }},
      {"z1 beyond range", [](EncProof& p, Int&, ProofContext&) { p.z1 = pow2(kEll + kEpsilon) + 1; }},
  };
  // Each case starts from fresh copies of the valid proof, statement and context, so a refusal is
  // due to that case's change and not to an earlier one.
  for (const auto& c : cases) {
    EncProof p = proof;
    Int st = K;
    ProofContext cx = ctx();
    c.tamper(p, st, cx);
    EXPECT_FALSE(enc_verify(cx, *rpj_, pk, st, p)) << c.why;
    EXPECT_FALSE(enc_verify(cx, *rpj_, pk, st, p, skj_)) << c.why << " (CRT path)";
  }
  // A plaintext far outside ±2^ℓ cannot be proved.
  Int big = pow2(kEll + kEpsilon + 130);
  // Kb truly encrypts big and the proof is made with the matching randomness, so only the size is
  // wrong: big is 2^130 times the power of two used in the last case above.
  auto [Kb, rb] = ski_->encrypt(big);
  EXPECT_FALSE(enc_verify(ctx(), *rpj_, pk, Kb, enc_prove(ctx(), *rpj_, *ski_, Kb, big, rb)));
}

TEST_F(ZkTest, LogStarProof) {
  Int x = to_int(Scalar::random());
  auto [C, rho] = ski_->encrypt(x);
  // A random base instead of the generator, so that the proof has to bind B as well; the "another
  // base" case below depends on the two being different.
  Point B = Point::mul_base(Scalar::random());
  Point X = mul(B, x);
  const auto& pk = ski_->pub();
  auto proof = log_star_prove(ctx(), *rpj_, *ski_, C, X, B, x, rho);
  EXPECT_TRUE(log_star_verify(ctx(), *rpj_, pk, C, X, B, round_trip(proof)));
  EXPECT_TRUE(log_star_verify(ctx(), *rpj_, pk, C, X, B, proof, skj_));
  // X + B equals (x + 1)·B, so the point and the ciphertext no longer hide the same number.
  EXPECT_FALSE(log_star_verify(ctx(), *rpj_, pk, C, X + B, B, proof)) << "another X";
  EXPECT_FALSE(log_star_verify(ctx(), *rpj_, pk, C, X, Point::generator(), proof)) << "another base";
  EXPECT_FALSE(log_star_verify(ctx(0, 2), *rpj_, pk, C, X, B, proof)) << "another verifier";
  LogStarProof p = proof;
  p.y = p.y + B;
  EXPECT_FALSE(log_star_verify(ctx(), *rpj_, pk, C, X, B, p)) << "tampered Y";
  p = proof;
  p.z3 += 1;
  EXPECT_FALSE(log_star_verify(ctx(), *rpj_, pk, C, X, B, p)) << "tampered z3";
  EXPECT_FALSE(log_star_verify(ctx(), *rpj_, pk, C, X, B, p, skj_)) << "tampered z3 (CRT path)";
  p = proof;
  // Zero shares the whole modulus as a common factor, so it has no inverse.
  p.d = 0;
  EXPECT_FALSE(log_star_verify(ctx(), *rpj_, pk, C, X, B, p)) << "D not a unit";
}

TEST_F(ZkTest, AffGProof) {
  // The presigning shape: C = K_j under the verifier's key, D = x ⊙ C ⊕ enc_j(y), Y = enc_i(y).
  const auto& pj = skj_->pub();
  const auto& pi = ski_->pub();
  // C encrypts kj under the verifier's key. The prover's side below works on C alone, never on kj,
  // which returns only in the decryption check.
  Int kj = to_int(Scalar::random());
  Int C = pj.encrypt(kj).first;
  Int x = to_int(Scalar::random());
  Int y = random_pm_bits(kEllPrime);
  // The same y is encrypted twice, here under the verifier's key and below under the prover's,
  // each time with its own randomness. The prover needs both rho and rho_y to tie the two
  // ciphertexts together.
  auto [ey, rho] = pj.encrypt(y);
  Int D = pj.add(pj.mul(x, C), ey);
  auto [Y, rho_y] = ski_->encrypt(y);
  Point X = mul_base(x);
  AffGStatement st{pj, pi, C, D, Y, X};
  auto proof = aff_g_prove(ctx(), *rpj_, st, *ski_, x, y, rho, rho_y);
  EXPECT_TRUE(aff_g_verify(ctx(), *rpj_, st, round_trip(proof)));
  EXPECT_TRUE(aff_g_verify(ctx(), *rpj_, st, proof, skj_));
  // Checks the homomorphic arithmetic itself, apart from the proof. The comparison is between
  // integers, so x·kj + y has to fit the plaintext range of the verifier's key without wrapping.
  EXPECT_EQ(skj_->decrypt(D), x * kj + y);

  Point X2 = X + Point::generator();
  AffGStatement st_x{pj, pi, C, D, Y, X2};
  EXPECT_FALSE(aff_g_verify(ctx(), *rpj_, st_x, proof)) << "another X";
  // D2 decrypts to x·kj + y + 1, one more than the proof claims.
  Int D2 = pj.add(D, pj.encrypt(Int(1)).first);
  AffGStatement st_d{pj, pi, C, D2, Y, X};
  EXPECT_FALSE(aff_g_verify(ctx(), *rpj_, st_d, proof)) << "another D";
  Int Y2 = pi.add(Y, pi.encrypt(Int(1)).first);
  AffGStatement st_y{pj, pi, C, D, Y2, X};
  EXPECT_FALSE(aff_g_verify(ctx(), *rpj_, st_y, proof)) << "another Y";
  for (int field = 0; field < 4; ++field) {
    AffGProof p = proof;
    // The pointers refer to this iteration's copy, so the table is rebuilt each time and exactly
    // one response is off by one.
    Int* f[] = {&p.z1, &p.z2, &p.z3, &p.z4};
    *f[field] += 1;
    EXPECT_FALSE(aff_g_verify(ctx(), *rpj_, st, p)) << "tampered z" << field + 1;
    EXPECT_FALSE(aff_g_verify(ctx(), *rpj_, st, p, skj_)) << "tampered z" << field + 1 << " (CRT path)";
  }
  // y beyond ±2^(ℓ'+ε): the range check must refuse it.
  Int ybig = pow2(kEllPrime + kEpsilon + 140);
  // ybig goes into both Db and Yb, so the statement is consistent in everything but the size of y.
  auto [eyb, rhob] = pj.encrypt(ybig);
  Int Db = pj.add(pj.mul(x, C), eyb);
  auto [Yb, rho_yb] = ski_->encrypt(ybig);
  AffGStatement st_b{pj, pi, C, Db, Yb, X};
  EXPECT_FALSE(aff_g_verify(ctx(), *rpj_, st_b, aff_g_prove(ctx(), *rpj_, st_b, *ski_, x, ybig, rhob, rho_yb)));
}

TEST_F(ZkTest, ModProofAcceptsPaillierBlumOnly) {
  auto proof = mod_prove(ctx(0, kEveryone), *ski_);
  // Proving can fail, as the last case of this test shows, so stop here before value() is used.
  ASSERT_TRUE(proof) << proof.error();
  const Int& n = ski_->pub().n;
  EXPECT_TRUE(mod_verify(ctx(0, kEveryone), n, round_trip(proof.value())));
  EXPECT_FALSE(mod_verify(ctx(1, kEveryone), n, proof.value())) << "another prover";
  EXPECT_FALSE(mod_verify(ctx(0, kEveryone), n * 3, proof.value())) << "N with a small factor";
  EXPECT_FALSE(mod_verify(ctx(0, kEveryone), skj_->pub().n, proof.value())) << "another N";
  ModProof p = proof.value();
  p.rounds.pop_back();
  EXPECT_FALSE(mod_verify(ctx(0, kEveryone), n, p)) << "too few rounds";
  p = proof.value();
  p.rounds[5].x = mod(p.rounds[5].x * 2, n);
  EXPECT_FALSE(mod_verify(ctx(0, kEveryone), n, p)) << "tampered fourth root";
  p = proof.value();
  p.rounds[9].a ^= 1;
  EXPECT_FALSE(mod_verify(ctx(0, kEveryone), n, p)) << "flipped sign bit";
  EXPECT_FALSE(mod_verify(ctx(0, kEveryone), ski_->p(), proof.value())) << "a prime";

  // Primes ≡ 1 mod 4 make a modulus that is not a Blum integer: no proof can be made.
  Int p1 = pow2(1535) + 1;
  while (!(is_probable_prime(p1) && mpz_fdiv_ui(p1.get_mpz_t(), 4) == 1)) p1 += 4;
  // The search starts at 2^1535 + 1, which is 1 mod 4, and steps by 4, so the residue never
  // changes. Modulo such a prime -1 is a square, so flipping a sign cannot turn a non-square into
  // a square, which the proof relies on for a Blum modulus.
  PaillierSecret non_blum(p1, ski_->q());
  EXPECT_FALSE(mod_prove(ctx(0, kEveryone), non_blum));
}

TEST_F(ZkTest, PrmProof) {
  // Party 1 is the prover here, because the parameters were generated from its key and it holds
  // lambda.
  auto proof = prm_prove(ctx(1, kEveryone), *rpj_, *skj_, *lambda_j_);
  EXPECT_TRUE(prm_verify(ctx(1, kEveryone), *rpj_, round_trip(proof)));
  EXPECT_FALSE(prm_verify(ctx(0, kEveryone), *rpj_, proof)) << "another prover";
  // s outside ⟨t⟩ as far as the prover knows: an unrelated s with a made-up λ.
  RingPedersen forged = *rpj_;
  // Only s is replaced; the modulus and the rest of the parameters stay valid, and the prover goes
  // on using the old lambda, which does not belong to the new s.
  forged.s = mod(rpj_->s * rpj_->s + 3, rpj_->n);
  EXPECT_FALSE(prm_verify(ctx(1, kEveryone), forged, prm_prove(ctx(1, kEveryone), forged, *skj_, *lambda_j_)));
  PrmProof p = proof;
  p.z[3] += 1;
  EXPECT_FALSE(prm_verify(ctx(1, kEveryone), *rpj_, p)) << "tampered response";
  p = proof;
  // Both lists are shortened together, so their lengths still match each other and only the number
  // of repetitions is wrong.
  p.a.pop_back();
  p.z.pop_back();
  EXPECT_FALSE(prm_verify(ctx(1, kEveryone), *rpj_, p)) << "repetition count";
}

TEST_F(ZkTest, FacProofRejectsSmallFactor) {
  const Int& n = ski_->pub().n;
  auto proof = fac_prove(ctx(), *rpj_, *ski_);
  EXPECT_TRUE(fac_verify(ctx(), *rpj_, n, round_trip(proof)));
  EXPECT_TRUE(fac_verify(ctx(), *rpj_, n, proof, skj_));
  EXPECT_FALSE(fac_verify(ctx(0, 2), *rpj_, n, proof)) << "another verifier";
  EXPECT_FALSE(fac_verify(ctx(), *rpj_, skj_->pub().n, proof)) << "another N";
  FacProof p = proof;
  p.v += 1;
  EXPECT_FALSE(fac_verify(ctx(), *rpj_, n, p)) << "tampered v";
  EXPECT_FALSE(fac_verify(ctx(), *rpj_, n, p, skj_)) << "tampered v (CRT path)";

  // N = p·q with a 64-bit p: the honest prover's answer leaves the range.
  Int small = pow2(63) + 1;
  while (!is_probable_prime(small)) small += 2;
  // Both searches start odd and step by 2. The product is just above 2^3070, so its square root is
  // about 2^1535 and big exceeds that root by a factor of about 2^1472.
  Int big = pow2(3007) + 1;
  while (!is_probable_prime(big)) big += 2;
  PaillierSecret weak(small, big);
  auto bad = fac_prove(ctx(), *rpj_, weak);
  EXPECT_FALSE(fac_verify(ctx(), *rpj_, weak.pub().n, bad));
  EXPECT_FALSE(fac_verify(ctx(), *rpj_, weak.pub().n, bad, skj_));
}

}  // namespace
}  // namespace cggmp::zk
