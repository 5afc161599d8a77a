/*
 * Answers the delegation endpoints by turning HTTP requests into calls on one locked engine and
 * its results into JSON. A read goes through the limiter and the lock to a lookup. A write also
 * parses a body, recovers the signer from a proof, compares it with the address the change
 * requires, and spends the proof before asking the engine for the change; if the engine refuses,
 * the proof is released. Creation and revocation wait for the wallet's on-chain owner, so they are
 * coroutines and do not hold the engine lock during that wait.
 */
#include "src/delegation/routes.h"

#include <spdlog/spdlog.h>

#include <cctype>

#include "libs/base/hex.h"
#include "libs/base/log_text.h"
#include "libs/ec/keccak.h"
#include "src/api/rest/record.h"
#include "src/crypto/auth.h"
#include "src/crypto/bound_action.h"
#include "src/network/registry/settings.h"

namespace tallowmar::delegation {
namespace {

namespace rest = api::rest;
using rest::error_response;
using rest::OrderedJson;
using rest::Response;
namespace asio = boost::asio;

// Shared by creation and revocation, so both refuse a zero owner with the same text.
constexpr const char* kNoRegisteredOwner = "wallet has no registered owner";
// Compared with std::string::size(), so it counts bytes: 100 characters of three UTF-8 bytes each
// count as 300 and are refused.
constexpr std::size_t kMaxWalletIdBytes = 256;

std::string or_none(const std::optional<std::string>& s) { return s ? *s : "(none)"; }

// A factory set on the app wins over the registry's. Signature recovery and the owner lookup both
// ask here, so a proof is checked and an owner is read under the same choice of factory.
std::string lookup_factory(const rest::AppState& app) {
  return app.wallet_factory.empty() ? network::registry::wallet_factory() : app.wallet_factory;
}

// Yields candidate signers only, one for each signature format and either possibly absent. It
// grants nothing by itself: the caller must still pass the address it expects to resolve(), with
// the same wallet id and action. Time comes from the app's clock, not from the system directly.
base::Result<crypto::auth::AuthRecovery> recover(const rest::AppState& app, std::string_view wallet_id,
                                                 std::string_view action, std::string_view signature,
                                                 std::uint64_t timestamp) {
  return crypto::auth::recover_owner_both_formats_at(wallet_id, action, signature, timestamp, app.unix_clock(),
                                                     network::registry::chain_id(), lookup_factory(app));
}

// The engine, locked; the 500 answer when there is none or an earlier call broke it.
std::variant<DelegationEngine::Guard, Response> lock_engine(const rest::AppState& app) {
  if (!app.delegation_engine) return error_response(500, "Delegation engine not available");
  auto g = app.delegation_engine->lock();
  if (!g) {
    spdlog::error("Delegation engine unavailable: {}", g.error());
    return error_response(500, "Delegation engine unavailable");
  }
  // The guard moves into the returned variant, so the engine stays locked for as long as the
  // caller keeps that variant. Handlers therefore keep `g` in scope until their last engine call.
  return std::move(g).value();
}

// The terms a grant's proof binds, as the request sent them: the readers below write an absent
// field as its default (start, end, ttl and max_operations 0; sub-grants allowed for a root grant,
// not for a sub-grant), and the engine substitutes "now" for a start of 0 only afterwards.
template <typename Req>
crypto::auth::GrantTerms terms_as_sent(const Req& q) {
  // Filled by position: start, end and ttl are all plain numbers, so swapping two would still
  // compile but bind the wrong values to the proof.
  return {q.delegate, q.start_time, q.end_time, q.heartbeat_ttl, q.allow_sub_delegation, q.scope.max_operations};
}

// --- request records ---

DelegationScope read_scope(rest::RecordReader& outer) {
  DelegationScope s;
  const OrderedJson* v = outer.find("scope");
  // A missing scope and an explicit null are both accepted and give the default scope.
  if (!v || v->is_null()) return s;
  rest::RecordReader r(*v, {"chains", "max_value", "max_operations", "allowed_contracts"}, "scope");
  s.chains = r.opt_strings("chains").value_or(std::vector<std::string>{});
  // From here on a limit that was left out and one sent as 0 look the same.
  s.max_value = r.opt_u64("max_value").value_or(0);
  s.max_operations = r.opt_u64("max_operations").value_or(0);
  s.allowed_contracts = r.opt_strings("allowed_contracts").value_or(std::vector<std::string>{});
  // The nested reader keeps its own error state. Without this hand-over the handler, which checks
  // only the outer reader, would accept a malformed scope with defaults in place of the bad
  // fields.
  if (!r.ok()) outer.fail(r.error());
  return s;
}

// Returning the fallback after a wrong type is only a placeholder; the error recorded in the
// reader is what stops the request. A number such as 1 or the text "true" is refused, not
// converted.
bool read_bool(rest::RecordReader& r, std::string_view field, bool fallback) {
  const OrderedJson* v = r.find(field);
  if (!v || v->is_null()) return fallback;
  if (!v->is_boolean()) {
    r.fail(std::string(field) + ": invalid type, expected a boolean");
    return fallback;
  }
  return v->get<bool>();
}

// Reads on after an error, so the result may be partly filled. It must not be used until the
// caller has seen reader.ok().
CreateDelegationRequest read_create(rest::RecordReader& r) {
  CreateDelegationRequest q;
  q.wallet_id = r.string("wallet_id");
  q.delegator = r.string("delegator");
  q.delegate = r.string("delegate");
  q.scope = read_scope(r);
  q.start_time = r.opt_u64("start_time").value_or(0);
  q.end_time = r.opt_u64("end_time").value_or(0);
  q.allow_sub_delegation = read_bool(r, "allow_sub_delegation", true);
  q.heartbeat_ttl = r.opt_u64("heartbeat_ttl").value_or(0);
  q.owner_signature = r.string("owner_signature");
  q.timestamp = r.u64("timestamp");
  return q;
}

// Has no wallet id or delegator to read: sub_handler takes the wallet and the expected signer from
// the parent grant. As with read_create, check reader.ok() before using the result.
CreateSubDelegationRequest read_sub(rest::RecordReader& r) {
  CreateSubDelegationRequest q;
  q.parent_delegation_id = r.string("parent_delegation_id");
  q.delegate = r.string("delegate");
  q.scope = read_scope(r);
  q.start_time = r.opt_u64("start_time").value_or(0);
  q.end_time = r.opt_u64("end_time").value_or(0);
  q.allow_sub_delegation = read_bool(r, "allow_sub_delegation", false);
  q.heartbeat_ttl = r.opt_u64("heartbeat_ttl").value_or(0);
  q.delegator_signature = r.string("delegator_signature");
  q.timestamp = r.u64("timestamp");
  return q;
}

// The one required query parameter, or the framework's refusal.
std::variant<std::string, Response> wallet_query(const rest::Request& req) {
  // Stays unset until the field is seen, which separates a missing wallet_id from an empty one.
  // "wallet_id" and "wallet_id=" both return an empty string here, and the handlers refuse that
  // with their own 400.
  std::optional<std::string> wallet;
  std::string_view query = req.query;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the same
    // text again and the loop would never end. For "a=1&wallet_id=x%2Fy" the first turn leaves
    // "wallet_id=x%2Fy", and the second leaves nothing.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    // The name is decoded before it is compared, so "wallet%5Fid" counts as wallet_id, also for
    // the duplicate check. Other parameters are ignored.
    if (rest::percent_decode(pair.substr(0, eq), true) != "wallet_id") continue;
    if (wallet)
      return rest::plain_response(400, "Failed to deserialize query string: duplicate field `wallet_id`");
    // Splits at the first '=' only, so "wallet_id=a=b" gives "a=b".
    wallet = eq == std::string_view::npos ? std::string{} : rest::percent_decode(pair.substr(eq + 1), true);
  }
  if (!wallet) return rest::plain_response(400, "Failed to deserialize query string: missing field `wallet_id`");
  return *wallet;
}

// Calls itself for each child, so the recursion goes as deep as the delegation chain. A leaf gets
// an empty children array, not null.
nlohmann::json tree_json(const DelegationTreeNode& node) {
  nlohmann::json children = nlohmann::json::array();
  for (const auto& c : node.children) children.push_back(tree_json(c));
  // nlohmann turns a list of two-item lists that each start with a string into an object; changing
  // the shape of an entry could silently produce an array instead.
  return {{"grant", grant_json(node.grant)}, {"children", std::move(children)}};
}

// --- handlers ---

Response list_handler(const rest::AppState& app, const rest::Request& req, const rest::Params&) {
  // The query is parsed before the limiter is asked, so a missing or duplicate wallet_id is
  // answered first. An empty one is refused only after the limiter has been consulted.
  auto wallet = wallet_query(req);
  if (auto* r = std::get_if<Response>(&wallet)) return std::move(*r);
  if (auto r = rest::rate_limited(*app.delegation_read_limiter, req, "Rate limit exceeded for /delegations (max 50/min)"))
    return *r;
  const std::string& wallet_id = std::get<std::string>(wallet);
  if (wallet_id.empty()) return error_response(400, "wallet_id query parameter is required");
  // Held until the handler returns, so the JSON is built under the lock as well.
  auto g = lock_engine(app);
  if (auto* r = std::get_if<Response>(&g)) return std::move(*r);
  auto grants = std::get<DelegationEngine::Guard>(g)->list_delegations(wallet_id);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& grant : grants) list.push_back(grant_json(grant));
  return rest::json_response(nlohmann::json{{"count", grants.size()}, {"delegations", std::move(list)}, {"wallet_id", wallet_id}});
}

