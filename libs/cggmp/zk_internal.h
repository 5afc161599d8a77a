// Helpers shared by the proof files only.
#pragma once

#include <cassert>

#include "libs/cggmp/params.h"
#include "libs/cggmp/zk.h"

namespace cggmp::zk::detail {

// 0 < x < n and gcd(x, n) = 1.
inline bool is_unit(const Int& x, const Int& n) {
  if (x <= 0 || x >= n) return false;
  Int g;
  mpz_gcd(g.get_mpz_t(), x.get_mpz_t(), n.get_mpz_t());
  return g == 1;
}

inline Transcript& absorb_rp(Transcript& tr, const RingPedersen& rp) {
  return tr.integer("rp.N", rp.n).integer("rp.s", rp.s).integer("rp.t", rp.t);
}

// s^x·t^y mod N, by CRT when the verifier's own key for N is at hand.
inline Int commit_check(const RingPedersen& rp, const PaillierSecret* own, const Int& x, const Int& y) {
  if (!own) return rp.commit(x, y);
  assert(own->pub().n == rp.n);
  return mod(own->pow_mod_n(rp.s, x) * own->pow_mod_n(rp.t, y), rp.n);
}

// b^x mod N likewise.
inline Int pow_check(const Int& b, const Int& x, const Int& n, const PaillierSecret* own) {
  if (!own) return powm(b, x, n);
  return own->pow_mod_n(b, x);
}

inline base::Result<Int> read_int(Reader& r) { return r.integer(kMaxIntBits); }

}  // namespace cggmp::zk::detail
