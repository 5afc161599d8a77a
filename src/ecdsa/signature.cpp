/*
 * Converts between a raw ECDSA pair (r, s) with its message hash and the address of the key that
 * signed. Formatting lowers s, checks both ranges, parses the group key and then tries recovery
 * ids until one leads back to the group's address. Recovery runs the other way and refuses an s
 * that formatting would have lowered. Both directions share the range check and the address
 * derivation, and failures come back as base::Error values.
 */
#include "src/ecdsa/signature.h"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <string>

#include "libs/ec/keccak.h"
#include "src/crypto/secp.h"

namespace tallowmar::ecdsa {

namespace {

constexpr Bytes32 kOrder = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                            0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
// (n - 1) / 2, exact because n is odd; the largest s that counts as low.
constexpr Bytes32 kHalfOrder = {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x5D, 0x57, 0x6E, 0x73, 0x57, 0xA4,
                                0x50, 0x1D, 0xDF, 0xE9, 0x2F, 0x46, 0x68, 0x1B, 0x20, 0xA0};

// Big-endian comparison; the signature is public, so a plain lexicographic compare is fine.
bool greater(const Bytes32& a, const Bytes32& b) {
  // The arguments are swapped: a > b is tested as b < a, so equal values give false. Byte order
  // equals numeric order because both arrays are big-endian and equally long.
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}
bool is_zero(const Bytes32& a) {
  return std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0; });
}

// Empty means that both values lie in 1..n-1. The comparison is strict, so n itself is refused. A
// high s passes here; callers deal with that separately.
std::string signature_fault(const Bytes32& r, const Bytes32& s) {
  if (is_zero(r)) return "r is zero";
  if (is_zero(s)) return "s is zero";
  if (!greater(kOrder, r)) return "r is not below the group order";
  if (!greater(kOrder, s)) return "s is not below the group order";
  return {};
}

base::Result<secp256k1_pubkey> parse_point(std::span<const std::uint8_t> bytes) {
  // Only the two SEC1 forms a key store or a peer writes; libsecp256k1 would also take the hybrid
  // 0x06/0x07 form, which nothing here produces.
  const bool compressed = bytes.size() == 33 && (bytes[0] == 0x02 || bytes[0] == 0x03);
  const bool uncompressed = bytes.size() == 65 && bytes[0] == 0x04;
  secp256k1_pubkey pub;
  // The form test comes first, so an empty span is never indexed and the library sees only the two
  // accepted forms. The library then refuses coordinates that are not on the curve.
  if ((!compressed && !uncompressed) ||
      !secp256k1_ec_pubkey_parse(crypto::secp_context(), &pub, bytes.data(), bytes.size())) {
    return base::Error{"expected a 33- or 65-byte SEC1 secp256k1 point, got " + std::to_string(bytes.size()) +
                       " bytes that are not one"};
  }
  return pub;
}

EthAddress address_of(const secp256k1_pubkey& pub) {
  std::array<std::uint8_t, 65> full{};
  std::size_t len = full.size();
  secp256k1_ec_pubkey_serialize(crypto::secp_context(), full.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  // Skips the leading 0x04 byte, so that only the 64 bytes of x and y are hashed.
  auto digest = ec::keccak256(std::span<const std::uint8_t>(full).subspan(1));
  EthAddress out{};
  std::copy(digest.end() - 20, digest.end(), out.begin());
  return out;
}

}  // namespace

