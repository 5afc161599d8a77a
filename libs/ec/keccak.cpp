/*
 * Computes Keccak-256 through Crypto++, held behind a pointer so that the header needs no Crypto++
 * include. The one-shot functions chain update and finish on a temporary.
 */
#include "libs/ec/keccak.h"

#include <cryptopp/keccak.h>

namespace ec {

struct Keccak256::Impl {
  CryptoPP::Keccak_256 h;
};

Keccak256::Keccak256() : impl_(new Impl) {}
Keccak256::~Keccak256() { delete impl_; }

Keccak256& Keccak256::update(std::span<const std::uint8_t> data) {
  impl_->h.Update(data.data(), data.size());
  return *this;
}
Keccak256& Keccak256::update(std::string_view data) {
  impl_->h.Update(reinterpret_cast<const CryptoPP::byte*>(data.data()), data.size());
  return *this;
}
Hash32 Keccak256::finish() {
  Hash32 out{};
  // Final also restarts the Crypto++ hasher, so a later update begins a new message.
  impl_->h.Final(out.data());
  return out;
}

Hash32 keccak256(std::span<const std::uint8_t> data) { return Keccak256{}.update(data).finish(); }
Hash32 keccak256(std::string_view data) { return Keccak256{}.update(data).finish(); }

}  // namespace ec
