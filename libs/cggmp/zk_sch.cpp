/*
 * Non-interactive Schnorr proof of knowledge of x behind X = x·B: the prover commits, hashes
 * context, statement and commitment into a challenge, and answers it; the verifier recomputes that
 * challenge from the same inputs.
 */
#include "libs/cggmp/zk.h"

namespace cggmp::zk {
namespace {
Scalar sch_challenge(const ProofContext& ctx, const Point& x_pub, const Point& a) {
  Transcript tr("pi-sch");
  tr.context(ctx).point("X", x_pub).point("A", a);
  return tr.challenges().scalar();
}
}  // namespace

SchCommitment sch_commit() {
  SchCommitment c;
  // Use a commitment for one proof only: two answers under the same alpha with different
  // challenges reveal x.
  c.alpha = Scalar::random();
  c.a = Point::mul_base(c.alpha);
  return c;
}

Scalar sch_prove(const ProofContext& ctx, const Point& x_pub, const SchCommitment& c, const Scalar& x) {
  return c.alpha + sch_challenge(ctx, x_pub, c.a) * x;
}

base::Result<void> sch_verify(const ProofContext& ctx, const Point& x_pub, const Point& a, const Scalar& z) {
  Scalar e = sch_challenge(ctx, x_pub, a);
  // For an honest z = alpha + e·x, both sides equal alpha·B + e·X.
  if (!(Point::mul_base(z) == a + x_pub * e)) return base::Error{"Schnorr proof does not verify"};
  return {};
}

}  // namespace cggmp::zk