Bytes32 normalize_low_s(const Bytes32& s) {
  if (!greater(s, kHalfOrder)) return s;
  Bytes32 out{};
  int borrow = 0;
  // Subtracts from the last byte upwards, carrying a borrow. For s = (n + 1) / 2 the last byte is
  // 0x41 - 0xA1 = -96, stored as 160 (0xA0) with a borrow of 1 for the next byte.
  for (int i = 31; i >= 0; --i) {
    int d = int{kOrder[i]} - int{s[i]} - borrow;
    borrow = d < 0 ? 1 : 0;
    out[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
  }
  return out;
}

base::Result<EthAddress> pubkey_to_eth_address(std::span<const std::uint8_t> public_key) {
  auto pub = parse_point(public_key);
  if (!pub) return std::move(pub).take_error();
  return address_of(*pub);
}

base::Result<RecoverableSignature> format_ecdsa_signature(const Bytes32& r, const Bytes32& s,
                                                          const Bytes32& message_hash,
                                                          std::span<const std::uint8_t> group_public_key) {
  // Runs before the range check, which still catches a bad s: n becomes 0, and a value above n
  // wraps around 2^256 to another value above n.
  const Bytes32 low_s = normalize_low_s(s);
  if (auto fault = signature_fault(r, low_s); !fault.empty()) {
    return base::Error{"Invalid ECDSA signature: " + fault};
  }
  auto group = parse_point(group_public_key);
  if (!group) return base::Error{"Invalid group public key: " + group.error()};
  const EthAddress expected = address_of(*group);

  std::array<std::uint8_t, 64> compact{};
  std::copy(r.begin(), r.end(), compact.begin());
  std::copy(low_s.begin(), low_s.end(), compact.begin() + 32);
  // Ids 2 and 3 need a nonce point whose x is not below n: about 2^-128, never tried.
  for (int recid = 0; recid < 2; ++recid) {
    secp256k1_ecdsa_recoverable_signature sig;
    if (!secp256k1_ecdsa_recoverable_signature_parse_compact(crypto::secp_context(), &sig, compact.data(), recid)) {
      continue;
    }
    secp256k1_pubkey recovered;
    if (!secp256k1_ecdsa_recover(crypto::secp_context(), &recovered, &sig, message_hash.data())) continue;
    // A recovery can succeed with the wrong id and yield an unrelated key, so only the address
    // match decides. A signature by another key or over another hash fails here for both ids.
    if (address_of(recovered) != expected) continue;
    RecoverableSignature out{};
    std::copy(compact.begin(), compact.end(), out.begin());
    out[64] = static_cast<std::uint8_t>(27 + recid);
    return out;
  }
  return base::Error{"Could not find valid recovery ID — signature does not recover to group public key"};
}

}  // namespace tallowmar::ecdsa

namespace tallowmar::ecdsa {

base::Result<EthAddress> recover_eth_address(std::span<const std::uint8_t> signature, const Bytes32& message_hash) {
  if (signature.size() != 65) {
    return base::Error{"expected a 65-byte signature, got " + std::to_string(signature.size()) + " bytes"};
  }
  const std::uint8_t v = signature[64];
  // Checked before the subtraction below, so the recovery id passed to the library is 0 or 1.
  if (v != 27 && v != 28) return base::Error{"v must be 27 or 28, got " + std::to_string(v)};
  Bytes32 r{}, s{};
  std::copy(signature.begin(), signature.begin() + 32, r.begin());
  std::copy(signature.begin() + 32, signature.begin() + 64, s.begin());
  if (auto fault = signature_fault(r, s); !fault.empty()) return base::Error{"Invalid ECDSA signature: " + fault};
  if (greater(s, kHalfOrder)) return base::Error{"s is not in the lower half of the group order"};
  secp256k1_ecdsa_recoverable_signature sig;
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(crypto::secp_context(), &sig, signature.data(), v - 27)) {
    return base::Error{"unparsable signature"};
  }
  secp256k1_pubkey recovered;
  if (!secp256k1_ecdsa_recover(crypto::secp_context(), &recovered, &sig, message_hash.data())) {
    return base::Error{"no public key recovers from this signature"};
  }
  // A different hash usually recovers some other key instead of failing, so success alone does not
  // identify the signer; the caller has to compare the address.
  return address_of(recovered);
}

}  // namespace tallowmar::ecdsa
