// Owner proofs that have already authorised an operation on this agent.
//
// A proof travels openly (plain HTTP, gossip), so anyone who sees one could send it again within
// its 300 s window. Each proof therefore authorises one operation: its r || s is remembered until
// its window has closed (timestamp + 300 s: a proof dated 300 s ahead stays 600 s), and a second
// use is refused. Keyed on r and s only, so rewriting v (27 vs 0), the "0x" or the letter case does
// not make a proof new; a high-s twin never verifies in the first place.
//
// One record serves the whole agent: the API spends the proof of each request it takes, and the
// protocol records the proof of each request and committee operation it admits off the network,
// so a proof used either way is used for every road into this agent.
//
// It is bounded twice. An entry may be charged to the client that spent it, and a client holds at
// most `per_client` entries, so what one client spends never crowds out another; and the record
// holds at most `total` entries however they came. Past either bound nothing more is recorded and
// the operation is refused (Full): a proof that could not be remembered must not authorise anything.
//
// A use costs one hash lookup and, for a fresh proof, one node. Entries leave through a wheel of
// one-second slots, so a sweep touches only the slots of the seconds that passed and the entries
// in them, which are due; nothing walks the whole record. Thread-safe: one mutex, held briefly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tallowmar::crypto {

// The longest an entry lives: a proof may be dated up to 300 s ahead, and lasts until its
// timestamp + 300 s.
inline constexpr std::uint64_t kProofLifetimeSecs = 600;
// What the record holds at most: every request of an agent signing 1,000 a second for the whole
// lifetime of their proofs, with room to spare.
inline constexpr std::size_t kMaxUsedProofs = std::size_t{1} << 20;

// r || s of a 65-byte signature text (hex, "0x" optional); nothing when the text is none.
using ProofKey = std::array<std::uint8_t, 64>;
std::optional<ProofKey> proof_key(std::string_view signature);

class UsedProofs {
 public:
  enum class Outcome { Fresh, AlreadyUsed, Full };
  // Who an entry is charged to: a client address as 16 bytes (IPv4 mapped into IPv6).
  using Client = std::array<std::uint8_t, 16>;

  explicit UsedProofs(std::size_t per_client, std::size_t total = kMaxUsedProofs);
  UsedProofs(const UsedProofs&) = delete;
  UsedProofs& operator=(const UsedProofs&) = delete;

  // Records `signature` with its proof `timestamp`, charged to `client` (none: to nobody, for what
  // the agent itself admits); Fresh the first time. `now` is the Unix time the proof was checked
  // at. Full when the record or the client's share is full (nothing is recorded then). A text that
  // is not a signature is Fresh and not recorded: it cannot have passed the proof check.
  Outcome consume(std::string_view signature, std::uint64_t timestamp, std::uint64_t now,
                  const std::optional<Client>& client = std::nullopt);
  // Whether the proof is recorded (a cheap check before the costly ones; consume decides).
  bool contains(std::string_view signature) const;
  // Forgets a proof that `consume` took for an operation that then failed.
  void release(std::string_view signature);
  // Drops the entries whose window closed before `now` (consume does so too).
  void forget_expired(std::uint64_t now);

  std::size_t size() const;
  std::size_t held_by(const Client& client) const;
  std::size_t per_client() const { return per_client_; }
  std::size_t total() const { return total_; }

 private:
  // More slots than seconds an entry lives, so one turn of the wheel never meets a live entry twice.
  static constexpr std::size_t kSlots = 1024;
  static_assert(kSlots > kProofLifetimeSecs);

  struct KeyHash {
    std::array<std::uint8_t, 16> key;  // drawn per record: nobody can aim proofs at one bucket
    std::size_t operator()(const ProofKey& k) const;
  };
  struct ClientHash {
    std::size_t operator()(const Client& c) const;
  };
  struct Entry {
    std::uint64_t last = 0;  // the last second the proof verifies
    std::optional<Client> client;
    std::uint32_t slot = 0;      // where it waits in the wheel
    std::uint32_t position = 0;  // and its place in that slot
  };
  using Map = std::unordered_map<ProofKey, Entry, KeyHash>;
  using Node = Map::value_type;  // stays put until erased, whatever the map does

  void place(Node& node);
  void unplace(const Node& node);
  void erase(Map::iterator it);
  void prune(std::uint64_t now);

  const std::size_t per_client_;
  const std::size_t total_;
  mutable std::mutex mutex_;
  Map entries_;
  std::unordered_map<Client, std::size_t, ClientHash> held_;  // client -> entries charged to it (never 0)
  // Slot s % kSlots holds the entries due at second s; every slot before `cursor_` is empty.
  std::array<std::vector<Node*>, kSlots> slots_;
  std::uint64_t cursor_ = 0;
  std::vector<Node*> still_live_;  // the sweep's scratch, kept for its capacity
};

}  // namespace tallowmar::crypto
