/*
 * Carries out the online step of threshold signing: a message becomes a 32-byte digest, one
 * presignature becomes one partial signature, and the partials together become a recoverable
 * signature. Presignatures arrive as JSON text, and partials leave one function and enter the
 * other in that form. The signers and the combining side must use the same digest, or the partials
 * do not fit together. Bad input comes back as an error value, and the functions share no state of
 * their own.
 */
#include "src/ecdsa/online_sign.h"

#include <secp256k1.h>
#include <sodium.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "libs/base/hex.h"
#include "libs/cggmp/signing.h"
#include "libs/ec/keccak.h"
#include "src/crypto/secp.h"

namespace tallowmar::ecdsa {

namespace {

Bytes32 to32(const cggmp::Scalar& s) {
  Bytes32 out{};
  const auto b = s.to_bytes();
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// Log-only checks of a combined pair with an independent verifier; they never change the outcome,
// which format_ecdsa_signature decides.
void log_verification(const Bytes32& r, const Bytes32& s, std::span<const std::uint8_t> group_key,
                      const Bytes32& hash) {
  const auto* ctx = crypto::secp_context();
  std::array<std::uint8_t, 64> compact{};
  // The compact form is r in bytes 0 to 31 followed by s in bytes 32 to 63.
  std::copy(r.begin(), r.end(), compact.begin());
  std::copy(s.begin(), s.end(), compact.begin() + 32);
  secp256k1_ecdsa_signature sig, low;
  if (!secp256k1_ecdsa_signature_parse_compact(ctx, &sig, compact.data())) {
    spdlog::warn("Building the ECDSA signature from r ‖ s failed: r or s is not below the group order");
    return;
  }
  // The library verifies only signatures with s in the lower half of the group order. A higher s
  // is replaced by the order minus s; without this step a valid pair could be logged as failed.
  secp256k1_ecdsa_signature_normalize(ctx, &low, &sig);
  secp256k1_pubkey pub;
  if (!secp256k1_ec_pubkey_parse(ctx, &pub, group_key.data(), group_key.size())) {
    spdlog::warn("Failed to parse group public key: not a SEC1 secp256k1 point");
    return;
  }
  // The digest is the signed value itself; verifying its SHA-256 as a message is expected to fail.
  std::array<std::uint8_t, 32> rehashed{};
  crypto_hash_sha256(rehashed.data(), hash.data(), hash.size());
  if (secp256k1_ecdsa_verify(ctx, &low, rehashed.data(), &pub)) {
    spdlog::info("ECDSA signature VERIFIED against group public key");
  } else {
    spdlog::debug("ECDSA signature does not verify over SHA-256 of the digest (expected for prehashed data)");
  }
  if (secp256k1_ecdsa_verify(ctx, &low, hash.data(), &pub)) {
    spdlog::info("ECDSA prehash verification PASSED");
  } else {
    spdlog::warn("ECDSA prehash verification FAILED: the signature does not verify over the digest");
  }
}

}  // namespace

Bytes32 message_hash(std::span<const std::uint8_t> message) {
  Bytes32 out{};
  // Exactly 32 bytes are taken as a finished digest and used unchanged. Every other length,
  // including 0, 31 and 33, is hashed with Keccak-256.
  if (message.size() == out.size()) {
    std::copy(message.begin(), message.end(), out.begin());
    return out;
  }
  const auto digest = ec::keccak256(message);
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

base::Result<std::string> issue_partial_signature(std::string_view presignature_json, const Bytes32& message_hash) {
  auto presig = cggmp::presignature_from_json(presignature_json);
  if (!presig) return base::Error{"Failed to deserialize presignature: " + presig.error()};
  // A presignature must be used for one digest only, since two partials from it over different
  // digests would expose the signer's secret. The caller has to keep to this, because the same
  // JSON text can be parsed again.
  auto partial = cggmp::issue_partial(std::move(presig).value(), message_hash);
  return cggmp::partial_to_json(partial);
}

base::Result<RecoverableSignature> combine_partial_signatures(const std::vector<std::string>& partials,
                                                              std::span<const std::uint8_t> group_public_key,
                                                              const Bytes32& message_hash) {
  if (partials.empty()) return base::Error{"No partial signatures to combine"};
  std::vector<cggmp::PartialSignature> parsed;
  parsed.reserve(partials.size());
  for (std::size_t i = 0; i < partials.size(); ++i) {
    auto p = cggmp::partial_from_json(partials[i]);
    // One unreadable partial ends the whole combination. The number in the error is the position
    // in the list, counted from 0, not a party index.
    if (!p) return base::Error{"Failed to deserialize partial sig " + std::to_string(i) + ": " + p.error()};
    parsed.push_back(std::move(p).value());
  }
  auto group = cggmp::Point::from_bytes(group_public_key);
  // The uncompressed form is tried only when the first parse fails and the key has 65 bytes.
  if (!group && group_public_key.size() == 65) group = cggmp::Point::from_uncompressed(group_public_key);
  if (!group) return base::Error{"Invalid group public key: not a SEC1 secp256k1 point"};
  auto combined = cggmp::combine(parsed, *group, message_hash);
  if (!combined) {
    // The exact cause goes to the debug log only; the caller gets a general message.
    spdlog::debug("Combination refused: {}", combined.error());
    return base::Error{"Failed to combine partial signatures — possible signer misbehavior"};
  }
  const Bytes32 r = to32(combined.value().r), s = to32(combined.value().s);
  spdlog::info("ECDSA combine: r=0x{}, s=0x{}, msg=0x{}, pk=0x{}", base::to_hex(r), base::to_hex(s),
               base::to_hex(message_hash), base::to_hex(group_public_key));
  log_verification(r, s, group_public_key, message_hash);
  // The digest and the key are passed along because r and s alone do not tell which of the
  // possible public keys signed.
  return format_ecdsa_signature(r, s, message_hash, group_public_key);
}

}  // namespace tallowmar::ecdsa
