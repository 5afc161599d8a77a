// POST /settlement/submit-intent and the cycle reads. These replies keep their declared key order.
#include <spdlog/spdlog.h>

#include "libs/base/hex.h"
#include "src/api/engines/engine_proof.h"
#include "src/api/engines/engine_routes.h"
#include "src/api/rest/record.h"
#include "src/network/registry/settings.h"
#include "src/settlement/settlement.h"

namespace tallowmar::api::rest {

namespace {

namespace asio = boost::asio;
using OJ = OrderedJson;

Response no_settlement_engine() { return error_response(503, "Settlement engine is not running"); }

// Key order on the wire is the order of these assignments, so moving one changes the reply.
OJ cycle_json(const settlement::SettlementCycle& c) {
  OJ doc = OJ::object();
  doc["cycle_id"] = c.cycle_id;
  doc["status"] = c.status.text();
  doc["intent_count"] = c.intent_count;
  doc["opened_at"] = c.opened_at;
  doc["closed_at"] = c.closed_at ? OJ(*c.closed_at) : OJ(nullptr);
  return doc;
}

// An empty wallet id is refused here. The size counts bytes: 129 two-byte UTF-8 letters make 258
// and are turned away.
std::optional<Response> wallet_id_bounds(std::string_view field, std::string_view value) {
  if (value.empty() || value.size() > kMaxEngineIdBytes)
    return error_response(400, std::string(field) + " is required (max 256 chars)");
  return std::nullopt;
}

// Checks that need neither engine nor network run first; then the signer is recovered, the
// wallet's owner is looked up and the proof is spent just before the engine call. The request is
// taken by value because the coroutine suspends at the lookup and still reads `req` afterwards.
asio::awaitable<Response> submit_settlement_intent(const AppState& app, Request req, Params) {
  auto body = limited_json_body(*app.settlement_limiter, req, "Rate limit exceeded for /settlement (max 50/min)");
  if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
  RecordReader r(std::get<OJ>(body), {"sender_wallet_id", "recipient_wallet_id", "chain", "amount", "token",
                                      "owner_signature", "timestamp"});
  const std::string sender = r.string("sender_wallet_id");
  const std::string recipient = r.string("recipient_wallet_id");
  const std::string chain = r.string("chain");
  const std::string amount_text = r.string("amount");
  const auto token = r.opt_string("token");
  const std::string signature = r.string("owner_signature");
  const std::uint64_t timestamp = r.u64("timestamp");
  // The reads above report their failures through `r`, so no value from the body counts until this
  // test has passed.
  if (!r.ok()) co_return r.refusal();
  if (auto bad = wallet_id_bounds("sender_wallet_id", sender)) co_return std::move(*bad);
  if (auto bad = wallet_id_bounds("recipient_wallet_id", recipient)) co_return std::move(*bad);
  if (auto bad = engine_proof::bounded_text("chain", chain, kMaxEngineIdBytes)) co_return std::move(*bad);
  // An absent token is measured as empty text, while `token` itself stays absent and goes into the
  // intent that way.
  if (auto bad = engine_proof::bounded_text("token", token.value_or(""), kMaxEngineIdBytes)) co_return std::move(*bad);
  // The amount comes as text because a 128-bit value can exceed the 64 bits that nlohmann's JSON
  // integers hold.
  const auto amount = engines::parse_u128(amount_text);
  if (!amount) co_return error_response(400, "amount must be a valid unsigned integer");
  auto* engine = app.settlement_engine.get();
  if (!engine) co_return no_settlement_engine();

  // This yields a signer but says nothing about the wallet; `resolve` below compares it with the
  // owner found on chain.
  auto recovered = engine_proof::recover(app, sender, "settlement", signature, timestamp);
  if (!recovered) co_return error_response(403, "Ownership verification failed: " + recovered.error());
  const std::string factory = app.wallet_factory.empty() ? network::registry::wallet_factory() : app.wallet_factory;
  // The await must stay ahead of the lock: a coroutine may resume on another thread, and a
  // std::mutex has to be unlocked by the thread that locked it.
  auto owner = co_await get_wallet_owner_cached(app.rpc_url, factory, sender, *app.owner_cache, client_key(req.peer));
  if (!owner) co_return error_response(503, "On-chain ownership lookup failed: " + owner.error());
  if (owner.value() == kZeroOwner) {
    // Anyone can sign for a wallet nobody owns; only the operator's own machine may file for one.
    if (!is_local_operator(req)) co_return error_response(403, "wallet has no registered owner");
  } else if (!recovered->resolve(owner.value(), sender, "settlement")) {
    co_return error_response(403, "Signer does not match sender wallet owner");
  }
  // Spent after the ownership checks, so a request they refuse uses nothing up. From here on, a
  // refusal by the engine has to release the signature again.
  if (auto used = engine_proof::spend(app, req, signature, timestamp)) co_return std::move(*used);

  const auto text = settlement::intent_string(sender, recipient, chain, *amount, token.value_or(""), timestamp);
  settlement::Intent intent{settlement::intent_hash(text), sender, recipient, chain, *amount, token};
  // Taken before the intent is moved into the engine, as the event and the reply need the hash
  // afterwards.
  const std::string hash_hex = base::to_hex(intent.intent_hash);
  std::uint64_t cycle_id = 0;
  {
    std::lock_guard lock(engine->mutex());
    // A full cycle keeps every intent it accepted and takes no more: the newcomer is told the
    // agent cannot file it, not that its request was wrong. A sender wallet or client address
    // past its own share of the cycle is told that it is.
    const bool full = engine->full();
    // `client` is a view into `key`, so `key` has to outlive the engine calls. The explicit length
    // keeps zero bytes in the key, where a C string would end early.
    const auto key = client_key(req.peer);
    const std::string_view client(reinterpret_cast<const char*>(key.data()), key.size());
    if (!full)
      if (auto spent = engine->share_refusal(sender, client)) {
        app.used_proofs->release(signature);
        co_return error_response(429, "Failed to submit intent: " + *spent);
      }
    // With a full cycle the share check above was skipped, and the engine's refusal is answered
    // with 503; with room left, a refusal here means 400.
    auto accepted = engine->submit_intent(std::move(intent), client);
    if (!accepted) {
      app.used_proofs->release(signature);
      co_return error_response(full ? 503 : 400, "Failed to submit intent: " + accepted.error());
    }
    // Copied while the lock is held, because the reply is built after its release.
    cycle_id = accepted->cycle_id;
    // Under the lock, so events leave in the order the intents were filed.
    app.broadcaster->broadcast(ev::SettlementIntentSubmitted{cycle_id, hash_hex, sender, recipient});
  }
  OJ doc = OJ::object();
  doc["intent_hash"] = hash_hex;
  doc["cycle_id"] = cycle_id;
  co_return json_response(doc);
}

Response get_current_cycle(const AppState& app, const Request&, const Params&) {
  auto* engine = app.settlement_engine.get();
  if (!engine) return no_settlement_engine();
  std::lock_guard lock(engine->mutex());
  if (!engine->current_cycle()) return error_response(404, "No active settlement cycle");
  // The reply is complete before the guard's destructor runs, so the cycle is read entirely under
  // the lock.
  return json_response(cycle_json(*engine->current_cycle()));
}

Response get_settlement_cycle(const AppState& app, const Request&, const Params& p) {
  auto id = u64_param(p[0]);
  if (auto* refusal = std::get_if<Response>(&id)) return std::move(*refusal);
  auto* engine = app.settlement_engine.get();
  if (!engine) return no_settlement_engine();
  const std::uint64_t cycle_id = std::get<std::uint64_t>(id);
  std::lock_guard lock(engine->mutex());
  const auto* cycle = engine->find_cycle(cycle_id);
  if (!cycle) return error_response(404, "Settlement cycle " + std::to_string(cycle_id) + " not found");
  return json_response(cycle_json(*cycle));
}

Response get_settlement_history(const AppState& app, const Request&, const Params&) {
  auto* engine = app.settlement_engine.get();
  if (!engine) return no_settlement_engine();
  std::lock_guard lock(engine->mutex());
  OJ cycles = OJ::array();
  const auto& history = engine->history();
  // Walks back from the end and stops at 50: with 120 cycles kept, indexes 119 down to 70 are
  // listed.
  for (auto it = history.rbegin(); it != history.rend() && cycles.size() < 50; ++it) cycles.push_back(cycle_json(*it));
  OJ doc = OJ::object();
  // Counted before the move below empties `cycles`. It is the number listed, so 50 in the case of
  // 120 kept cycles.
  doc["count"] = cycles.size();
  doc["cycles"] = std::move(cycles);
  return json_response(doc);
}

}  // namespace

std::vector<Route> settlement_routes() {
  using V = http::verb;
  // The word `current` also fits the `:cycle_id` pattern, whose handler expects a number, so the
  // literal path has to win the match.
  return {
      {V::post, "/settlement/submit-intent", {}, RouteKind::Plain, submit_settlement_intent},
      {V::get, "/settlement/cycle/current", get_current_cycle},
      {V::get, "/settlement/cycle/:cycle_id", get_settlement_cycle},
      {V::get, "/settlement/history", get_settlement_history},
  };
}

}  // namespace tallowmar::api::rest
