// The delegation endpoints: GET/POST /delegations, POST /delegations/sub, GET /delegations/tree,
// POST /delegations/heartbeat, POST /delegations/:delegation_id/revoke, GET /delegations/:delegation_id/status.
//
// Every change is authorised by an owner-style proof over (wallet id, bound action, timestamp): the
// wallet's on-chain owner for a root grant, the parent grant's delegate for a sub-grant, the grant's
// delegate for a heartbeat, the owner or the grant's delegator for a revocation. The action names
// what the proof authorises (crypto/bound_action.h): a grant's delegator or parent and its terms as
// the request sent them, a heartbeat's or revocation's grant id. Each proof is accepted once by
// this agent, and recorded only once its change is made; a wallet without a registered owner gets
// no grants. A grant's id is
// derived from its signed body and signature, so the grantor posting one body to every committee
// member files the same grant everywhere; a repeat is 409. Signatures are never shown again.
#pragma once

#include <string>
#include <vector>

#include "src/api/rest/app_state.h"
#include "src/delegation/delegation.h"

namespace tallowmar::delegation {

// Passed as `extra` to create_router; the engine is AppState::delegation_engine.
std::vector<api::rest::Route> delegation_routes();

// "del_" + a UUID-form text of Keccak-256 over the canonical body and the signature.
std::string derive_grant_id(const api::rest::OrderedJson& body, std::string_view signature);

// The JSON form of a grant (keys sorted, no signature).
nlohmann::json grant_json(const DelegationGrant& grant);

}  // namespace tallowmar::delegation
