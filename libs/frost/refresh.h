// Proactive refresh: a dealer hands every member a share of a random polynomial with constant
// term zero; each adds it to its own. The group key stays, the shares change, and old shares no
// longer combine with new ones.
//
// The refreshing polynomial's commitment φ_0 is the identity, which has no encoding. On the wire
// (SecretShare JSON) a refreshing share's commitment therefore carries only φ_1 … φ_{t-1}: the
// writer omits a leading identity, and refresh_share() puts the identity back when it finds
// min_signers − 1 elements. The reinsertion is also the check: a dealer cannot smuggle in a
// non-zero constant term, because a share with min_signers elements is accepted only when φ_0 is
// already the identity, and any other length is refused.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "libs/frost/keys.h"

namespace frost::refresh {

// One refreshing share per identifier, in the given order, and the public key package the group
// will have afterwards (only those identifiers, each verifying share moved by its share of zero).
// Every identifier must be in `current` and appear once.
template <Ciphersuite C>
Result<std::pair<std::vector<SecretShare<C>>, PublicKeyPackage<C>>> compute_refreshing_shares(
    const PublicKeyPackage<C>& current, std::uint16_t max_signers, std::uint16_t min_signers,
    std::span<const Identifier<C>> identifiers);

// The member's key package after adding its verified refreshing share.
template <Ciphersuite C>
Result<KeyPackage<C>> refresh_share(const SecretShare<C>& refreshing, const KeyPackage<C>& current);

}  // namespace frost::refresh
