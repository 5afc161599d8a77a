// Suppression of replayed gossip: a message from a remote peer is remembered for 30 s under a
// SipHash-1-3 key of its author and payload (not its topic), and a second copy inside that time is
// dropped. The map is pruned every 100 recorded messages and trimmed to 50,000 records, the ones
// expiring first going first.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>

namespace tallowmar::protocol {

// SipHash-1-3, 64-bit output, over `data` with the 128-bit key k0 ‖ k1.
std::uint64_t siphash13(std::span<const std::uint8_t> data, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// The replay key of a payload from `source`: SipHash-1-3 with the zero key over the source label,
// 0xFF, the payload length as u64 little-endian and the payload.
std::uint64_t replay_key(std::string_view source, std::span<const std::uint8_t> payload);

class ReplayFilter {
 public:
  static constexpr std::uint64_t kLifetimeSeconds = 30;
  static constexpr std::uint32_t kPruneEvery = 100;
  static constexpr std::size_t kMaxRecords = 50'000;

  // True when the message is new (and is now recorded); false for a copy already seen. Presence
  // alone decides: a record past its expiry still rejects until a pruning removes it.
  bool check_and_record(std::uint64_t key, std::uint64_t now_seconds);
  std::size_t size() const { return seen_.size(); }
  bool contains(std::uint64_t key) const { return seen_.contains(key); }

 private:
  void prune(std::uint64_t now_seconds);

  std::unordered_map<std::uint64_t, std::uint64_t> seen_;  // key -> expiry, whole seconds
  std::uint32_t prune_counter_ = 0;
};

}  // namespace tallowmar::protocol
