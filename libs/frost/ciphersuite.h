// The two RFC 9591 ciphersuites: FROST-secp256k1-SHA256-v1 and FROST-ED25519-SHA512-v1.
//
// A ciphersuite is a stateless type: its group (scalar and point types from libs/ec), its context
// string, and the hash functions H1…H5 of RFC 9591 §6, plus H_dkg for the proofs of knowledge in the
// distributed key generation. H_dkg lies outside RFC 9591; it is fixed here once, in the same
// pattern as the suite's H1: hash-to-field with DST = contextString ‖ "dkg" for secp256k1, and
// SHA-512(contextString ‖ "dkg" ‖ m) mod L for Ed25519. Golden tests pin it; changing it breaks key
// generation with every agent already deployed.
//
// Hash inputs are lists of byte pieces (ec::Pieces), hashed without being joined first.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <string_view>

#include "libs/ec/ed25519.h"
#include "libs/ec/hash.h"
#include "libs/ec/secp256k1.h"

namespace frost {

template <class C>
concept Ciphersuite = requires(ec::Pieces m) {
  typename C::Scalar;
  typename C::Point;
  typename C::Digest;
  { C::kContext } -> std::convertible_to<std::string_view>;
  { C::kScalarLittleEndian } -> std::convertible_to<bool>;
  { C::h1(m) } -> std::same_as<typename C::Scalar>;
  { C::h2(m) } -> std::same_as<typename C::Scalar>;
  { C::h3(m) } -> std::same_as<typename C::Scalar>;
  { C::h4(m) } -> std::same_as<typename C::Digest>;
  { C::h5(m) } -> std::same_as<typename C::Digest>;
  { C::hdkg(m) } -> std::same_as<typename C::Scalar>;
};

struct Secp256k1Sha256 {
  using Scalar = ec::secp256k1::Scalar;
  using Point = ec::secp256k1::Point;
  using Digest = std::array<std::uint8_t, 32>;
  static constexpr std::string_view kContext = "FROST-secp256k1-SHA256-v1";
  static constexpr bool kScalarLittleEndian = false;
  static constexpr bool kHasCofactor = false;

  static Scalar h1(ec::Pieces m) { return ec::hash_to_field_secp256k1(m, "FROST-secp256k1-SHA256-v1rho"); }
  static Scalar h2(ec::Pieces m) { return ec::hash_to_field_secp256k1(m, "FROST-secp256k1-SHA256-v1chal"); }
  static Scalar h3(ec::Pieces m) { return ec::hash_to_field_secp256k1(m, "FROST-secp256k1-SHA256-v1nonce"); }
  static Digest h4(ec::Pieces m) { return prefixed(ec::as_bytes("FROST-secp256k1-SHA256-v1msg"), m); }
  static Digest h5(ec::Pieces m) { return prefixed(ec::as_bytes("FROST-secp256k1-SHA256-v1com"), m); }
  static Scalar hdkg(ec::Pieces m) { return ec::hash_to_field_secp256k1(m, "FROST-secp256k1-SHA256-v1dkg"); }

 private:
  static Digest prefixed(ec::Bytes prefix, ec::Pieces m);
};

struct Ed25519Sha512 {
  using Scalar = ec::ed25519::Scalar;
  using Point = ec::ed25519::Point;
  using Digest = std::array<std::uint8_t, 64>;
  static constexpr std::string_view kContext = "FROST-ED25519-SHA512-v1";
  static constexpr bool kScalarLittleEndian = true;
  static constexpr bool kHasCofactor = true;

  static Scalar h1(ec::Pieces m) { return to_scalar(prefixed(ec::as_bytes("FROST-ED25519-SHA512-v1rho"), m)); }
  // No prefix: the challenge is RFC 8032's, so the signatures verify as plain Ed25519.
  static Scalar h2(ec::Pieces m);
  static Scalar h3(ec::Pieces m) { return to_scalar(prefixed(ec::as_bytes("FROST-ED25519-SHA512-v1nonce"), m)); }
  static Digest h4(ec::Pieces m) { return prefixed(ec::as_bytes("FROST-ED25519-SHA512-v1msg"), m); }
  static Digest h5(ec::Pieces m) { return prefixed(ec::as_bytes("FROST-ED25519-SHA512-v1com"), m); }
  static Scalar hdkg(ec::Pieces m) { return to_scalar(prefixed(ec::as_bytes("FROST-ED25519-SHA512-v1dkg"), m)); }

 private:
  static Digest prefixed(ec::Bytes prefix, ec::Pieces m);
  static Scalar to_scalar(Digest d);
};

}  // namespace frost
