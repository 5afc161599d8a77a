// Πmod, Πprm and Πfac: the proofs about a party's modulus and ring-Pedersen parameters that
// auxiliary-information generation exchanges (CGGMP21 section 6.3 and appendix C).
#include "libs/cggmp/fixed_base.h"
#include "libs/cggmp/params.h"
#include "libs/cggmp/parallel.h"
#include "libs/cggmp/primes.h"
#include "libs/cggmp/zk_internal.h"

namespace cggmp::zk {
using detail::absorb_rp;
using detail::commit_check;
using detail::pow_check;
using detail::is_unit;
using detail::read_int;

// ---------------------------------------------------------------- Πmod

namespace {
// Prover and verifier obtain the same y_i only if context, N and w agree and are absorbed in this
// order. Since the y_i depend on w, w must be final before this call.
std::vector<Int> mod_challenges(const ProofContext& ctx, const Int& n, const Int& w) {
  Transcript tr("pi-mod");
  tr.context(ctx).integer("N", n).integer("w", w);
  auto stream = tr.challenges();
  std::vector<Int> ys;
  ys.reserve(kRepetitions);
  for (std::size_t i = 0; i < kRepetitions; ++i) ys.push_back(stream.below(n));
  return ys;
}

// Chinese remaindering: the result is xq mod q by construction, and the multiple of q is chosen to
// make it xp mod p. With p = 7, q = 3, q_inv_p = 5, xp = 2 and xq = 1 it gives 1 + 3·(5 mod 7) =
// 16, which is 2 mod 7 and 1 mod 3. For 0 ≤ xq < q the result lies in [0, p·q).
Int crt_pq(const Int& xp, const Int& xq, const Int& p, const Int& q, const Int& q_inv_p) {
  return xq + q * mod((xp - xq) * q_inv_p, p);
}
}  // namespace

base::Result<ModProof> mod_prove(const ProofContext& ctx, const PaillierSecret& sk) {
  const Int& n = sk.pub().n;
  const Int& p = sk.p();
  const Int& q = sk.q();
  // With both primes 3 mod 4, −1 is a non-residue modulo each, which the search over (a, b) relies
  // on, and (p + 1)/4 is an integer.
  if (mpz_fdiv_ui(p.get_mpz_t(), 4) != 3 || mpz_fdiv_ui(q.get_mpz_t(), 4) != 3)
    return base::Error{"Πmod: the primes are not 3 mod 4"};
  ModProof proof;
  // w: Jacobi symbol −1, i.e. a residue mod exactly one of p, q.
  for (;;) {
    proof.w = random_unit(n);
    if (mpz_jacobi(proof.w.get_mpz_t(), n.get_mpz_t()) == -1) break;
  }
  // The inverse exists exactly when N and φ(N) are coprime. As an exponent it takes N-th roots of
  // units, which is how each round's z is made.
  auto n_inv = invert(n, sk.phi());
  if (!n_inv) return base::Error{"Πmod: gcd(N, φ(N)) ≠ 1"};
  Int q_inv_p = invert(q, p).value();
  // The principal square root of a residue v mod p ≡ 3 (mod 4) is v^((p+1)/4); twice gives the
  // principal fourth root.
  Int ep = powm(Int((p + 1) / 4), 2, p - 1);
  // The principal square root is itself a residue, so the root can be taken twice, and by Fermat
  // the squared exponent may be reduced mod q − 1. For q = 7 the exponent is 2² mod 6 = 4; the
  // residue v = 2 gives 2^4 = 2 mod 7, whose fourth power is 2 again.
  Int eq = powm(Int((q + 1) / 4), 2, q - 1);
  const auto ys = mod_challenges(ctx, n, proof.w);
  proof.rounds.resize(ys.size());
  // Each round writes only its own slot of proof.rounds, which was sized beforehand, so no round
  // moves or overwrites another's result.
  auto proved = parallel_check(ys.size(), [&](std::size_t idx) -> base::Result<void> {
    const Int& y = ys[idx];
    // below(n) draws from [0, N), which includes zero and multiples of p or q. Such a y has a
    // Legendre symbol of 0 and no root that is a unit, so there is no answer to give.
    if (!is_unit(y, n)) return base::Error{"Πmod: challenge is not a unit"};
    ModProof::Round round;
    bool found = false;
    // Multiplying by w flips the Legendre symbol at one prime, and negating flips it at both, so
    // exactly one pair (a, b) makes v a residue modulo both. If w has symbols (1, −1) and y has
    // (−1, 1), then b = 1 gives (−1, −1) and a = 1 turns that into (1, 1).
    for (std::uint8_t a = 0; a < 2 && !found; ++a) {
      for (std::uint8_t b = 0; b < 2 && !found; ++b) {
        Int v = y;
        if (b) v = mod(v * proof.w, n);
        if (a) v = n - v;
        if (mpz_legendre(v.get_mpz_t(), p.get_mpz_t()) == 1 && mpz_legendre(v.get_mpz_t(), q.get_mpz_t()) == 1) {
          Int xp = powm_sec(mod(v, p), ep, p);
          Int xq = powm_sec(mod(v, q), eq, q);
          round.x = crt_pq(xp, xq, p, q, q_inv_p);
          round.a = a;
          round.b = b;
          found = true;
        }
      }
    }
    if (!found) return base::Error{"Πmod: N is not a Blum integer"};
    round.z = sk.pow_mod_n(y, n_inv.value());
    proof.rounds[idx] = std::move(round);
    return {};
  });
  if (!proved) return std::move(proved).take_error();
  return proof;
}

base::Result<void> mod_verify(const ProofContext& ctx, const Int& n, const ModProof& proof) {
  // The rounds alone would not rule out a prime: for a prime N ≡ 3 mod 4, N-th roots exist because
  // gcd(N, N − 1) = 1, and either y or −y has a fourth root. Parity comes first because the Jacobi
  // symbol below is defined only for odd N.
  if (n < 3 || mpz_even_p(n.get_mpz_t())) return base::Error{"Πmod: N is even"};
  if (is_probable_prime(n)) return base::Error{"Πmod: N is prime"};
  if (mpz_perfect_power_p(n.get_mpz_t())) return base::Error{"Πmod: N is a perfect power"};
  if (!is_unit(proof.w, n) || mpz_jacobi(proof.w.get_mpz_t(), n.get_mpz_t()) != -1)
    return base::Error{"Πmod: w does not have Jacobi symbol −1"};
  // decode() accepts fewer rounds than this, and the loop below indexes rounds up to kRepetitions.
  if (proof.rounds.size() != kRepetitions) return base::Error{"Πmod: wrong number of rounds"};
  auto ys = mod_challenges(ctx, n, proof.w);
  return parallel_check(kRepetitions, [&](std::size_t i) -> base::Result<void> {
    const auto& r = proof.rounds[i];
    const Int& y = ys[i];
    if (r.a > 1 || r.b > 1) return base::Error{"Πmod: bad sign bits"};
    if (!is_unit(r.x, n) || !is_unit(r.z, n)) return base::Error{"Πmod: response not in Z*_N"};
    // If N shared a factor with φ(N), that factor would be odd and at most a third of the units
    // would have an N-th root, so repeated random y expose such a modulus.
    if (powm(r.z, n, n) != y) return base::Error{"Πmod: N-th root check failed"};
    // Rebuilds (−1)^a·w^b·y as the prover did. The root check above has shown y to be a unit, so v
    // is never 0 and N − v stays below N, comparable with the reduced power.
    Int v = y;
    if (r.b) v = mod(v * proof.w, n);
    if (r.a) v = n - v;
    if (powm(r.x, 4, n) != v) return base::Error{"Πmod: fourth root check failed"};
    return {};
  });
}

void ModProof::encode(Writer& wr) const {
  wr.integer(w).u32(static_cast<std::uint32_t>(rounds.size()));
  for (const auto& r : rounds) wr.integer(r.x).u8(r.a).u8(r.b).integer(r.z);
}

base::Result<ModProof> ModProof::decode(Reader& rd) {
  ModProof p;
  CGGMP_READ(w, rd.integer(kMaxModulusBits));
  p.w = std::move(w);
  // Only the upper limit is enforced here; the exact number of rounds and the 0-or-1 range of a
  // and b are left to mod_verify.
  CGGMP_READ(count, rd.count(kRepetitions));
  for (std::uint32_t i = 0; i < count; ++i) {
    Round r;
    CGGMP_READ(x, rd.integer(kMaxModulusBits));
    CGGMP_READ(a, rd.u8());
    CGGMP_READ(b, rd.u8());
    CGGMP_READ(z, rd.integer(kMaxModulusBits));
    r.x = std::move(x), r.a = a, r.b = b, r.z = std::move(z);
    p.rounds.push_back(std::move(r));
  }
  return p;
}

// ---------------------------------------------------------------- Πprm

namespace {
// All commitments are absorbed before the first bit is drawn, so each e_i depends on the whole
// list and not on its own A_i alone.
std::vector<bool> prm_challenges(const ProofContext& ctx, const RingPedersen& rp, const std::vector<Int>& a) {
  Transcript tr("pi-prm");
  tr.context(ctx);
  absorb_rp(tr, rp);
  for (const auto& x : a) tr.integer("A", x);
  auto stream = tr.challenges();
  std::vector<bool> e(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) e[i] = stream.bit();
  return e;
}
}  // namespace

// Each repetition commits to A_i = t^r_i and answers z_i = r_i + e_i·λ mod φ(N), so that t^z_i =
// A_i·s^e_i. With r_i uniform below φ(N), z_i is uniform as well and says nothing about λ.
PrmProof prm_prove(const ProofContext& ctx, const RingPedersen& rp, const PaillierSecret& sk, const Int& lambda) {
  PrmProof proof;
  std::vector<Int> nonces(kRepetitions);
  proof.a.resize(kRepetitions);
  parallel_each(kRepetitions, [&](std::size_t i) {
    nonces[i] = random_below(sk.phi());
    proof.a[i] = sk.pow_mod_n(rp.t, nonces[i]);
  });
  auto e = prm_challenges(ctx, rp, proof.a);
  for (std::size_t i = 0; i < kRepetitions; ++i) {
    // Adding λ·e_i without branching on the public bit keeps the code uniform anyway.
    proof.z.push_back(mod(nonces[i] + lambda * static_cast<unsigned long>(e[i]), sk.phi()));
    // When e_i is 1, a nonce and its published z_i together give away λ, so the nonce is erased as
    // soon as it has been used.
    wipe(nonces[i]);
  }
  return proof;
}

base::Result<void> prm_verify(const ProofContext& ctx, const RingPedersen& rp, const PrmProof& proof) {
  if (proof.a.size() != kRepetitions || proof.z.size() != kRepetitions)
    return base::Error{"Πprm: wrong number of rounds"};
  BASE_TRY(rp.check());
  auto e = prm_challenges(ctx, rp, proof.a);
  // Every repetition raises the same public t to a public z_i < N: one table of t's powers, shared
  // read-only by the repetitions, makes each a fraction of a full exponentiation.
  const FixedBasePowm t_pow(rp.t, rp.n, bit_length(rp.n));
  return parallel_check(kRepetitions, [&](std::size_t i) -> base::Result<void> {
    if (!is_unit(proof.a[i], rp.n)) return base::Error{"Πprm: commitment not in Z*_N"};
    // The prover reduces z_i mod φ(N), which is below N, so no honest response is refused. The
    // limit also keeps the exponent within the bit length the table was built for.
    if (proof.z[i] < 0 || proof.z[i] >= rp.n) return base::Error{"Πprm: response out of range"};
    // Answers to both values of the bit would give λ as their difference, since t^(z − z') = s. A
    // prover without such a λ can therefore prepare for only one value, and passes a repetition
    // with chance at most one half.
    Int rhs = e[i] ? mod(proof.a[i] * rp.s, rp.n) : proof.a[i];
    if (t_pow.pow(proof.z[i]) != rhs) return base::Error{"Πprm: check failed"};
    return {};
  });
}

void PrmProof::encode(Writer& w) const {
  // One count covers both lists, so a and z must have equal length; decode() reads that many of
  // each.
  w.u32(static_cast<std::uint32_t>(a.size()));
  for (const auto& x : a) w.integer(x);
  for (const auto& x : z) w.integer(x);
}

base::Result<PrmProof> PrmProof::decode(Reader& r) {
  PrmProof p;
  CGGMP_READ(count, r.count(kRepetitions));
  for (auto* v : {&p.a, &p.z}) {
    for (std::uint32_t i = 0; i < count; ++i) {
      CGGMP_READ(x, r.integer(kMaxModulusBits));
      v->push_back(std::move(x));
    }
  }
  return p;
}

// ---------------------------------------------------------------- Πfac

namespace {
// Rounds down: isqrt(35) is 5.
Int isqrt(const Int& n) {
  Int r;
  mpz_sqrt(r.get_mpz_t(), n.get_mpz_t());
  return r;
}

// Absorbs the full first message, sigma included, because the third check in fac_verify uses it.
// The responses are left out as they are computed from e.
Int fac_challenge(const ProofContext& ctx, const RingPedersen& rp, const Int& n_i, const FacProof& p) {
  Transcript tr("pi-fac");
  tr.context(ctx);
  absorb_rp(tr, rp).integer("Ni", n_i);
  tr.integer("P", p.p).integer("Q", p.q).integer("A", p.a).integer("B", p.b).integer("T", p.t);
  tr.integer("sigma", p.sigma);
  return tr.challenges().signed_bits(kChallengeBits);
}
}  // namespace

FacProof fac_prove(const ProofContext& ctx, const RingPedersen& rp, const PaillierSecret& sk_i) {
  const Int& n_i = sk_i.pub().n;
  const Int& nj = rp.n;
  const Int root = isqrt(n_i);
  // √N_i is about the size of p and q in a balanced modulus, so masks scaled by it can blur e·p in
  // z1 and e·q in z2. fac_verify rebuilds the same bound from N_i.
  const Int b_alpha = pow2(kEll + kEpsilon) * root;
  // The prover does not know the order of t. An exponent drawn from a range 2^kEll times wider
  // than N_j makes t^mu nearly uniform in ⟨t⟩, which hides p inside the commitment P.
  const Int b_mu = pow2(kEll) * nj;
  Int alpha = random_pm(b_alpha);
  Int beta = random_pm(b_alpha);
  Int mu = random_pm(b_mu);
  Int nu = random_pm(b_mu);
  Int sigma = random_pm(pow2(kEll) * n_i * nj);
  Int r = random_pm(pow2(kEll + kEpsilon) * n_i * nj);
  Int x = random_pm(pow2(kEll + kEpsilon) * nj);
  Int y = random_pm(pow2(kEll + kEpsilon) * nj);
  FacProof pr;
  pr.p = rp.commit_sec(sk_i.p(), mu);
  pr.q = rp.commit_sec(sk_i.q(), nu);
  pr.a = rp.commit_sec(alpha, x);
  pr.b = rp.commit_sec(beta, y);
  pr.t = mod(powm_sec(pr.q, alpha, nj) * powm_sec(rp.t, r, nj), nj);
  pr.sigma = sigma;
  Int e = fac_challenge(ctx, rp, n_i, pr);
  // The responses are plain integers, as the prover knows no group order mod N_j to reduce by.
  // Hence their size matters, and the masks must be wide.
  pr.z1 = alpha + e * sk_i.p();
  pr.z2 = beta + e * sk_i.q();
  pr.w1 = x + e * mu;
  pr.w2 = y + e * nu;
  // Q^p equals s^(p·q)·t^(nu·p). Subtracting nu·p cancels that power of t and leaves sigma, so the
  // verifier can compare with s^N_i·t^sigma.
  pr.v = r + e * (sigma - nu * sk_i.p());
  // sigma is absent from this list because the proof carries it openly.
  for (Int* v : {&alpha, &beta, &mu, &nu, &r, &x, &y}) wipe(*v);
  return pr;
}

base::Result<void> fac_verify(const ProofContext& ctx, const RingPedersen& rp, const Int& n_i, const FacProof& pr,
                              const PaillierSecret* own) {
  const Int& nj = rp.n;
  // e and the other exponents can be negative, which calls for an inverse mod N_j; for units it
  // exists.
  for (const Int* v : {&pr.p, &pr.q, &pr.a, &pr.b, &pr.t})
    if (!is_unit(*v, nj)) return base::Error{"Πfac: commitment not in Z*_N"};
  // Limiting z1 and z2 limits the committed factors to about this bound. As their product is N_i,
  // neither can then be smaller than roughly √N_i / 2^(kEll + kEpsilon).
  const Int bound = pow2(kEll + kEpsilon) * isqrt(n_i);
  if (!in_pm(pr.z1, bound) || !in_pm(pr.z2, bound)) return base::Error{"Πfac: response out of range"};
  Int e = fac_challenge(ctx, rp, n_i, pr);
  if (commit_check(rp, own, pr.z1, pr.w1) != mod(pr.a * powm(pr.p, e, nj), nj))
    return base::Error{"Πfac: first check failed"};
  if (commit_check(rp, own, pr.z2, pr.w2) != mod(pr.b * powm(pr.q, e, nj), nj))
    return base::Error{"Πfac: second check failed"};
  // Ties the two committed factors to N_i: Q^z1 contributes s^(e·p·q), which matches (s^N_i)^e on
  // the right only if p·q = N_i. T accounts for alpha and r.
  Int lhs = mod(pow_check(pr.q, pr.z1, nj, own) * pow_check(rp.t, pr.v, nj, own), nj);
  Int rhs = mod(pr.t * powm(commit_check(rp, own, n_i, pr.sigma), e, nj), nj);
  if (lhs != rhs) return base::Error{"Πfac: third check failed"};
  return {};
}

void FacProof::encode(Writer& w) const {
  // decode() lists the fields in the same order. All eleven are signed integers, so a swap on one
  // side would still parse and only show up as a failed verification.
  for (const Int* x : {&p, &q, &a, &b, &t, &sigma, &z1, &z2, &w1, &w2, &v}) w.integer(*x);
}

base::Result<FacProof> FacProof::decode(Reader& r) {
  FacProof pr;
  for (Int* x : {&pr.p, &pr.q, &pr.a, &pr.b, &pr.t, &pr.sigma, &pr.z1, &pr.z2, &pr.w1, &pr.w2, &pr.v}) {
    CGGMP_READ(v, read_int(r));
    *x = std::move(v);
  }
  return pr;
}

}  // namespace cggmp::zk