// Same order of checks as list_handler, and the same read limiter; only the engine call and the
// nested shape of the answer differ.
Response tree_handler(const rest::AppState& app, const rest::Request& req, const rest::Params&) {
  auto wallet = wallet_query(req);
  if (auto* r = std::get_if<Response>(&wallet)) return std::move(*r);
  if (auto r = rest::rate_limited(*app.delegation_read_limiter, req,
                                  "Rate limit exceeded for /delegations/tree (max 50/min)"))
    return *r;
  const std::string& wallet_id = std::get<std::string>(wallet);
  if (wallet_id.empty()) return error_response(400, "wallet_id query parameter is required");
  auto g = lock_engine(app);
  if (auto* r = std::get_if<Response>(&g)) return std::move(*r);
  nlohmann::json tree = nlohmann::json::array();
  for (const auto& node : std::get<DelegationEngine::Guard>(g)->get_delegation_tree(wallet_id))
    tree.push_back(tree_json(node));
  return rest::json_response(nlohmann::json{{"tree", std::move(tree)}, {"wallet_id", wallet_id}});
}

Response status_handler(const rest::AppState& app, const rest::Request& req, const rest::Params& params) {
  if (auto r = rest::rate_limited(*app.delegation_read_limiter, req,
                                  "Rate limit exceeded for delegation status (max 50/min)"))
    return *r;
  auto g = lock_engine(app);
  if (auto* r = std::get_if<Response>(&g)) return std::move(*r);
  // params[0] is the :delegation_id segment of the route in delegation_routes, the only parameter
  // in that pattern. Adding another one before it would shift the index.
  auto grant = std::get<DelegationEngine::Guard>(g)->get_delegation(params[0]);
  if (!grant) return error_response(404, "Delegation " + params[0] + " not found");
  return rest::json_response(nlohmann::json{{"delegation_id", grant->delegation_id},
                                            {"wallet_id", grant->wallet_id},
                                            {"delegator", grant->delegator},
                                            {"delegate", grant->delegate},
                                            {"status", status_text(grant->status)},
                                            {"operations_used", grant->operations_used},
                                            {"last_heartbeat", grant->last_heartbeat}});
}

