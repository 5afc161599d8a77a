// Suppression of replayed gossip: a message from a remote peer is remembered for 30 s under a
// SipHash-1-3 key of its author and payload (not its topic), and a second copy inside that time is
// dropped. The map is pruned every 100 recorded messages and trimmed to 50,000 records, the ones
// expiring first going first. Records are also kept in the order they were made, so a prune costs
// what it removes rather than a pass over all 50,000.
//
// The SipHash key is random per process: the replay key never leaves this node, so nothing outside
// depends on its value, and with a key nobody knows, nobody can choose payloads whose replay keys
// collide (which would pile them into one bucket, or make one message suppress another). The
// gossip message id is a different hash and keeps its fixed key, which every agent must share.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string_view>
#include <unordered_map>

namespace tallowmar::protocol {

// SipHash-1-3, 64-bit output, over `data` with the 128-bit key k0 ‖ k1.
std::uint64_t siphash13(std::span<const std::uint8_t> data, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// The replay key of a payload from `source`: SipHash-1-3 with the key k0 ‖ k1 over the source
// label, 0xFF, the payload length as u64 little-endian and the payload.
std::uint64_t replay_key(std::string_view source, std::span<const std::uint8_t> payload, std::uint64_t k0,
                         std::uint64_t k1);

// This process's replay-filter SipHash key, drawn from the system's random source at first use.
struct ReplayHashKey {
  std::uint64_t k0 = 0, k1 = 0;
  bool operator==(const ReplayHashKey&) const = default;
};
const ReplayHashKey& process_replay_key();

class ReplayFilter {
 public:
  static constexpr std::uint64_t kLifetimeSeconds = 30;
  static constexpr std::uint32_t kPruneEvery = 100;
  static constexpr std::size_t kMaxRecords = 50'000;

  // True when the message is new (and is now recorded); false for a copy already seen. Presence
  // alone decides: a record past its expiry still rejects until a pruning removes it.
  bool check_and_record(std::uint64_t key, std::uint64_t now_seconds);
  // The replay key of a payload from `source` under this process's key.
  static std::uint64_t key_of(std::string_view source, std::span<const std::uint8_t> payload);
  std::size_t size() const { return seen_.size(); }
  bool contains(std::uint64_t key) const { return seen_.contains(key); }

 private:
  void prune(std::uint64_t now_seconds);

  struct SeededHash {
    std::uint64_t seed;
    std::size_t operator()(std::uint64_t key) const;
  };

  std::unordered_map<std::uint64_t, std::uint64_t, SeededHash> seen_;  // key -> expiry, whole seconds
  std::deque<std::pair<std::uint64_t, std::uint64_t>> order_;          // (expiry, key), oldest first
  std::uint32_t prune_counter_ = 0;

 public:
  ReplayFilter();
};

}  // namespace tallowmar::protocol
