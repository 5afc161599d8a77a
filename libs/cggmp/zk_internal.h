// Helpers shared by the proof files only.
#pragma once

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

inline base::Result<Int> read_int(Reader& r) { return r.integer(kMaxIntBits); }

}  // namespace cggmp::zk::detail