// The request and params are taken by value because the coroutine is suspended during the owner
// lookup, when references to a caller's temporaries could dangle. `app` stays a reference and must
// outlive the handler.
asio::awaitable<Response> create_handler(const rest::AppState& app, rest::Request req, rest::Params) {
  auto body = rest::limited_json_body(*app.delegation_write_limiter, req,
                                      "Rate limit exceeded for /delegations (max 10/min)");
  if (auto* r = std::get_if<Response>(&body)) co_return std::move(*r);
  // Refers into `body`, which must stay alive and unmoved until derive_grant_id reads the document
  // after the owner lookup.
  const OrderedJson& doc = std::get<OrderedJson>(body);
  rest::RecordReader reader(doc, {"wallet_id", "delegator", "delegate", "scope", "start_time", "end_time",
                                  "allow_sub_delegation", "heartbeat_ttl", "owner_signature", "timestamp"});
  CreateDelegationRequest q = read_create(reader);
  if (!reader.ok()) co_return reader.refusal();
  if (q.wallet_id.empty()) co_return error_response(400, "wallet_id is required");
  if (q.wallet_id.size() > kMaxWalletIdBytes) co_return error_response(400, "wallet_id too long (max 256 chars)");
  if (q.delegate.empty()) co_return error_response(400, "delegate address is required");
  // The owner signs the grant's terms, so a grant seen on one member cannot be filed on another
  // with a different delegate, end time or use limit.
  const std::string action = crypto::auth::delegation_action(q.delegator, terms_as_sent(q));
  // Runs before the owner lookup, so a proof that cannot be recovered ends the request without
  // that wait.
  auto found = recover(app, q.wallet_id, action, q.owner_signature, q.timestamp);
  if (!found) co_return error_response(403, "Ownership verification failed: " + found.error());
  // The engine is not locked yet, on purpose: a lock held across this wait would stall the other
  // delegation requests for as long as the lookup takes.
  auto owner = co_await rest::get_wallet_owner_cached(app.rpc_url, lookup_factory(app), q.wallet_id, *app.owner_cache,
                                                      rest::client_key(req.peer));
  // A failed lookup says nothing about the signer, so it is a 503 and not a 403. The proof has not
  // been spent at this point.
  if (!owner) co_return error_response(503, "On-chain ownership lookup failed: " + owner.error());
  // Nobody can prove the right to grant for a wallet without an owner, so nobody gets to.
  if (owner.value() == rest::kZeroOwner) co_return error_response(403, kNoRegisteredOwner);
  // The expected signer is the owner the lookup returned, not the request's delegator field, which
  // counts in this check only as part of the signed action.
  if (!found->resolve(owner.value(), q.wallet_id, action))
    co_return error_response(403, "Signer does not match wallet owner (expected " + owner.value() +
                                      "). EIP-712: " + or_none(found->eip712) + ", legacy: " + or_none(found->legacy));
  const std::string id = derive_grant_id(doc, q.owner_signature);
  auto g = lock_engine(app);
  if (auto* r = std::get_if<Response>(&g)) co_return std::move(*r);
  auto& engine = std::get<DelegationEngine::Guard>(g);
  // Comes before the proof is spent, so a repeated body gets this 409 and not a refusal for a used
  // proof. The lock is held from here through create_delegation, so no other request can file the
  // same id in between.
  if (engine->contains(id)) co_return error_response(409, "Delegation " + id + " already exists");
  // Spent before the change, so a proof that is refused here never reaches the engine.
  if (auto r = rest::spend_proof(app, req, q.owner_signature, q.timestamp)) co_return std::move(*r);
  auto grant = engine->create_delegation(q, id);
  if (!grant) {
    // The engine made no change, so the proof is given back; otherwise a refused request would use
    // it up.
    app.used_proofs->release(q.owner_signature);
    co_return error_response(400, "Failed to create delegation: " + grant.error());
  }
  co_return rest::json_response(grant_json(grant.value()));
}

