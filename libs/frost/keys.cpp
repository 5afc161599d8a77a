/*
 * Turns a group secret into Feldman-committed shares and turns a received share into a key
 * package. split() draws the polynomial and testing::split_with_coefficients() does the dealing,
 * so both follow one path. On the receiving side key_package_from_secret_share() runs
 * verify_secret_share() before it builds anything. The number of coefficients, and so the length
 * of the commitment, carries the threshold from one step to the next.
 */
#include "libs/frost/keys.h"

#include <string>

namespace frost {
namespace detail {

template <Ciphersuite C>
typename C::Scalar evaluate_polynomial(std::span<const typename C::Scalar> coefficients, const typename C::Scalar& x) {
  typename C::Scalar acc;
  // Runs from the highest coefficient down; the test reads k before the decrement, so the body
  // sees size-1 to 0 and an empty span leaves acc at its initial zero. For coefficients [5, 3] and
  // x = 2: 0·2+3 = 3, then 3·2+5 = 11.
  for (std::size_t k = coefficients.size(); k-- > 0;) acc = acc * x + coefficients[k];
  return acc;
}

template <Ciphersuite C>
typename C::Point evaluate_commitment(std::span<const typename C::Point> commitment, const typename C::Scalar& x) {
  std::vector<typename C::Scalar> powers;
  powers.reserve(commitment.size());
  typename C::Scalar p = C::Scalar::one();
  for (std::size_t k = 0; k < commitment.size(); ++k) {
    powers.push_back(p);
    p *= x;
  }
  // φ_0 carries the power 1: add it without a multiplication.
  if (commitment.empty()) return typename C::Point{};
  // The empty case has to return first, since commitment[0] and subspan(1) both need an element.
  // With three elements and x = 2 the powers are 1, 2, 4 and the result is φ_0 + 2·φ_1 + 4·φ_2.
  return commitment[0] + C::Point::multi_mul_var(std::span(powers).subspan(1), commitment.subspan(1));
}

template <Ciphersuite C>
std::vector<typename C::Scalar> random_polynomial(const typename C::Scalar& constant, std::uint16_t degree_plus_one) {
  std::vector<typename C::Scalar> coefficients;
  // Reserving the full size keeps push_back from reallocating and moving secret coefficients
  // around.
  coefficients.reserve(degree_plus_one);
  coefficients.push_back(constant);
  for (std::uint16_t k = 1; k < degree_plus_one; ++k) coefficients.push_back(C::Scalar::random());
  return coefficients;
}

template <Ciphersuite C>
Result<void> check_signer_counts(std::uint16_t max_signers, std::uint16_t min_signers) {
  if (min_signers < 2) return Error{"min_signers must be at least 2"};
  if (max_signers < min_signers) return Error{"min_signers must not exceed max_signers"};
  return {};
}

}  // namespace detail

template <Ciphersuite C>
Result<DealtKeys<C>> testing::split_with_coefficients(std::vector<typename C::Scalar> coefficients,
                                                      std::uint16_t max_signers) {
  // The coefficient count is the threshold here. The check comes first because it refuses an empty
  // vector, which coefficients[0] below could not take.
  BASE_TRY(detail::check_signer_counts<C>(max_signers, static_cast<std::uint16_t>(coefficients.size())));
  if (coefficients[0].is_zero()) return Error{"the group secret must not be zero"};
  VssCommitment<C> commitment;
  for (const auto& a : coefficients) commitment.push_back(C::Point::mul_base(a));
  DealtKeys<C> out;
  out.public_key_package.verifying_key = commitment[0];
  for (std::uint16_t i = 1; i <= max_signers; ++i) {
    auto id = Identifier<C>::from_u16(i).value();
    // Coefficients [5, 3] give the shares 8, 11 and 14 at identifiers 1, 2 and 3; the value at 0
    // is the secret 5, so no member may have identifier 0.
    auto share = detail::evaluate_polynomial<C>(coefficients, id.scalar());
    out.public_key_package.verifying_shares.emplace(id, C::Point::mul_base(share));
    out.shares.emplace(id, SecretShare<C>{id, share, commitment});
  }
  return out;
}

template <Ciphersuite C>
Result<DealtKeys<C>> split(const typename C::Scalar& secret, std::uint16_t max_signers, std::uint16_t min_signers) {
  // Refuses bad counts before a polynomial is drawn.
  BASE_TRY(detail::check_signer_counts<C>(max_signers, min_signers));
  return testing::split_with_coefficients<C>(detail::random_polynomial<C>(secret, min_signers), max_signers);
}

template <Ciphersuite C>
Result<void> verify_secret_share(const SecretShare<C>& share) {
  // An empty commitment evaluates to the identity, which a zero share would match, so it is
  // refused before the comparison.
  if (share.commitment.empty()) return Error{"empty commitment"};
  if (!(C::Point::mul_base(share.signing_share) ==
        detail::evaluate_commitment<C>(share.commitment, share.identifier.scalar())))
    return Error{"share does not match its commitment"};
  return {};
}

template <Ciphersuite C>
Result<KeyPackage<C>> key_package_from_secret_share(const SecretShare<C>& share) {
  BASE_TRY(verify_secret_share<C>(share));
  // The length becomes the 16-bit min_signers below, so it must lie in 2..65535 for the cast to
  // keep its value.
  if (share.commitment.size() < 2 || share.commitment.size() > 0xFFFF)
    return Error{"commitment length " + std::to_string(share.commitment.size()) + " is not a valid threshold"};
  // Tested here and not in verify_secret_share(), because a refreshing share rightly has the
  // identity as its φ_0.
  if (share.commitment[0].is_identity()) return Error{"verifying key is the identity"};
  return KeyPackage<C>{share.identifier, share.signing_share, C::Point::mul_base(share.signing_share),
                       share.commitment[0], static_cast<std::uint16_t>(share.commitment.size())};
}

// The template bodies are visible only in this file, so whatever other files call must be listed
// here for each suite.
#define FROST_INSTANTIATE_KEYS(C)                                                                               \
  template Result<DealtKeys<C>> split<C>(const C::Scalar&, std::uint16_t, std::uint16_t);                      \
  template Result<DealtKeys<C>> testing::split_with_coefficients<C>(std::vector<C::Scalar>, std::uint16_t);    \
  template Result<void> verify_secret_share<C>(const SecretShare<C>&);                                         \
  template Result<KeyPackage<C>> key_package_from_secret_share<C>(const SecretShare<C>&);                      \
  template C::Scalar detail::evaluate_polynomial<C>(std::span<const C::Scalar>, const C::Scalar&);             \
  template C::Point detail::evaluate_commitment<C>(std::span<const C::Point>, const C::Scalar&);               \
  template std::vector<C::Scalar> detail::random_polynomial<C>(const C::Scalar&, std::uint16_t);               \
  template Result<void> detail::check_signer_counts<C>(std::uint16_t, std::uint16_t);

FROST_INSTANTIATE_KEYS(Secp256k1Sha256)
FROST_INSTANTIATE_KEYS(Ed25519Sha512)

}  // namespace frost
