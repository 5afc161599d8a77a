// Redistribution of a FROST key to a new set of shares: the same group key, a fresh polynomial, and
// possibly a different committee and threshold. A proactive refresh is the case where committee and
// threshold stay.
//
// The dealers Q are old members (at least the old threshold of them). Dealer i Feldman-shares its
// Lagrange-weighted share λ_i·s_i (λ over Q) with a random polynomial g_i of degree t′−1, one share
// per new identifier, every share carrying the same t′-element commitment [C_i0 … C_i,t′−1] with
// C_i0 = λ_i·Y_i. Because Σ_{i∈Q} λ_i·s_i = x, the summed polynomial G = Σ g_i has G(0) = x, so the
// new shares s′_j = Σ_i g_i(x′_j) interpolate to the same secret while sharing nothing else with
// the old ones: old and new shares do not combine.
//
// A receiver checks every dealing against its commitment (vss_verify); one that held the wallet
// also checks C_i0 against λ_i times the dealer's old verifying share, which names a dealer that
// dealt something other than its share; and Σ C_i0 must be the group key. Receivers verify against
// the commitments they were sent, so a dealer could send different commitments to different
// receivers: they must compare transcript() before anyone relies on the new shares.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "libs/frost/keys.h"

namespace frost::redistribute {

// λ_i·s_i shared at each new identifier (in the given order). `dealers` holds every dealer's old
// identifier, `key` is this dealer's own key package. Refuses a key package whose share does not
// match its verifying share, so a damaged share is never dealt.
template <Ciphersuite C>
Result<std::vector<SecretShare<C>>> deal(const KeyPackage<C>& key, std::span<const Identifier<C>> dealers,
                                         std::span<const Identifier<C>> new_identifiers, std::uint16_t new_min_signers);

// One dealing as received by `receiver`: its identifier, t′ commitment elements, the share against
// the commitment; with `old_verifying_share` (the dealer's Y_i, from a receiver that held the
// wallet) also C_i0 == λ_i·Y_i. The error names no secret.
template <Ciphersuite C>
Result<void> verify_dealing(const SecretShare<C>& dealing, const Identifier<C>& receiver, std::uint16_t new_min_signers,
                            std::span<const Identifier<C>> dealers, const Identifier<C>& dealer,
                            const std::optional<typename C::Point>& old_verifying_share);

template <Ciphersuite C>
struct Combined {
  KeyPackage<C> key_package;
  PublicKeyPackage<C> public_key_package;  // every new member's verifying share
};

// The receiver's new key from one dealing per dealer (keyed by the dealer's old identifier).
// Every dealing is verified (with `old_package`, from a receiver that held the wallet, against the
// old verifying shares too); the constant terms must sum to `group_key` when given (a new member
// knows it only from the dealings, and the transcript comparison ties it to the others'). A fault
// in one dealing is reported as "dealer <identifier hex>: <reason>".
template <Ciphersuite C>
Result<Combined<C>> combine(const std::map<Identifier<C>, SecretShare<C>>& dealings, const Identifier<C>& receiver,
                            std::span<const Identifier<C>> new_identifiers, std::uint16_t new_min_signers,
                            const std::optional<typename C::Point>& group_key,
                            const PublicKeyPackage<C>* old_package);

// SHA-256 over the dealers' commitments in ascending dealer order, each with its dealer's
// identifier: equal at two receivers exactly when they verified against the same commitments.
template <Ciphersuite C>
std::array<std::uint8_t, 32> transcript(const std::map<Identifier<C>, VssCommitment<C>>& commitments);

}  // namespace frost::redistribute