// Needs no chain lookup, because the expected signer is the parent grant's delegate, which the
// engine already holds. That lets the handler be an ordinary function that keeps one lock from the
// parent lookup to the end.
Response sub_handler(const rest::AppState& app, const rest::Request& req, const rest::Params&) {
  auto body = rest::limited_json_body(*app.delegation_write_limiter, req,
                                      "Rate limit exceeded for /delegations/sub (max 10/min)");
  if (auto* r = std::get_if<Response>(&body)) return std::move(*r);
  const OrderedJson& doc = std::get<OrderedJson>(body);
  rest::RecordReader reader(doc, {"parent_delegation_id", "delegate", "scope", "start_time", "end_time",
                                  "allow_sub_delegation", "heartbeat_ttl", "delegator_signature", "timestamp"});
  CreateSubDelegationRequest q = read_sub(reader);
  if (!reader.ok()) return reader.refusal();
  if (q.parent_delegation_id.empty()) return error_response(400, "parent_delegation_id is required");
  if (q.delegate.empty()) return error_response(400, "delegate address is required");
  // Held from the parent's lookup to the change, so the delegate who signed is the parent's delegate.
  auto g = lock_engine(app);
  if (auto* r = std::get_if<Response>(&g)) return std::move(*r);
  auto& engine = std::get<DelegationEngine::Guard>(g);
  auto parent = engine->get_delegation(q.parent_delegation_id);
  if (!parent) return error_response(404, "Parent delegation " + q.parent_delegation_id + " not found");
  // The parent's id is part of the action, so a proof signed for one parent does not match
  // another.
  const std::string action = crypto::auth::sub_delegation_action(q.parent_delegation_id, terms_as_sent(q));
  // The wallet id comes from the parent grant, as the request has none; the delegate must have
  // signed for that same wallet.
  auto found = recover(app, parent->wallet_id, action, q.delegator_signature, q.timestamp);
  if (!found) return error_response(403, "Delegator signature verification failed: " + found.error());
  if (!found->resolve(parent->delegate, parent->wallet_id, action))
    return error_response(403, "Signer does not match parent delegate (expected " + parent->delegate +
                                   "). EIP-712: " + or_none(found->eip712) + ", legacy: " + or_none(found->legacy));
  const std::string id = derive_grant_id(doc, q.delegator_signature);
  // Same order as in create_handler: duplicate check, spend, change, and release if the engine
  // refuses.
  if (engine->contains(id)) return error_response(409, "Delegation " + id + " already exists");
  if (auto r = rest::spend_proof(app, req, q.delegator_signature, q.timestamp)) return std::move(*r);
  auto grant = engine->create_sub_delegation(q, id);
  if (!grant) {
    app.used_proofs->release(q.delegator_signature);
    return error_response(400, "Failed to create sub-delegation: " + grant.error());
  }
  return rest::json_response(grant_json(grant.value()));
}

