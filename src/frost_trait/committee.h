// Party numbering and chain addresses.
//
// A committee member's FROST identifier is its 1-based position in the byte-wise sorted list of
// member peer-id texts (its threshold-ECDSA party index is the 0-based one), so every member derives
// the same numbering from the same list without talking. A list naming one peer twice would give
// that peer two positions and leave a round waiting for a package that never comes, so it is refused
// here rather than numbered.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "libs/base/result.h"
#include "src/frost_trait/suite.h"

namespace tallowmar::frost_trait {

struct PeerMap {
  std::unordered_map<std::string, SecpIdentifier> ids;
  std::uint16_t size = 0;
};

// Refuses an empty committee, a repeated member and more members than 16-bit identifiers number.
Result<PeerMap> build_peer_map(std::span<const std::string> committee);

// The wallet's address from its raw group key. secp256k1: the Ethereum address of the point, with
// the EIP-55 checksum; a key that is not a valid SEC1 point is an error, never a made-up address.
// Ed25519: "0x" and the lower-case hex of the 32-byte key (a leading zero byte of a 33-byte form is
// dropped).
Result<std::string> derive_chain_address(std::span<const std::uint8_t> public_key, CurveType curve);

}  // namespace tallowmar::frost_trait
