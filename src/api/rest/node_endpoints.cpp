// The node routes: status, earnings, operator, committee health, rotation, verification and
// rate-limit status. Each copies what it answers with under the SharedState lock and builds the
// JSON after releasing it, except where the answer is cheaper to build in place (wallet details).
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "src/api/rest/app_state.h"
#include "src/upgrade_monitor/upgrade_monitor.h"

namespace tallowmar::api::rest {

namespace {

using J = nlohmann::json;  // generic objects: members in ascending order
using OJ = OrderedJson;    // records: members in declaration order

// Writes a JSON array of strings, each escaped by append_json_string; an empty list gives []. The
// comma goes before each element but the first, so none trails.
void append_string_list(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    append_json_string(out, list[i]);
  }
  out.push_back(']');
}

// The WalletDetailItem list, written straight into `out`: this is the one answer that grows with
// the node (one item per wallet) and it is built under the SharedState lock.
void append_wallet_details(std::string& out, const SharedState& st) {
  // The caller must hold the SharedState lock for the whole call, since this walks st.wallets and
  // looks into st.wallet_schemes. Both /status and /wallets use it, so a member added here appears
  // in both answers.
  out.push_back('[');
  bool first = true;
  for (const auto& w : st.wallets) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"wallet_id\":";
    append_json_string(out, w.wallet_id);
    out += ",\"chain\":";
    append_json_string(out, w.chain);
    out += ",\"address\":";
    append_json_string(out, w.address);
    out += ",\"committee\":";
    append_string_list(out, w.committee);
    out += ",\"threshold\":";
    append_json_u64(out, w.threshold);
    out += ",\"size\":";
    append_json_u64(out, w.size);
    out += ",\"signing_scheme\":";
    auto scheme = st.wallet_schemes.find(w.wallet_id);
    // A wallet with no entry in wallet_schemes is reported as frost_schnorr. The string_view
    // conversion gives both branches one type and avoids copying the stored scheme.
    append_json_string(out, scheme != st.wallet_schemes.end() ? std::string_view(scheme->second) : "frost_schnorr");
    out += ",\"epoch\":";
    append_json_u64(out, w.epoch);
    out += ",\"created_at\":";
    append_json_u64(out, w.created_at);
    out += ",\"last_activity\":";
    append_json_u64(out, w.last_activity);
    out.push_back('}');
  }
  out.push_back(']');
}

// An estimate that saves regrowing the string while the lock is held: 1000 wallets reserve 320,128
// bytes. It is no limit, as a longer answer simply makes the string grow.
std::size_t details_reserve(const SharedState& st) { return 128 + st.wallets.size() * 320; }

Response health(const AppState& app, const Request&, const Params&) {
  // Both values come from one hold of the lock and are copied out, so the document below is built
  // without it.
  auto [uptime, update] = read_state(*app.shared_state, [](const SharedState& s) {
    return std::pair{s.uptime_secs(), s.update_available};
  });
  OJ doc = OJ::object();
  doc["status"] = "healthy";
  doc["version"] = kAgentVersion;
  doc["uptime_secs"] = uptime;
  // The member is left out altogether when no update is known, rather than sent as null.
  if (update) doc["update_available"] = *update;
  return json_response(doc);
}

