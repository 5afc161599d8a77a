// POST /solvency/register, /solvency/attest and the reads. Replies are sorted-key JSON.
#include <algorithm>

#include "libs/base/hex.h"
#include "src/api/engines/engine_proof.h"
#include "src/api/engines/engine_routes.h"
#include "src/api/rest/record.h"
#include "src/solvency/solvency.h"

namespace tallowmar::api::rest {

namespace {

using J = nlohmann::json;
using engine_proof::bounded_text;

Response no_solvency_engine() { return error_response(503, "Solvency engine is not running"); }

// Applies to the chain list of a registration and to the address map of an attestation: 256
// entries pass, 257 are refused.
constexpr std::size_t kMaxChainsListed = 256;

// The owner comes from the body here, so the proof shows that the caller signs for the address
// about to be recorded; an attestation takes the owner from the engine's record instead. Body
// checks and signer recovery need no engine state and run before the lock.
Response register_exchange(const AppState& app, const Request& req, const Params&) {
  auto body = limited_json_body(*app.solvency_limiter, req, "Rate limit exceeded for /solvency (max 10/min)");
  if (auto* refusal = std::get_if<Response>(&body)) return std::move(*refusal);
  RecordReader r(std::get<OrderedJson>(body), {"name", "chains", "owner_address", "owner_signature", "timestamp"});
  const std::string name = r.string("name");
  auto chains = r.strings("chains");
  const std::string owner = r.string("owner_address");
  // Optional in the body, so that leaving out the proof is answered with 403 and the proof message
  // below, not as a malformed body.
  const auto signature = r.opt_string("owner_signature");
  const auto timestamp = r.opt_u64("timestamp");
  if (!r.ok()) return r.refusal();
  if (auto bad = bounded_text("name", name, kMaxEngineIdBytes)) return std::move(*bad);
  if (auto bad = bounded_text("owner_address", owner, kMaxEngineIdBytes)) return std::move(*bad);
  if (chains.size() > kMaxChainsListed) return error_response(400, "chains too long (max 256 entries)");
  // Entries are measured one by one; together with the list limit this keeps the chain names of
  // one request to 256 * 256 = 65,536 bytes.
  for (const auto& c : chains)
    if (auto bad = bounded_text("chains entry", c, kMaxEngineIdBytes)) return std::move(*bad);
  auto* engine = app.solvency_engine.get();
  if (!engine) return no_solvency_engine();
  if (!signature || !timestamp) return error_response(403, engine_proof::kProofRequired);
  // The signed id is the exchange's name, because its exchange_id is not known until the engine
  // returns one.
  auto recovered = engine_proof::recover(app, name, "solvency_register", *signature, *timestamp);
  if (!recovered) return error_response(403, recovered.error());
  if (!recovered->resolve(owner, name, "solvency_register"))
    return error_response(403, "Signer is not owner_address " + owner);
  // Spending the proof, calling the engine and releasing the proof share one locked stretch, so no
  // other solvency write runs between them.
  std::lock_guard lock(engine->mutex());
  if (auto used = engine_proof::spend(app, req, *signature, *timestamp)) return std::move(*used);
  auto id = engine->register_exchange(name, owner, std::move(chains));
  if (!id) {
    // Nothing was registered, so the proof is given back and can serve a corrected request while
    // its timestamp still holds.
    app.used_proofs->release(*signature);
    return error_response(400, id.error());
  }
  return json_response(J{{"exchange_id", *id}, {"status", "registered"}});
}

// The signer is recovered before the lock, but whom it must match is known only once the exchange
// is found, so `resolve` waits until then. The owner check and the attestation request run under
// the same lock and therefore see the same exchange.
Response request_solvency_attestation(const AppState& app, const Request& req, const Params&) {
  auto body = limited_json_body(*app.solvency_limiter, req, "Rate limit exceeded for /solvency (max 10/min)");
  if (auto* refusal = std::get_if<Response>(&body)) return std::move(*refusal);
  const OrderedJson& doc = std::get<OrderedJson>(body);
  RecordReader r(doc, {"exchange_id", "addresses", "liabilities_root", "owner_signature", "timestamp"});
  solvency::AttestationRequest request;
  request.exchange_id = r.string("exchange_id");
  const OrderedJson* addresses = r.find("addresses");
  // The `r.ok()` guards keep the first failure and also protect the pointer: once a missing map
  // has failed the reader, the steps below no longer dereference `addresses`.
  if (r.ok() && !addresses) r.fail("missing field `addresses`");
  if (r.ok() && !addresses->is_object()) r.fail("addresses: invalid type: expected a map");
  if (r.ok())
    for (const auto& [chain, list] : addresses->items()) {
      // `all_of` is true for an empty array, so a chain with `[]` passes, while a mixed list such
      // as `["a", 1]` fails.
      const bool strings = list.is_array() && std::all_of(list.begin(), list.end(), [](const OrderedJson& v) {
                             return v.is_string();
                           });
      if (!strings) {
        r.fail("addresses." + chain + ": invalid type: expected a sequence of strings");
        break;
      }
      // Indexing creates the chain's entry even when its list is empty, so such a chain still
      // counts towards the limit of 256.
      auto& out = request.addresses[chain];
      for (const auto& v : list) out.push_back(v.get<std::string>());
    }
  const std::string root_text = r.string("liabilities_root");
  const auto signature = r.opt_string("owner_signature");
  const auto timestamp = r.opt_u64("timestamp");
  if (!r.ok()) return r.refusal();
  if (auto bad = bounded_text("exchange_id", request.exchange_id, kMaxEngineIdBytes)) return std::move(*bad);
  if (request.addresses.size() > kMaxChainsListed) return error_response(400, "addresses too long (max 256 chains)");
  auto root = solvency::parse_liabilities_root(root_text);
  if (!root) return error_response(400, "liabilities_root must be 32 bytes of hex");
  request.liabilities_root = *root;
  auto* engine = app.solvency_engine.get();
  if (!engine) return no_solvency_engine();
  if (!signature || !timestamp) return error_response(403, engine_proof::kProofRequired);
  auto recovered = engine_proof::recover(app, request.exchange_id, "solvency_attest", *signature, *timestamp);
  if (!recovered) return error_response(403, recovered.error());
  std::lock_guard lock(engine->mutex());
  // `ex` points into the engine and is good only under this lock; it is not read again once the
  // engine has been asked for the attestation.
  const solvency::Exchange* ex = engine->exchange(request.exchange_id);
  if (!ex) return error_response(400, "Exchange " + request.exchange_id + " not found");
  if (!recovered->resolve(ex->owner_address, request.exchange_id, "solvency_attest"))
    return error_response(403, "Signer is not the owner of exchange " + request.exchange_id);
  if (auto used = engine_proof::spend(app, req, *signature, *timestamp)) return std::move(*used);
  auto id = engine->request_attestation(request);
  if (!id) {
    app.used_proofs->release(*signature);
    return error_response(400, id.error());
  }
  // The status is a fixed word here; the state the engine holds is read through
  // /solvency/attestation/:attestation_id.
  return json_response(J{{"attestation_id", *id}, {"status", "pending"}});
}

// `build` has to return a finished Response: the pointers it gets from the engine belong to the
// engine and must not leave the callback.
template <typename Build>
Response read_solvency_engine(const AppState& app, Build&& build) {
  return engine_proof::locked_read(app.solvency_engine.get(), "Solvency engine is not running", std::forward<Build>(build));
}

Response get_attestation(const AppState& app, const Request&, const Params& p) {
  return read_solvency_engine(app, [&](const solvency::SolvencyEngine& e) {
    auto status = e.get_attestation_status(p[0]);
    if (!status) return error_response(404, "Attestation not found");
    return json_response(J{{"attestation_id", p[0]}, {"status", status->text()}});
  });
}

Response get_latest(const AppState& app, const Request&, const Params& p) {
  return read_solvency_engine(app, [&](const solvency::SolvencyEngine& e) {
    const auto* a = e.latest_attestation(p[0]);
    if (!a) return error_response(404, "No attestations found");
    // Unlike the entries of the history, this reply carries the two hashes, written as hex.
    return json_response(J{{"assets_hash", base::to_hex(a->assets_hash)},
                           {"exchange_id", a->exchange_id},
                           {"is_solvent", a->is_solvent},
                           {"liabilities_hash", base::to_hex(a->liabilities_hash)},
                           {"timestamp", a->timestamp},
                           {"total_chains", a->total_chains}});
  });
}

Response get_history(const AppState& app, const Request&, const Params& p) {
  return read_solvency_engine(app, [&](const solvency::SolvencyEngine& e) {
    // Starting from an array makes an empty result print as `[]` and not as null. Having no
    // attestations is then a normal reply with count 0, where `get_latest` answers 404.
    J list = J::array();
    for (const auto* a : e.get_attestation_history(p[0], 50))
      list.push_back({{"exchange_id", a->exchange_id},
                      {"is_solvent", a->is_solvent},
                      {"timestamp", a->timestamp},
                      {"total_chains", a->total_chains}});
    // Taken before the reply is built: its braces are evaluated from left to right, so `list` has
    // already been moved from when `count` is reached.
    const std::size_t count = list.size();
    return json_response(J{{"attestations", std::move(list)}, {"count", count}, {"exchange_id", p[0]}});
  });
}

Response get_exchanges(const AppState& app, const Request&, const Params&) {
  return read_solvency_engine(app, [&](const solvency::SolvencyEngine& e) {
    J list = J::array();
    // Nothing is filtered out, so inactive exchanges appear too, marked by `is_active`.
    for (const auto& [id, x] : e.exchanges())
      list.push_back({{"chains", x.chains},
                      {"exchange_id", x.exchange_id},
                      {"is_active", x.is_active},
                      {"last_attestation_at", x.last_attestation_at},
                      {"name", x.name},
                      {"owner_address", x.owner_address},
                      {"total_attestations", x.total_attestations}});
    const std::size_t count = list.size();
    return json_response(J{{"count", count}, {"exchanges", std::move(list)}});
  });
}

}  // namespace

std::vector<Route> solvency_routes() {
  using V = http::verb;
  // Handlers take path parts by position, `p[0]` being the first `:name`, so a new one placed
  // ahead of it would shift the index.
  return {
      {V::post, "/solvency/register", register_exchange},
      {V::post, "/solvency/attest", request_solvency_attestation},
      {V::get, "/solvency/attestation/:attestation_id", get_attestation},
      {V::get, "/solvency/exchange/:exchange_id/latest", get_latest},
      {V::get, "/solvency/exchange/:exchange_id/history", get_history},
      {V::get, "/solvency/exchanges", get_exchanges},
  };
}

}  // namespace tallowmar::api::rest
