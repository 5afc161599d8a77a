// What the engine routes share: the owner proof against an expected owner, spent once, and the
// length bounds with their refusals.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/api/engines/engine_routes.h"
#include "src/crypto/auth.h"

namespace tallowmar::api::rest::engine_proof {

// Recovers the signer of (wallet_id, action, timestamp) in both formats, on the API's clock and
// the network's domain. The error is recover_owner_both_formats' own text.
base::Result<crypto::auth::AuthRecovery> recover(const AppState& app, std::string_view wallet_id,
                                                 std::string_view action, std::string_view signature,
                                                 std::uint64_t timestamp);

// Marks a proof that passed every check of its route as used, charged to the caller (spend_proof);
// the 403 when it was used before, 503 when the caller holds its whole share. A route whose engine
// call then fails gives it back with AppState::used_proofs->release.
std::optional<Response> spend(const AppState& app, const Request& req, std::string_view signature,
                              std::uint64_t timestamp);

// 400 "{field} too long (max N bytes)" past the bound.
std::optional<Response> bounded_text(std::string_view field, std::string_view value, std::size_t max);

// A read route's one step: the engine's lock around building the reply; 503 `missing` when the
// agent runs without the engine.
template <typename Engine, typename Build>
Response locked_read(Engine* engine, std::string_view missing, Build&& build) {
  if (!engine) return error_response(503, missing);
  std::lock_guard lock(engine->mutex());
  return build(*engine);
}

inline constexpr const char* kProofRequired = "Ownership proof required: include owner_signature and timestamp fields";

}  // namespace tallowmar::api::rest::engine_proof