// The parts of /status around its uptime figure, built from the state as it stands.
StatusBody build_status_body(const SharedState& s, std::uint64_t version) {
  // The body is split at the one figure that changes from second to second. The head stops right
  // after "uptime_secs": and the tail starts with a comma or the closing brace, so the head, a
  // number and the tail must be joined in that order to form valid JSON.
  std::string head;
  head.reserve(details_reserve(s));
  head += "{\"peer_id\":";
  append_json_string(head, s.peer_id);
  head += ",\"connected_peers\":";
  append_json_u64(head, s.connected_peers);
  head += ",\"connected_peer_ids\":";
  append_string_list(head, s.connected_peer_ids);
  head += ",\"active_dkg_sessions\":";
  append_json_u64(head, s.active_dkg_sessions);
  head += ",\"active_signing_sessions\":";
  append_json_u64(head, s.active_signing_sessions);
  head += ",\"wallets_serving\":";
  // This counts wallet_ids, while the wallet_details list that follows is written from the
  // separate `wallets` list.
  append_json_u64(head, s.wallet_ids.size());
  head += ",\"wallet_details\":";
  append_wallet_details(head, s);
  head += ",\"uptime_secs\":";
  std::string tail;
  // From here on each member is optional and is written with its own leading comma, directly
  // behind the uptime number. With none of them present the tail is just the closing brace.
  if (!s.upgrade_alerts.empty()) {
    OJ alerts = OJ::array();
    for (const auto& a : s.upgrade_alerts) alerts.push_back(upgrade_monitor::to_json(a));
    tail += ",\"upgrade_alerts\":";
    tail += dump_json(alerts);
  }
  if (!s.paused_contracts.empty()) {
    tail += ",\"paused_contracts\":";
    append_string_list(tail, s.paused_contracts);
  }
  if (!s.policy_sync.empty()) {
    tail += ",\"policy_sync\":";
    append_json_string(tail, s.policy_sync);
  }
  // The policy sync cannot get past this block (wallets' program changes after it are not seen).
  if (s.policy_sync_stuck) {
    tail += ",\"policy_sync_stuck\":";
    tail += dump_json(OJ{{"block", s.policy_sync_stuck->block},
                         {"error", s.policy_sync_stuck->error},
                         {"failed_attempts", s.policy_sync_stuck->failed_attempts},
                         {"next_attempt_in_secs", s.policy_sync_stuck->next_attempt_in_secs}});
  }
  // Wallets made for a creator that the wallet factory does not record yet: their creator is their
  // owner meanwhile, and the operator may have to act (a registrar to authorise, a chain to fund).
  if (!s.pending_registrations.empty()) {
    OJ pending = OJ::array();
    for (const auto& p : s.pending_registrations)
      pending.push_back(OJ{{"wallet_id", p.wallet_id},
                           {"failed_attempts", p.failed_attempts},
                           {"last_error", p.last_error},
                           {"next_attempt_in_secs", p.next_attempt_in_secs}});
    tail += ",\"pending_registrations\":";
    tail += dump_json(pending);
  }
  // Factory records a registrar wrote for wallets this agent holds that name someone else: the
  // wallets keep answering to their own owners.
  if (!s.owner_conflicts.empty()) {
    OJ conflicts = OJ::array();
    for (const auto& c : s.owner_conflicts)
      conflicts.push_back(OJ{{"wallet_id", c.wallet_id}, {"factory_owner", c.factory_owner}, {"detail", c.detail}});
    tail += ",\"owner_conflicts\":";
    tail += dump_json(conflicts);
  }
  tail.push_back('}');
  // The parts are const behind shared pointers, so a later rebuild puts new strings in the cell
  // and leaves those a request is still copying untouched. The version stored with them is what
  // status() compares to decide whether they still hold.
  return StatusBody{version, std::make_shared<const std::string>(std::move(head)),
                    std::make_shared<const std::string>(std::move(tail))};
}

