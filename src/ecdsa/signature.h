// The 65-byte recoverable signature that Ethereum-compatible chains accept, made from a combined
// threshold-ECDSA pair (r, s).
//
// Promises: the result is r ‖ s ‖ v with s in the lower half of the group order and v 27 or 28, and
// it recovers to the address of the wallet's own group key, or the call fails. The recovery id is
// searched after normalising s, so v always belongs to the s that is returned. Stateless.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "libs/base/result.h"

namespace tallowmar::ecdsa {

using Bytes32 = std::array<std::uint8_t, 32>;
using RecoverableSignature = std::array<std::uint8_t, 65>;
using EthAddress = std::array<std::uint8_t, 20>;

// `group_public_key`: SEC1 bytes of a secp256k1 point, compressed (33) or uncompressed (65).
// Errors: "Invalid ECDSA signature: …", "Invalid group public key: …",
// "Could not find valid recovery ID — signature does not recover to group public key".
base::Result<RecoverableSignature> format_ecdsa_signature(const Bytes32& r, const Bytes32& s,
                                                          const Bytes32& message_hash,
                                                          std::span<const std::uint8_t> group_public_key);

// Last 20 bytes of Keccak-256 over x ‖ y of the uncompressed point.
base::Result<EthAddress> pubkey_to_eth_address(std::span<const std::uint8_t> public_key);

// The address whose key made `signature` (r ‖ s ‖ v, v 27 or 28, low s) over `message_hash`. Only the
// form format_ecdsa_signature produces is accepted, so one signature has one accepted encoding.
base::Result<EthAddress> recover_eth_address(std::span<const std::uint8_t> signature, const Bytes32& message_hash);

// s if it is at most (n − 1) / 2, otherwise n − s: the low-s form chains require.
Bytes32 normalize_low_s(const Bytes32& s);

}  // namespace tallowmar::ecdsa
