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

std::optional<Response> spend(const AppState& app, std::string_view signature, std::uint64_t timestamp) {
  switch (app.used_proofs->consume(signature, timestamp, app.unix_clock())) {
    case UsedProofs::Outcome::Fresh: return std::nullopt;
    case UsedProofs::Outcome::AlreadyUsed: return error_response(403, "Ownership proof already used");
    case UsedProofs::Outcome::Full: return error_response(503, "Too many recent ownership proofs; try again later");
  }
  return error_response(500, "Internal error");
}

std::optional<Response> bounded_text(std::string_view field, std::string_view value, std::size_t max) {
  if (value.size() > max)
    return error_response(400, std::string(field) + " too long (max " + std::to_string(max) + " bytes)");
  return std::nullopt;
}


}  // namespace tallowmar::api::rest::engine_proof
