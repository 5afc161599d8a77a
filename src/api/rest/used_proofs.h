// Owner proofs that have already authorised an operation.
//
// A proof for key generation, refresh, reshare or recovery names no parameters of the operation, and
// it travels openly (plain HTTP, gossip), so anyone who sees one could send it again within its
// 300 s window with different replacements or a different committee. Each such proof therefore
// authorises one operation: its (r, s) pair is remembered until its window has passed, and a second
// use is refused. Keyed on r and s only, so rewriting v (27 vs 0) does not make a proof new; a
// high-s twin never verifies in the first place.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tallowmar::api::rest {

class UsedProofs {
 public:
  enum class Outcome { Fresh, AlreadyUsed, Full };

  explicit UsedProofs(std::size_t max_entries = 1 << 16) : max_entries_(max_entries) {}

  // Records `signature` (hex, optional "0x") with its proof `timestamp`; Fresh the first time.
  // `now` is the Unix time the proof was checked at. A text that is not a signature is Fresh and
  // not recorded (it cannot have passed the proof check).
  Outcome consume(std::string_view signature, std::uint64_t timestamp, std::uint64_t now);
  std::size_t size() const;

 private:
  std::size_t max_entries_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::uint64_t> expiry_;  // r||s bytes -> last second it verifies
};

}  // namespace tallowmar::api::rest
