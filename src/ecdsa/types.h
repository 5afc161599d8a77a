// What every threshold-ECDSA flow of the agent shares: the key-generation hand-over record, the
// group key read out of a key share, the numbering of committee members as protocol parties, and
// the tag bytes that frame ECDSA traffic on a peer's direct topic.
//
// Party numbering is derived, never exchanged: every member sorts the same committee list the same
// way, so all agree on who is party i. The same order gives the FROST identifiers (1-based), so a
// member's ECDSA party index is its FROST identifier minus one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "src/network/topics/topics.h"
#include "src/storage/wallets.h"

namespace cggmp {
struct KeyShare;
}

namespace tallowmar::ecdsa {

// The stored form lives with the key store, which persists it inside the wallet record.
using EcdsaKeyMaterial = storage::EcdsaKeyMaterial;

// A finished key-generation run as its task hands it to the protocol handler; never serialised.
struct DkgResult {
  std::string key_share_json;  // secret: wiped when the result is dropped
  std::vector<std::uint8_t> group_public_key;
  std::uint16_t party_index = 0;
  std::uint16_t n_parties = 0;
  std::uint16_t threshold = 0;

  DkgResult() = default;
  DkgResult(std::string share_json, std::vector<std::uint8_t> group_key, std::uint16_t index,
            std::uint16_t parties, std::uint16_t threshold_)
      : key_share_json(std::move(share_json)),
        group_public_key(std::move(group_key)),
        party_index(index),
        n_parties(parties),
        threshold(threshold_) {}
  DkgResult(const DkgResult&) = delete;
  DkgResult& operator=(const DkgResult&) = delete;
  DkgResult(DkgResult&& o) noexcept;
  DkgResult& operator=(DkgResult&& o) noexcept;
  ~DkgResult();

  // Copies of the five values; this result stays usable.
  EcdsaKeyMaterial to_key_material() const;
};

// The group public key (33-byte compressed point) named by a key share's "core"."shared_public_key".
base::Result<std::vector<std::uint8_t>> extract_group_public_key(const cggmp::KeyShare& share);
// The same reading over a key share already in its JSON text form.
base::Result<std::vector<std::uint8_t>> extract_group_public_key_from_json(std::string_view key_share_json);

// Committee members as protocol parties, fixed for one run.
class PartyMap {
 public:
  // None when `local_peer` is not in `committee`.
  static std::optional<PartyMap> create(std::vector<std::string> committee, std::string_view local_peer);

  std::optional<std::uint16_t> index_of(std::string_view peer) const;
  std::optional<std::string> peer_of(std::uint16_t index) const;
  std::uint16_t local_index() const { return local_index_; }
  std::size_t size() const { return index_to_peer_.size(); }

 private:
  PartyMap() = default;
  std::map<std::string, std::uint16_t, std::less<>> peer_to_index_;
  std::map<std::uint16_t, std::string> index_to_peer_;
  std::uint16_t local_index_ = 0;
};

// One tag byte ahead of an ECDSA message on a direct topic tells it from the other direct traffic.
inline constexpr std::uint8_t DIRECT_TAG_ECDSA_DKG = network::topics::kEcdsaDkgTag;   // EcdsaDkgMessage
inline constexpr std::uint8_t DIRECT_TAG_PRESIGN = network::topics::kEcdsaPresignTag;  // EcdsaPresignMessage
static_assert(DIRECT_TAG_ECDSA_DKG == 0xE1 && DIRECT_TAG_PRESIGN == 0xE2);

}  // namespace tallowmar::ecdsa
