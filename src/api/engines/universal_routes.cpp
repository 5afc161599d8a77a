// POST /universal/create, /universal/deactivate, /universal/route, /universal/send and the GET
// routes over accounts, identifiers, balances, sends and counters. Replies are sorted-key JSON.
#include <spdlog/spdlog.h>

#include "libs/base/hex.h"
#include "src/api/engines/engine_proof.h"
#include "src/api/engines/engine_routes.h"
#include "src/api/rest/record.h"
#include "src/crypto/hex_text.h"
#include "src/settlement/settlement.h"
#include "src/solvency/solvency.h"
#include "src/universal_account/universal_account.h"
#include "src/witness/witness.h"

namespace tallowmar::api::rest {

namespace {

namespace ua = universal_account;
using J = nlohmann::json;
using engine_proof::bounded_text;

constexpr const char* kNotFound = "Universal account not found";

std::string not_owner(std::string_view account_id) {
  return "Signer is not the owner of universal account " + std::string(account_id);
}

// Every route needs the engine; an agent started without it answers so instead of guessing.
ua::UniversalAccountEngine* engine_of(const AppState& app) { return app.universal_engine.get(); }
Response no_universal_engine() { return error_response(503, "Universal account engine is not running"); }

// Stops at the first field that fails, so the order of the caller's list decides which one the
// client hears about. The values are views and need to live just as long as the call.
std::optional<Response> check_lengths(std::initializer_list<std::pair<const char*, std::string_view>> fields) {
  for (auto [name, value] : fields)
    if (auto bad = bounded_text(name, value, kMaxEngineIdBytes)) return bad;
  return std::nullopt;
}

// Serves as the reply to a creation and as the base of `get_account`, which adds the group keys.
// `chain_count` is the number of addresses held, active or not.
J summary(const ua::UniversalAccount& a) {
  return {{"account_id", a.account_id},         {"chain_count", a.addresses.size()},
          {"committee_size", a.committee_size}, {"created_at", a.created_at},
          {"is_active", a.is_active},           {"owner_address", a.owner_address},
          {"threshold", a.threshold}};
}

// One shape for a chain within the whole balance and for a chain asked for alone. A token without
// a contract address keeps the key, with null as its value.
J chain_balance_json(const ua::ChainBalance& c) {
  J tokens = J::array();
  for (const auto& t : c.tokens)
    tokens.push_back({{"balance", t.balance},
                      {"contract_address", t.contract_address ? J(*t.contract_address) : J(nullptr)},
                      {"decimals", t.decimals},
                      {"symbol", t.symbol}});
  return {{"address", c.address},
          {"chain", c.chain},
          {"last_updated", c.last_updated},
          {"native_balance", c.native_balance},
          {"native_symbol", c.native_symbol},
          {"tokens", std::move(tokens)}};
}

// The full decision, as given by a preview and by a new send. Reading a send back later gives just
// four of these fields.
J decision_json(const ua::RoutingDecision& d) {
  return {{"amount", d.amount},
          {"destination_address", d.destination_address},
          {"destination_chain", d.destination_chain},
          {"estimated_fee", d.estimated_fee},
          {"reason", d.reason},
          {"source_address", d.source_address},
          {"source_chain", d.source_chain},
          {"token", d.token}};
}

// Reads the fields that a preview and a send have in common. The result may be used only after the
// caller has seen `r.ok()`, since a failed read is reported there and not here.
ua::UniversalRouteRequest read_route_request(RecordReader& r) {
  ua::UniversalRouteRequest q;
  q.account_id = r.string("account_id");
  q.to = r.string("to");
  q.amount = r.string("amount");
  q.token = r.string("token");
  q.preferred_chain = r.opt_string("preferred_chain");
  return q;
}

// `value_or` returns a temporary string that the list merely views. It lives until the end of the
// full expression, so it has to be created inside this call and not stored as a view beforehand.
// An absent chain is measured as empty text.
std::optional<Response> check_route_request(const ua::UniversalRouteRequest& q) {
  return check_lengths({{"account_id", q.account_id},
                        {"to", q.to},
                        {"amount", q.amount},
                        {"token", q.token},
                        {"preferred_chain", q.preferred_chain.value_or("")}});
}

// Asks the engine for a decision through `route_send` and never calls `initiate_send`, so no owner
// proof is read. It has a limiter of its own, so previews do not use up the 10 writes a minute.
Response preview_universal_route(const AppState& app, const Request& req, const Params&) {
  auto body =
      limited_json_body(*app.universal_route_limiter, req, "Rate limit exceeded for /universal/route (max 50/min)");
  if (auto* refusal = std::get_if<Response>(&body)) return std::move(*refusal);
  RecordReader r(std::get<OrderedJson>(body), {"account_id", "to", "amount", "token", "preferred_chain"});
  auto q = read_route_request(r);
  if (!r.ok()) return r.refusal();
  if (auto bad = check_route_request(q)) return std::move(*bad);
  auto* engine = engine_of(app);
  if (!engine) return no_universal_engine();
  // Held until the reply is built, so the decision comes from a single state of the engine.
  std::lock_guard lock(engine->mutex());
  auto decision = engine->route_send(q);
  if (!decision) return error_response(400, decision.error());
  return json_response(decision_json(*decision));
}

// The body names no owner: the signer is compared with the owner recorded for the account. That
// lookup, the spending of the proof and the send itself run under one lock, so the account cannot
// change between the check and the send.
Response universal_send(const AppState& app, const Request& req, const Params&) {
  auto body = limited_json_body(*app.universal_limiter, req, "Rate limit exceeded for /universal/send (max 10/min)");
  if (auto* refusal = std::get_if<Response>(&body)) return std::move(*refusal);
  RecordReader r(std::get<OrderedJson>(body),
                 {"account_id", "to", "amount", "token", "preferred_chain", "owner_signature", "timestamp"});
  auto q = read_route_request(r);
  // Required fields here, so a send without a proof is refused as a malformed body;
  // `create_universal_account` reads them as optional and answers 403.
  const std::string signature = r.string("owner_signature");
  const std::uint64_t timestamp = r.u64("timestamp");
  if (!r.ok()) return r.refusal();
  if (auto bad = check_route_request(q)) return std::move(*bad);
  auto* engine = engine_of(app);
  if (!engine) return no_universal_engine();
  // Recovery needs just the request, so it is done before the lock and other callers do not wait
  // for it.
  auto recovered = engine_proof::recover(app, q.account_id, "universal_send", signature, timestamp);
  if (!recovered) return error_response(403, recovered.error());
  std::lock_guard lock(engine->mutex());
  const ua::UniversalAccount* account = engine->account(q.account_id);
  // A write to an unknown account gets 400 with the id, before any proof is spent; the reads
  // answer the same case with 404.
  if (!account) return error_response(400, "Account " + q.account_id + " not found");
  if (!recovered->resolve(account->owner_address, q.account_id, "universal_send"))
    return error_response(403, not_owner(q.account_id));
  // Comes after the owner check, so a stranger's signature is refused without being recorded, and
  // before the send, so a proof used earlier cannot start another one.
  if (auto used = engine_proof::spend(app, req, signature, timestamp)) return std::move(*used);
  // `q` is given up here and must not be read below; the reply uses the routing that the engine
  // returns.
  auto send = engine->initiate_send(std::move(q));
  if (!send) {
    // No send was started, so the same signed request may be tried again within its time window.
    app.used_proofs->release(signature);
    return error_response(400, send.error());
  }
  return json_response(J{{"request_id", send->request_id},
                         {"routing", decision_json(send->routing)},
                         {"status", ua::send_status_text(send->status)}});
}

// Gives a shorter routing than the reply to the send itself: the two addresses, the fee and the
// reason are left out. `tx_hash` is null for as long as the send has none.
Response get_universal_send(const AppState& app, const Request&, const Params& p) {
  auto* engine = engine_of(app);
  if (!engine) return no_universal_engine();
  std::lock_guard lock(engine->mutex());
  const ua::SendResult* send = engine->send(p[0]);
  if (!send) return error_response(404, "Send operation not found");
  return json_response(J{{"request_id", send->request_id},
                         {"routing",
                          {{"amount", send->routing.amount},
                           {"destination_chain", send->routing.destination_chain},
                           {"source_chain", send->routing.source_chain},
                           {"token", send->routing.token}}},
                         {"status", ua::send_status_text(send->status)},
                         {"tx_hash", send->tx_hash ? J(*send->tx_hash) : J(nullptr)}});
}

// Both keys are decoded and the signer is recovered before the lock is taken; under it the proof
// is spent and the account created. The checks run from cheap to costly, so a malformed body is
// refused before any signature work.
Response create_universal_account(const AppState& app, const Request& req, const Params&) {
  auto body = limited_json_body(*app.universal_limiter, req, "Rate limit exceeded for /universal/create (max 10/min)");
  if (auto* refusal = std::get_if<Response>(&body)) return std::move(*refusal);
  RecordReader r(std::get<OrderedJson>(body), {"secp256k1_group_key", "ed25519_group_key", "owner_address", "threshold",
                                               "committee_size", "owner_signature", "timestamp"});
  const std::string secp_hex = r.string("secp256k1_group_key");
  const std::string ed_hex = r.string("ed25519_group_key");
  const std::string owner = r.string("owner_address");
  const std::uint16_t threshold = r.u16("threshold");
  const std::uint16_t committee_size = r.u16("committee_size");
  // Optional so that a body without a proof reaches the 403 below with its own message.
  const auto signature = r.opt_string("owner_signature");
  const auto timestamp = r.opt_u64("timestamp");
  if (!r.ok()) return r.refusal();
  if (auto bad = bounded_text("owner_address", owner, kMaxEngineIdBytes)) return std::move(*bad);
  // Only the hex form is tested here. If the engine refuses the decoded bytes, the threshold or
  // the committee size, its error comes back as a 400 further down.
  auto secp = crypto::decode_hex(secp_hex);
  if (!secp) return error_response(400, "Invalid secp256k1 key hex: " + secp.error());
  auto ed = crypto::decode_hex(ed_hex);
  if (!ed) return error_response(400, "Invalid ed25519 key hex: " + ed.error());
  auto* engine = engine_of(app);
  if (!engine) return no_universal_engine();
  // Without a proof anyone could spend an owner's account quota or pose as their account.
  if (!signature || !timestamp) return error_response(403, engine_proof::kProofRequired);
  // The account has no id yet, so the signed id is the owner address itself; that is why `owner`
  // is passed twice to `resolve`.
  auto recovered = engine_proof::recover(app, owner, "universal_create", *signature, *timestamp);
  if (!recovered) return error_response(403, recovered.error());
  if (!recovered->resolve(owner, owner, "universal_create"))
    return error_response(403, "Signer is not owner_address " + owner);
  std::lock_guard lock(engine->mutex());
  if (auto used = engine_proof::spend(app, req, *signature, *timestamp)) return std::move(*used);
  // Moves the decoded bytes out of both results, which must not be read afterwards.
  auto account = engine->create_account(owner, std::move(secp).value(), std::move(ed).value(), threshold,
                                        committee_size);
  if (!account) {
    // A refused creation gives the proof back, so the owner can correct the body and send it with
    // the same signature inside the window.
    app.used_proofs->release(*signature);
    return error_response(400, account.error());
  }
  return json_response(summary(*account));
}

// The owner is taken from the body and the signer checked against it before the lock. The
// account's recorded owner is not read here; `deactivate_account` receives both the id and the
// owner.
Response deactivate_universal_account(const AppState& app, const Request& req, const Params&) {
  auto body = limited_json_body(*app.universal_limiter, req,
                                "Rate limit exceeded for /universal/deactivate (max 10/min)");
  if (auto* refusal = std::get_if<Response>(&body)) return std::move(*refusal);
  RecordReader r(std::get<OrderedJson>(body), {"account_id", "owner_address", "owner_signature", "timestamp"});
  const std::string account_id = r.string("account_id");
  const std::string owner = r.string("owner_address");
  const std::string signature = r.string("owner_signature");
  const std::uint64_t timestamp = r.u64("timestamp");
  if (!r.ok()) return r.refusal();
  if (auto bad = check_lengths({{"account_id", account_id}, {"owner_address", owner}})) return std::move(*bad);
  auto* engine = engine_of(app);
  if (!engine) return no_universal_engine();
  auto recovered = engine_proof::recover(app, account_id, "universal_deactivate", signature, timestamp);
  if (!recovered) return error_response(403, recovered.error());
  if (!recovered->resolve(owner, account_id, "universal_deactivate")) return error_response(403, not_owner(account_id));
  // Anyone can sign for an address of their own, so the proof is spent only for an account it
  // deactivates: a self-signed proof for an account that does not exist records nothing.
  std::lock_guard lock(engine->mutex());
  // A second request with the same proof stops here and does not reach the engine.
  if (auto used = engine_proof::spend(app, req, signature, timestamp)) return std::move(*used);
  auto done = engine->deactivate_account(account_id, owner);
  if (!done) {
    // Covers each refusal by the engine, so a proof stays recorded only when the account was
    // deactivated.
    app.used_proofs->release(signature);
    return error_response(400, done.error());
  }
  return json_response(J{{"account_id", account_id}, {"status", "deactivated"}});
}

// The GET routes: one lookup under the lock and the reply built from it.
template <typename Build>
Response read_universal_engine(const AppState& app, Build&& build) {
  // The one place where these reads meet the lock: a callback gets the engine as const and builds
  // its reply before the lock is released.
  return engine_proof::locked_read(app.universal_engine.get(), "Universal account engine is not running",
                                   std::forward<Build>(build));
}

Response get_account(const AppState& app, const Request&, const Params& p) {
  return read_universal_engine(app, [&](const ua::UniversalAccountEngine& e) {
    const auto* a = e.account(p[0]);
    if (!a) return error_response(404, kNotFound);
    // Keys added later still land in sorted order, because nlohmann::json keeps object keys
    // sorted: `ed25519_group_key` comes out between `created_at` and `is_active`.
    J doc = summary(*a);
    doc["ed25519_group_key"] = base::to_hex(a->ed25519_group_key);
    doc["secp256k1_group_key"] = base::to_hex(a->secp256k1_group_key);
    return json_response(doc);
  });
}

// An owner for whom the engine returns no accounts gets an empty list with count 0, not a 404.
Response get_owner_accounts(const AppState& app, const Request&, const Params& p) {
  return read_universal_engine(app, [&](const ua::UniversalAccountEngine& e) {
    J list = J::array();
    for (const auto* a : e.get_owner_accounts(p[0]))
      list.push_back({{"account_id", a->account_id},
                      {"chain_count", a->addresses.size()},
                      {"created_at", a->created_at},
                      {"is_active", a->is_active}});
    // Read first because `accounts` moves the list away before `count` is evaluated in the braces
    // below.
    const std::size_t count = list.size();
    return json_response(J{{"accounts", std::move(list)}, {"count", count}});
  });
}

// Goes from a chain address back to its account. The reply leaves out keys and committee data,
// which `get_account` gives for the returned id.
Response lookup_address(const AppState& app, const Request&, const Params& p) {
  return read_universal_engine(app, [&](const ua::UniversalAccountEngine& e) {
    const auto* a = e.get_account_by_address(p[0]);
    if (!a) return error_response(404, "No universal account found for this address");
    return json_response(J{{"account_id", a->account_id},
                           {"chain_count", a->addresses.size()},
                           {"is_active", a->is_active},
                           {"owner_address", a->owner_address}});
  });
}

Response get_addresses(const AppState& app, const Request&, const Params& p) {
  return read_universal_engine(app, [&](const ua::UniversalAccountEngine& e) {
    const auto* a = e.account(p[0]);
    if (!a) return error_response(404, kNotFound);
    // Starts as an object, so an account without addresses prints `{}` and not null.
    J addresses = J::object();
    for (const auto& [chain, c] : a->addresses)
      addresses[chain] = {{"address", c.address}, {"curve_type", ua::curve_text(c.curve_type)}, {"is_active", c.is_active}};
    // The count is taken from the account's own map, so moving `addresses` earlier in the same
    // braces does not affect it.
    return json_response(J{{"account_id", p[0]}, {"addresses", std::move(addresses)}, {"chain_count", a->addresses.size()}});
  });
}

Response get_stats(const AppState& app, const Request&, const Params&) {
  return read_universal_engine(app, [&](const ua::UniversalAccountEngine& e) {
    // A copy of the engine's counters. The number of supported chains comes from
    // `all_supported_chains()` and not from these counters.
    const auto s = e.stats();
    return json_response(J{{"active_sends", s.active_sends},
                           {"supported_chains", ua::all_supported_chains().size()},
                           {"total_accounts", s.total_accounts},
                           {"total_addresses", s.total_addresses}});
  });
}

Response get_balance(const AppState& app, const Request&, const Params& p) {
  return read_universal_engine(app, [&](const ua::UniversalAccountEngine& e) {
    // The pointer belongs to the engine, so all of it is turned into JSON inside this callback.
    const auto* b = e.balance(p[0]);
    if (!b) return error_response(404, kNotFound);
    J chains = J::array();
    for (const auto& c : b->chains) chains.push_back(chain_balance_json(c));
    // `total_chains` is the value stored with the balance; it is not recounted from the list built
    // above.
    return json_response(J{{"account_id", b->account_id},
                           {"chains", std::move(chains)},
                           {"last_aggregated", b->last_aggregated},
                           {"total_chains", b->total_chains}});
  });
}

// Looks through the account's chains for an exact match with the second path part, so spelling and
// letter case matter.
Response get_universal_chain_balance(const AppState& app, const Request&, const Params& p) {
  return read_universal_engine(app, [&](const ua::UniversalAccountEngine& e) {
    const auto* b = e.balance(p[0]);
    if (!b) return error_response(404, kNotFound);
    for (const auto& c : b->chains)
      if (c.chain == p[1]) return json_response(chain_balance_json(c));
    // A known account without this chain gets an ordinary reply with a zero balance, not a 404.
    // The chain name is echoed from the path and the token list is empty. The values are
    // positional, so they depend on the field order of ChainBalance.
    return json_response(chain_balance_json(ua::ChainBalance{p[1], "", "0", "", {}, 0}));
  });
}

}  // namespace

std::vector<Route> universal_routes() {
  using V = http::verb;
  // Path parts reach the handlers by position: in the balance route with two of them, `p[0]` is
  // the account and `p[1]` the chain, so swapping them in the path would break the lookup.
  return {
      {V::post, "/universal/create", create_universal_account},
      {V::get, "/universal/account/:account_id", get_account},
      {V::get, "/universal/lookup/:address", lookup_address},
      {V::get, "/universal/owner/:owner_address", get_owner_accounts},
      {V::post, "/universal/deactivate", deactivate_universal_account},
      {V::get, "/universal/addresses/:account_id", get_addresses},
      {V::get, "/universal/balance/:account_id", get_balance},
      {V::get, "/universal/balance/:account_id/:chain", get_universal_chain_balance},
      {V::post, "/universal/send", universal_send},
      {V::get, "/universal/send/:request_id", get_universal_send},
      {V::post, "/universal/route", preview_universal_route},
      {V::get, "/universal/stats", get_stats},
  };
}

// Has to run before requests are served, because handlers read these pointers without a lock and
// answer 503 while one is null. A second call would put new engines in place of those already
// holding records.
void add_cross_chain_engines(AppState& app) {
  app.settlement_engine = std::make_shared<settlement::SettlementEngine>(100);
  app.solvency_engine = std::make_shared<solvency::SolvencyEngine>();
  app.witness_engine = std::make_shared<witness::WitnessEngine>(16);
  app.universal_engine = std::make_shared<ua::UniversalAccountEngine>();
}

std::vector<Route> engine_routes() {
  std::vector<Route> all;
  // Routes keep this group order and, within a group, the order of its own table. A new family of
  // engine routes has to be added to this list to be served through `engine_routes`.
  for (auto part : {universal_routes(), settlement_routes(), witness_routes(), solvency_routes()}) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace tallowmar::api::rest
