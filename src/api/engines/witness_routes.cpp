// POST /witness/request and the status and attestation reads. Replies are sorted-key JSON.
#include "libs/base/hex.h"
#include "src/api/engines/engine_proof.h"
#include "src/api/engines/engine_routes.h"
#include "src/api/rest/record.h"
#include "src/witness/witness.h"

namespace tallowmar::api::rest {

namespace {

using J = nlohmann::json;

Response no_witness_engine() { return error_response(503, "Witness engine is not running"); }

// Checks run from cheapest to last resort: rate limit and body, field types, the u32 range, text
// lengths, then the engine. A malformed request therefore gets its own refusal even while no
// engine is running, and nothing is submitted until every check has passed.
Response request_witness(const AppState& app, const Request& req, const Params&) {
  auto body = limited_json_body(*app.witness_limiter, req, "Rate limit exceeded for /witness (max 20/min)");
  // The variant holds either a ready refusal or the parsed body. The refusal must be returned
  // here, because std::get on the next line throws when a Response is held.
  if (auto* refusal = std::get_if<Response>(&body)) return std::move(*refusal);
  RecordReader r(std::get<OrderedJson>(body), {"source_chain", "tx_hash", "min_confirmations"});
  const std::string chain = r.string("source_chain");
  const std::string tx_hash = r.string("tx_hash");
  const auto confirmations = r.opt_u64("min_confirmations");
  // The three reads above are judged together here, so none of their values is used before this
  // line.
  if (!r.ok()) return r.refusal();
  // This must come before the cast to 32 bits below: 4294967295 passes, while 4294967296 would be
  // narrowed to 0 and ask for no confirmations at all.
  if (confirmations && *confirmations > 0xFFFFFFFFull)
    return deserialize_refusal("min_confirmations: invalid value: integer `" + std::to_string(*confirmations) +
                               "`, expected u32");
  // When both texts break their bounds, the caller hears of tx_hash only.
  if (auto bad = engine_proof::bounded_text("tx_hash", tx_hash, kMaxTxHashBytes)) return std::move(*bad);
  if (auto bad = engine_proof::bounded_text("source_chain", chain, kMaxEngineIdBytes)) return std::move(*bad);
  auto* engine = app.witness_engine.get();
  if (!engine) return no_witness_engine();
  witness::WitnessRequest w;
  w.request_id = uuid_v4();
  w.source_chain = chain;
  w.chain_type = witness::chain_type_from_name(chain);
  w.tx_hash = tx_hash;
  w.requester = req.peer.to_string();  // the body names no requester; the caller's address does
  // An absent field means 1; an explicit 0 is passed on as 0.
  w.min_confirmations = static_cast<std::uint32_t>(confirmations.value_or(1));
  w.created_at = app.unix_clock();
  // Copied now because w is moved into the engine on the next line, and the reply still needs the
  // id.
  const std::string id = w.request_id;
  if (auto done = engine->submit_request(std::move(w)); !done) return error_response(400, done.error());
  return json_response(J{{"request_id", id}, {"status", "pending"}});
}

// A missing engine answers 503 and an unknown id 404, so a client can tell the two apart. p[0] is
// the id taken from the path.
Response get_witness_status(const AppState& app, const Request&, const Params& p) {
  auto* engine = app.witness_engine.get();
  if (!engine) return no_witness_engine();
  auto status = engine->get_status(p[0]);
  if (!status) return error_response(404, "Witness request not found");
  return json_response(J{{"request_id", p[0]}, {"status", status->text()}});
}

// Looks up by attestation id, not by the request_id that the POST returned.
Response get_witness_attestation(const AppState& app, const Request&, const Params& p) {
  auto* engine = app.witness_engine.get();
  if (!engine) return no_witness_engine();
  auto a = engine->get_attestation(p[0]);
  if (!a) return error_response(404, "Attestation not found");
  return json_response(J{{"attestation_id", a->attestation_id},
                         {"block_hash", base::to_hex(a->block_hash)},
                         {"block_number", a->block_number},
                         {"confirmations", a->confirmations},
                         {"epoch", a->epoch},
                         {"result_data", base::to_hex(a->result_data)},
                         {"result_hash", base::to_hex(a->result_hash)},
                         {"result_type", witness::result_type_text(a->result_type)},
                         {"signature", base::to_hex(a->signature)},
                         {"source_chain", a->source_chain},
                         {"timestamp", a->timestamp},
                         {"tx_hash", a->tx_hash},
                         {"witness_count", a->witness_count}});
}

}  // namespace

// Each handler reads p[0], so the id must stay the first parameter in its path.
std::vector<Route> witness_routes() {
  using V = http::verb;
  return {
      {V::post, "/witness/request", request_witness},
      {V::get, "/witness/status/:request_id", get_witness_status},
      {V::get, "/witness/attestation/:attestation_id", get_witness_attestation},
  };
}

}  // namespace tallowmar::api::rest