Response heartbeat_handler(const rest::AppState& app, const rest::Request& req, const rest::Params&) {
  auto body = rest::limited_json_body(*app.delegation_write_limiter, req,
                                      "Rate limit exceeded for /delegations/heartbeat (max 10/min)");
  if (auto* r = std::get_if<Response>(&body)) return std::move(*r);
  rest::RecordReader reader(std::get<OrderedJson>(body), {"delegation_id", "delegate_signature", "timestamp"});
  std::string id = reader.string("delegation_id");
  std::string signature = reader.string("delegate_signature");
  std::uint64_t timestamp = reader.u64("timestamp");
  if (!reader.ok()) return reader.refusal();
  if (id.empty()) return error_response(400, "delegation_id is required");
  // Held to the end, so the delegate compared with the signer still belongs to the grant that
  // process_heartbeat updates.
  auto g = lock_engine(app);
  if (auto* r = std::get_if<Response>(&g)) return std::move(*r);
  auto& engine = std::get<DelegationEngine::Guard>(g);
  auto grant = engine->get_delegation(id);
  if (!grant) return error_response(404, "Delegation " + id + " not found");
  // This text is the same for each heartbeat of a grant. The timestamp is what sets one proof
  // apart from the next, so a client has to sign again with a new one each time.
  const std::string action = crypto::auth::heartbeat_action(id);
  auto found = recover(app, grant->wallet_id, action, signature, timestamp);
  if (!found) return error_response(403, "Heartbeat signature verification failed: " + found.error());
  if (!found->resolve(grant->delegate, grant->wallet_id, action))
    return error_response(403, "Signer does not match delegation delegate");
  if (auto r = rest::spend_proof(app, req, signature, timestamp)) return std::move(*r);
  if (auto ok = engine->process_heartbeat(id); !ok) {
    // A heartbeat the engine refuses does not use up its proof.
    app.used_proofs->release(signature);
    return error_response(400, "Heartbeat failed: " + ok.error());
  }
  return rest::json_response(nlohmann::json{{"delegation_id", id}, {"status", "ok"}});
}

