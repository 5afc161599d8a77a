// Buffers that hold key material.
//
// Secret<N> and SecretBytes wipe themselves on drop, cannot be copied (a copy is one more place to
// wipe) and have no formatter, so `spdlog::info("{}", share)` does not compile. SecretBytes lives in
// sodium_malloc memory: guard pages around it, locked against swapping where the limit allows, and
// wiped by sodium_free. expose() is the only door to the bytes; grep for it.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

namespace base {

// Call once before any other libsodium use; safe to call again.
void init_sodium();

template <std::size_t N>
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::span<const std::uint8_t, N> bytes) { std::memcpy(b_.data(), bytes.data(), N); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& o) noexcept : b_(o.b_) { sodium_memzero(o.b_.data(), N); }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      b_ = o.b_;
      sodium_memzero(o.b_.data(), N);
    }
    return *this;
  }
  ~Secret() { sodium_memzero(b_.data(), N); }

  std::span<const std::uint8_t, N> expose() const { return b_; }
  std::span<std::uint8_t, N> expose_mut() { return b_; }
  static constexpr std::size_t size() { return N; }

 private:
  std::array<std::uint8_t, N> b_{};
};

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes();

  std::span<const std::uint8_t> expose() const { return {p_, n_}; }
  std::span<std::uint8_t> expose_mut() { return {p_, n_}; }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }

 private:
  std::uint8_t* p_ = nullptr;
  std::size_t n_ = 0;
};

// Constant-time equality for secrets; never compare them with ==.
inline bool secret_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace base
