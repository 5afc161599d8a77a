// Paillier encryption with N = p·q (two safe primes) and the ring-Pedersen parameters on the same N.
//
// Plaintexts are signed: enc(m; r) = (1 + m·N)·r^N mod N² for m in ±(N−1)/2, and decryption returns
// the representative in that symmetric range, because the MtA values of presigning are differences
// that may be negative. The secret key decrypts and encrypts by CRT (mod p² and q²), with secret
// exponents through mpz_powm_sec. Every ciphertext that arrives from a peer is checked first:
// 0 < C < N² and gcd(C, N) = 1.
//
// Ring-Pedersen: t = r² mod N, s = t^λ mod N with λ ← Z_φ(N); a commitment is s^x·t^y mod N with
// signed exponents. Parameters received from a peer are checked for size and for s, t being units
// other than 0 and 1.
#pragma once

#include "libs/base/result.h"
#include "libs/cggmp/bigint.h"

namespace cggmp {

inline constexpr unsigned kPaillierModulusBits = 3072;

struct PaillierPublic {
  Int n;
  Int nn;  // N²

  static PaillierPublic from_n(Int n);
  // Plain encryption with the public key only.
  Int encrypt(const Int& m, const Int& r) const;
  // Samples r ← Z*_N; returns (C, r).
  std::pair<Int, Int> encrypt(const Int& m) const;
  Int add(const Int& c1, const Int& c2) const;
  // k ⊙ C = C^k mod N²; k may be negative and may be secret (constant-time exponentiation).
  Int mul(const Int& k, const Int& c) const;
  Int mul_public(const Int& k, const Int& c) const;
  base::Result<void> check_ciphertext(const Int& c) const;
};

class PaillierSecret {
 public:
  // p, q distinct odd primes (safe primes in use). Asserts p ≠ q.
  PaillierSecret(Int p, Int q);
  PaillierSecret(const PaillierSecret&) = default;
  PaillierSecret& operator=(const PaillierSecret&) = default;
  PaillierSecret(PaillierSecret&&) = default;
  PaillierSecret& operator=(PaillierSecret&&) = default;
  ~PaillierSecret();

  const PaillierPublic& pub() const { return pub_; }
  const Int& p() const { return p_; }
  const Int& q() const { return q_; }
  const Int& phi() const { return phi_; }

  // CRT encryption, the same ciphertext as pub().encrypt(m, r).
  Int encrypt(const Int& m, const Int& r) const;
  std::pair<Int, Int> encrypt(const Int& m) const;
  // Signed plaintext in ±(N−1)/2. The ciphertext must have passed check_ciphertext.
  Int decrypt(const Int& c) const;
  // x^e mod N by CRT with the exponent reduced mod φ(p), φ(q); e may be secret.
  Int pow_mod_n(const Int& x, const Int& e) const;

 private:
  Int crt_n2(const Int& a_p2, const Int& a_q2) const;

  PaillierPublic pub_;
  Int p_, q_, phi_;
  Int p2_, q2_, p2_inv_q2_;  // CRT mod N²
  Int q_inv_p_;              // CRT mod N
  Int hp_, hq_;              // L_p((1+N)^(p−1) mod p²)^{-1} mod p, likewise for q
};

struct RingPedersen {
  Int n, s, t;

  // s^x · t^y mod N, exponents public (the verifier's side).
  Int commit(const Int& x, const Int& y) const;
  // The same with secret exponents (the prover's side), constant time in x and y.
  Int commit_sec(const Int& x, const Int& y) const;
  // N of at least kPaillierModulusBits bits, odd; s, t in Z*_N and not 0, ±1.
  base::Result<void> check() const;
};

// Fresh parameters on the modulus of `sk`; returns them with the secret λ (s = t^λ).
std::pair<RingPedersen, Int> generate_ring_pedersen(const PaillierSecret& sk);

}  // namespace cggmp