asio::awaitable<Response> revoke_handler(const rest::AppState& app, rest::Request req, rest::Params params) {
  auto body = rest::limited_json_body(*app.delegation_write_limiter, req,
                                      "Rate limit exceeded for delegation revoke (max 10/min)");
  if (auto* r = std::get_if<Response>(&body)) co_return std::move(*r);
  rest::RecordReader reader(std::get<OrderedJson>(body), {"owner_signature", "timestamp"});
  std::string signature = reader.string("owner_signature");
  std::uint64_t timestamp = reader.u64("timestamp");
  if (!reader.ok()) co_return reader.refusal();
  // A reference into the coroutine's own copy of params, so it stays valid across the wait below.
  const std::string& id = params[0];
  // Copied out of the grant because the inner block gives up the lock before the owner lookup;
  // nothing read from the engine may be relied on after that.
  std::string wallet_id, delegator;
  {
    auto g = lock_engine(app);
    if (auto* r = std::get_if<Response>(&g)) co_return std::move(*r);
    auto grant = std::get<DelegationEngine::Guard>(g)->get_delegation(id);
    if (!grant) co_return error_response(404, "Delegation " + id + " not found");
    wallet_id = grant->wallet_id;
    delegator = grant->delegator;
  }
  const std::string action = crypto::auth::revoke_delegation_action(id);
  auto found = recover(app, wallet_id, action, signature, timestamp);
  if (!found) co_return error_response(403, "Revocation signature verification failed: " + found.error());
  auto owner = co_await rest::get_wallet_owner_cached(app.rpc_url, lookup_factory(app), wallet_id, *app.owner_cache,
                                                      rest::client_key(req.peer));
  if (!owner) co_return error_response(503, "On-chain ownership lookup failed: " + owner.error());
  // Comes before both signer checks, so for a wallet without an owner the delegator is refused
  // too.
  if (owner.value() == rest::kZeroOwner) co_return error_response(403, kNoRegisteredOwner);
  // Either signer is enough. The same recovered proof is tested against both addresses, so a
  // delegator who no longer owns the wallet can still revoke the grant.
  const bool by_owner = found->resolve(owner.value(), wallet_id, action).has_value();
  const bool by_delegator = found->resolve(delegator, wallet_id, action).has_value();
  if (!by_owner && !by_delegator) co_return error_response(403, "Signer is not the wallet owner or delegator");
  // The grant may have changed since the first lock was released. revoke_delegation decides on the
  // current state, and its refusal is answered with 400 after the proof is released.
  auto g = lock_engine(app);
  if (auto* r = std::get_if<Response>(&g)) co_return std::move(*r);
  if (auto r = rest::spend_proof(app, req, signature, timestamp)) co_return std::move(*r);
  if (auto ok = std::get<DelegationEngine::Guard>(g)->revoke_delegation(id); !ok) {
    app.used_proofs->release(signature);
    co_return error_response(400, "Failed to revoke delegation: " + ok.error());
  }
  co_return rest::json_response(nlohmann::json{{"delegation_id", id}, {"status", "revoked"}});
}

}  // namespace