// Built once per change of the shared state, not per request: with a thousand wallets the build
// costs far more than the request. The parts are shared, so the copy into the answer is made after
// the lock is released.
Response status(const AppState& app, const Request&, const Params&) {
  SharedStateCell& cell = *app.shared_state;
  StatusBody parts;
  std::uint64_t uptime = 0;
  {
    // The rebuild happens under the lock, so the version and the state it describes cannot move
    // apart, and requests arriving together do not each build the body: the first does, and the
    // others find it current.
    std::lock_guard lock(cell.mutex);
    // A null head means that nothing has been built yet; the version alone could not tell that if
    // it happened to equal the initial one.
    if (!cell.status_body.head || cell.status_body.version != cell.version)
      cell.status_body = build_status_body(cell.state, cell.version);
    // Copies two pointers and a number, not the text. These references keep the strings alive
    // after the lock is released, even if another request replaces the cached body meanwhile.
    parts = cell.status_body;
    // Read for each request and never cached, since the uptime moves on while the cached parts
    // stay the same.
    uptime = cell.state.uptime_secs();
  }
  std::string body;
  // 20 is the length of the longest unsigned 64-bit number, 18446744073709551615, so the three
  // appends below fit without another allocation.
  body.reserve(parts.head->size() + 20 + parts.tail->size());
  body += *parts.head;
  append_json_u64(body, uptime);
  body += *parts.tail;
  return Response{200, "application/json", std::move(body), {}};
}

// `count` is taken from the connected_peers figure in the state, not from the length of the id
// list sent beside it. Both are read under one lock hold, so they belong to the same moment.
Response peers(const AppState& app, const Request&, const Params&) {
  OJ doc = read_state(*app.shared_state, [](const SharedState& s) {
    OJ d = OJ::object();
    d["peer_id"] = s.peer_id;
    d["connected_peers"] = s.connected_peer_ids;
    d["count"] = s.connected_peers;
    return d;
  });
  return json_response(doc);
}

// Unlike /status, this body is built anew for each request, and wholly under the lock. That makes
// `count` match the list's length, but the time the lock is held grows with the number of wallets.
Response wallets(const AppState& app, const Request&, const Params&) {
  std::string body = read_state(*app.shared_state, [](const SharedState& s) {
    std::string out;
    out.reserve(details_reserve(s));
    out += "{\"count\":";
    append_json_u64(out, s.wallets.size());
    out += ",\"wallets\":";
    append_wallet_details(out, s);
    out.push_back('}');
    return out;
  });
  return Response{200, "application/json", std::move(body), {}};
}

Response throughput(const AppState& app, const Request&, const Params&) {
  // The object is generic, so its members go out in ascending order however they are listed here.
  // The per-wallet concurrency and rate figures are literals in this handler, while the others
  // come from the state.
  J doc = read_state(*app.shared_state, [](const SharedState& s) {
    return J{{"active_sessions", s.active_sessions},
             {"current_tps", s.current_tps},
             {"max_concurrent_per_wallet", 1024},
             {"nonce_pool_total", s.nonce_pool_total},
             {"rate_limit_per_wallet", "1000/s"},
             {"total_signings", s.signatures_completed}};
  });
  return json_response(doc);
}

// --- earnings ---

struct Price {
  // The lookup key: price_of() compares it with a chain label exactly, including case.
  const char* label;
  const char* symbol;
  double usd;
};
// Fixed US dollar prices per unit, built into the program. Each must stay above zero, because
// get_earnings() divides by it.
constexpr Price kPrices[] = {
    {"bitcoin", "BTC", 85000}, {"ethereum", "ETH", 3500}, {"solana", "SOL", 140},  {"xrp", "XRP", 2.5},
    {"bnb", "BNB", 600},       {"cardano", "ADA", 0.7},   {"dogecoin", "DOGE", 0.15}, {"polygon", "MATIC", 0.5},
    {"avalanche", "AVAX", 35}, {"tron", "TRX", 0.12},     {"polkadot", "DOT", 7},   {"cosmos", "ATOM", 9},
    {"near", "NEAR", 5},       {"sui", "SUI", 2},         {"aptos", "APT", 8},      {"stellar", "XLM", 0.12},
    {"ton", "TON", 5},         {"litecoin", "LTC", 90},   {"algorand", "ALGO", 0.25}};
constexpr double kFeeUsd = 0.005;

// An unknown label is no error: it gets the symbol TOKEN at 1.0, so its amount equals its dollar
// value.
std::pair<std::string, double> price_of(std::string_view label) {
  for (const auto& p : kPrices)
    if (label == p.label) return {p.symbol, p.usd};
  return {"TOKEN", 1.0};
}

