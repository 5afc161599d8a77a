// Variable-time modular inverse of public values, shared by both curves' inverse_var().
#pragma once

#include <cstddef>

namespace ec::detail {

// out = x^-1 mod m, all `size` bytes in the given order (-1 little-endian, 1 big-endian); x is
// non-zero and below the prime m. Variable time: public values only.
void invert_mod_var(void* out, const void* x, const void* m, std::size_t size, int order);

}  // namespace ec::detail
