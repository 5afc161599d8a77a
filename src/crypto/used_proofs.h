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
// It is bounded twice. Each entry is charged to its author: the API client that spent it, or the
// committee member whose request or start brought it in off the network; an author holds at most
// `per_author` entries, so what one author spends never crowds out another; and the record holds at
// most `total` entries however they came. Past either bound nothing more is recorded and the
// operation is refused (Full, with the figures in full_reason): a proof that could not be
// remembered must not authorise anything.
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
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tallowmar::crypto {

// The longest an entry lives: a proof may be dated up to 300 s ahead where the API alone uses it,
// and lasts until its timestamp + 300 s.
inline constexpr std::uint64_t kProofLifetimeSecs = 600;
// How far ahead of this agent's clock a proof that goes to the committee may be dated: checked by
// the members' intake of sign requests and by the API routes that hand operations to the
// committee. The record keeps an entry until its proof can no longer be accepted, timestamp + 300 s, so
// such an entry lives at most 330 s; the 300 s of the past window stay for clocks that lag.
inline constexpr std::uint64_t kMaxProofLeadSecs = 30;
// The refusal of a proof dated further ahead than kMaxProofLeadSecs; nothing when it is not.
std::optional<std::string> proof_lead_refusal(std::uint64_t timestamp, std::uint64_t now);
// What the record holds at most: every request of an agent signing 1,000 a second for the whole
// lifetime of their proofs, with room to spare.
inline constexpr std::size_t kMaxUsedProofs = std::size_t{1} << 20;

// r || s of a 65-byte signature text (hex, "0x" optional); nothing when the text is none.
using ProofKey = std::array<std::uint8_t, 64>;
std::optional<ProofKey> proof_key(std::string_view signature);

class UsedProofs {
 public:
  enum class Outcome { Fresh, AlreadyUsed, Full };
  // An API client's address as 16 bytes (IPv4 mapped into IPv6).
  using Client = std::array<std::uint8_t, 16>;

  // Who an entry is charged to. A client's entries and a member's are counted apart: the kind is
  // part of the key. A member is keyed by a 16-byte BLAKE2b digest of its peer id text, which
  // nobody can aim at another member's.
  struct Author {
    enum class Kind : std::uint8_t { Client, Member };
    Kind kind = Kind::Client;
    std::array<std::uint8_t, 16> key{};

    Author() = default;
    Author(const Client& address) : kind(Kind::Client), key(address) {}  // NOLINT: a client is an author
    static Author member(std::string_view peer_id);
    bool operator==(const Author&) const = default;
  };

  // `per_author`: the most entries one author holds; `total`: the most the record holds.
  explicit UsedProofs(std::size_t per_author, std::size_t total = kMaxUsedProofs);
  UsedProofs(const UsedProofs&) = delete;
  UsedProofs& operator=(const UsedProofs&) = delete;

  // Records `signature` with its proof `timestamp`, charged to `author` (none: to nobody, for a
  // record that only this agent's own checks fill); Fresh the first time. `now` is the Unix time
  // the proof was checked at. Full when the record or the author's share is full (nothing is
  // recorded then). A text that is not a signature is Fresh and not recorded: it cannot have passed
  // the proof check.
  Outcome consume(std::string_view signature, std::uint64_t timestamp, std::uint64_t now,
                  const std::optional<Author>& author = std::nullopt);
  // Why consume would answer Full for `author` now, with the figures: "this client holds 8 (max 8)",
  // "this member holds …", or "the agent holds 64 in all (max 64)"; of a share with room, its count.
  std::string full_reason(const std::optional<Author>& author) const;
  // Whether the proof is recorded (a cheap check before the costly ones; consume decides).
  bool contains(std::string_view signature) const;
  // Forgets a proof that `consume` took for an operation that then failed.
  void release(std::string_view signature);
  // Drops the entries whose window closed before `now` (consume does so too).
  void forget_expired(std::uint64_t now);

  std::size_t size() const;
  std::size_t held_by(const Author& author) const;
  std::size_t per_author() const { return per_author_; }
  std::size_t total() const { return total_; }

 private:
  // More slots than seconds an entry lives, so one turn of the wheel never meets a live entry twice.
  static constexpr std::size_t kSlots = 1024;
  static_assert(kSlots > kProofLifetimeSecs);

  struct KeyHash {
    std::array<std::uint8_t, 16> key;  // drawn per record: nobody can aim proofs at one bucket
    std::size_t operator()(const ProofKey& k) const;
  };
  struct AuthorHash {
    std::size_t operator()(const Author& a) const;
  };
  struct Entry {
    std::uint64_t last = 0;  // the last second the proof verifies
    std::optional<Author> author;
    std::uint32_t slot = 0;      // where it waits in the wheel
    std::uint32_t position = 0;  // and its place in that slot
  };
  using Map = std::unordered_map<ProofKey, Entry, KeyHash>;
  using Node = Map::value_type;  // stays put until erased, whatever the map does

  void place(Node& node);
  void unplace(const Node& node);
  void erase(Map::iterator it);
  void prune(std::uint64_t now);

  const std::size_t per_author_;
  const std::size_t total_;
  mutable std::mutex mutex_;
  Map entries_;
  std::unordered_map<Author, std::size_t, AuthorHash> held_;  // author -> entries charged to it (never 0)
  // Slot s % kSlots holds the entries due at second s; every slot before `cursor_` is empty.
  std::array<std::vector<Node*>, kSlots> slots_;
  std::uint64_t cursor_ = 0;
  std::vector<Node*> still_live_;  // the sweep's scratch, kept for its capacity
};

}  // namespace tallowmar::crypto
