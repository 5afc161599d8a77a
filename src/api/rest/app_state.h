// AppState: what every handler receives. Built once at start-up, immutable afterwards; what changes
// lives behind the handles (SharedState, the limiters' key maps, the bus, the owner cache).
//
// The engines of the policy and cross-chain subsystems (delegation, atomic, settlement, solvency,
// witness, universal accounts) have their handles here, null until those subsystems build them at
// start-up; their routes register through the `extra` list of create_router and come with them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/api/rest/events.h"
#include "src/api/rest/http.h"
#include "src/api/rest/keygen_shares.h"
#include "src/api/rest/node_command.h"
#include "src/api/rest/owner_cache.h"
#include "src/api/rest/rate_limiter.h"
#include "src/api/rest/shared_state.h"
#include "src/api/rest/used_proofs.h"
#include "src/api/rest/version.h"
#include "src/crypto/auth.h"
#include "src/crypto/wallet.h"

namespace tallowmar::delegation {
class DelegationEngine;
}
namespace tallowmar::atomic {
class AtomicCoordinator;
}
namespace tallowmar::settlement {
class SettlementEngine;
}
namespace tallowmar::solvency {
class SolvencyEngine;
}
namespace tallowmar::witness {
class WitnessEngine;
}
namespace tallowmar::universal_account {
class UniversalAccountEngine;
}

namespace tallowmar::api::rest {

// Operations one atomic manifest (POST /sign-atomic) may carry.
inline constexpr std::size_t kMaxAtomicOperations = 16;

// The agent's record of used owner proofs. A client's share is what the limiters of the
// proof-spending routes let it spend within a proof's lifetime (key generation's creator proofs,
// signing's owners' and delegates' proofs, a batch's items each, refresh, reshare and recovery,
// atomic manifests with a proof per operation and the manifest's own, the delegation writes,
// settlement, and the universal-account and solvency writes), but never more than
// kMaxProofShare. The signing limiter alone would let a client spend more than half the record,
// so two clients could fill it; with the cap no fewer than eight can. A client that signs at its
// full rate reaches the cap after about two minutes and is refused (503) until its oldest proofs'
// windows close; the other limiters' shares stay far below it.
inline std::shared_ptr<UsedProofs> make_used_proofs() {
  return std::make_shared<UsedProofs>(
      std::min(proof_share({quotas::kDkg, quotas::kSign, quotas::kRefresh, quotas::kReshare,
                            {quotas::kAtomic, kMaxAtomicOperations + 1}, quotas::kDelegationWrite,
                            quotas::kSettlement, quotas::kProofWrite, quotas::kProofWrite}),
               kMaxProofShare));
}

struct AppState {
  AppState(SharedStateHandle state, CommandSender commands, BroadcasterHandle bus)
      : shared_state(std::move(state)), command_tx(std::move(commands)), broadcaster(std::move(bus)) {}

