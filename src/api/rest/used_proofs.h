// The API's share of the agent's record of used owner proofs (crypto/used_proofs.h).
//
// Only a proof that passed every check of its route is recorded (the route spends it last, and
// takes it back with `release` when the operation itself then fails), so a caller cannot fill the
// record with proofs it signed for nothing.
//
// Each entry the API makes is charged to the client address that spent it, keyed as the rate
// limiters key it (client_key), and a client may hold at most `per_author` entries. That share is
// sized from the rate limits of the routes that spend proofs (proof_share below), capped at
// kMaxProofShare: a client within its limits reaches it only
// by signing near its full rate for minutes, and no fewer than eight clients together can fill the
// record. The record's own total bound holds beside it.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <type_traits>

#include "src/api/rest/rate_limiter.h"
#include "src/crypto/used_proofs.h"

namespace tallowmar::api::rest {

using crypto::kProofLifetimeSecs;
using crypto::UsedProofs;
static_assert(std::is_same_v<UsedProofs::Client, ClientKey>);

// The most entries one client may hold: an eighth of the record.
inline constexpr std::size_t kMaxProofShare = crypto::kMaxUsedProofs / 8;

// A limiter that guards proof-spending routes, and how many proofs one request it admits spends
// at most (an atomic manifest: one per operation and its own).
struct ProofSpender {
  Quota quota;
  std::size_t proofs_per_request = 1;
  ProofSpender(Quota q, std::size_t per_request = 1) : quota(q), proofs_per_request(per_request) {}
};

// The most proofs one client can spend within kProofLifetimeSecs through these limiters: per
// limiter its burst plus one unit per interval over the lifetime (rounded up), times the proofs
// each request spends, summed. Each limiter that guards a proof-spending route is named once,
// whatever routes share it.
std::size_t proof_share(std::initializer_list<ProofSpender> limiters);

}  // namespace tallowmar::api::rest
