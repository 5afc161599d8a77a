// The one libsecp256k1 context of the process: created on first use, randomised against side
// channels, then only read (libsecp256k1 allows concurrent use of a const context).
#pragma once

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <cstdint>
#include <span>

namespace tallowmar::crypto {
const secp256k1_context* secp_context();

// An owner proof's 65 bytes r || s || v in libsecp256k1's recoverable form: false for a length
// other than 65, v outside {0, 1, 27, 28}, or r or s zero or not below n.
bool parse_proof_signature(std::span<const std::uint8_t> signature, secp256k1_ecdsa_recoverable_signature& out);
}  // namespace tallowmar::crypto
