#include "src/api/rest/used_proofs.h"

#include <algorithm>
#include <cstdint>

#include "src/crypto/auth.h"
#include "src/crypto/hex_text.h"

namespace tallowmar::api::rest {

namespace {

// The r||s bytes of a signature text, exactly as the proof check reads it; nothing when it is none.
std::optional<std::string> proof_key(std::string_view signature) {
  auto bytes = crypto::decode_hex(crypto::strip_0x(signature));
  if (!bytes || bytes->size() != 65) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes->data()), 64);
}

}  // namespace

std::size_t proof_share(std::initializer_list<Quota> limiters) {
  const std::int64_t lifetime_ns = std::chrono::nanoseconds(std::chrono::seconds(kProofLifetimeSecs)).count();
  std::size_t total = 0;
  for (const Quota& q : limiters) {
    const std::int64_t t = std::max<std::int64_t>(q.interval.count(), 1);
    total += q.burst + static_cast<std::size_t>((lifetime_ns + t - 1) / t);
  }
  return total;
}

void UsedProofs::drop(std::unordered_map<std::string, Entry>::iterator it) {
  if (auto h = held_.find(it->second.client); h != held_.end() && --h->second == 0) held_.erase(h);
  by_expiry_.erase(it->second.expiry);
  entries_.erase(it);
}

void UsedProofs::prune(std::uint64_t now) {
  while (!by_expiry_.empty() && by_expiry_.begin()->first < now) drop(entries_.find(by_expiry_.begin()->second));
}

UsedProofs::Outcome UsedProofs::consume(std::string_view signature, std::uint64_t timestamp, std::uint64_t now,
                                        const boost::asio::ip::address& client) {
  auto key = proof_key(signature);
  if (!key) return Outcome::Fresh;
  // The window's last second; a later clock refuses the proof anyway.
  const std::uint64_t last = timestamp + std::min<std::uint64_t>(crypto::auth::kMaxClockSkewSecs, UINT64_MAX - timestamp);
  std::lock_guard lock(mutex_);
  prune(now);
  if (entries_.contains(*key)) return Outcome::AlreadyUsed;
  auto h = held_.find(client);
  if (h != held_.end() && h->second >= per_client_) return Outcome::Full;
  auto at = by_expiry_.emplace(last, *key);
  entries_.emplace(std::move(*key), Entry{at, client});
  ++held_[client];
  return Outcome::Fresh;
}

void UsedProofs::release(std::string_view signature) {
  auto key = proof_key(signature);
  if (!key) return;
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(*key); it != entries_.end()) drop(it);
}

std::size_t UsedProofs::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t UsedProofs::held_by(const boost::asio::ip::address& client) const {
  std::lock_guard lock(mutex_);
  auto h = held_.find(client);
  return h == held_.end() ? 0 : h->second;
}

}  // namespace tallowmar::api::rest
