// The zero-knowledge proofs of CGGMP21 (ePrint 2021/060, section 6 and appendix C), non-interactive
// by Fiat–Shamir over a Transcript bound to the ProofContext.
//
// Naming follows the paper: the prover is party i with Paillier modulus N_i (whose factorisation it
// knows); the verifier is party j, whose ring-Pedersen parameters R_j = (N_j, s_j, t_j) the range
// proofs commit under. Every verify() checks the ranges of the responses and that every ciphertext
// and commitment it is given lies in its group, so a malformed proof is an error, never a crash.
// Proofs are plain values; their secret nonces live only inside prove().
//
// The range proofs are always checked by the owner of R_j, who knows the factorisation of N_j.
// Passing that key as `verifier_key` (it must be the key of rp.n) lets the checks run mod p and q
// with exponents reduced mod p − 1 and q − 1, constant-time since the reductions depend on the
// primes; the result is the same as without it.
#pragma once

#include <vector>

#include "libs/base/result.h"
#include "libs/cggmp/bigint.h"
#include "libs/cggmp/curve.h"
#include "libs/cggmp/paillier.h"
#include "libs/cggmp/transcript.h"
#include "libs/cggmp/wire.h"

namespace cggmp::zk {

// Πsch: knowledge of x with X = x·G, commit-then-prove (the commitment A goes out first, hashed).
struct SchCommitment {
  Scalar alpha;  // secret nonce
  Point a;
};
SchCommitment sch_commit();
Scalar sch_prove(const ProofContext& ctx, const Point& x_pub, const SchCommitment& c, const Scalar& x);
base::Result<void> sch_verify(const ProofContext& ctx, const Point& x_pub, const Point& a, const Scalar& z);

// Πenc: K = enc_{N_i}(k; ρ) with k ∈ ±2^ℓ.
struct EncProof {
  Int s, a, c;     // first message
  Int z1, z2, z3;  // response
  void encode(Writer& w) const;
  static base::Result<EncProof> decode(Reader& r);
};
EncProof enc_prove(const ProofContext& ctx, const RingPedersen& rp, const PaillierSecret& sk_i, const Int& k_ct,
                   const Int& k, const Int& rho);
base::Result<void> enc_verify(const ProofContext& ctx, const RingPedersen& rp, const PaillierPublic& pk_i,
                              const Int& k_ct, const EncProof& proof, const PaillierSecret* verifier_key = nullptr);

// Πlog*: C = enc_{N_i}(x; ρ) and X = x·B with x ∈ ±2^ℓ.
struct LogStarProof {
  Int s, a;
  Point y;
  Int d;
  Int z1, z2, z3;
  void encode(Writer& w) const;
  static base::Result<LogStarProof> decode(Reader& r);
};
LogStarProof log_star_prove(const ProofContext& ctx, const RingPedersen& rp, const PaillierSecret& sk_i,
                            const Int& c, const Point& x_pub, const Point& base, const Int& x, const Int& rho);
base::Result<void> log_star_verify(const ProofContext& ctx, const RingPedersen& rp, const PaillierPublic& pk_i,
                                   const Int& c, const Point& x_pub, const Point& base, const LogStarProof& proof,
                                   const PaillierSecret* verifier_key = nullptr);

// Πaff-g: D = (x ⊙ C) ⊕ enc_{N_j}(y; ρ), Y = enc_{N_i}(y; ρ_y), X = x·G, with x ∈ ±2^ℓ and
// y ∈ ±2^ℓ'. C and D are under the verifier's key N_j, Y under the prover's N_i.
struct AffGProof {
  Int a;
  Point bx;
  Int by, e, s, f, t;
  Int z1, z2, z3, z4, w, wy;
  void encode(Writer& w) const;
  static base::Result<AffGProof> decode(Reader& r);
};
struct AffGStatement {
  const PaillierPublic& pk_j;  // verifier's Paillier key (C, D)
  const PaillierPublic& pk_i;  // prover's Paillier key (Y)
  const Int& c;
  const Int& d;
  const Int& y;
  const Point& x;
};
AffGProof aff_g_prove(const ProofContext& ctx, const RingPedersen& rp, const AffGStatement& st,
                      const PaillierSecret& sk_i, const Int& x, const Int& y, const Int& rho, const Int& rho_y);
base::Result<void> aff_g_verify(const ProofContext& ctx, const RingPedersen& rp, const AffGStatement& st,
                                const AffGProof& proof, const PaillierSecret* verifier_key = nullptr);

// Πmod: N is a Paillier–Blum modulus (N = pq, p ≡ q ≡ 3 mod 4, gcd(N, φ(N)) = 1).
struct ModProof {
  Int w;
  struct Round {
    Int x;
    std::uint8_t a = 0, b = 0;
    Int z;
  };
  std::vector<Round> rounds;
  void encode(Writer& w) const;
  static base::Result<ModProof> decode(Reader& r);
};
base::Result<ModProof> mod_prove(const ProofContext& ctx, const PaillierSecret& sk);
base::Result<void> mod_verify(const ProofContext& ctx, const Int& n, const ModProof& proof);

// Πprm: s ∈ ⟨t⟩ in Z*_N (knowledge of λ with s = t^λ), m binary challenges.
struct PrmProof {
  std::vector<Int> a;
  std::vector<Int> z;
  void encode(Writer& w) const;
  static base::Result<PrmProof> decode(Reader& r);
};
PrmProof prm_prove(const ProofContext& ctx, const RingPedersen& rp, const PaillierSecret& sk, const Int& lambda);
base::Result<void> prm_verify(const ProofContext& ctx, const RingPedersen& rp, const PrmProof& proof);

// Πfac: N_i = p·q with p, q > 2^ℓ (no small factor), under the verifier's ring-Pedersen R_j.
struct FacProof {
  Int p, q, a, b, t, sigma;
  Int z1, z2, w1, w2, v;
  void encode(Writer& w) const;
  static base::Result<FacProof> decode(Reader& r);
};
FacProof fac_prove(const ProofContext& ctx, const RingPedersen& rp, const PaillierSecret& sk_i);
base::Result<void> fac_verify(const ProofContext& ctx, const RingPedersen& rp, const Int& n_i, const FacProof& proof,
                              const PaillierSecret* verifier_key = nullptr);

}  // namespace cggmp::zk
