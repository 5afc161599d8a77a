// The JSON forms of FROST values, as they travel inside wire messages and sit in the key store.
//
// Every object opens with "header": {"version": 0, "ciphersuite": <context string>}, then its
// fields in a fixed order; bytes are lower-case hex of the RFC 9591 encodings; output is compact.
// Readers check the header first ("wrong format version, only 0 supported", "wrong ciphersuite"),
// refuse duplicate keys anywhere and nesting deeper than 64 levels, decode every element and scalar
// strictly, and never quote the input in an error (parts of it may be secret). The readers of a form
// with a fixed shape refuse a text longer than that shape can be before they parse any of it.
//
// Forms holding a secret (round-2 package, secret share, key package) are written straight into a
// locked, self-wiping buffer and never pass through an unwiped string; their readers wipe the hex
// they parsed. A refreshing share's commitment omits its identity φ_0 (see refresh.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "libs/base/secret.h"
#include "libs/frost/dkg.h"
#include "libs/frost/types.h"

namespace frost::json {

// The longest texts the fixed-shape readers take: about twice the form as written here, room for
// another writer's whitespace, and far below what a peer's message could otherwise carry.
inline constexpr std::size_t kMaxIdentifierJsonBytes = 160;          // 66 written
inline constexpr std::size_t kMaxVerifyingKeyJsonBytes = 160;        // 66 or 68
inline constexpr std::size_t kMaxSigningCommitmentsJsonBytes = 512;  // about 220
// A signature share or a round-2 package: one scalar, about 140 written.
inline constexpr std::size_t kMaxScalarFormJsonBytes = 320;

// "\"<hex>\"": 64 hex digits.
template <Ciphersuite C>
std::string identifier_to_json(const Identifier<C>& id);
template <Ciphersuite C>
Result<Identifier<C>> identifier_from_json(std::string_view text);

// "\"<hex>\"": 66 hex digits on secp256k1, 64 on Ed25519. Empty if the key is the identity.
template <Ciphersuite C>
std::string verifying_key_to_json(const typename C::Point& key);
template <Ciphersuite C>
Result<typename C::Point> verifying_key_from_json(std::string_view text);

template <Ciphersuite C>
std::string to_json(const dkg::Round1Package<C>& pkg);
template <Ciphersuite C>
Result<dkg::Round1Package<C>> round1_package_from_json(std::string_view text);

template <Ciphersuite C>
base::SecretBytes to_json(const dkg::Round2Package<C>& pkg);
template <Ciphersuite C>
Result<dkg::Round2Package<C>> round2_package_from_json(std::string_view text);

template <Ciphersuite C>
base::SecretBytes to_json(const SecretShare<C>& share);
template <Ciphersuite C>
Result<SecretShare<C>> secret_share_from_json(std::string_view text);

// Reading checks that the verifying share is the signing share's, so a damaged store is caught.
template <Ciphersuite C>
base::SecretBytes to_json(const KeyPackage<C>& key);
template <Ciphersuite C>
Result<KeyPackage<C>> key_package_from_json(std::string_view text);

// Verifying shares are written in ascending identifier order; read in any order.
template <Ciphersuite C>
std::string to_json(const PublicKeyPackage<C>& pkg);
template <Ciphersuite C>
Result<PublicKeyPackage<C>> public_key_package_from_json(std::string_view text);

template <Ciphersuite C>
std::string to_json(const SigningCommitments<C>& commitments);
template <Ciphersuite C>
Result<SigningCommitments<C>> signing_commitments_from_json(std::string_view text);

template <Ciphersuite C>
std::string to_json(const SignatureShare<C>& share);
template <Ciphersuite C>
Result<SignatureShare<C>> signature_share_from_json(std::string_view text);

inline std::string_view as_text(const base::SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.expose().data()), b.size()};
}

}  // namespace frost::json
