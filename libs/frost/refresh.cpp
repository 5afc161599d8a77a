/*
 * Renews the shares of an existing group without touching its key. compute_refreshing_shares()
 * shares the value zero and returns the refreshing shares with the matching public package; each
 * member then adds its own through refresh_share(). The two results belong together: a member that
 * keeps its old share no longer fits the new public package.
 */
#include "libs/frost/refresh.h"

#include <string>

#include "libs/base/hex.h"

namespace frost::refresh {

template <Ciphersuite C>
Result<std::pair<std::vector<SecretShare<C>>, PublicKeyPackage<C>>> compute_refreshing_shares(
    const PublicKeyPackage<C>& current, std::uint16_t max_signers, std::uint16_t min_signers,
    std::span<const Identifier<C>> identifiers) {
  // min_signers should be the members' present threshold, because refresh_share() measures the
  // commitment's length against the one in the key package.
  BASE_TRY(detail::check_signer_counts<C>(max_signers, min_signers));
  if (identifiers.size() != max_signers)
    return Error{"got " + std::to_string(identifiers.size()) + " identifiers for " + std::to_string(max_signers) +
                 " signers"};
  PublicKeyPackage<C> next;
  next.verifying_key = current.verifying_key;
  // Checks the whole list before any share is made. The empty points only mark identifiers as
  // seen, for the duplicate test, and are overwritten below. Current members left off the list get
  // no entry in the new package.
  for (const auto& id : identifiers) {
    if (!current.verifying_shares.contains(id))
      return Error{"identifier " + base::to_hex(id.to_bytes()) + " is not in the public key package"};
    if (next.verifying_shares.contains(id)) return Error{"duplicate identifier " + base::to_hex(id.to_bytes())};
    next.verifying_shares.emplace(id, typename C::Point{});
  }
  // A zero constant term leaves the group secret alone: shares 8 and 11 plus 4·x become 12 and 19,
  // and 2·12 - 19 is still 5.
  auto coefficients = detail::random_polynomial<C>(typename C::Scalar{}, min_signers);
  VssCommitment<C> commitment;
  for (const auto& a : coefficients) commitment.push_back(C::Point::mul_base(a));  // φ_0 = identity
  std::vector<SecretShare<C>> shares;
  shares.reserve(identifiers.size());
  for (const auto& id : identifiers) {
    auto s = detail::evaluate_polynomial<C>(coefficients, id.scalar());
    // Gives the same point that refresh_share() reaches from the member's side.
    next.verifying_shares.at(id) = current.verifying_shares.at(id) + C::Point::mul_base(s);
    shares.push_back(SecretShare<C>{id, s, commitment});
  }
  return std::pair{std::move(shares), std::move(next)};
}

template <Ciphersuite C>
Result<KeyPackage<C>> refresh_share(const SecretShare<C>& refreshing, const KeyPackage<C>& current) {
  if (!(refreshing.identifier == current.identifier)) return Error{"refreshing share is for another member"};
  SecretShare<C> share = refreshing;
  const std::size_t t = current.min_signers;
  // Accepts the commitment with or without its identity φ_0. For a threshold of 3, two elements
  // get the identity put in front, and three must already start with it; any other constant term
  // would shift the group secret.
  if (share.commitment.size() + 1 == t) {
    share.commitment.insert(share.commitment.begin(), typename C::Point{});
  } else if (share.commitment.size() != t || !share.commitment[0].is_identity()) {
    return Error{"refreshing commitment has " + std::to_string(refreshing.commitment.size()) + " elements, expected " +
                 std::to_string(t - 1)};
  }
  // Runs on the completed copy because an element's position sets its power of x; without φ_0 each
  // one would be off by one power.
  BASE_TRY(verify_secret_share<C>(share));
  // The verifying key is carried over unchanged, which holds only because φ_0 is the identity.
  // `current` is left as it was, so replacing it is up to the caller.
  return KeyPackage<C>{current.identifier, current.signing_share + share.signing_share,
                       current.verifying_share + C::Point::mul_base(share.signing_share), current.verifying_key,
                       current.min_signers};
}

#define FROST_INSTANTIATE_REFRESH(C)                                                                       \
  template Result<std::pair<std::vector<SecretShare<C>>, PublicKeyPackage<C>>> compute_refreshing_shares<C>( \
      const PublicKeyPackage<C>&, std::uint16_t, std::uint16_t, std::span<const Identifier<C>>);          \
  template Result<KeyPackage<C>> refresh_share<C>(const SecretShare<C>&, const KeyPackage<C>&);

FROST_INSTANTIATE_REFRESH(Secp256k1Sha256)
FROST_INSTANTIATE_REFRESH(Ed25519Sha512)

}  // namespace frost::refresh
