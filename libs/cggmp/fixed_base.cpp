#include "libs/cggmp/fixed_base.h"

#include <algorithm>
#include <cassert>

#include "libs/cggmp/parallel.h"

namespace cggmp {
namespace {

static_assert(GMP_NAIL_BITS == 0, "the Montgomery code below assumes full limbs");

// −m0^{-1} mod 2^GMP_NUMB_BITS for odd m0. Newton's step doubles the correct low bits, and an odd m0
// is its own inverse mod 8, so six steps give 192 bits.
mp_limb_t fb_neg_inverse(mp_limb_t m0) {
  mp_limb_t x = m0;
  for (int i = 0; i < 6; ++i) x *= 2 - m0 * x;
  return -x;
}

// Montgomery arithmetic mod an odd m of n limbs, R = 2^(GMP_NUMB_BITS·n). Values are n limbs in
// [0, m); the scratch holds 2n limbs.
struct FbMont {
  const mp_limb_t* m;
  std::size_t n;
  mp_limb_t m_inv;

  // out = t·R^{-1} mod m for t < m·R in 2n limbs (destroyed). After the i-th step t[i] is zero, so
  // it holds that step's carry, and one addition folds all carries into the high half.
  void redc(mp_limb_t* out, mp_limb_t* t) const {
    const auto sz = static_cast<mp_size_t>(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = mpn_addmul_1(t + i, m, sz, t[i] * m_inv);
    mp_limb_t carry = mpn_add_n(out, t + n, t, sz);
    // The sum is below 2m, so one subtraction brings it into [0, m).
    if (carry || mpn_cmp(out, m, sz) >= 0) mpn_sub_n(out, out, m, sz);
  }
  // out may alias a or b; scratch must not.
  void mul(mp_limb_t* out, const mp_limb_t* a, const mp_limb_t* b, mp_limb_t* scratch) const {
    mpn_mul_n(scratch, a, b, static_cast<mp_size_t>(n));
    redc(out, scratch);
  }
  void sqr(mp_limb_t* out, const mp_limb_t* a, mp_limb_t* scratch) const {
    mpn_sqr(scratch, a, static_cast<mp_size_t>(n));
    redc(out, scratch);
  }
};

// The low `n` limbs of x ≥ 0, zero-padded.
void fb_limbs_of(const Int& x, mp_limb_t* out, std::size_t n) {
  std::size_t used = mpz_size(x.get_mpz_t());
  assert(used <= n);
  const mp_limb_t* src = mpz_limbs_read(x.get_mpz_t());
  std::copy(src, src + used, out);
  std::fill(out + used, out + n, mp_limb_t{0});
}

}  // namespace

FixedBasePowm::FixedBasePowm(const Int& base, const Int& m, std::size_t max_exp_bits, unsigned rows, unsigned cols)
    : base_(mod(base, m)), m_(m), rows_(rows), cols_(cols) {
  assert(m > 0);
  assert(rows >= 1 && rows <= 16 && cols >= 1);
  if (mpz_even_p(m.get_mpz_t())) return;
  // b columns of b bits per row, rows·cols·b ≥ max_exp_bits.
  const std::size_t chunks = std::size_t{rows} * cols;
  col_bits_ = std::max<std::size_t>(1, (max_exp_bits + chunks - 1) / chunks);
  limbs_ = mpz_size(m.get_mpz_t());
  mod_limbs_.resize(limbs_);
  fb_limbs_of(m_, mod_limbs_.data(), limbs_);
  m_inv_ = fb_neg_inverse(mod_limbs_[0]);
  const FbMont mont{mod_limbs_.data(), limbs_, m_inv_};
  const std::size_t patterns = std::size_t{1} << rows;
  table_.assign(cols * patterns * limbs_, 0);
  auto slot = [&](std::size_t col, std::size_t pattern) {
    return table_.data() + (col * patterns + pattern) * limbs_;
  };

  // Chunk k = i·cols + j (row i, column j) starts at bit k·b, so its power base^(2^(k·b)) is the
  // single-row entry of column j for row i. One chain of squarings gives them all.
  std::vector<mp_limb_t> scratch(2 * limbs_);
  Int in_form;
  mpz_mul_2exp(in_form.get_mpz_t(), base_.get_mpz_t(), GMP_NUMB_BITS * limbs_);
  in_form = mod(in_form, m_);
  std::vector<mp_limb_t> power(limbs_);
  fb_limbs_of(in_form, power.data(), limbs_);
  for (std::size_t k = 0; k < chunks; ++k) {
    if (k > 0)
      for (std::size_t s = 0; s < col_bits_; ++s) mont.sqr(power.data(), power.data(), scratch.data());
    std::copy(power.begin(), power.end(), slot(k % cols, std::size_t{1} << (k / cols)));
  }
  // Every other pattern is a smaller pattern times its lowest row; columns are independent.
  parallel_each(cols, [&](std::size_t col) {
    std::vector<mp_limb_t> tmp(2 * limbs_);
    for (std::size_t u = 3; u < patterns; ++u) {
      std::size_t low = u & (~u + 1);
      if (low == u) continue;
      mont.mul(slot(col, u), slot(col, u ^ low), slot(col, low), tmp.data());
    }
  });
}

Int FixedBasePowm::pow(const Int& exp) const {
  const std::size_t chunks = std::size_t{rows_} * cols_;
  const std::size_t covered = chunks * col_bits_;
  if (table_.empty() || exp < 0 || bit_length(exp) > covered) return powm(base_, exp, m_);
  if (exp == 0) return mod(Int(1), m_);

  const std::size_t exp_limbs = (covered + GMP_NUMB_BITS - 1) / GMP_NUMB_BITS;
  std::vector<mp_limb_t> e(exp_limbs);
  fb_limbs_of(exp, e.data(), exp_limbs);
  auto bit = [&](std::size_t pos) -> std::size_t { return (e[pos / GMP_NUMB_BITS] >> (pos % GMP_NUMB_BITS)) & 1; };

  const FbMont mont{mod_limbs_.data(), limbs_, m_inv_};
  std::vector<mp_limb_t> acc(limbs_), scratch(2 * limbs_);
  bool acc_is_one = true;  // skips the squarings and the first multiplication of a 1
  const std::size_t row_bits = cols_ * col_bits_;
  for (std::size_t k = col_bits_; k-- > 0;) {
    if (!acc_is_one) mont.sqr(acc.data(), acc.data(), scratch.data());
    for (std::size_t j = 0; j < cols_; ++j) {
      std::size_t pattern = 0;
      for (std::size_t i = 0; i < rows_; ++i) pattern |= bit(i * row_bits + j * col_bits_ + k) << i;
      if (pattern == 0) continue;
      if (acc_is_one) {
        std::copy(entry(j, pattern), entry(j, pattern) + limbs_, acc.begin());
        acc_is_one = false;
      } else {
        mont.mul(acc.data(), acc.data(), entry(j, pattern), scratch.data());
      }
    }
  }
  // Out of Montgomery form: one reduction of the value itself.
  std::fill(scratch.begin(), scratch.end(), mp_limb_t{0});
  std::copy(acc.begin(), acc.end(), scratch.begin());
  Int r;
  mp_limb_t* out = mpz_limbs_write(r.get_mpz_t(), static_cast<mp_size_t>(limbs_));
  mont.redc(out, scratch.data());
  mpz_limbs_finish(r.get_mpz_t(), static_cast<mp_size_t>(limbs_));
  return r;
}

}  // namespace cggmp
