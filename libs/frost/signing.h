// RFC 9591 signing: round one (commit), round two (sign), share verification, aggregation and
// signature verification, for either ciphersuite.
//
// aggregate() only sums: it checks that the shares match the package's signers, not that they are
// valid, so a caller that verifies the result separately can report a bad signature as a signing
// failure and then use verify_signature_share() to name the member whose share was wrong.
//
//   auto [nonces, commitments] = frost::commit(key.signing_share);   // publish only `commitments`
//   auto share = frost::sign(package, std::move(nonces), key);        // `nonces` is wiped here
//   auto sig = frost::aggregate(package, shares, public_keys);
//   auto ok = frost::verify_signature<C>(message, sig.value(), public_keys.verifying_key);
#pragma once

#include <map>
#include <span>
#include <utility>
#include <vector>

#include "libs/frost/types.h"

namespace frost {

// RFC 9591 §5.1. The nonces are H3(32 fresh random bytes ‖ SerializeScalar(share)), so a weak
// random generator alone does not expose the share.
template <Ciphersuite C>
std::pair<SigningNonces<C>, SigningCommitments<C>> commit(const typename C::Scalar& signing_share);

template <Ciphersuite C>
SigningPackage<C> make_signing_package(std::map<Identifier<C>, SigningCommitments<C>> commitments,
                                       std::span<const std::uint8_t> message) {
  return SigningPackage<C>{std::move(commitments), std::vector<std::uint8_t>(message.begin(), message.end())};
}

// RFC 9591 §5.2. Consumes the nonces whatever the outcome: one commitment backs at most one share.
// Refuses a package without this signer's commitment, with a different one, or below threshold.
template <Ciphersuite C>
Result<SignatureShare<C>> sign(const SigningPackage<C>& package, SigningNonces<C>&& nonces,
                               const KeyPackage<C>& key);

// RFC 9591 §5.4: z_i·G == D_i + ρ_i·E_i + (c·λ_i)·Y_i.
template <Ciphersuite C>
Result<void> verify_signature_share(const SigningPackage<C>& package, const Identifier<C>& signer,
                                    const SignatureShare<C>& share, const PublicKeyPackage<C>& group);

// RFC 9591 §5.3 without the final check: R = group commitment, z = Σ z_i. The share identifiers
// must be exactly the package's signers, and each must have a verifying share in `group`.
template <Ciphersuite C>
Result<Signature<C>> aggregate(const SigningPackage<C>& package,
                               const std::map<Identifier<C>, SignatureShare<C>>& shares,
                               const PublicKeyPackage<C>& group);

// Schnorr verification: z·G == R + c·PK on secp256k1; on Ed25519 the cofactored RFC 8032 equation
// [8](z·B − R − c·A) == identity, which is what RFC 9591 asks of a suite with a cofactor.
template <Ciphersuite C>
Result<void> verify_signature(std::span<const std::uint8_t> message, const Signature<C>& signature,
                              const typename C::Point& verifying_key);

// λ_i for the signer set, evaluated at 0. Fails on a duplicate or a missing identifier.
template <Ciphersuite C>
Result<typename C::Scalar> lagrange_coefficient(std::span<const Identifier<C>> signers, const Identifier<C>& i);

namespace testing {

// commit() with the random bytes given, for RFC 9591's test vectors.
template <Ciphersuite C>
SigningNonces<C> nonces_from_randomness(const typename C::Scalar& signing_share,
                                        std::span<const std::uint8_t, 32> hiding_randomness,
                                        std::span<const std::uint8_t, 32> binding_randomness);

template <Ciphersuite C>
struct BindingFactors {
  std::map<Identifier<C>, typename C::Scalar> factors;
  std::map<Identifier<C>, std::vector<std::uint8_t>> inputs;  // rho_input per signer
};
template <Ciphersuite C>
Result<BindingFactors<C>> binding_factors(const SigningPackage<C>& package, const typename C::Point& verifying_key);

}  // namespace testing

}  // namespace frost
