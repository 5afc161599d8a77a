#include "libs/cggmp/primes.h"

#include <thread>
#include <vector>

namespace cggmp {
namespace {

constexpr int kPrimalityReps = 40;
constexpr unsigned kSieveLimit = 1u << 18;
constexpr unsigned kWindow = 1u << 16;  // candidates q0 + 2k, k < kWindow

const std::vector<unsigned>& small_odd_primes() {
  static const std::vector<unsigned> primes = [] {
    std::vector<bool> composite(kSieveLimit, false);
    std::vector<unsigned> out;
    for (unsigned i = 3; i < kSieveLimit; i += 2) {
      if (composite[i]) continue;
      out.push_back(i);
      for (std::uint64_t j = std::uint64_t{i} * i; j < kSieveLimit; j += 2 * i) composite[j] = true;
    }
    return out;
  }();
  return primes;
}

bool fermat2(const Int& n) {
  Int r;
  Int two = 2;
  Int e = n - 1;
  mpz_powm(r.get_mpz_t(), two.get_mpz_t(), e.get_mpz_t(), n.get_mpz_t());
  return r == 1;
}

}  // namespace

bool is_probable_prime(const Int& x) { return mpz_probab_prime_p(x.get_mpz_t(), kPrimalityReps) > 0; }

bool is_safe_prime(const Int& p) {
  if (p < 7 || mpz_even_p(p.get_mpz_t())) return false;
  Int q = (p - 1) / 2;
  return is_probable_prime(q) && is_probable_prime(p);
}

base::Result<Int> generate_safe_prime(unsigned bits, const std::atomic<bool>* cancel) {
  assert(bits >= 64);
  install_zeroising_allocator();
  const auto& primes = small_odd_primes();
  std::vector<std::uint8_t> struck(kWindow);
  const unsigned qbits = bits - 1;
  for (;;) {
    if (cancel && cancel->load(std::memory_order_relaxed)) return base::Error{"safe-prime search cancelled"};
    // q0: qbits bits, top two set, odd; keep the window below 2^qbits so p keeps exactly `bits`.
    Int q0 = random_bits(qbits);
    mpz_setbit(q0.get_mpz_t(), qbits - 1);
    mpz_setbit(q0.get_mpz_t(), qbits - 2);
    mpz_setbit(q0.get_mpz_t(), 0);
    if (bit_length(q0 + 2 * Int(kWindow)) != qbits) continue;
    std::fill(struck.begin(), struck.end(), 0);
    for (unsigned b : primes) {
      // Strike k where q0 + 2k ≡ 0 or ≡ (b-1)/2 (mod b).
      unsigned r = static_cast<unsigned>(mpz_fdiv_ui(q0.get_mpz_t(), b));
      unsigned inv2 = (b + 1) / 2;  // 2^{-1} mod b
      for (unsigned target : {0u, (b - 1) / 2}) {
        // 2k ≡ target - r  =>  k ≡ (target - r)·inv2 mod b
        std::uint64_t k = (std::uint64_t{(target + b - r) % b} * inv2) % b;
        // q itself equal to b (tiny numbers) never occurs at these sizes.
        for (; k < kWindow; k += b) struck[k] = 1;
      }
    }
    for (unsigned k = 0; k < kWindow; ++k) {
      if (struck[k]) continue;
      if (cancel && cancel->load(std::memory_order_relaxed)) return base::Error{"safe-prime search cancelled"};
      Int q = q0 + 2 * Int(k);
      Int p = 2 * q + 1;
      if (!fermat2(p)) continue;  // cheapest filter first: one exponentiation
      if (!fermat2(q)) continue;
      if (!is_probable_prime(q) || !is_probable_prime(p)) continue;
      return p;
    }
  }
}

base::Result<std::pair<Int, Int>> generate_paillier_primes(const std::atomic<bool>* cancel) {
  install_zeroising_allocator();
  for (;;) {
    base::Result<Int> a = base::Error{""};
    base::Result<Int> b = base::Error{""};
    {
      std::jthread t([&] { a = generate_safe_prime(kPaillierPrimeBits, cancel); });
      b = generate_safe_prime(kPaillierPrimeBits, cancel);
    }
    if (!a) return std::move(a).take_error();
    if (!b) return std::move(b).take_error();
    if (a.value() == b.value()) continue;  // astronomically unlikely, but N must not be a square
    return std::pair<Int, Int>{std::move(a).value(), std::move(b).value()};
  }
}

}  // namespace cggmp
