#include "libs/ec/modinv.h"

#include <gmp.h>

#include <cassert>
#include <cstring>

namespace ec::detail {

void invert_mod_var(void* out, const void* x, const void* m, std::size_t size, int order) {
  mpz_t a, mod;
  mpz_init(a);
  mpz_init(mod);
  mpz_import(a, size, order, 1, 0, 0, x);
  mpz_import(mod, size, order, 1, 0, 0, m);
  [[maybe_unused]] int ok = mpz_invert(a, a, mod);
  assert(ok);
  // Export into a zeroed buffer at the low end of the number, whichever the byte order.
  std::size_t count = (mpz_sizeinbase(a, 2) + 7) / 8;
  assert(count <= size);
  auto* o = static_cast<unsigned char*>(out);
  std::memset(o, 0, size);
  mpz_export(order < 0 ? o : o + (size - count), nullptr, order, 1, 0, 0, a);
  mpz_clear(a);
  mpz_clear(mod);
}

}  // namespace ec::detail
