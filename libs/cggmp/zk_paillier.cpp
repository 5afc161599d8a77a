// Πenc, Πlog* and Πaff-g: the range proofs of presigning (CGGMP21 appendix C).
#include <cassert>

#include "libs/cggmp/params.h"
#include "libs/cggmp/zk_internal.h"

namespace cggmp::zk {
using detail::absorb_rp;
using detail::commit_check;
using detail::is_unit;
using detail::read_int;

namespace {
// Built once on first use. The provers draw alpha from this range and the verifiers test z1
// against it, so both sides must take it from here.
const Int& bound_l_eps() {
  static const Int b = pow2(kEll + kEpsilon);
  return b;
}
const Int& bound_lp_eps() {
  static const Int b = pow2(kEllPrime + kEpsilon);
  return b;
}
}  // namespace

// ---------------------------------------------------------------- Πenc

namespace {
// Takes the statement (N_i, K) and the first message. Prover and verifier both call it, so a
// change of label or order alters e for both, and proofs made before the change no longer verify.
Int enc_challenge(const ProofContext& ctx, const RingPedersen& rp, const Int& n_i, const Int& k_ct, const Int& s,
                  const Int& a, const Int& c) {
  Transcript tr("pi-enc");
  tr.context(ctx);
  absorb_rp(tr, rp).integer("Ni", n_i).integer("K", k_ct).integer("S", s).integer("A", a).integer("C", c);
  return tr.challenges().signed_bits(kChallengeBits);
}
}  // namespace

// One alpha masks k both in the Paillier ciphertext A and in the commitment C, and one z1 answers
// for both. That links the encrypted value to a committed integer whose size can be tested.
EncProof enc_prove(const ProofContext& ctx, const RingPedersen& rp, const PaillierSecret& sk_i, const Int& k_ct,
                   const Int& k, const Int& rho) {
  const Int& n_i = sk_i.pub().n;
  // Must be fresh for each proof. Reusing it with another challenge reveals k: 50 + 3·7 = 71 and
  // 50 + 5·7 = 85 differ by 14, and 14 / (5 − 3) = 7.
  Int alpha = random_pm(bound_l_eps());
  Int mu = random_pm(pow2(kEll) * rp.n);
  Int r = random_unit(n_i);
  Int gamma = random_pm(bound_l_eps() * rp.n);
  EncProof p;
  p.s = rp.commit_sec(k, mu);
  p.a = sk_i.encrypt(alpha, r);
  p.c = rp.commit_sec(alpha, gamma);
  Int e = enc_challenge(ctx, rp, n_i, k_ct, p.s, p.a, p.c);
  p.z1 = alpha + e * k;
  // Paillier randomness combines by multiplication, so this is the randomness of A ⊕ (e ⊙ K).
  // Reducing mod N_i is harmless, since r^N_i mod N_i² depends only on r mod N_i.
  p.z2 = mod(r * powm_sec(rho, e, n_i), n_i);
  p.z3 = gamma + e * mu;
  for (Int* x : {&alpha, &mu, &r, &gamma}) wipe(*x);
  return p;
}

base::Result<void> enc_verify(const ProofContext& ctx, const RingPedersen& rp, const PaillierPublic& pk_i,
                              const Int& k_ct, const EncProof& p, const PaillierSecret* own) {
  if (!pk_i.check_ciphertext(k_ct) || !pk_i.check_ciphertext(p.a)) return base::Error{"Πenc: ciphertext not in Z*_N²"};
  if (!is_unit(p.s, rp.n) || !is_unit(p.c, rp.n)) return base::Error{"Πenc: commitment not in Z*_N"};
  if (!is_unit(p.z2, pk_i.n)) return base::Error{"Πenc: z2 not in Z*_N"};
  // A passing z1 places k only within roughly ±2^(kEll + kEpsilon), wider than the ±2^kEll an
  // honest prover starts from. Protocol bounds have to allow for that gap.
  if (!in_pm(p.z1, bound_l_eps())) return base::Error{"Πenc: z1 out of range"};
  Int e = enc_challenge(ctx, rp, pk_i.n, k_ct, p.s, p.a, p.c);
  // Both sides encrypt alpha + e·k under randomness z2. This fixes k only modulo N_i; the
  // commitment check below, using the same z1, ties it to an integer.
  if (pk_i.add(p.a, pk_i.mul_public(e, k_ct)) != pk_i.encrypt(p.z1, p.z2))
    return base::Error{"Πenc: encryption check failed"};
  if (commit_check(rp, own, p.z1, p.z3) != mod(p.c * powm(p.s, e, rp.n), rp.n))
    return base::Error{"Πenc: commitment check failed"};
  return {};
}

void EncProof::encode(Writer& w) const {
  for (const Int* x : {&s, &a, &c, &z1, &z2, &z3}) w.integer(*x);
}

base::Result<EncProof> EncProof::decode(Reader& r) {
  EncProof p;
  for (Int* x : {&p.s, &p.a, &p.c, &p.z1, &p.z2, &p.z3}) {
    CGGMP_READ(v, read_int(r));
    *x = std::move(v);
  }
  return p;
}

// ---------------------------------------------------------------- Πlog*

namespace {
// The base is absorbed along with X because the claim X = x·B is relative to it: the same X over
// another base is another statement.
Int log_star_challenge(const ProofContext& ctx, const RingPedersen& rp, const Int& n_i, const Int& c,
                       const Point& x_pub, const Point& base, const LogStarProof& p) {
  Transcript tr("pi-log*");
  tr.context(ctx);
  absorb_rp(tr, rp).integer("Ni", n_i).integer("C", c).point("X", x_pub).point("B", base);
  tr.integer("S", p.s).integer("A", p.a).point("Y", p.y).integer("D", p.d);
  return tr.challenges().signed_bits(kChallengeBits);
}
}  // namespace

// Works like enc_prove with a third view of alpha on the curve, Y = alpha·B. A single z1 then has
// to satisfy the ciphertext, the point and the commitment, so all three must hold the same x.
LogStarProof log_star_prove(const ProofContext& ctx, const RingPedersen& rp, const PaillierSecret& sk_i,
                            const Int& c, const Point& x_pub, const Point& base, const Int& x, const Int& rho) {
  const Int& n_i = sk_i.pub().n;
  Int alpha = random_pm(bound_l_eps());
  Int mu = random_pm(pow2(kEll) * rp.n);
  Int r = random_unit(n_i);
  Int gamma = random_pm(bound_l_eps() * rp.n);
  LogStarProof p;
  p.s = rp.commit_sec(x, mu);
  p.a = sk_i.encrypt(alpha, r);
  p.y = mul(base, alpha);
  p.d = rp.commit_sec(alpha, gamma);
  Int e = log_star_challenge(ctx, rp, n_i, c, x_pub, base, p);
  p.z1 = alpha + e * x;
  p.z2 = mod(r * powm_sec(rho, e, n_i), n_i);
  p.z3 = gamma + e * mu;
  for (Int* v : {&alpha, &mu, &r, &gamma}) wipe(*v);
  return p;
}

base::Result<void> log_star_verify(const ProofContext& ctx, const RingPedersen& rp, const PaillierPublic& pk_i,
                                   const Int& c, const Point& x_pub, const Point& base, const LogStarProof& p,
                                   const PaillierSecret* own) {
  if (!pk_i.check_ciphertext(c) || !pk_i.check_ciphertext(p.a)) return base::Error{"Πlog*: ciphertext not in Z*_N²"};
  if (!is_unit(p.s, rp.n) || !is_unit(p.d, rp.n)) return base::Error{"Πlog*: commitment not in Z*_N"};
  if (!is_unit(p.z2, pk_i.n)) return base::Error{"Πlog*: z2 not in Z*_N"};
  if (!in_pm(p.z1, bound_l_eps())) return base::Error{"Πlog*: z1 out of range"};
  Int e = log_star_challenge(ctx, rp, pk_i.n, c, x_pub, base, p);
  if (pk_i.encrypt(p.z1, p.z2) != pk_i.add(p.a, pk_i.mul_public(e, c)))
    return base::Error{"Πlog*: encryption check failed"};
  // Holds because z1·B = alpha·B + e·x·B. The curve sees x only modulo the group order, so this
  // equation needs the range test and the other two checks beside it.
  if (!(mul(base, p.z1) == p.y + mul(x_pub, e))) return base::Error{"Πlog*: group check failed"};
  if (commit_check(rp, own, p.z1, p.z3) != mod(p.d * powm(p.s, e, rp.n), rp.n))
    return base::Error{"Πlog*: commitment check failed"};
  return {};
}

void LogStarProof::encode(Writer& w) const {
  w.integer(s).integer(a).point(y).integer(d).integer(z1).integer(z2).integer(z3);
}

base::Result<LogStarProof> LogStarProof::decode(Reader& r) {
  LogStarProof p;
  // The fields are read one by one because the point Y sits between integers; the order is that of
  // encode().
  CGGMP_READ(s, read_int(r));
  CGGMP_READ(a, read_int(r));
  CGGMP_READ(y, r.point());
  CGGMP_READ(d, read_int(r));
  CGGMP_READ(z1, read_int(r));
  CGGMP_READ(z2, read_int(r));
  CGGMP_READ(z3, read_int(r));
  p.s = std::move(s), p.a = std::move(a), p.y = y, p.d = std::move(d);
  p.z1 = std::move(z1), p.z2 = std::move(z2), p.z3 = std::move(z3);
  return p;
}

// ---------------------------------------------------------------- Πaff-g

namespace {
// Both Paillier moduli are absorbed: C and D live under N_j, Y under N_i, and a proof must not
// carry over to another pair of keys.
Int aff_g_challenge(const ProofContext& ctx, const RingPedersen& rp, const AffGStatement& st, const AffGProof& p) {
  Transcript tr("pi-aff-g");
  tr.context(ctx);
  absorb_rp(tr, rp).integer("Nj", st.pk_j.n).integer("Ni", st.pk_i.n);
  tr.integer("C", st.c).integer("D", st.d).integer("Y", st.y).point("X", st.x);
  tr.integer("A", p.a).point("Bx", p.bx).integer("By", p.by).integer("E", p.e).integer("S", p.s);
  tr.integer("F", p.f).integer("T", p.t);
  return tr.challenges().signed_bits(kChallengeBits);
}
}  // namespace

// Runs two masked secrets in parallel, alpha for x and beta for y. beta has its own range because
// y is bounded by kEllPrime, not kEll.
AffGProof aff_g_prove(const ProofContext& ctx, const RingPedersen& rp, const AffGStatement& st,
                      const PaillierSecret& sk_i, const Int& x, const Int& y, const Int& rho, const Int& rho_y) {
  Int alpha = random_pm(bound_l_eps());
  Int beta = random_pm(bound_lp_eps());
  Int r = random_unit(st.pk_j.n);
  Int ry = random_unit(st.pk_i.n);
  Int gamma = random_pm(bound_l_eps() * rp.n);
  Int delta = random_pm(bound_l_eps() * rp.n);
  Int m = random_pm(pow2(kEll) * rp.n);
  Int mu = random_pm(pow2(kEll) * rp.n);
  AffGProof p;
  // Repeats the construction of D with the masks in place of x and y. alpha is secret and so goes
  // through mul(); the verifier's mul_public() handles only published exponents.
  p.a = st.pk_j.add(st.pk_j.mul(alpha, st.c), st.pk_j.encrypt(beta, r));
  p.bx = mul_base(alpha);
  p.by = sk_i.encrypt(beta, ry);
  p.e = rp.commit_sec(alpha, gamma);
  p.s = rp.commit_sec(x, m);
  p.f = rp.commit_sec(beta, delta);
  p.t = rp.commit_sec(y, mu);
  // The local e is the challenge, whereas the field p.e is the commitment to alpha. gamma and m
  // combine into z3, delta and mu into z4.
  Int e = aff_g_challenge(ctx, rp, st, p);
  p.z1 = alpha + e * x;
  p.z2 = beta + e * y;
  p.z3 = gamma + e * m;
  p.z4 = delta + e * mu;
  // Each randomness stays with its own key: w belongs to D under N_j, wy to Y under N_i.
  p.w = mod(r * powm_sec(rho, e, st.pk_j.n), st.pk_j.n);
  p.wy = mod(ry * powm_sec(rho_y, e, st.pk_i.n), st.pk_i.n);
  for (Int* v : {&alpha, &beta, &r, &ry, &gamma, &delta, &m, &mu}) wipe(*v);
  return p;
}

base::Result<void> aff_g_verify(const ProofContext& ctx, const RingPedersen& rp, const AffGStatement& st,
                                const AffGProof& p, const PaillierSecret* own) {
  const auto& pj = st.pk_j;
  const auto& pi = st.pk_i;
  if (!pj.check_ciphertext(st.c) || !pj.check_ciphertext(st.d) || !pj.check_ciphertext(p.a))
    return base::Error{"Πaff-g: ciphertext not in Z*_N²"};
  if (!pi.check_ciphertext(st.y) || !pi.check_ciphertext(p.by)) return base::Error{"Πaff-g: ciphertext not in Z*_N²"};
  for (const Int* v : {&p.e, &p.s, &p.f, &p.t})
    if (!is_unit(*v, rp.n)) return base::Error{"Πaff-g: commitment not in Z*_N"};
  if (!is_unit(p.w, pj.n) || !is_unit(p.wy, pi.n)) return base::Error{"Πaff-g: randomness not in Z*_N"};
  if (!in_pm(p.z1, bound_l_eps())) return base::Error{"Πaff-g: z1 out of range"};
  if (!in_pm(p.z2, bound_lp_eps())) return base::Error{"Πaff-g: z2 out of range"};
  Int e = aff_g_challenge(ctx, rp, st, p);
  // C and D are under the verifier's own key when it passes it: encrypt by CRT then.
  const bool own_pj = own && own->pub().n == pj.n;
  Int enc_z2 = own_pj ? own->encrypt(p.z2, p.w) : pj.encrypt(p.z2, p.w);
  // If C holds 5, x = 3 and y = 4, then D holds 19. With alpha = 10, beta = 20 and e = 2, A holds
  // 70, z1 = 16 and z2 = 28, and both sides encrypt 16·5 + 28 = 70 + 2·19 = 108.
  if (pj.add(pj.mul_public(p.z1, st.c), enc_z2) != pj.add(p.a, pj.mul_public(e, st.d)))
    return base::Error{"Πaff-g: affine check failed"};
  if (!(mul_base(p.z1) == p.bx + mul(st.x, e))) return base::Error{"Πaff-g: group check failed"};
  // Uses the same z2 as the affine check, which forces the y added into D to be the one encrypted
  // in Y under the prover's key.
  if (pi.encrypt(p.z2, p.wy) != pi.add(p.by, pi.mul_public(e, st.y)))
    return base::Error{"Πaff-g: encryption check failed"};
  if (commit_check(rp, own, p.z1, p.z3) != mod(p.e * powm(p.s, e, rp.n), rp.n))
    return base::Error{"Πaff-g: first commitment check failed"};
  if (commit_check(rp, own, p.z2, p.z4) != mod(p.f * powm(p.t, e, rp.n), rp.n))
    return base::Error{"Πaff-g: second commitment check failed"};
  return {};
}

void AffGProof::encode(Writer& w) const {
  w.integer(a).point(bx);
  // this->w names the proof field, because the Writer parameter w hides it.
  for (const Int* x : {&by, &e, &s, &f, &t, &z1, &z2, &z3, &z4, &this->w, &wy}) w.integer(*x);
}

base::Result<AffGProof> AffGProof::decode(Reader& r) {
  AffGProof p;
  CGGMP_READ(a, read_int(r));
  CGGMP_READ(bx, r.point());
  p.a = std::move(a);
  p.bx = bx;
  // Follows the order of encode() after A and the point Bx. Only the encoding and the integer size
  // are checked here; ranges and group membership wait for aff_g_verify.
  for (Int* x : {&p.by, &p.e, &p.s, &p.f, &p.t, &p.z1, &p.z2, &p.z3, &p.z4, &p.w, &p.wy}) {
    CGGMP_READ(v, read_int(r));
    *x = std::move(v);
  }
  return p;
}

}  // namespace cggmp::zk