// Plain decimal with exactly `digits` after the point ("%.8f" rounds correctly in glibc).
std::string fixed(double v, int digits) {
  // snprintf never writes past the buffer: a number longer than 63 characters would be cut off,
  // not overflow it.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// One row of the earnings list before it becomes JSON. `curve` holds the chain label, such as
// "bitcoin", and is what the later search for a row compares; `usd` is the fee total, turned into
// units of the coin only on output.
struct ChainRow {
  std::string curve, symbol;
  double price = 1.0;
  std::uint64_t signings = 0;
  double usd = 0.0;
};

// Works from two independent tallies: signings per wallet, added up in y, and signings per chain,
// added up in c. Signings that the wallets count beyond the chains' total are credited to one
// representative chain, so that they are not lost from the list. The sorting and arithmetic run on
// a snapshot, after the lock is released.
Response get_earnings(const AppState& app, const Request&, const Params&) {
  struct Snapshot {
    std::uint64_t total_signings, total_dkg, uptime;
    std::vector<std::tuple<std::string, std::string, std::string, std::uint64_t>> wallets;
    std::vector<std::pair<std::string, std::uint64_t>> chains;
  };
  Snapshot snap = read_state(*app.shared_state, [](const SharedState& s) {
    Snapshot out{s.total_signings, s.total_dkg, s.uptime_secs(), {}, {}};
    for (const auto& w : s.wallets) {
      // A wallet without a recorded count is still listed, with 0 signings.
      auto c = s.wallet_counts.find(w.wallet_id);
      out.wallets.emplace_back(w.wallet_id, w.chain, w.address, c != s.wallet_counts.end() ? c->second : 0);
    }
    out.chains.assign(s.chain_counts.begin(), s.chain_counts.end());
    return out;
  });

  OJ breakdown = OJ::array();
  std::uint64_t y = 0, secp_signings = 0;
  for (const auto& [id, chain, address, n] : snap.wallets) {
    OJ row = OJ::object();
    row["wallet_id"] = id;
    row["chain"] = chain;
    row["address"] = address;
    row["signings"] = n;
    breakdown.push_back(std::move(row));
    y += n;
    // Tells below which representative chain takes the surplus; here `chain` is compared with a
    // curve name.
    if (chain == "secp256k1") secp_signings += n;
  }

  // Busiest chain first. The sort is stable, so chains with equal counts keep the order in which
  // chain_counts lists them.
  std::stable_sort(snap.chains.begin(), snap.chains.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<ChainRow> rows;
  std::uint64_t c = 0;
  for (const auto& [label, n] : snap.chains) {
    auto [symbol, price] = price_of(label);
    rows.push_back({label, symbol, price, n, static_cast<double>(n) * kFeeUsd});
    c += n;
  }
  // The comparison must come before the subtraction, which is unsigned and would wrap round to a
  // huge number if the chains counted more. With y = 10 and c = 7 the surplus is 3 signings, worth
  // 0.015 dollars.
  if (y > c) {
    const std::uint64_t extra = y - c;
    // A single signing by a secp256k1 wallet is enough to send the whole surplus to bitcoin; with
    // none it goes to solana.
    const char* label = secp_signings > 0 ? "bitcoin" : "solana";
    const double usd_extra = static_cast<double>(extra) * kFeeUsd;
    // Adding to an existing row avoids listing the same chain twice. The rows are not sorted again
    // afterwards, so a row that grows keeps its place and a new one goes last.
    auto it = std::find_if(rows.begin(), rows.end(), [&](const ChainRow& r) { return r.curve == label; });
    if (it != rows.end()) {
      it->usd += usd_extra;
      it->signings += extra;
    } else {
      auto [symbol, price] = price_of(label);
      rows.push_back({label, symbol, price, extra, usd_extra});
    }
  }
  OJ earnings = OJ::array();
  for (const auto& r : rows) {
    OJ row = OJ::object();
    row["curve"] = r.curve;
    row["symbol"] = r.symbol;
    // Dollars divided by the coin's price: 10 bitcoin signings are 0.05 dollars, and 0.05 / 85000
    // gives "0.00000059". It is sent as text to keep exactly eight decimals, while estimated_usd
    // stays a number.
    row["amount"] = fixed(r.usd / r.price, 8);
    row["signings"] = r.signings;
    row["estimated_usd"] = r.usd;
    row["indicative"] = true;
    earnings.push_back(std::move(row));
  }
  // The closing row is based on y, the wallets' own count, not on the sum of the rows above. It is
  // left out when no wallet has signed.
  if (y > 0) {
    const double total = static_cast<double>(y) * kFeeUsd;
    OJ row = OJ::object();
    row["curve"] = "all";
    row["symbol"] = "USD";
    // Totals below a cent get six decimals so that they do not lose their value to rounding: one
    // signing shows as "$0.005000", two as "$0.01".
    row["amount"] = "$" + fixed(total, total >= 0.01 ? 2 : 6);
    row["signings"] = y;
    row["estimated_usd"] = total;
    row["indicative"] = false;
    earnings.push_back(std::move(row));
  }
  OJ doc = OJ::object();
  doc["total_signing_sessions"] = snap.total_signings;
  doc["total_dkg_sessions"] = snap.total_dkg;
  doc["uptime_percent"] = snap.uptime >= 1 ? 100.0 : 0.0;
  doc["uptime_secs"] = snap.uptime;
  doc["wallet_breakdown"] = std::move(breakdown);
  doc["earnings"] = std::move(earnings);
  doc["price_note"] =
      "Indicative only, not real-time. Symbols are representative of the curve type (secp256k1 wallets may serve "
      "ETH, BTC, BSC, etc). Actual fees are on-chain via FeeCollector.";
  return json_response(doc);
}

// --- operator routes (this machine's operator only) ---

Response shutdown_agent(const AppState& app, const Request& req, const Params&) {
  // Checked before anything is sent, so a refused caller never puts a command on the channel. The
  // answer to an accepted one says only that the shutdown was requested, as this handler does not
  // wait for the loop to act on it.
  if (!is_local_operator(req)) {
    spdlog::warn("Shutdown attempt rejected from remote IP: {}", req.peer.to_string());
    return error_response(403, "Shutdown is only allowed from localhost");
  }
  // A loop that has already ended drops the command; the agent is stopping either way.
  (void)app.command_tx.send(Shutdown{});
  OJ doc = OJ::object();
  doc["status"] = "shutting_down";
  doc["message"] = "Agent shutdown initiated";
  return json_response(doc);
}

Response get_logs(const AppState& app, const Request& req, const Params&) {
  if (!is_local_operator(req)) return error_response(403, "Logs are only accessible from localhost");
  // The log lines and the dashboard flag are copied in one lock hold, so the note below fits the
  // lines it accompanies.
  auto [logs, dashboard] =
      read_state(*app.shared_state, [](const SharedState& s) { return std::pair{s.logs, s.dashboard}; });
  OJ list = OJ::array();
  for (const auto& e : logs) {
    OJ entry = OJ::object();
    entry["timestamp"] = e.timestamp;
    entry["kind"] = e.kind;
    entry["message"] = e.message;
    list.push_back(std::move(entry));
  }
  OJ doc = OJ::object();
  doc["count"] = logs.size();
  doc["logs"] = std::move(list);
  // The lines come from the dashboard's own reading of the event bus. A headless agent keeps no
  // such reader: with one, every event (several per signature) would be built and queued even
  // when nobody watches.
  if (!dashboard) doc["note"] = std::string(kHeadlessLogsNote);
  return json_response(doc);
}

Response nonce_pool_status(const AppState& app, const Request& req, const Params&) {
  if (!is_local_operator(req)) return error_response(403, "Nonce pool status is only accessible from localhost");
  J rows = read_state(*app.shared_state, [](const SharedState& s) {
    J list = J::array();
    // The nested braces make one JSON object per wallet, because each inner pair starts with a
    // string. The wallet's id is the map key, so it is added as a member here.
    for (const auto& [wallet, p] : s.nonce_pool_status)
      list.push_back({{"available", p.available},
                      {"consumed", p.consumed},
                      {"pool_size", p.pool_size},
                      {"replenishing", p.replenishing},
                      {"wallet_id", wallet}});
    return list;
  });
  // Braced initialisers are evaluated from left to right, so the size is taken before `rows` is
  // moved from. Swapping the two members would count an emptied value.
  return json_response(J{{"count", rows.size()}, {"wallets", std::move(rows)}});
}

// --- maintenance reports ---

J committee_summary(const CommitteeHealth& h, bool detail) {
  // Shared by the list route and the single-wallet route. Only the latter passes detail = true and
  // gets the degraded members; as the object sorts its keys, adding them afterwards does not put
  // them last in the output.
  J d = {{"alive_count", h.alive_count}, {"dead_count", h.dead_count},   {"dead_members", h.dead_members},
         {"reshare_in_progress", h.reshare_in_progress},                 {"status", h.status},
         {"threshold", h.threshold},     {"total_members", h.total_members}, {"wallet_id", h.wallet_id}};
  if (detail) {
    d["degraded_count"] = h.degraded_count;
    d["degraded_members"] = h.degraded_members;
  }
  return d;
}

// The braces form a JSON object, not an array, because each element is a pair starting with a
// string. An element of another shape would turn the whole result into an array.
J rotation_item(const WalletRotationStatus& r) {
  return {{"current_epoch", r.current_epoch},   {"failed_attempts", r.failed_attempts},
          {"next_rotation_secs", r.next_rotation_secs}, {"rotation_in_progress", r.rotation_in_progress},
          {"status", r.status},                 {"wallet_id", r.wallet_id}};
}

// Passed to both list_route() and one_route(), so a wallet's verification record looks the same in
// the list as on its own.
J verification_item(const WalletVerificationStatus& v) {
  return {{"consecutive_invalid", v.consecutive_invalid}, {"consecutive_valid", v.consecutive_valid},
          {"next_verification_secs", v.next_verification_secs}, {"status", v.status},
          {"total_rounds", v.total_rounds}, {"verification_in_progress", v.verification_in_progress},
          {"wallet_id", v.wallet_id}};
}

// List body {<list_key>: items, "count": n} or {"count": n, "wallets": items}; generic, so sorted.
template <class T, class F>
Response list_route(const AppState& app, std::vector<T> SharedState::*list, F item, const char* list_key) {
  // The pointer to member selects which vector of the state to read, so one body serves every
  // report type. `item` runs under the lock and must not take it again; it has to return values
  // that own their data, as the records may change once the lock is released.
  J items = read_state(*app.shared_state, [&](const SharedState& s) {
    J out = J::array();
    for (const auto& r : s.*list) out.push_back(item(r));
    return out;
  });
  J doc = J::object();
  // Taken before the move on the next line, which leaves `items` without its contents. An empty
  // list answers 200 with count 0 and [].
  doc["count"] = items.size();
  doc[list_key] = std::move(items);
  return json_response(doc);
}

// Answers with the first record whose wallet_id equals the path parameter, found by a linear
// search. The route's pattern must have a parameter, since p[0] is read without a check.
template <class T, class F>
Response one_route(const AppState& app, const Params& p, std::vector<T> SharedState::*list, F item,
                   std::string_view not_found) {
  // The return type is spelled out because the two returns differ, a JSON value and nullopt, and
  // no common type could be deduced.
  auto found = read_state(*app.shared_state, [&](const SharedState& s) -> std::optional<J> {
    for (const auto& r : s.*list)
      if (r.wallet_id == p[0]) return item(r);
    return std::nullopt;
  });
  // Here the requested id does go into the answer, appended to the route's own text;
  // error_response() wraps the message as JSON.
  if (!found) return error_response(404, std::string(not_found) + p[0]);
  return json_response(*found);
}

// An unknown wallet is not a 404 here: the limits apply per client and do not depend on the
// wallet, so the answer is 200 with wallet_found false.
Response rate_limit_status(const AppState& app, const Request&, const Params& p) {
  bool found = read_state(*app.shared_state, [&](const SharedState& s) {
    return s.holds_wallet(p[0]);
  });
  // The figures are the limits this agent really enforces on callers of the corresponding routes.
  return json_response(J{{"dkg_limit_per_minute", app.dkg_limiter->quota().per_minute()},
                         {"note", "Per-client API rate limits, enforced by this agent per caller IP address."},
                         {"refresh_limit_per_minute", app.refresh_limiter->quota().per_minute()},
                         {"sign_limit_per_minute", app.sign_limiter->quota().per_minute()},
                         {"wallet_found", found},
                         {"wallet_id", p[0]}});
}

}  // namespace

// Builds the table once from handlers without captures; what they need reaches them as the
// AppState argument of each call. The caller passes further routes in `extra`, which are added
// after the ones listed here.
Router create_router(std::vector<Route> extra) {
  using V = http::verb;
  Router r;
  r.add({V::get, "/health", health});
  r.add({V::get, "/status", status});
  r.add({V::get, "/peers", peers});
  r.add({V::get, "/wallets", wallets});
  r.add({V::get, "/earnings", get_earnings});
  r.add({V::post, "/shutdown", shutdown_agent});
  r.add({V::get, "/logs", get_logs});
  r.add({V::get, "/health/committees",
         [](const AppState& a, const Request&, const Params&) {
           return list_route(a, &SharedState::committee_health,
                             [](const CommitteeHealth& h) { return committee_summary(h, false); }, "committees");
         }});
  r.add({V::get, "/health/committee/:wallet_id", [](const AppState& a, const Request&, const Params& p) {
           return one_route(a, p, &SharedState::committee_health,
                            [](const CommitteeHealth& h) { return committee_summary(h, true); },
                            "No committee found for wallet ");
         }});
  r.add({V::get, "/rotation/status", [](const AppState& a, const Request&, const Params&) {
           return list_route(a, &SharedState::rotation_status, rotation_item, "wallets");
         }});
  r.add({V::get, "/rotation/status/:wallet_id", [](const AppState& a, const Request&, const Params& p) {
           return one_route(a, p, &SharedState::rotation_status, rotation_item, "No rotation status for wallet ");
         }});
  r.add({V::get, "/verification/status", [](const AppState& a, const Request&, const Params&) {
           return list_route(a, &SharedState::verification_status, verification_item, "wallets");
         }});
  r.add({V::get, "/verification/status/:wallet_id", [](const AppState& a, const Request&, const Params& p) {
           return one_route(a, p, &SharedState::verification_status, verification_item,
                            "No verification status for wallet ");
         }});
  r.add({V::get, "/ratelimit/:wallet_id", rate_limit_status});
  // The handler is left empty for this route and the next, because the server takes over the
  // connection for these kinds and a plain call would have nothing to run.
  r.add({V::get, "/ws", {}, RouteKind::WebSocket});
  r.add({V::get, "/events/signing", {}, RouteKind::EventStream});
  r.add({V::get, "/nonce-pool/status", nonce_pool_status});
  r.add({V::get, "/throughput", throughput});
  // `extra` was taken by value, so its routes, with their handlers, can be moved into the router
  // instead of copied.
  for (auto& route : extra) r.add(std::move(route));
  return r;
}

}  // namespace tallowmar::api::rest
