// One-round ECDSA signing from a pooled presignature, and the combination of the members' partials
// into the 65-byte recoverable signature.
//
// Issuing consumes the presignature text's secrets inside the library (it wipes them), so one
// presignature backs at most one partial. Combining verifies the pair under the group key before
// formatting, so a faulty or forged partial never yields a "signature".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "src/ecdsa/signature.h"

namespace tallowmar::ecdsa {

// The 32 bytes that are signed: a 32-byte message as it is (a caller that signs a prehashed digest
// sends the digest), anything else hashed with Keccak-256.
Bytes32 message_hash(std::span<const std::uint8_t> message);

// Errors: "Failed to deserialize presignature: …", "Failed to serialize partial signature: …".
base::Result<std::string> issue_partial_signature(std::string_view presignature_json, const Bytes32& message_hash);

// Errors: "No partial signatures to combine", "Failed to deserialize partial sig {i}: …",
// "Failed to combine partial signatures — possible signer misbehavior", and those of
// format_ecdsa_signature.
base::Result<RecoverableSignature> combine_partial_signatures(const std::vector<std::string>& partials,
                                                              std::span<const std::uint8_t> group_public_key,
                                                              const Bytes32& message_hash);

}  // namespace tallowmar::ecdsa
