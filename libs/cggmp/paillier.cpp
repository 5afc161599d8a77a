/*
 * Implements Paillier encryption and the ring-Pedersen commitments built on the same moduli.
 * PaillierPublic works directly mod N²; PaillierSecret knows p and q, does each power modulo the
 * two prime parts and joins the halves by the Chinese remainder theorem. Its constructor
 * precomputes the inverses that the joins and decryption need. Operations on secret exponents go
 * through powm_sec, and most intermediate values are wiped before returning.
 */
#include "libs/cggmp/paillier.h"

#include <cassert>

namespace cggmp {

PaillierPublic PaillierPublic::from_n(Int n) {
  PaillierPublic k;
  // Computed before n is moved from.
  k.nn = n * n;
  k.n = std::move(n);
  return k;
}

Int PaillierPublic::encrypt(const Int& m, const Int& r) const {
  // (1 + N)^m equals 1 + m·N mod N², which saves a power. With N = 15 and m = 2, 16² = 256 and 1 +
  // 30 = 31 agree mod 225.
  Int g = mod(1 + mod(m, n) * n, nn);
  // The exponent N is public; GMP's timing depends on the exponent, not on the base r.
  Int rn = powm(r, n, nn);
  Int c = mod(g * rn, nn);
  wipe(g);
  wipe(rn);
  return c;
}

// r is returned along with c and must stay as secret as m: whoever knows r can strip r^N from c
// and read m.
std::pair<Int, Int> PaillierPublic::encrypt(const Int& m) const {
  Int r = random_unit(n);
  Int c = encrypt(m, r);
  return {std::move(c), std::move(r)};
}

// Multiplying ciphertexts adds their plaintexts mod N, and raising one to the power k multiplies
// its plaintext by k.
Int PaillierPublic::add(const Int& c1, const Int& c2) const { return mod(c1 * c2, nn); }

Int PaillierPublic::mul(const Int& k, const Int& c) const { return powm_sec(c, k, nn); }

Int PaillierPublic::mul_public(const Int& k, const Int& c) const { return powm(c, k, nn); }

base::Result<void> PaillierPublic::check_ciphertext(const Int& c) const {
  if (c <= 0 || c >= nn) return base::Error{"ciphertext out of range"};
  Int g;
  mpz_gcd(g.get_mpz_t(), c.get_mpz_t(), n.get_mpz_t());
  if (g != 1) return base::Error{"ciphertext is not a unit mod N"};
  return {};
}

namespace {
// L(u) = (u − 1) / d
Int ell(const Int& u, const Int& d) {
  Int r = u - 1;
  // mpz_divexact is correct only when d divides u − 1. Fermat's little theorem ensures this for u
  // = x^(p−1) with x coprime to p, so decrypt() needs a ciphertext that is a unit mod N.
  mpz_divexact(r.get_mpz_t(), r.get_mpz_t(), d.get_mpz_t());
  return r;
}
}  // namespace

// p and q must be distinct primes; with p = q the inverses taken below would not exist.
PaillierSecret::PaillierSecret(Int p, Int q) : p_(std::move(p)), q_(std::move(q)) {
  assert(p_ != q_);
  install_zeroising_allocator();
  pub_ = PaillierPublic::from_n(p_ * q_);
  phi_ = (p_ - 1) * (q_ - 1);
  p2_ = p_ * p_;
  q2_ = q_ * q_;
  p2_inv_q2_ = invert(p2_, q2_).value();
  q_inv_p_ = invert(q_, p_).value();
  // g = 1 + N
  Int g = 1 + pub_.n;
  hp_ = invert(ell(powm(mod(g, p2_), p_ - 1, p2_), p_), p_).value();
  hq_ = invert(ell(powm(mod(g, q2_), q_ - 1, q2_), q_), q_).value();
}

PaillierSecret::~PaillierSecret() {
  for (Int* x : {&p_, &q_, &phi_, &p2_, &q2_, &p2_inv_q2_, &q_inv_p_, &hp_, &hq_}) wipe(*x);
}

// For p² = 9, q² = 25 and residues 2 and 3, the inverse of 9 is 14, diff is 14 and the result 2 +
// 14·9 = 128, which is 2 mod 9 and 3 mod 25.
Int PaillierSecret::crt_n2(const Int& a_p2, const Int& a_q2) const {
  Int diff = mod((a_q2 - a_p2) * p2_inv_q2_, q2_);
  return a_p2 + diff * p2_;
}

Int PaillierSecret::encrypt(const Int& m, const Int& r) const {
  // r^N mod p² with the exponent reduced mod φ(p²) = p(p−1); likewise mod q².
  Int ep = mod(pub_.n, p_ * (p_ - 1));
  Int eq = mod(pub_.n, q_ * (q_ - 1));
  Int rp = powm_sec(mod(r, p2_), ep, p2_);
  Int rq = powm_sec(mod(r, q2_), eq, q2_);
  Int rn = crt_n2(rp, rq);
  Int g = mod(1 + mod(m, pub_.n) * pub_.n, pub_.nn);
  Int c = mod(g * rn, pub_.nn);
  for (Int* x : {&ep, &eq, &rp, &rq, &rn, &g}) wipe(*x);
  return c;
}

std::pair<Int, Int> PaillierSecret::encrypt(const Int& m) const {
  Int r = random_unit(pub_.n);
  Int c = encrypt(m, r);
  return {std::move(c), std::move(r)};
}

Int PaillierSecret::decrypt(const Int& c) const {
  Int up = powm_sec(mod(c, p2_), p_ - 1, p2_);
  Int uq = powm_sec(mod(c, q2_), q_ - 1, q2_);
  Int mp = mod(ell(up, p_) * hp_, p_);
  Int mq = mod(ell(uq, q_) * hq_, q_);
  // m = mq + q·((mp − mq)·q^{-1} mod p)
  Int m = mq + q_ * mod((mp - mq) * q_inv_p_, p_);
  // Plaintexts are signed: the upper half of the range stands for negatives. With N = 15, 13
  // becomes −2 and 7 stays 7.
  if (m > pub_.n / 2) m -= pub_.n;
  for (Int* x : {&up, &uq, &mp, &mq}) wipe(*x);
  return m;
}

// Reducing e mod p − 1 and q − 1 keeps the value only when x is coprime to N.
Int PaillierSecret::pow_mod_n(const Int& x, const Int& e) const {
  Int ep = mod(e, p_ - 1);
  Int eq = mod(e, q_ - 1);
  Int xp = powm_sec(mod(x, p_), ep, p_);
  Int xq = powm_sec(mod(x, q_), eq, q_);
  Int r = xq + q_ * mod((xp - xq) * q_inv_p_, p_);
  for (Int* v : {&ep, &eq, &xp, &xq}) wipe(*v);
  return r;
}

Int RingPedersen::commit(const Int& x, const Int& y) const { return mod(powm(s, x, n) * powm(t, y, n), n); }

Int RingPedersen::commit_sec(const Int& x, const Int& y) const {
  return mod(powm_sec(s, x, n) * powm_sec(t, y, n), n);
}

base::Result<void> RingPedersen::check() const {
  if (bit_length(n) < kPaillierModulusBits) return base::Error{"ring-Pedersen modulus is shorter than 3072 bits"};
  if (mpz_even_p(n.get_mpz_t())) return base::Error{"ring-Pedersen modulus is even"};
  for (const Int* v : {&s, &t}) {
    // Excludes 0, 1 and −1 mod N, whose powers take at most two values.
    if (*v <= 1 || *v >= n - 1) return base::Error{"ring-Pedersen parameter out of range"};
    Int g;
    mpz_gcd(g.get_mpz_t(), v->get_mpz_t(), n.get_mpz_t());
    if (g != 1) return base::Error{"ring-Pedersen parameter shares a factor with N"};
  }
  if (s == t) return base::Error{"ring-Pedersen parameters s and t are equal"};
  return {};
}

// s is a power of the square t, and the returned lambda is that exponent. It must stay secret,
// since knowing it allows one commitment to be opened to different values.
std::pair<RingPedersen, Int> generate_ring_pedersen(const PaillierSecret& sk) {
  const Int& n = sk.pub().n;
  for (;;) {
    Int r = random_unit(n);
    Int t = mod(r * r, n);
    Int lambda = random_below(sk.phi());
    Int s = sk.pow_mod_n(t, lambda);
    RingPedersen rp{n, s, t};
    wipe(r);
    // lambda = 0 would give s = 1, for example, which check() refuses; the loop then draws
    // everything afresh.
    if (!rp.check()) continue;
    return {std::move(rp), std::move(lambda)};
  }
}

}  // namespace cggmp
