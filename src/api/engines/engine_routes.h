// The routes of the cross-chain engines: /universal, /settlement, /witness and /solvency.
//
// Thin adapters over engines that only compute and record (see each engine's header): a handler
// reads its body, checks its bounds and the caller's proof, takes the engine's lock for one engine
// call and builds its reply under it. Nothing waits under an engine lock; the one chain lookup
// (settlement's wallet owner) happens before the lock is taken.
//
// Owner proofs are the signing routes' (EIP-712 `TallowmarAuth` or the legacy digest, ±300 s),
// with these (wallet id, action) pairs:
//   POST /universal/create      (owner_address, "universal_create"), signer == owner_address
//   POST /universal/send        (account_id, "universal_send"), signer == the account's owner
//   POST /universal/deactivate  (account_id, "universal_deactivate"), signer == owner_address
//   POST /settlement/submit-intent (sender_wallet_id, "settlement"), signer == the on-chain owner
//   POST /solvency/register     (name, "solvency_register"), signer == owner_address
//   POST /solvency/attest       (exchange_id, "solvency_attest"), signer == the exchange's owner
// Each proof authorises one request: a second use within its window is refused. A proof is recorded
// only for a request that its engine carried out, so a self-signed proof for an account or exchange
// that does not exist records nothing. Per client, the universal writes share 10 requests a minute,
// the solvency writes another 10, settlement intents 50.
#pragma once

#include <vector>

#include "src/api/rest/app_state.h"

namespace tallowmar::api::rest {

// Passed as `extra` to create_router.
std::vector<Route> engine_routes();

// Start-up: the settlement (cycle interval 100), solvency, witness (threshold 16) and universal
// account engines, in that order, on the system clock, into the router state.
void add_cross_chain_engines(AppState& app);

std::vector<Route> universal_routes();
std::vector<Route> settlement_routes();
std::vector<Route> witness_routes();
std::vector<Route> solvency_routes();

// The bounds of caller-given texts that engines store or echo.
inline constexpr std::size_t kMaxEngineIdBytes = 256;  // ids, owner addresses, chain and token names
inline constexpr std::size_t kMaxTxHashBytes = 128;

}  // namespace tallowmar::api::rest
