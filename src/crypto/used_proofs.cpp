/*
 * Remembers spent proofs in a hash map and drops them by time. consume() first sweeps out what has
 * expired, then inserts the key, checks both bounds, charges the author and hangs the map node in
 * a wheel slot. The map, the per-author counts and the wheel describe the same entries, so they
 * change together under one mutex; the private helpers take no lock and expect the caller to hold
 * it. The slots point straight at map nodes, so a node must leave its slot before or along with
 * its erasure.
 */
#include "src/crypto/used_proofs.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "libs/base/hex.h"
#include "libs/base/secret.h"
#include "src/crypto/auth.h"
#include "src/crypto/hex_text.h"

namespace tallowmar::crypto {

// Read as the proof check reads it (auth.cpp: one "0x" off, then 130 digits of either case), so
// that no spelling the check accepts is new here. Decoded in place: nothing is allocated.
std::optional<ProofKey> proof_key(std::string_view signature) {
  std::array<std::uint8_t, 65> bytes;
  if (!base::from_hex_into(strip_0x(signature), bytes)) return std::nullopt;
  ProofKey key;
  // Copies the first 64 bytes only; the last one, v, is dropped without being checked.
  std::memcpy(key.data(), bytes.data(), key.size());
  return key;
}

std::optional<std::string> proof_lead_refusal(std::uint64_t timestamp, std::uint64_t now) {
  // The first test keeps the unsigned subtraction from wrapping for past timestamps. With now =
  // 1000, a timestamp of 1030 passes and 1031 is refused as 31 s ahead.
  if (timestamp <= now || timestamp - now <= kMaxProofLeadSecs) return std::nullopt;
  return fmt::format("Timestamp too far in the future (ahead={}s, max={}s)", timestamp - now, kMaxProofLeadSecs);
}

UsedProofs::Author UsedProofs::Author::member(std::string_view peer_id) {
  static constexpr std::string_view kDomain = "tallowmar used-proof author: member";
  Author a;
  a.kind = Kind::Member;
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, a.key.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(kDomain.data()), kDomain.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(peer_id.data()), peer_id.size());
  crypto_generichash_final(&state, a.key.data(), a.key.size());
  return a;
}

std::size_t UsedProofs::KeyHash::operator()(const ProofKey& k) const {
  static_assert(crypto_shorthash_BYTES == sizeof(std::uint64_t) && crypto_shorthash_KEYBYTES == 16);
  std::uint64_t h = 0;
  crypto_shorthash(reinterpret_cast<unsigned char*>(&h), k.data(), k.size(), key.data());
  return static_cast<std::size_t>(h);
}

std::size_t UsedProofs::AuthorHash::operator()(const Author& a) const {
  const std::size_t h = std::hash<std::string_view>{}({reinterpret_cast<const char*>(a.key.data()), a.key.size()});
  // Complemented so that a client and a member with the same 16 bytes hash apart; equality
  // compares the kind as well.
  return a.kind == Author::Kind::Member ? ~h : h;
}

UsedProofs::UsedProofs(std::size_t per_author, std::size_t total)
    : per_author_(per_author), total_(total), entries_(0, KeyHash{[] {
                                                   // libsodium has to be initialised before the random
                                                   // key is drawn.
                                                   base::init_sodium();
                                                   std::array<std::uint8_t, 16> key;
                                                   randombytes_buf(key.data(), key.size());
                                                   return key;
                                                 }()}) {}

// An entry waits in the slot of its last second, or of the nearest second the wheel covers: one
// whose window closed before the wheel's cursor (the clock stepped back) leaves at the next sweep,
// one beyond the wheel's turn is looked at again when its slot comes round.
void UsedProofs::place(Node& node) {
  // With the cursor at 5000, an entry due at 5600 goes to slot 480; one due at 9000 is held to
  // second 6023, slot 903, and placed anew when that slot is swept.
  const std::uint64_t second = std::clamp(node.second.last, cursor_, cursor_ + kSlots - 1);
  auto& slot = slots_[second % kSlots];
  node.second.slot = static_cast<std::uint32_t>(second % kSlots);
  node.second.position = static_cast<std::uint32_t>(slot.size());
  slot.push_back(&node);
}

// Removes in constant time by moving the slot's last node into the gap and updating its position.
// When the node is itself the last, it is written over itself and popped.
void UsedProofs::unplace(const Node& node) {
  auto& slot = slots_[node.second.slot];
  Node* moved = slot.back();
  slot[node.second.position] = moved;
  moved->second.position = node.second.position;
  slot.pop_back();
}

