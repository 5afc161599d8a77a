// One interface over the two FROST ciphersuites, so key generation, signing and refresh are written
// once and instantiated per suite at compile time.
//
// Every fallible call returns the library's outcome with this system's failure text in front: the
// Ed25519 texts start with "Ed25519", the secp256k1 texts name no suite, and only the identifier
// texts name the suite on both. Library errors never carry secret material, so the texts are safe to
// log whole.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/result.h"
#include "libs/frost/frost.h"
#include "src/network/topics/curve.h"

namespace tallowmar::frost_trait {

using base::Error;
using base::Result;
using network::topics::CurveType;

namespace detail {
// The texts passed in end in ": ", so nothing is inserted between the two parts: "DKG part1
// failed: " and "x" give "DKG part1 failed: x".
inline Error prefixed(std::string_view prefix, const std::string& library_error) {
  return Error{std::string(prefix) + library_error};
}
}  // namespace detail

// Serves as the Names argument of SuiteOps, which finds these constants by name. A set of texts
// for another suite has to offer the same names, or the methods using them fail to compile once
// instantiated.
struct Secp256k1Texts {
  static constexpr CurveType kCurve = CurveType::Secp256k1;
  static constexpr std::string_view kPart1Failed = "DKG part1 failed: ";
  static constexpr std::string_view kPart2Failed = "DKG part2 failed: ";
  static constexpr std::string_view kPart3Failed = "DKG part3 failed: ";
  static constexpr std::string_view kSignFailed = "Sign round2 failed: ";
  static constexpr std::string_view kAggregateFailed = "Aggregation failed: ";
  static constexpr std::string_view kVerifyFailed = "Verification failed: ";
  // Ends without a colon because try_identifier_from_u16 puts the index right after it and adds
  // the ": " itself.
  static constexpr std::string_view kIdentifierFailed = "Failed to create secp256k1 identifier for index ";
};

struct Ed25519Texts {
  static constexpr CurveType kCurve = CurveType::Ed25519;
  static constexpr std::string_view kPart1Failed = "Ed25519 DKG part1 failed: ";
  static constexpr std::string_view kPart2Failed = "Ed25519 DKG part2 failed: ";
  static constexpr std::string_view kPart3Failed = "Ed25519 DKG part3 failed: ";
  static constexpr std::string_view kSignFailed = "Ed25519 sign round2 failed: ";
  static constexpr std::string_view kAggregateFailed = "Ed25519 aggregation failed: ";
  static constexpr std::string_view kVerifyFailed = "Ed25519 verification failed: ";
  static constexpr std::string_view kIdentifierFailed = "Failed to create ed25519 identifier for index ";
};

// Holds no state: the methods are static and the caller carries the packages from one step to the
// next. Key generation runs dkg_part1, dkg_part2, dkg_part3; signing runs sign_package_new,
// sign_round2, aggregate. Deriving from Names makes its constants members of the suite too, so
// generic code can read kCurve from the same type it calls.
template <class Suite, class Names>
struct SuiteOps : Names {
  using C = Suite;
  using Identifier = frost::Identifier<C>;
  using Round1Secret = frost::dkg::Round1SecretPackage<C>;
  using Round1Package = frost::dkg::Round1Package<C>;
  using Round2Secret = frost::dkg::Round2SecretPackage<C>;
  using Round2Package = frost::dkg::Round2Package<C>;
  using KeyPackage = frost::KeyPackage<C>;
  using PublicKeyPackage = frost::PublicKeyPackage<C>;
  using SigningPackage = frost::SigningPackage<C>;
  using SigningCommitments = frost::SigningCommitments<C>;
  using SigningNonces = frost::SigningNonces<C>;
  using SignatureShare = frost::SignatureShare<C>;
  using Signature = frost::Signature<C>;
  using VerifyingKey = typename C::Point;

  // The first half of the pair is the secret that dkg_part2 consumes; the second half is the
  // package meant for the other participants.
  static Result<std::pair<Round1Secret, Round1Package>> dkg_part1(const Identifier& id, std::uint16_t max_signers,
                                                                  std::uint16_t min_signers) {
    auto r = frost::dkg::part1<C>(id, max_signers, min_signers);
    if (!r) return detail::prefixed(Names::kPart1Failed, r.error());
    return std::move(r).value();
  }

  // The secret is taken as an rvalue, so the caller gives it up with std::move and must treat it
  // as spent, even when an error comes back.
  static Result<std::pair<Round2Secret, std::map<Identifier, Round2Package>>> dkg_part2(
      Round1Secret&& secret, const std::map<Identifier, Round1Package>& round1) {
    auto r = frost::dkg::part2<C>(std::move(secret), round1);
    if (!r) return detail::prefixed(Names::kPart2Failed, r.error());
    return std::move(r).value();
  }

