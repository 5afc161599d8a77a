/*
 * Manages the heap buffer behind SecretBytes: the sized constructors initialise libsodium before
 * they allocate, and a null pointer with size 0 is the empty state.
 */
#include "libs/base/secret.h"

#include <cstdlib>
#include <new>

namespace base {

void init_sodium() {
  if (sodium_init() < 0) std::abort();  // no safe randomness: nothing may go on
}

SecretBytes::SecretBytes(std::size_t size) : n_(size) {
  init_sodium();
  if (size == 0) return;
  p_ = static_cast<std::uint8_t*>(sodium_malloc(size));
  if (p_ == nullptr) throw std::bad_alloc();
  // sodium_malloc does not hand out zeroed memory.
  sodium_memzero(p_, size);
}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes.size()) {
  if (!bytes.empty()) std::memcpy(p_, bytes.data(), bytes.size());
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  // Without this test a self-move would free the buffer and keep the dangling pointer.
  if (this != &o) {
    if (p_ != nullptr) sodium_free(p_);
    p_ = std::exchange(o.p_, nullptr);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  if (p_ != nullptr) sodium_free(p_);
}

}  // namespace base
