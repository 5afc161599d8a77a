/*
 * Hooks GMP's allocation onto malloc and free with a wipe before a block is released, then builds
 * random sampling, modular arithmetic and byte conversions for Int on top. A static object sets
 * the hooks during start-up, and an atomic flag turns later calls into no-ops. The samplers form a
 * chain: random_bits draws bytes from libsodium, random_below rejects over it, and random_pm and
 * random_unit both draw through random_below.
 */
#include "libs/cggmp/bigint.h"

#include <sodium.h>

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "libs/base/secret.h"

namespace cggmp {
namespace {

void* z_alloc(std::size_t n) {
  void* p = std::malloc(n);
  if (!p) std::abort();  // GMP itself aborts on allocation failure; do the same
  return p;
}

// Never realloc in place: the old block could be released by the C library with its limbs intact.
void* z_realloc(void* old, std::size_t old_size, std::size_t new_size) {
  void* p = z_alloc(new_size);
  if (old) {
    std::memcpy(p, old, old_size < new_size ? old_size : new_size);
    // Wipes all of old_size even when shrinking: going from 64 bytes to 16 copies 16 but clears
    // 64.
    sodium_memzero(old, old_size);
    std::free(old);
  }
  return p;
}

void z_free(void* p, std::size_t size) {
  if (!p) return;
  sodium_memzero(p, size);
  std::free(p);
}

// Constant-initialised, so it already holds false when the constructor of g_installer below runs.
std::atomic<bool> g_installed{false};

struct Installer {
  Installer() { install_zeroising_allocator(); }
} g_installer;

}  // namespace

void install_zeroising_allocator() {
  bool expected = false;
  if (g_installed.compare_exchange_strong(expected, true)) {
    base::init_sodium();
    mp_set_memory_functions(z_alloc, z_realloc, z_free);
  }
}

bool zeroising_allocator_installed() {
  void* (*a)(std::size_t);
  void* (*r)(void*, std::size_t, std::size_t);
  void (*f)(void*, std::size_t);
  mp_get_memory_functions(&a, &r, &f);
  return a == z_alloc && r == z_realloc && f == z_free;
}

void wipe(Int& x) {
  mpz_ptr z = x.get_mpz_t();
  // Clears the allocated limbs, not just those in use, since a value that shrank can leave old
  // limbs above its size. The block stays with x for reuse.
  if (z->_mp_alloc > 0) sodium_memzero(z->_mp_d, static_cast<std::size_t>(z->_mp_alloc) * sizeof(mp_limb_t));
  z->_mp_size = 0;
}

Int random_bits(unsigned bits) {
  if (bits == 0) return 0;
  std::size_t nbytes = (bits + 7) / 8;
  std::vector<std::uint8_t> buf(nbytes);
  randombytes_buf(buf.data(), nbytes);
  unsigned extra = static_cast<unsigned>(nbytes * 8 - bits);
  // Bytes are read big-endian, so the surplus bits sit in buf[0]. For 10 bits: 2 bytes, extra = 6,
  // mask 0xff >> 6 = 3, which leaves 2 + 8 bits.
  if (extra) buf[0] &= static_cast<std::uint8_t>(0xff >> extra);
  Int r = from_bytes(buf);
  sodium_memzero(buf.data(), buf.size());
  return r;
}

Int random_below(const Int& bound) {
  assert(bound > 0);
  unsigned bits = static_cast<unsigned>(mpz_sizeinbase(bound.get_mpz_t(), 2));
  // Rejection sampling: at most two tries expected.
  for (;;) {
    // Reducing mod bound would favour small values, so misses are redrawn. With bound 5, 3 bits
    // give 0 to 7 and 5 of the 8 pass.
    Int r = random_bits(bits);
    if (r < bound) return r;
  }
}

Int random_pm(const Int& bound) {
  // Counts both ends and zero: bound 1000 gives 2001 values, 0 to 2000, shifted down to -1000 to
  // 1000.
  Int width = 2 * bound + 1;
  Int r = random_below(width);
  return r - bound;
}

Int random_pm_bits(unsigned bits) { return random_pm(pow2(bits)); }

// n must be above 1: n = 1 yields only 0 and the loop would not end.
Int random_unit(const Int& n) {
  for (;;) {
    Int r = random_below(n);
    if (r == 0) continue;
    Int g;
    mpz_gcd(g.get_mpz_t(), r.get_mpz_t(), n.get_mpz_t());
    if (g == 1) return r;
  }
}

Int mod(const Int& x, const Int& m) {
  Int r;
  mpz_mod(r.get_mpz_t(), x.get_mpz_t(), m.get_mpz_t());
  return r;
}

base::Result<Int> invert(const Int& x, const Int& m) {
  Int r;
  if (mpz_invert(r.get_mpz_t(), x.get_mpz_t(), m.get_mpz_t()) == 0) return base::Error{"value is not invertible"};
  return r;
}

Int powm(const Int& base, const Int& exp, const Int& m) {
  Int r;
  if (exp < 0) {
    Int inv;
    int ok = mpz_invert(inv.get_mpz_t(), base.get_mpz_t(), m.get_mpz_t());
    assert(ok && "negative exponent of a non-unit");
    (void)ok;
    Int e = -exp;
    mpz_powm(r.get_mpz_t(), inv.get_mpz_t(), e.get_mpz_t(), m.get_mpz_t());
  } else {
    mpz_powm(r.get_mpz_t(), base.get_mpz_t(), exp.get_mpz_t(), m.get_mpz_t());
  }
  return r;
}

Int powm_sec(const Int& base, const Int& exp, const Int& m) {
  assert(mpz_odd_p(m.get_mpz_t()));
  Int b = mod(base, m);
  Int inv;
  int neg = mpz_sgn(exp.get_mpz_t()) < 0 ? 1 : 0;
  bool unit = mpz_invert(inv.get_mpz_t(), b.get_mpz_t(), m.get_mpz_t()) != 0;
  assert((unit || !neg) && "negative exponent of a non-unit");
  // Without an inverse the selection below still yields b, which is what a non-negative exponent
  // needs.
  if (!unit) inv = b;
  // Select the base by the exponent's sign arithmetically, not with a branch.
  Int sel = b + (inv - b) * neg;
  Int e;
  mpz_abs(e.get_mpz_t(), exp.get_mpz_t());
  Int r;
  // mpz_powm_sec requires an exponent above zero, so zero is answered here.
  if (e == 0) {
    r = 1;
  } else {
    mpz_powm_sec(r.get_mpz_t(), sel.get_mpz_t(), e.get_mpz_t(), m.get_mpz_t());
  }
  wipe(e);
  wipe(sel);
  return r;
}

std::size_t bit_length(const Int& x) {
  if (x == 0) return 0;
  return mpz_sizeinbase(x.get_mpz_t(), 2);
}

bool in_pm(const Int& x, const Int& bound) { return mpz_cmpabs(x.get_mpz_t(), bound.get_mpz_t()) <= 0; }

bool in_pm_bits(const Int& x, unsigned bits) { return in_pm(x, pow2(bits)); }

Int pow2(unsigned bits) {
  Int r;
  mpz_ui_pow_ui(r.get_mpz_t(), 2, bits);
  return r;
}

std::vector<std::uint8_t> to_bytes(const Int& x) {
  // mpz_sizeinbase reports 1 for zero, so zero needs its own case to come out empty.
  std::size_t n = x == 0 ? 0 : (mpz_sizeinbase(x.get_mpz_t(), 2) + 7) / 8;
  std::vector<std::uint8_t> out(n);
  if (n) mpz_export(out.data(), nullptr, 1, 1, 1, 0, x.get_mpz_t());
  return out;
}

void to_bytes_into(const Int& x, std::span<std::uint8_t> out) {
  std::size_t n = x == 0 ? 0 : (mpz_sizeinbase(x.get_mpz_t(), 2) + 7) / 8;
  assert(n <= out.size());
  std::memset(out.data(), 0, out.size() - n);
  if (n) mpz_export(out.data() + (out.size() - n), nullptr, 1, 1, 1, 0, x.get_mpz_t());
}

std::vector<std::uint8_t> to_bytes_fixed(const Int& x, std::size_t width) {
  std::vector<std::uint8_t> out(width);
  to_bytes_into(x, out);
  return out;
}

Int from_bytes(std::span<const std::uint8_t> bytes) {
  Int r;
  if (!bytes.empty()) mpz_import(r.get_mpz_t(), bytes.size(), 1, 1, 1, 0, bytes.data());
  return r;
}

}  // namespace cggmp