  // Unlike dkg_part2, this borrows its secret, so the caller still holds it afterwards and decides
  // when to drop it. The round 1 packages are needed again here, so they must be kept after
  // dkg_part2.
  static Result<std::pair<KeyPackage, PublicKeyPackage>> dkg_part3(const Round2Secret& secret,
                                                                   const std::map<Identifier, Round1Package>& round1,
                                                                   const std::map<Identifier, Round2Package>& round2) {
    auto r = frost::dkg::part3<C>(secret, round1, round2);
    if (!r) return detail::prefixed(Names::kPart3Failed, r.error());
    return std::move(r).value();
  }

  // Has no error to report, hence no Result. The signers and the aggregator must work from the
  // same commitments and message, otherwise the shares do not combine into a valid signature.
  static SigningPackage sign_package_new(std::map<Identifier, SigningCommitments> commitments,
                                         std::span<const std::uint8_t> message) {
    return frost::make_signing_package<C>(std::move(commitments), message);
  }

  // Nonces must serve for one signature only: in FROST, using them for two different messages
  // reveals the signer's key share. Taking them as an rvalue makes the caller hand them over
  // explicitly.
  static Result<SignatureShare> sign_round2(const SigningPackage& package, SigningNonces&& nonces,
                                            const KeyPackage& key) {
    auto r = frost::sign<C>(package, std::move(nonces), key);
    if (!r) return detail::prefixed(Names::kSignFailed, r.error());
    return std::move(r).value();
  }

  // The shares are keyed by the identifiers that the commitments in the package were keyed by, and
  // the package is the one the signers used.
  static Result<Signature> aggregate(const SigningPackage& package, const std::map<Identifier, SignatureShare>& shares,
                                     const PublicKeyPackage& pub) {
    auto r = frost::aggregate<C>(package, shares, pub);
    if (!r) return detail::prefixed(Names::kAggregateFailed, r.error());
    return std::move(r).value();
  }

  static Result<void> verify_signature(std::span<const std::uint8_t> message, const Signature& sig,
                                       const VerifyingKey& key) {
    auto r = frost::verify_signature<C>(message, sig, key);
    if (!r) return detail::prefixed(Names::kVerifyFailed, r.error());
    return {};
  }

  // 33 bytes on secp256k1, 32 on Ed25519; empty for the identity, which no key generation yields.
  static std::vector<std::uint8_t> verifying_key_bytes(const VerifyingKey& key) {
    auto b = key.to_bytes();
    // The suites differ in what to_bytes returns, and the choice is made at compile time. An
    // optional-like result reports the identity by being empty; a plain array cannot, so the other
    // branch has to ask the point itself.
    if constexpr (requires { b.has_value(); }) {
      if (!b) return {};
      return {b->begin(), b->end()};
    } else {
      if (key.is_identity()) return {};
      return {b.begin(), b.end()};
    }
  }

  // Builds its text by hand instead of through prefixed, because the index stands between the
  // prefix and the library's text: a failure for 7 on Ed25519 reads "Failed to create ed25519
  // identifier for index 7: " and then the reason.
  static Result<Identifier> try_identifier_from_u16(std::uint16_t n) {
    auto r = Identifier::from_u16(n);
    if (!r) return Error{std::string(Names::kIdentifierFailed) + std::to_string(n) + ": " + r.error()};
    return *r;
  }

  // The low 16 bits of the identifier's scalar: its committee position number for every identifier
  // this system makes.
  static std::uint16_t identifier_to_u16(const Identifier& id) {
    auto bytes = id.to_bytes();
    // The suites serialise scalars in opposite byte orders, so the low 16 bits are at the front or
    // at the back. Position 258 is 0x0102: little-endian starts with 02 01 and gives 0x02 |
    // 0x0100, big-endian ends with 01 02 and gives the same number. Higher bytes are ignored, so a
    // scalar of 65537 would come out as 1.
    if constexpr (C::kScalarLittleEndian) {
      return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
    } else {
      return static_cast<std::uint16_t>((bytes[bytes.size() - 2] << 8) | bytes[bytes.size() - 1]);
    }
  }
};

// The two arguments must belong to the same curve: the cryptography comes from the first, kCurve
// and the failure texts from the second.
struct Secp256k1Suite : SuiteOps<frost::Secp256k1Sha256, Secp256k1Texts> {};
struct Ed25519Suite : SuiteOps<frost::Ed25519Sha512, Ed25519Texts> {};

using SecpIdentifier = frost::Identifier<frost::Secp256k1Sha256>;

}  // namespace tallowmar::frost_trait
