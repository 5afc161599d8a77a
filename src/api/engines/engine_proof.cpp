/*
 * Binds the engine routes' ownership checks to the running node: recover takes the clock from the
 * app and the chain id and wallet factory from the network registry, and spend is a separate later
 * step, so a route can compare the recovered owner before the proof is used up.
 */
#include "src/api/engines/engine_proof.h"

#include "src/network/registry/settings.h"

namespace tallowmar::api::rest::engine_proof {

base::Result<crypto::auth::AuthRecovery> recover(const AppState& app, std::string_view wallet_id,
                                                 std::string_view action, std::string_view signature,
                                                 std::uint64_t timestamp) {
  return crypto::auth::recover_owner_both_formats_at(wallet_id, action, signature, timestamp, app.unix_clock(),
                                                     network::registry::chain_id(),
                                                     network::registry::wallet_factory());
}

std::optional<Response> spend(const AppState& app, const Request& req, std::string_view signature,
                              std::uint64_t timestamp) {
  return spend_proof(app, req, signature, timestamp);
}

std::optional<Response> bounded_text(std::string_view field, std::string_view value, std::size_t max) {
  // The bound is inclusive and counts bytes, not characters: with a max of 64, 64 bytes pass and
  // 65 get the refusal.
  if (value.size() > max)
    return error_response(400, std::string(field) + " too long (max " + std::to_string(max) + " bytes)");
  return std::nullopt;
}


}  // namespace tallowmar::api::rest::engine_proof
