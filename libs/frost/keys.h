// Key material: the trusted-dealer split (RFC 9591 Appendix C), Feldman share verification, and
// the polynomial helpers the distributed key generation and refresh share.
//
// A KeyPackage is only made from a share that verified against its dealer's commitment, so code
// that holds one may sign with it.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "libs/frost/types.h"

namespace frost {

template <Ciphersuite C>
struct DealtKeys {
  std::map<Identifier<C>, SecretShare<C>> shares;  // identifiers 1..max_signers
  PublicKeyPackage<C> public_key_package;
};

// Splits `secret` into max_signers shares, any min_signers of which can sign
// (2 ≤ min_signers ≤ max_signers).
template <Ciphersuite C>
Result<DealtKeys<C>> split(const typename C::Scalar& secret, std::uint16_t max_signers, std::uint16_t min_signers);

// vss_verify: share·G == Σ_k x^k·φ_k. The error names no secret.
template <Ciphersuite C>
Result<void> verify_secret_share(const SecretShare<C>& share);

// The key package for a dealt share, after verify_secret_share(); min_signers is the commitment's
// length and the verifying key its φ_0.
template <Ciphersuite C>
Result<KeyPackage<C>> key_package_from_secret_share(const SecretShare<C>& share);

namespace testing {
// split() with the polynomial given (a_0 is the group secret), for RFC 9591's test vectors.
template <Ciphersuite C>
Result<DealtKeys<C>> split_with_coefficients(std::vector<typename C::Scalar> coefficients, std::uint16_t max_signers);
}  // namespace testing

namespace detail {
// f(x) = Σ a_k x^k by Horner's rule; constant time in the coefficients.
template <Ciphersuite C>
typename C::Scalar evaluate_polynomial(std::span<const typename C::Scalar> coefficients, const typename C::Scalar& x);
// Σ_k x^k·φ_k, x public.
template <Ciphersuite C>
typename C::Point evaluate_commitment(std::span<const typename C::Point> commitment, const typename C::Scalar& x);
// a_0 = constant, the rest uniformly random and non-zero.
template <Ciphersuite C>
std::vector<typename C::Scalar> random_polynomial(const typename C::Scalar& constant, std::uint16_t degree_plus_one);
template <Ciphersuite C>
Result<void> check_signer_counts(std::uint16_t max_signers, std::uint16_t min_signers);
}  // namespace detail

}  // namespace frost