std::string derive_grant_id(const OrderedJson& body, std::string_view signature) {
  // Sorted keys and compact form: the same body gives the same text whatever order it was sent in.
  const std::string canonical = nlohmann::json(body).dump();
  std::string sig(signature);
  if (sig.rfind("0x", 0) == 0 || sig.rfind("0X", 0) == 0) sig = sig.substr(2);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold.
  for (char& c : sig) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ec::Keccak256 h;
  h.update(base::as_bytes(canonical));
  // The explicit length of 1 is needed, since a view made from the bare literal would be empty.
  // The zero byte marks where the body ends: dump() escapes control characters, so it cannot occur
  // inside the canonical text.
  h.update(base::as_bytes(std::string_view("\0", 1)));
  h.update(base::as_bytes(sig));
  ec::Hash32 d = h.finish();
  // Sets the UUID version digit to 4 and keeps the low four bits: 0xa7 becomes 0x47.
  d[6] = static_cast<std::uint8_t>((d[6] & 0x0f) | 0x40);
  // Sets the top two bits to the UUID variant 10: 0xf3 becomes 0xb3, so the fourth group starts
  // with 8, 9, a or b.
  d[8] = static_cast<std::uint8_t>((d[8] & 0x3f) | 0x80);
  // Only the first 16 of the 32 hash bytes are used, giving 32 hex digits cut as 8-4-4-4-12. Bytes
  // 6 and 8 land at digits 12 and 16, the starts of the third and fourth groups. With the prefix
  // an id has 40 characters.
  const std::string hex = base::to_hex(std::span<const std::uint8_t>(d.data(), 16));
  return "del_" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

nlohmann::json grant_json(const DelegationGrant& g) {
  // parent_id is null for a grant without a parent, so the key is present either way. Both arms of
  // that choice are wrapped in json because the conditional operator needs one common type.
  return {{"delegation_id", g.delegation_id},
          {"wallet_id", g.wallet_id},
          {"delegator", g.delegator},
          {"delegate", g.delegate},
          {"parent_id", g.parent_id ? nlohmann::json(*g.parent_id) : nlohmann::json(nullptr)},
          {"scope",
           {{"chains", g.scope.chains},
            {"max_value", g.scope.max_value},
            {"max_operations", g.scope.max_operations},
            {"allowed_contracts", g.scope.allowed_contracts}}},
          {"start_time", g.start_time},
          {"end_time", g.end_time},
          {"allow_sub_delegation", g.allow_sub_delegation},
          {"heartbeat_ttl", g.heartbeat_ttl},
          {"last_heartbeat", g.last_heartbeat},
          {"status", status_text(g.status)},
          {"operations_used", g.operations_used},
          {"created_at", g.created_at}};
}

std::vector<api::rest::Route> delegation_routes() {
  using boost::beast::http::verb;
  std::vector<api::rest::Route> out;
  out.push_back({verb::get, "/delegations", list_handler});
  // A plain handler goes in the third place and a coroutine in the last. The two routes that wait
  // for the chain leave the third empty.
  out.push_back({verb::post, "/delegations", {}, api::rest::RouteKind::Plain, create_handler});
  out.push_back({verb::post, "/delegations/sub", sub_handler});
  out.push_back({verb::get, "/delegations/tree", tree_handler});
  out.push_back({verb::post, "/delegations/heartbeat", heartbeat_handler});
  out.push_back({verb::post, "/delegations/:delegation_id/revoke", {}, api::rest::RouteKind::Plain, revoke_handler});
  out.push_back({verb::get, "/delegations/:delegation_id/status", status_handler});
  return out;
}

}  // namespace tallowmar::delegation
