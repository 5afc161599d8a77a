// Keccak-256 as Ethereum uses it (the original Keccak padding, not FIPS 202 SHA3-256).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace ec {

using Hash32 = std::array<std::uint8_t, 32>;

Hash32 keccak256(std::span<const std::uint8_t> data);
Hash32 keccak256(std::string_view data);

// Incremental form, for hashing pieces without joining them first.
class Keccak256 {
 public:
  Keccak256();
  ~Keccak256();
  Keccak256(const Keccak256&) = delete;
  Keccak256& operator=(const Keccak256&) = delete;
  Keccak256& update(std::span<const std::uint8_t> data);
  Keccak256& update(std::string_view data);
  Hash32 finish();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace ec
