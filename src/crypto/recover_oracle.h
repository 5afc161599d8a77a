// The owner-proof recovery as first written, kept as the oracle of the faster one in auth.cpp:
// recovery, then libsecp256k1's own verification of the signature with the recovered key. The two
// share the reading of the 65 bytes and differ only after it. For tests and benchmarks only.
#pragma once

#include <secp256k1_recovery.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "src/crypto/auth.h"
#include "src/crypto/secp.h"
#include "src/crypto/wallet.h"

namespace tallowmar::crypto::testing {

inline std::optional<std::string> recover_then_verify(const auth::Hash32& digest,
                                                      std::span<const std::uint8_t> signature) {
  const auto* ctx = secp_context();
  secp256k1_ecdsa_recoverable_signature rsig;
  if (!parse_proof_signature(signature, rsig)) return std::nullopt;
  secp256k1_pubkey pub;
  if (secp256k1_ecdsa_recover(ctx, &pub, &rsig, digest.data()) != 1) return std::nullopt;
  secp256k1_ecdsa_signature sig;
  if (secp256k1_ecdsa_recoverable_signature_convert(ctx, &sig, &rsig) != 1) return std::nullopt;
  if (secp256k1_ecdsa_verify(ctx, &sig, digest.data(), &pub) != 1) return std::nullopt;
  return derive_evm_address(pub);
}

}  // namespace tallowmar::crypto::testing