  SharedStateHandle shared_state;
  CommandSender command_tx;
  BroadcasterHandle broadcaster;
  LimiterHandle dkg_limiter = std::make_shared<ClientRateLimiter>(quotas::kDkg);
  LimiterHandle sign_limiter = std::make_shared<ClientRateLimiter>(quotas::kSign);
  LimiterHandle refresh_limiter = std::make_shared<ClientRateLimiter>(quotas::kRefresh);
  LimiterHandle reshare_limiter = std::make_shared<ClientRateLimiter>(quotas::kReshare);
  LimiterHandle delegation_write_limiter = std::make_shared<ClientRateLimiter>(quotas::kDelegationWrite);
  LimiterHandle delegation_read_limiter = std::make_shared<ClientRateLimiter>(quotas::kDelegationRead);
  std::shared_ptr<delegation::DelegationEngine> delegation_engine;
  LimiterHandle atomic_limiter = std::make_shared<ClientRateLimiter>(quotas::kAtomic);
  // The one owner of atomic manifests (/sign-atomic); null until start-up creates it.
  std::shared_ptr<atomic::AtomicCoordinator> atomic_coordinator;
  std::shared_ptr<settlement::SettlementEngine> settlement_engine;
  std::shared_ptr<solvency::SolvencyEngine> solvency_engine;
  std::shared_ptr<witness::WitnessEngine> witness_engine;
  std::shared_ptr<universal_account::UniversalAccountEngine> universal_engine;
  LimiterHandle settlement_limiter = std::make_shared<ClientRateLimiter>(quotas::kSettlement);
  // Shared by POST /universal/create, /universal/send and /universal/deactivate.
  LimiterHandle universal_limiter = std::make_shared<ClientRateLimiter>(quotas::kProofWrite);
  // POST /universal/route: a preview, so a reader's quota; its body is still parsed only for a unit.
  LimiterHandle universal_route_limiter = std::make_shared<ClientRateLimiter>(quotas::kDelegationRead);
  LimiterHandle witness_limiter = std::make_shared<ClientRateLimiter>(quotas::kEngineWrite);
  // Shared by POST /solvency/register and /solvency/attest.
  LimiterHandle solvency_limiter = std::make_shared<ClientRateLimiter>(quotas::kProofWrite);
  std::string rpc_url;
  std::string wallet_factory;  // the owner lookup's contract; empty: the process-wide setting
  std::shared_ptr<WalletOwnerCache> owner_cache = std::make_shared<WalletOwnerCache>();
  // The node's own account, for authorising a loopback caller's sign request; none without one.
  std::shared_ptr<const crypto::NodeWallet> node_wallet;
  // Owner proofs that already authorised an operation: the agent's one record, which start-up
  // shares with the protocol handler (make_used_proofs).
  std::shared_ptr<UsedProofs> used_proofs = make_used_proofs();
  // The Unix clock the owner-proof window is measured on (tests pin it).
  std::function<std::uint64_t()> unix_clock = crypto::auth::unix_now;
  // The key generations started through the API, per client (/dkg/initiate).
  std::shared_ptr<KeygenShares> keygen_shares = std::make_shared<KeygenShares>();
  // The monotonic clock of the per-client shares (tests move it).
  std::function<std::chrono::steady_clock::time_point()> steady_clock = [] { return std::chrono::steady_clock::now(); };
};

// Runs `limiter` for the caller; the 429 answer when it refuses.
inline std::optional<Response> rate_limited(ClientRateLimiter& limiter, const Request& req, std::string_view message) {
  if (limiter.check(req.peer)) return std::nullopt;
  return error_response(429, message);
}

// A limited route's body: the caller's unit is taken first, so a client past its limit is answered
// 429 without its body being read, and every body read, a refused one included, costs a unit.
inline std::variant<OrderedJson, Response> limited_json_body(ClientRateLimiter& limiter, const Request& req,
                                                             std::string_view message) {
  if (auto limited = rate_limited(limiter, req, message)) return std::move(*limited);
  return json_body(req);
}

inline constexpr const char* kProofUsed = "Ownership proof already used";
inline constexpr const char* kProofShareFull = "Too many recent ownership proofs";

// Spends a proof that passed every check of its route, charged to the caller: nothing when it was
// fresh; 403 `used_text` when it was used before, 503 with the figures when the caller holds its
// whole share (or the record is full). A
// route whose operation can still fail afterwards gives it back (app.used_proofs->release).
struct ProofRefusal {
  unsigned status;
  std::string message;
};
inline std::optional<ProofRefusal> spend_refusal(const AppState& app, const Request& req, std::string_view signature,
                                                 std::uint64_t timestamp, std::string_view used_text = kProofUsed) {
  switch (app.used_proofs->consume(signature, timestamp, app.unix_clock(), client_key(req.peer))) {
    case UsedProofs::Outcome::Fresh: return std::nullopt;
    case UsedProofs::Outcome::AlreadyUsed: return ProofRefusal{403, std::string(used_text)};
    case UsedProofs::Outcome::Full:
      return ProofRefusal{503, std::string(kProofShareFull) + ": " + app.used_proofs->full_reason(client_key(req.peer)) +
                                   "; try again later"};
  }
  return ProofRefusal{500, "Internal error"};
}
inline std::optional<Response> spend_proof(const AppState& app, const Request& req, std::string_view signature,
                                           std::uint64_t timestamp, std::string_view used_text = kProofUsed) {
  if (auto refused = spend_refusal(app, req, signature, timestamp, used_text))
    return error_response(refused->status, refused->message);
  return std::nullopt;
}

// Routes one request and runs its handler (plain or waiting). A handler that throws is answered 500
// "Internal error" and logged; nothing of the exception reaches the client.
boost::asio::awaitable<Response> serve(const Router& router, const AppState& app, Request req);
// The same for a route already matched (the server matches first to find the streaming routes).
boost::asio::awaitable<Response> run_route(const Route& route, const AppState& app, Request req, Params params);

// The route table: the node routes built here, then `extra` (the signing, wallet-operation,
// delegation and cross-chain routes from their own modules), in that order.
Router create_router(std::vector<Route> extra = {});

}  // namespace tallowmar::api::rest