// Takes the entry out of the map and off its author's count, dropping the count at zero. The wheel
// is left alone: the caller deals with the slot.
void UsedProofs::erase(Map::iterator it) {
  if (it->second.author)
    if (auto h = held_.find(*it->second.author); h != held_.end() && --h->second == 0) held_.erase(h);
  entries_.erase(it);
}

void UsedProofs::prune(std::uint64_t now) {
  // A clock that stands still or steps back sweeps nothing, and the cursor never moves backwards.
  if (now <= cursor_) return;
  // After a jump of a whole turn or more, every slot is swept once.
  const std::uint64_t seconds = std::min<std::uint64_t>(now - cursor_, kSlots);
  for (std::uint64_t i = 0; i < seconds; ++i) {
    auto& slot = slots_[(cursor_ + i) % kSlots];
    for (Node* node : slot) {
      // An entry is still live in its last second: moving from 1000 to 1003 sweeps 1000 to 1002
      // and leaves an entry due at 1003 in place.
      if (node->second.last < now) {
        erase(entries_.find(node->first));
      } else {
        still_live_.push_back(node);
      }
    }
    slot.clear();
  }
  cursor_ = now;
  // Placed only after the sweep, because place() measures from the new cursor; done earlier, a
  // node could land in a slot that is about to be cleared.
  for (Node* node : still_live_) place(*node);
  still_live_.clear();
}

UsedProofs::Outcome UsedProofs::consume(std::string_view signature, std::uint64_t timestamp, std::uint64_t now,
                                        const std::optional<Author>& author) {
  auto key = proof_key(signature);
  if (!key) return Outcome::Fresh;
  // The window's last second; a later clock refuses the proof anyway.
  const std::uint64_t last = timestamp + std::min<std::uint64_t>(auth::kMaxClockSkewSecs, UINT64_MAX - timestamp);
  std::lock_guard lock(mutex_);
  // Sweeping first frees the room of expired entries before the bounds are checked.
  prune(now);
  auto [it, fresh] = entries_.try_emplace(*key);
  // Tested before the bounds, so a known proof is reported as used even when the record is full.
  if (!fresh) return Outcome::AlreadyUsed;
  const auto h = author ? held_.find(*author) : held_.end();
  // The map already counts the new entry, hence `>`; the author's count does not yet, hence `>=`.
  // With a total of 64, the 65th entry is refused.
  if (entries_.size() > total_ || (h != held_.end() && h->second >= per_author_)) {
    // Erased from the map directly: this entry has neither been charged nor placed in a slot.
    entries_.erase(it);
    return Outcome::Full;
  }
  it->second.last = last;
  it->second.author = author;
  if (author) ++held_[*author];
  place(*it);
  return Outcome::Fresh;
}

bool UsedProofs::contains(std::string_view signature) const {
  auto key = proof_key(signature);
  if (!key) return false;
  std::lock_guard lock(mutex_);
  return entries_.contains(*key);
}

void UsedProofs::release(std::string_view signature) {
  auto key = proof_key(signature);
  if (!key) return;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(*key);
  if (it == entries_.end()) return;
  // Must come before erase(), which destroys the node the slot points to.
  unplace(*it);
  erase(it);
}

void UsedProofs::forget_expired(std::uint64_t now) {
  std::lock_guard lock(mutex_);
  prune(now);
}

// No clock is passed in, so entries that have expired still count until the next sweep.
std::size_t UsedProofs::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t UsedProofs::held_by(const Author& author) const {
  std::lock_guard lock(mutex_);
  auto h = held_.find(author);
  return h == held_.end() ? 0 : h->second;
}

std::string UsedProofs::full_reason(const std::optional<Author>& author) const {
  std::lock_guard lock(mutex_);
  if (author) {
    auto h = held_.find(*author);
    const std::size_t held = h == held_.end() ? 0 : h->second;
    // Names the author's share when it is full, or when the record still has room; the total is
    // given only when that alone is the obstacle. The lock is taken anew, so the figures may
    // differ from those consume() saw.
    if (held >= per_author_ || entries_.size() < total_)
      return fmt::format("this {} holds {} (max {})", author->kind == Author::Kind::Member ? "member" : "client", held,
                         per_author_);
  }
  return fmt::format("the agent holds {} in all (max {})", entries_.size(), total_);
}

}  // namespace tallowmar::crypto
