#include "src/api/rest/used_proofs.h"

#include "src/crypto/hex_text.h"

namespace tallowmar::api::rest {

UsedProofs::Outcome UsedProofs::consume(std::string_view signature, std::uint64_t timestamp, std::uint64_t now) {
  auto bytes = crypto::decode_hex(crypto::strip_0x(signature));  // exactly as the proof check reads it
  if (!bytes || bytes->size() != 65) return Outcome::Fresh;
  std::string key(reinterpret_cast<const char*>(bytes->data()), 64);
  const std::uint64_t last = timestamp + 300;  // the window's end; a later clock refuses the proof anyway
  std::lock_guard lock(mutex_);
  if (auto it = expiry_.find(key); it != expiry_.end() && it->second >= now) return Outcome::AlreadyUsed;
  if (expiry_.size() >= max_entries_) std::erase_if(expiry_, [&](const auto& e) { return e.second < now; });
  if (expiry_.size() >= max_entries_) return Outcome::Full;
  expiry_[key] = last;
  return Outcome::Fresh;
}

std::size_t UsedProofs::size() const {
  std::lock_guard lock(mutex_);
  return expiry_.size();
}

}  // namespace tallowmar::api::rest
