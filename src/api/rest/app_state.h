// AppState: what every handler receives. Built once at start-up, immutable afterwards; what changes
// lives behind the handles (SharedState, the limiters' key maps, the bus).
//
// The managers of later subsystems (delegation, atomic, settlement, solvency, witness, universal
// accounts) and the owner cache add their handles here when they land; their routes register
// through the `extra` list of create_router.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "src/api/rest/events.h"
#include "src/api/rest/http.h"
#include "src/api/rest/node_command.h"
#include "src/api/rest/rate_limiter.h"
#include "src/api/rest/shared_state.h"

namespace tallowmar::api::rest {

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
  LimiterHandle atomic_limiter = std::make_shared<ClientRateLimiter>(quotas::kAtomic);
  std::string rpc_url;
  std::string wallet_factory;
};

// Runs `limiter` for the caller; the 429 answer when it refuses. The first step of a limited
// handler, after the extractors, so a refused body costs no unit.
inline std::optional<Response> rate_limited(ClientRateLimiter& limiter, const Request& req, std::string_view message) {
  if (limiter.check(req.peer)) return std::nullopt;
  return error_response(429, message);
}

// The route table: the node routes built here, then `extra` (the signing, wallet-operation,
// delegation and cross-chain routes from their own modules), in that order.
Router create_router(std::vector<Route> extra = {});

// The agent's version text, as /health reports it.
inline constexpr const char* kAgentVersion = "2.4.4";

}  // namespace tallowmar::api::rest
