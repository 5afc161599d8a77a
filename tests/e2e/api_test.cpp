// The HTTP API of a running agent binary, walked route by route as clients meet it: each route's
// success shape and its refusals (the router's 404, 405 with Allow, 413, 415, 400 and 422, the
// handlers' 400/403/404 bodies, 429 from every limiter), from loopback callers (any 127.x address)
// and from a caller outside this host's loopback, in a network namespace of the test's own. Then
// the WebSocket (npm `ws`) and server-sent event streams of a committee of three during a real
// Ed25519 signing run, and the `status`, `logs` and `stop` subcommands against a running agent.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "libs/base/hex.h"
#include "tests/e2e/committee.h"
#include "tests/e2e/outside.h"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;
using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Drives a running agent over HTTP as its clients do and compares the answers with written
// expectations. Three tests start one SoloAgent each, whose constructor waits for the startup
// banner and takes the peer id from the output; the streaming test starts a committee of three
// instead. The route test is bound to its order: one table runs over HTTP/1.1 and then HTTP/2
// against the same agent, so accounts created and proofs spent in the first pass carry into the
// second, and the limiter bursts follow from addresses the table does not use.
constexpr const char* kNodeKey = "59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d";
// Signs the ownership proofs of the route table. It differs from the agent's own wallet key, so
// owner and node are two separate accounts.
constexpr const char* kOwnerKey = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

// Malformed text becomes an empty vector instead of a failure here, so a caller that hands the
// bytes to a fixed-size API has to check the length first, as the signature check in the streaming
// test does.
std::vector<std::uint8_t> unhex(std::string_view text) {
  auto bytes = base::from_hex(text, /*allow_prefix=*/true);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// One agent on free ports with its own HOME, registry use off, and a stand-in chain that reports
// every wallet as having no registered owner.
struct SoloAgent {
  // Declared before `agent`, so it is built first and destroyed last: the agent has its chain
  // endpoint for its whole life. A request is recognised by a text search in the raw body; the
  // match gets one 32-byte zero word (64 digits), anything else a JSON-RPC error inside an HTTP
  // 200.
  harness::HttpFixture chain{[](const harness::HttpFixture::Seen& seen) {
    if (seen.body.find("2bf82765") != std::string::npos)
      return harness::HttpFixture::Reply{200, R"({"jsonrpc":"2.0","id":1,"result":"0x)" + std::string(64, '0') + "\"}"};
    return harness::HttpFixture::Reply{200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"not here"}})"};
  }};
  harness::TempHome home;
  // Picked before the agent starts, because both the command line and url() need the number.
  int api_port = harness::free_port();
  std::unique_ptr<harness::Agent> agent;
  std::string peer_id;
  // A constructor cannot stop a test with ASSERT, so a failed start only leaves peer_id empty;
  // each test that uses this type asserts on that first and prints the agent's output.
  SoloAgent() {
    agent = std::make_unique<harness::Agent>(
        home,
        std::vector<std::string>{"--daemon", "-n", "testnet", "--no-registry", "--external-ip", "127.0.0.1", "-p",
                                 std::to_string(harness::free_port()), "-a", std::to_string(api_port), "--rpc-url",
                                 chain.url("/")},
        std::map<std::string, std::string>{{"TALLOWMAR_WALLET_KEY", kNodeKey}});
    // The result is not looked at: after a time-out the search below simply finds no peer id, or
    // finds one that was already printed.
    harness::wait_until([&] { return agent->output().find("Press Ctrl+C") != std::string::npos; }, 60s);
    const std::string out = agent->output(), tag = "Agent peer ID: ";
    // The id runs from the end of the tag to the end of the line. With the 15-character tag at 10
    // and the newline at 77, the length is 77 - 10 - 15 = 52. If no newline has arrived yet the
    // length comes out huge, and substr cuts it at the end of the text.
    if (auto at = out.find(tag); at != std::string::npos)
      peer_id = out.substr(at + tag.size(), out.find('\n', at) - at - tag.size());
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(api_port) + path; }
};

// Parsed as ordered_json because the plain json type sorts its members, which would hide a change
// in their order. Text that is not JSON, or not an object, gives an empty list, so it fails
// against any row that names keys.
std::vector<std::string> keys_of(const std::string& body) {
  std::vector<std::string> keys;
  auto doc = ojson::parse(body, nullptr, false);
  if (doc.is_object())
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
  return keys;
}

// Text expectations: exact, or a prefix when written with a trailing "…".
bool text_matches(const std::string& got, const std::string& want) {
  // The mark is several bytes long in UTF-8, so it is cut off by its size and not as one
  // character. Without the mark the texts must be equal, so an empty expectation accepts only an
  // empty body.
  static const std::string ellipsis = "…";
  if (want.ends_with(ellipsis)) return got.starts_with(want.substr(0, want.size() - ellipsis.size()));
  return got == want;
}

enum class From { Local, OtherLoopback, Outside };

// The table fills this by position, so a new field belongs at the end, with a default. Only the
// status is checked for every row: empty `keys` and unset optionals mean "not checked". An
// optional holding an empty string is a check of its own, namely that the body is empty.
struct Row {
  const char* what;
  From from;
  std::string method, path, body;
  long status;
  std::vector<std::string> keys;  // the body's members, in order
  // Compared as parsed values, so member order does not count here; a row that cares about order
  // lists `keys` as well.
  std::optional<json> exact;      // the body as JSON
  std::optional<std::string> error, text, allow;
  std::string content_type = "application/json";
  std::vector<std::string> headers = {};
};

TEST(AgentApi, RouteTableOfARunningAgent) {
  std::string why;
  // On failure the reason is left in `why` and the whole test is skipped, including the loopback
  // rows, since the table mixes both kinds of caller.
  auto outside = e2e::Outside::create(why);
  if (!outside) GTEST_SKIP() << why << " (the in-process server suite covers outside callers by peer address)";
  SoloAgent solo;
  ASSERT_FALSE(solo.peer_id.empty()) << solo.agent->output();

  // Read once and reused: a proof is signed over its timestamp, so the request must carry the very
  // number that was signed.
  const std::uint64_t now = e2e::unix_now();
  auto proofs = e2e::ethers_proofs(json::array({{{"key", kOwnerKey}, {"walletId", "w1"}, {"action", "0x01"}, {"timestamp", now}}}));
  const std::string sign_proof = proofs[0]["signature"];
  // The cross-chain engine routes' proofs, each good for one request.
  const std::string owner = proofs[0]["address"];
  // The order matters, since rows pick a proof by index: 0 creates the account, 1 and 2 are
  // settlement intents, 3 registers the exchange. The two settlement proofs cover the same wallet
  // and action, and only the extra second makes them two different signed texts, one for the
  // outside row and one for the operator's.
  auto engine_proofs = e2e::ethers_proofs(json::array({
      {{"key", kOwnerKey}, {"walletId", owner}, {"action", "universal_create"}, {"timestamp", now}},
      {{"key", kOwnerKey}, {"walletId", "w1"}, {"action", "settlement"}, {"timestamp", now}},
      {{"key", kOwnerKey}, {"walletId", "w1"}, {"action", "settlement"}, {"timestamp", now + 1}},
      {{"key", kOwnerKey}, {"walletId", "Kestrel"}, {"action", "solvency_register"}, {"timestamp", now}}}));
  // Takes the body by value, so the shared `create` object stays free of proof fields and can
  // still serve the row that expects a refusal for want of them. It writes `now`, which fits
  // proofs 0 and 3.
  auto body_with = [&](json body, std::size_t proof) {
    body["owner_signature"] = engine_proofs[proof]["signature"];
    body["timestamp"] = now;
    return body.dump();
  };
  const json create = {{"secp256k1_group_key", "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"},
                       {"ed25519_group_key", "5866666666666666666666666666666666666666666666666666666666666666"},
                       {"owner_address", owner}, {"threshold", 2}, {"committee_size", 3}};
  const json intent = {{"sender_wallet_id", "w1"}, {"recipient_wallet_id", "w2"}, {"chain", "ethereum"}, {"amount", "5"}};
  // The time is a parameter because proof 2 was signed for now + 1; sending it with `now` would
  // present a signature over another text.
  auto intent_at = [&](std::size_t proof, std::uint64_t t) {
    json b = intent;
    b["owner_signature"] = engine_proofs[proof]["signature"];
    b["timestamp"] = t;
    return b.dump();
  };
  // The two items fail for different reasons, the first for a wallet not held here and the second
  // for an empty id, so the results also show that answers keep the order of the items.
  const json batch_one = {{"items", json::array({{{"wallet_id", "w1"}, {"message", "0x01"}},
                                                 {{"wallet_id", ""}, {"message", "0x01"}}})}};
  json batch_too_many = {{"items", json::array()}};
  // One more than the hundred items a batch may hold.
  for (int i = 0; i < 101; ++i) batch_too_many["items"].push_back({{"wallet_id", "w"}, {"message", "0x01"}});
  const std::string peer = solo.peer_id;
  // 2097153 bytes, one past the limit. The content is blank and so not JSON either: an answer of
  // 413 and not 400 shows that the length is judged before the parser sees the text.
  const std::string big(2 * 1024 * 1024 + 1, ' ');
  // Neither the signature nor the timestamp could pass as a proof, yet the expected answer is 404:
  // the wallet is looked up first. The refresh burst further down uses the same body, since it
  // gets through the limiter without starting anything.
  const std::string wallet_ops_unheld = R"({"wallet_id":"w9","owner_signature":"0x00","timestamp":1})";

  const std::string kHeadlessLogs =
      "The activity log is kept by the interactive dashboard; this agent runs headless: its log is on standard output";
  // Rows run from top to bottom and some rely on earlier ones. The universal lookup and the stats
  // (one account, 71 addresses) need the create row before them, and "the proof again" needs its
  // proof spent. In the second pass the create is refused as a replay, so the account count is
  // still 1 and the same stats row holds.
  const std::vector<Row> rows = {
      // ---- node routes: success shapes ----
      {"health", From::Local, "GET", "/health", "", 200, {"status", "version", "uptime_secs"}},
      {"HEAD answers like GET without a body", From::Local, "HEAD", "/health", "", 200, {}, {}, {}, std::string{}},
      {"status", From::Local, "GET", "/status", "", 200,
       {"peer_id", "connected_peers", "connected_peer_ids", "active_dkg_sessions", "active_signing_sessions",
        "wallets_serving", "wallet_details", "uptime_secs"}},
      {"peers", From::Outside, "GET", "/peers", "", 200, {"peer_id", "connected_peers", "count"},
       json{{"peer_id", peer}, {"connected_peers", json::array()}, {"count", 0}}},
      {"wallets", From::Local, "GET", "/wallets", "", 200, {"count", "wallets"}, json{{"count", 0}, {"wallets", json::array()}}},
      {"earnings", From::Local, "GET", "/earnings", "", 200,
       {"total_signing_sessions", "total_dkg_sessions", "uptime_percent", "uptime_secs", "wallet_breakdown", "earnings",
        "price_note"}},
      {"committee health", From::Local, "GET", "/health/committees", "", 200, {}, json{{"committees", json::array()}, {"count", 0}}},
      {"committee health of an unknown wallet", From::Local, "GET", "/health/committee/w1", "", 404, {}, {},
       "No committee found for wallet w1"},
      {"rotation", From::Local, "GET", "/rotation/status", "", 200, {}, json{{"count", 0}, {"wallets", json::array()}}},
      {"rotation of an unknown wallet", From::Local, "GET", "/rotation/status/w1", "", 404, {}, {}, "No rotation status for wallet w1"},
      {"verification", From::Local, "GET", "/verification/status", "", 200, {}, json{{"count", 0}, {"wallets", json::array()}}},
      {"verification of an unknown wallet", From::Local, "GET", "/verification/status/w1", "", 404, {}, {},
       "No verification status for wallet w1"},
      {"rate limits: the enforced figures", From::Outside, "GET", "/ratelimit/w1", "", 200,
       {"dkg_limit_per_minute", "note", "refresh_limit_per_minute", "sign_limit_per_minute", "wallet_found", "wallet_id"}},
      {"throughput", From::Local, "GET", "/throughput", "", 200,
       {"active_sessions", "current_tps", "max_concurrent_per_wallet", "nonce_pool_total", "rate_limit_per_wallet",
        "total_signings"}},
      // ---- operator routes: any 127.x caller, nobody else, and no browser ----
      {"logs, headless", From::Local, "GET", "/logs", "", 200, {"count", "logs", "note"},
       json{{"count", 0}, {"logs", json::array()}, {"note", kHeadlessLogs}}},
      {"logs from 127.0.0.2", From::OtherLoopback, "GET", "/logs", "", 200, {},
       json{{"count", 0}, {"logs", json::array()}, {"note", kHeadlessLogs}}},
      {"logs from outside", From::Outside, "GET", "/logs", "", 403, {}, {}, "Logs are only accessible from localhost"},
      {"logs for a page of another site", From::Local, "GET", "/logs", "", 403, {}, {}, "Logs are only accessible from localhost",
       {}, {}, "application/json", {"Origin: https://evil.example"}},
      {"logs through a rebound name", From::Local, "GET", "/logs", "", 403, {}, {}, "Logs are only accessible from localhost",
       {}, {}, "application/json", {"Host: evil.example"}},
      {"nonce pool", From::Local, "GET", "/nonce-pool/status", "", 200, {}, json{{"count", 0}, {"wallets", json::array()}}},
      {"nonce pool from outside", From::Outside, "GET", "/nonce-pool/status", "", 403, {}, {},
       "Nonce pool status is only accessible from localhost"},
      {"shutdown from outside", From::Outside, "POST", "/shutdown", "", 403, {}, {}, "Shutdown is only allowed from localhost"},
      // ---- signing routes ----
      // The agent holds no wallet: a well-formed request is refused at once, from any caller, before
      // any proof is checked or the chain asked (the in-process suite covers who may sign).
      {"sign, loopback, a wallet not held here", From::Local, "POST", "/sign", R"({"wallet_id":"w1","message":"0x01"})", 404,
       {}, {}, "Wallet w1 not found on this agent"},
      {"sign, outside, no proof", From::Outside, "POST", "/sign", R"({"wallet_id":"w1","message":"0x01"})", 404, {}, {},
       "Wallet w1 not found on this agent"},
      {"sign, outside, with a proof", From::Outside, "POST", "/sign",
       json{{"wallet_id", "w1"}, {"message", "0x01"}, {"owner_signature", sign_proof}, {"timestamp", now}}.dump(), 404, {},
       {}, "Wallet w1 not found on this agent"},
      {"sign, loopback through a rebound name", From::Local, "POST", "/sign", R"({"wallet_id":"w1","message":"0x01"})", 404,
       {}, {}, "Wallet w1 not found on this agent", {}, {}, "application/json", {"Host: evil.example"}},
      {"dkg, loopback through a rebound name", From::Local, "POST", "/dkg/initiate",
       json{{"wallet_id", "w2"}, {"participants", {peer}}, {"threshold", 1}}.dump(), 400, {}, {}, "creator address is required",
       {}, {}, "application/json", {"Host: evil.example"}},
      {"dkg, loopback for a page of another site", From::Local, "POST", "/dkg/initiate",
       json{{"wallet_id", "w2"}, {"participants", {peer}}, {"threshold", 1}}.dump(), 400, {}, {}, "creator address is required",
       {}, {}, "application/json", {"Origin: https://evil.example"}},
      {"sign, empty wallet id", From::Local, "POST", "/sign", R"({"wallet_id":"","message":"0x01"})", 400, {}, {},
       "wallet_id is required"},
      {"sign, 257-byte wallet id", From::Local, "POST", "/sign",
       json{{"wallet_id", std::string(257, 'w')}, {"message", "0x01"}}.dump(), 400, {}, {}, "wallet_id too long (max 256 chars)"},
      {"sign, empty message", From::Local, "POST", "/sign", R"({"wallet_id":"w1","message":""})", 400, {}, {}, "message is required"},
      {"sign, more than 1 MiB of message bytes", From::Local, "POST", "/sign",
       json{{"wallet_id", "w1"}, {"message", std::string(1048577, 'z')}}.dump(), 400, {}, {},
       "decoded message too large (max 1MB)"},
      {"sign, JSON with parameters", From::Local, "POST", "/sign", R"({"wallet_id":"w1","message":"0x02"})", 404, {}, {},
       "Wallet w1 not found on this agent", {}, {}, "application/json; charset=utf-8"},
      {"sign-batch, results in order", From::Local, "POST", "/sign-batch", batch_one.dump(), 200, {"results", "submitted", "failed"}},
      {"sign-batch, empty", From::Local, "POST", "/sign-batch", R"({"items":[]})", 400, {}, {}, "batch must contain at least 1 item"},
      {"sign-batch, 101 items", From::Local, "POST", "/sign-batch", batch_too_many.dump(), 400, {}, {},
       "batch too large (max 100 items)"},
      {"sign result of an unknown id", From::Outside, "GET", "/sign/nope", "", 404, {}, {}, "No signing request found with id nope"},
      {"sign result: the id is percent-decoded", From::Local, "GET", "/sign/abc%20def", "", 404, {}, {},
       "No signing request found with id abc def"},
      {"atomic manifest unknown", From::Local, "GET", "/sign-atomic/m1", "", 404, {}, {}, "Atomic manifest m1 not found"},
      {"atomic, no operations", From::Local, "POST", "/sign-atomic", R"({"operations":[],"deadline_blocks":10})", 400, {}, {},
       "operations must contain 1-16 entries"},
      {"atomic, deadline out of range", From::Local, "POST", "/sign-atomic",
       R"({"operations":[{"wallet_id":"w1","chain":"c","message":"01"}],"deadline_blocks":101})", 400, {}, {},
       "deadline_blocks must be 1-100"},
      {"atomic, no proof", From::Local, "POST", "/sign-atomic",
       R"({"operations":[{"wallet_id":"w1","chain":"c","message":"01"}],"deadline_blocks":10})", 403, {}, {},
       "owner_signature and timestamp are required for atomic signing"},
      // ---- wallet operations ----
      {"dkg, fewer participants than the threshold", From::Local, "POST", "/dkg/initiate",
       json{{"wallet_id", "w2"}, {"participants", {peer}}, {"threshold", 2}}.dump(), 400, {}, {},
       "participants must be >= threshold"},
      {"dkg, an unknown curve", From::Local, "POST", "/dkg/initiate",
       json{{"wallet_id", "w2"}, {"participants", {peer}}, {"threshold", 1}, {"curve", "ed448"}}.dump(), 400, {}, {},
       "Unsupported curve 'ed448': expected \"secp256k1\" or \"ed25519\""},
      {"dkg, a participant that is no peer id", From::Local, "POST", "/dkg/initiate",
       json{{"wallet_id", "w2"}, {"participants", {"not-a-peer"}}, {"threshold", 1}}.dump(), 400, {}, {},
       "Invalid participant peer id: not-a-peer"},
      {"dkg, outside without a creator", From::Outside, "POST", "/dkg/initiate",
       json{{"wallet_id", "w2"}, {"participants", {peer}}, {"threshold", 1}}.dump(), 400, {}, {}, "creator address is required"},
      {"dkg, outside creator without a proof", From::Outside, "POST", "/dkg/initiate",
       json{{"wallet_id", "w2"}, {"participants", {peer}}, {"threshold", 1}, {"creator", "0x01"}}.dump(), 403, {}, {},
       "Creator proof required: include creator_signature and timestamp fields"},
      {"dkg, a null curve", From::Local, "POST", "/dkg/initiate",
       json{{"wallet_id", "w2"}, {"participants", {peer}}, {"threshold", 1}, {"curve", nullptr}}.dump(), 422, {}, {}, {},
       "Failed to deserialize the JSON body into the target type: …"},
      {"refresh of a wallet not held", From::Local, "POST", "/refresh", wallet_ops_unheld, 404, {}, {}, "Wallet w9 not found"},
      {"reshare without removals", From::Local, "POST", "/reshare", R"({"wallet_id":"w9","removed_members":[]})", 400, {}, {},
       "removed_members must not be empty"},
      {"reshare of a wallet not held", From::Local, "POST", "/reshare", R"({"wallet_id":"w9","removed_members":["x"]})", 404,
       {}, {}, "Wallet w9 not found"},
      {"recover, no old peer", From::Local, "POST", "/recover", R"({"wallet_id":"w9","old_peer_id":"","new_peer_id":"b"})", 400,
       {}, {}, "old_peer_id is required"},
      {"recover, peer_id and agent_peer_id both", From::Local, "POST", "/recover",
       R"({"wallet_id":"w9","old_peer_id":"a","new_peer_id":"b","peer_id":"p","agent_peer_id":"p"})", 422, {}, {}, {},
       "Failed to deserialize the JSON body into the target type: …"},
      // ---- cross-chain engines: bookkeeping routes ----
      {"universal create without a proof", From::Outside, "POST", "/universal/create", create.dump(), 403, {}, {},
       "Ownership proof required: include owner_signature and timestamp fields"},
      {"universal create", From::Outside, "POST", "/universal/create", body_with(create, 0), 200,
       {"account_id", "chain_count", "committee_size", "created_at", "is_active", "owner_address", "threshold"}},
      {"universal create, the proof again", From::Local, "POST", "/universal/create", body_with(create, 0), 403, {}, {},
       "Ownership proof already used"},
      {"universal lookup of an identifier", From::Outside, "GET", "/universal/lookup/0xdec3354a769fa54c32ba296967cb23422eff3283",
       "", 200, {"account_id", "chain_count", "is_active", "owner_address"}},
      {"universal stats", From::Local, "GET", "/universal/stats", "", 200, {},
       json{{"active_sends", 0}, {"supported_chains", 71}, {"total_accounts", 1}, {"total_addresses", 71}}},
      {"universal route of an unknown account", From::Outside, "POST", "/universal/route",
       R"({"account_id":"ua-0","to":"x","amount":"1","token":"ETH"})", 400, {}, {}, "Account ua-0 not found"},
      {"settlement intent for an ownerless wallet from outside", From::Outside, "POST", "/settlement/submit-intent",
       intent_at(1, now), 403, {}, {}, "wallet has no registered owner"},
      {"settlement intent for an ownerless wallet from the operator", From::Local, "POST", "/settlement/submit-intent",
       intent_at(2, now + 1), 200, {"intent_hash", "cycle_id"}},
      {"settlement cycle", From::Outside, "GET", "/settlement/cycle/current", "", 200,
       {"cycle_id", "status", "intent_count", "opened_at", "closed_at"}},
      {"settlement history", From::Outside, "GET", "/settlement/history", "", 200, {}, json{{"count", 0}, {"cycles", json::array()}}},
      {"witness request", From::Outside, "POST", "/witness/request", R"({"source_chain":"bitcoin","tx_hash":"ab"})", 200,
       {"request_id", "status"}},
      {"witness request, oversized hash", From::Outside, "POST", "/witness/request",
       R"({"source_chain":"bitcoin","tx_hash":")" + std::string(129, 'a') + "\"}", 400, {}, {}, "tx_hash too long (max 128 bytes)"},
      {"solvency register", From::Outside, "POST", "/solvency/register",
       body_with(json{{"name", "Kestrel"}, {"chains", {"ethereum"}}, {"owner_address", owner}}, 3), 200,
       {"exchange_id", "status"}},
      {"solvency exchanges", From::Local, "GET", "/solvency/exchanges", "", 200, {"count", "exchanges"}},
      {"solvency attestation never issued", From::Outside, "GET", "/solvency/attestation/att-0", "", 404, {}, {},
       "Attestation not found"},
      // ---- the router's own refusals, in plain text ----
      {"unknown path", From::Local, "GET", "/no-such-path", "", 404, {}, {}, {}, std::string{}},
      {"a path under an engine's prefix that no route serves", From::Local, "GET", "/settlement/nothing", "", 404, {}, {},
       {}, std::string{}},
      {"GET of a POST route", From::Local, "GET", "/sign", "", 405, {}, {}, {}, std::string{}, "POST"},
      {"POST of a GET route", From::Outside, "POST", "/health", "", 405, {}, {}, {}, std::string{}, "GET,HEAD"},
      {"text/plain", From::Local, "POST", "/sign", R"({"wallet_id":"w1","message":"0x01"})", 415, {}, {}, {},
       "Expected request with `Content-Type: application/json`", {}, "text/plain"},
      {"no Content-Type", From::Local, "POST", "/dkg/initiate", "{}", 415, {}, {}, {},
       "Expected request with `Content-Type: application/json`", {}, ""},
      {"a body over 2 MiB", From::Local, "POST", "/sign", big, 413, {}, {}, {},
       "Failed to buffer the request body: length limit exceeded"},
      {"not JSON", From::Outside, "POST", "/sign", "{", 400, {}, {}, {}, "Failed to parse the request body as JSON: …"},
      {"a missing field", From::Local, "POST", "/sign", R"({"wallet_id":"w1"})", 422, {}, {}, {},
       "Failed to deserialize the JSON body into the target type: …"},
      {"a key given twice", From::Local, "POST", "/sign", R"({"wallet_id":"w1","wallet_id":"w2","message":"0x01"})", 422, {},
       {}, {}, "Failed to deserialize the JSON body into the target type: …"},
      {"a negative timestamp", From::Local, "POST", "/sign", R"({"wallet_id":"w1","message":"0x01","timestamp":-1})", 422, {},
       {}, {}, "Failed to deserialize the JSON body into the target type: …"},
      {"stream query with wallet_id twice", From::Local, "GET", "/ws?wallet_id=a&wallet_id=b", "", 400, {}, {}, {},
       "Failed to deserialize query string: …"},
  };

  // The same table over HTTP/1.1 and over HTTP/2 on the same port. The HTTP/2 pass calls from
  // other loopback addresses, so that the limiters' budgets are its own. A proof is good for one
  // operation: the rows that spent one over HTTP/1.1 are refused as replays over HTTP/2.
  const std::set<std::string> spends_proof = {"universal create", "settlement intent for an ownerless wallet from the operator",
                                              "solvency register"};
  for (const bool http2 : {false, true})
  for (const auto& table_row : rows) {
    SCOPED_TRACE(std::string(table_row.what) + (http2 ? " (HTTP/2)" : " (HTTP/1.1)"));
    // A copy, because the expectations of a proof-spending row change in the second pass while the
    // table itself is const.
    Row row = table_row;
    // The row titled "universal create, the proof again" is not in the set: it expects this same
    // refusal in both passes already.
    if (http2 && spends_proof.contains(row.what)) {
      row.status = 403;
      // The success shape has to go along with the status; left in place, the keys of a created
      // account would be demanded of an error body.
      row.keys = {};
      row.exact.reset();
      row.error = "Ownership proof already used";
    }
    e2e::Call call{.method = row.method, .body = row.body, .content_type = row.content_type, .headers = row.headers,
                   .http2 = http2};
    e2e::Reply r;
    if (row.from == From::Outside) {
      call.url = outside->url(solo.api_port, row.path);
      r = outside->request(call);
    } else {
      call.url = solo.url(row.path);
      // One pass sends seven local requests to /dkg/initiate and four to /reshare and /recover
      // together. From a single address the two passes would make 14 against a limit of 10 and 8
      // against a limit of 5, and the later rows would get 429 in place of their own answers.
      if (row.from == From::OtherLoopback) call.source_ip = http2 ? "127.0.0.12" : "127.0.0.2";
      else if (http2) call.source_ip = "127.0.0.11";
      r = e2e::request(call);
    }
    // Proves that the pass used the protocol it is named after; a client that fell back to
    // HTTP/1.1 would otherwise run the same rows twice unnoticed.
    EXPECT_EQ(r.http_version, http2 ? long(CURL_HTTP_VERSION_2_0) : long(CURL_HTTP_VERSION_1_1));
    EXPECT_EQ(r.status, row.status) << r.body.substr(0, 300);
    if (!row.keys.empty()) { EXPECT_EQ(keys_of(r.body), row.keys) << r.body.substr(0, 300); }
    if (row.exact) { EXPECT_EQ(r.json(), *row.exact) << r.body; }
    // A handler's refusal must be JSON with `error` as its only member, so an extra field fails
    // the row even when the message is right.
    if (row.error) {
      EXPECT_EQ(r.header("content-type"), "application/json");
      EXPECT_EQ(keys_of(r.body), std::vector<std::string>{"error"}) << r.body;
      EXPECT_EQ(r.json().value("error", ""), *row.error);
    }
    if (row.text) {
      EXPECT_TRUE(text_matches(r.body, *row.text)) << r.body.substr(0, 300);
      // The content type is asked for only when there is text: the router's 404 and 405 answers
      // and the HEAD answer have an empty body.
      if (!row.text->empty()) {
        EXPECT_TRUE(r.header("content-type").starts_with("text/plain")) << r.header("content-type");
      }
    }
    if (row.allow) { EXPECT_EQ(r.header("allow"), *row.allow); }
  }
  // The two outside shutdown rows must also leave a trace for the operator: the log line names the
  // address the call came from. That the agent still answers the requests below shows that the
  // refusal held.
  EXPECT_NE(solo.agent->output().find("Shutdown attempt rejected from remote IP: " + outside->caller_ip()), std::string::npos)
      << solo.agent->output();
  {
    SCOPED_TRACE("a WebSocket asked for over an HTTP/2 stream");
    // Carries the version and key headers of an ordinary HTTP/1.1 handshake, so that the refusal
    // is about the protocol and not about a missing header.
    auto ws = e2e::request({.url = solo.url("/ws"), .headers = {"Sec-WebSocket-Version: 13", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="},
                            .http2 = true});
    EXPECT_EQ(ws.status, 400);
    EXPECT_EQ(ws.body, "WebSocket upgrade is not possible over HTTP/2: connect with HTTP/1.1");
  }

  {
    SCOPED_TRACE("what the shapes hold");
    // The table checks only the member names of these three routes, because some of their values,
    // such as the uptime, change from run to run; the values that can be foretold are compared
    // here.
    auto health = e2e::request({.url = solo.url("/health")}).json();
    EXPECT_EQ(health["status"], "healthy");
    auto status = e2e::request({.url = solo.url("/status")}).json();
    EXPECT_EQ(status["peer_id"], peer);
    EXPECT_EQ(status["wallets_serving"], 0);
    auto limits = e2e::request({.url = solo.url("/ratelimit/w1")}).json();
    EXPECT_EQ(limits["dkg_limit_per_minute"], 10);
    EXPECT_EQ(limits["refresh_limit_per_minute"], 5);
    EXPECT_EQ(limits["sign_limit_per_minute"], 60000);
    EXPECT_EQ(limits["wallet_found"], false);
    // Each item says what became of it: a wallet not held here, a missing field.
    auto batch = e2e::request({.method = "POST", .url = solo.url("/sign-batch"), .body = batch_one.dump()}).json();
    // Stops the test before results[0] and results[1] are read from a list that may be shorter.
    ASSERT_EQ(batch["results"].size(), 2u) << batch.dump();
    EXPECT_EQ(batch["results"][0], (json{{"status", "error"}, {"request_id", nullptr}, {"wallet_id", "w1"},
                                         {"error", "Wallet w1 not found on this agent"}}));
    EXPECT_EQ(batch["results"][1], (json{{"status", "error"}, {"request_id", nullptr}, {"wallet_id", ""},
                                         {"error", "wallet_id and message are required"}}));
    EXPECT_EQ(batch["submitted"], 0);
    EXPECT_EQ(batch["failed"], 2);
    // Searches everything the agent has printed so far, so it covers the table's signing rows in
    // both passes as well as this batch.
    EXPECT_EQ(solo.agent->output().find("Broadcast sign request"), std::string::npos) << "a request went out";
  }

  {
    SCOPED_TRACE("429 from every limiter; each caller address has its own budget");
    // One limiter's allowance: the loop below sends passes + 1 requests and expects the refusal on
    // the last one. With 10 passes, requests 0 to 9 get through and request 10 is answered 429.
    struct Burst {
      const char* what;
      std::string source, path, body;
      int passes;  // requests that get through before the refusal
      std::string refusal;
    };
    // Bodies the handler turns down on their content still cost a unit, so the burst can use up
    // the budget without starting a key generation or a signing.
    const std::string dkg = json{{"wallet_id", ""}, {"participants", json::array()}, {"threshold", 0}}.dump();
    const std::string atomic = R"({"operations":[],"deadline_blocks":1})";
    // The source addresses appear nowhere else in this test, so each burst starts with a full
    // budget. The second dkg entry runs right after the first has used up its ten, and getting ten
    // of its own is what shows that addresses are counted apart.
    const std::vector<Burst> bursts = {
        {"dkg", "127.0.0.3", "/dkg/initiate", dkg, 10, "Rate limit exceeded for /dkg/initiate (max 10/min)"},
        {"dkg, another address", "127.0.0.4", "/dkg/initiate", dkg, 10, "Rate limit exceeded for /dkg/initiate (max 10/min)"},
        {"refresh", "127.0.0.5", "/refresh", wallet_ops_unheld, 5, "Rate limit exceeded for /refresh (max 5/min)"},
        {"atomic", "127.0.0.6", "/sign-atomic", atomic, 10, "Rate limit exceeded for /sign-atomic (max 10/min)"},
    };
    for (const auto& b : bursts) {
      SCOPED_TRACE(b.what);
      for (int i = 0; i <= b.passes; ++i) {
        auto r = e2e::request({.method = "POST", .url = solo.url(b.path), .body = b.body, .source_ip = b.source});
        if (i < b.passes) {
          EXPECT_NE(r.status, 429) << "request " << i;
        } else {
          EXPECT_EQ(r.status, 429);
          EXPECT_EQ(r.json().value("error", ""), b.refusal);
        }
      }
    }
    // Reshare and recover share one budget, and the refusal names the route asked.
    for (int i = 0; i < 5; ++i) {
      auto r = e2e::request({.method = "POST", .url = solo.url("/reshare"),
                             .body = R"({"wallet_id":"w9","removed_members":["x"]})", .source_ip = "127.0.0.7"});
      EXPECT_EQ(r.status, 404) << r.body;
    }
    // This address has not called /recover before, so a refusal on the first call can only come
    // from the units the reshares spent.
    auto recover = e2e::request({.method = "POST", .url = solo.url("/recover"),
                                 .body = R"({"wallet_id":"w9","old_peer_id":"a","new_peer_id":"b"})", .source_ip = "127.0.0.7"});
    EXPECT_EQ(recover.status, 429);
    EXPECT_EQ(recover.json().value("error", ""), "Rate limit exceeded for /recover (max 5/min)");

    // The unit is taken before the body is read: bodies that are not JSON spend the ten units as
    // any others would, and past them a body is refused for the limit, unread.
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(e2e::request({.method = "POST", .url = solo.url("/dkg/initiate"), .body = "{", .source_ip = "127.0.0.8"}).status,
                400);
    // The same broken body as the ten before it: had it been read, the answer would be 400 again.
    auto unread = e2e::request({.method = "POST", .url = solo.url("/dkg/initiate"), .body = "{", .source_ip = "127.0.0.8"});
    EXPECT_EQ(unread.status, 429);
    EXPECT_EQ(unread.json().value("error", ""), "Rate limit exceeded for /dkg/initiate (max 10/min)");

    // Signing: 1000 units, one back per millisecond, shared by /sign and /sign-batch. Sequential
    // requests drain it only while each takes under the refill time, so the units are asked for at
    // once: every round sends concurrent hundred-item batches (of items that fail, so nothing is
    // queued) worth five bursts; a refusal needs only one round to be served within four seconds.
    // The refusal texts of both routes, at an injected quota, are the in-process signing suite's.
    json drain = {{"items", json::array()}};
    for (int i = 0; i < 100; ++i) drain["items"].push_back({{"wallet_id", ""}, {"message", "0x01"}});
    const std::string drain_body = drain.dump();
    // 50 requests of 100 items ask for 5000 units. The budget holds 1000 and gains 1000 a second,
    // so four seconds of service can grant 1000 + 4 * 1000 = 5000 at most; a round served in less
    // time must have a batch refused.
    constexpr int kConcurrent = 5 * 1000 / 100;
    const std::string part_way = "Rate limit exceeded for /sign-batch (100 items)";
    std::set<std::string> batch_refusals;
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    // Rounds repeat until the part-way text turns up, not merely any 429, since a batch that meets
    // an empty budget is refused with the other text. The deadline ends the loop on a machine too
    // slow to drain the budget, and the expectation after it then fails.
    while (!batch_refusals.contains(part_way) && std::chrono::steady_clock::now() < give_up) {
      // Sized before the threads start and not resized while they run. Each thread writes only its
      // own slot and the slots are read after the joins, so no lock is needed.
      std::vector<e2e::Reply> replies(kConcurrent);
      std::vector<std::thread> callers;
      for (int i = 0; i < kConcurrent; ++i)
        callers.emplace_back([&, i] {
          replies[i] = e2e::request(
              {.method = "POST", .url = solo.url("/sign-batch"), .body = drain_body, .source_ip = "127.0.0.9"});
        });
      for (auto& t : callers) t.join();
      for (const auto& r : replies)
        if (r.status == 429) batch_refusals.insert(r.json().value("error", ""));
    }
    // A batch refused part-way names its items; one refused at its first unit, before its body is
    // read, cannot.
    EXPECT_TRUE(batch_refusals.contains(part_way));
    // Both refusals are legitimate and their mix depends on timing, so the set may hold either
    // text, but nothing else.
    for (const auto& text : batch_refusals)
      EXPECT_TRUE(text == part_way || text == "Rate limit exceeded for /sign-batch (max 1000/s)") << text;
    // Another address is served meanwhile.
    EXPECT_EQ(e2e::request({.method = "POST", .url = solo.url("/sign"), .body = R"({"wallet_id":"","message":"0x01"})",
                            .source_ip = "127.0.0.10"})
                  .status,
              400);
  }
  // An exit status of 0 means that the agent handled the interrupt and ended by its own shutdown
  // path; a process killed by the signal would not report 0.
  solo.agent->signal(SIGINT);
  EXPECT_EQ(solo.agent->wait(30s), 0) << solo.agent->output();
}

// Bodies of distinct keys as large as the agent takes (2 MiB), sent back to back on four connections
// from one address, while another address asks for /health every 100 ms. A reader whose work grew
// with the square of the keys took over three minutes for each such body, and two at once left
// /health unanswered for as long; this one stops at the 10,001st key. The bounds are failure bounds,
// ten and five times the ones the service aims at (100 ms for /health, 1 s for a body), so that a
// loaded two-core machine stays inside them: there the answers take tens of milliseconds.
TEST(AgentApi, BodiesOfManyDistinctKeysLeaveOtherClientsServed) {
  SoloAgent solo;
  ASSERT_FALSE(solo.peer_id.empty()) << solo.agent->output();
  constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;
  std::string body = "{";
  // Appends entries such as "12345":0, with ever new numbers. The longest has six digits and takes
  // 11 bytes, so the 16 bytes kept free are enough for the last one. The result is about 200,000
  // distinct keys, some twenty times the number at which the reader stops.
  for (std::size_t i = 0; body.size() + 16 < kBodyLimit; ++i) body += "\"" + std::to_string(i) + "\":0,";
  // Overwrites the last comma, so the length stays the same and the text is valid JSON.
  body.back() = '}';
  ASSERT_LE(body.size(), kBodyLimit);
  // Guards the test's own premise: the body must come close to the size limit without passing it,
  // or it would be refused for its length and the key count would go untested.
  ASSERT_GT(body.size(), kBodyLimit - 32);
  constexpr auto kHealthBound = 1000ms, kBodyBound = 5000ms;

  struct Poll {
    long status;
    std::chrono::steady_clock::duration took;
  };
  // Written by the poller thread alone and read only after it has been joined, so only the stop
  // flag needs to be atomic.
  std::vector<Poll> polls;
  std::atomic<bool> stop = false;
  std::thread poller([&] {
    while (!stop) {
      const auto start = std::chrono::steady_clock::now();
      auto r = e2e::request({.url = solo.url("/health"), .source_ip = "127.0.0.21"});
      polls.push_back({r.status, std::chrono::steady_clock::now() - start});
      // Measured from the start of the request, so polls begin 100 ms apart however long an answer
      // takes. If one took longer than that, the next poll begins at once.
      std::this_thread::sleep_until(start + 100ms);
    }
  });
  std::this_thread::sleep_for(300ms);  // a few answers before the bodies come

  struct Sent {
    long status;
    std::string text;
    std::chrono::steady_clock::duration took;
  };
  constexpr int kConnections = 4, kBodiesEach = 25;  // 100 in all: within /sign's burst of 1,000
  // One list per sender, all created beforehand: a thread appends only to its own list and the
  // outer vector does not move under the others.
  std::vector<std::vector<Sent>> sent(kConnections);
  std::vector<std::thread> senders;
  const auto attack_start = std::chrono::steady_clock::now();
  for (int c = 0; c < kConnections; ++c)
    senders.emplace_back([&, c] {
      // The two-second limit is checked between bodies. A slow machine therefore sends fewer than
      // 25 per connection, but a body once begun is seen through and its time is recorded.
      for (int i = 0; i < kBodiesEach && std::chrono::steady_clock::now() < attack_start + 2s; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto r = e2e::request({.method = "POST", .url = solo.url("/sign"), .body = body, .source_ip = "127.0.0.20"});
        sent[c].push_back({r.status, r.body, std::chrono::steady_clock::now() - start});
      }
    });
  for (auto& t : senders) t.join();
  const auto attack_took = std::chrono::steady_clock::now() - attack_start;
  // Lets a few polls land after the last body, so a delay that outlasts the load is seen too.
  std::this_thread::sleep_for(300ms);
  // The flag has to be set before the join, since the poller has no other way to end; it may
  // finish one more request first, and that one is counted.
  stop = true;
  poller.join();

  auto ms = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  std::size_t bodies = 0;
  std::chrono::steady_clock::duration slowest_body{};
  for (const auto& list : sent)
    for (const auto& r : list) {
      ++bodies;
      slowest_body = std::max(slowest_body, r.took);
      // The body is under the 2 MiB limit, so this 413 is for the number of keys. The text on the
      // next line tells it from the refusal for length, which has the same status.
      EXPECT_EQ(r.status, 413);
      EXPECT_EQ(r.text, "Failed to parse the request body as JSON: more than 10000 keys (max 10000)");
      EXPECT_LE(r.took, kBodyBound) << ms(r.took) << " ms";
    }
  // At least as many answers as there are connections. A higher number would tie the test to the
  // speed of the machine.
  EXPECT_GE(bodies, std::size_t{kConnections});
  std::chrono::steady_clock::duration slowest_health{};
  for (const auto& p : polls) {
    slowest_health = std::max(slowest_health, p.took);
    EXPECT_EQ(p.status, 200);
    EXPECT_LE(p.took, kHealthBound) << ms(p.took) << " ms";
  }
  // Keeps the loop above from passing on an empty list. The two pauses of 300 ms alone leave room
  // for about six polls, even if the bodies were answered at once.
  EXPECT_GE(polls.size(), 5u);
  std::printf("%zu bodies of %zu bytes in %.0f ms, the slowest answered in %.1f ms; %zu /health polls, the slowest "
              "answered in %.1f ms\n",
              bodies, body.size(), ms(attack_took), ms(slowest_body), polls.size(), ms(slowest_health));
}

// The first parsed message of a ws_client.mjs output that satisfies `match`.
json first_event(const e2e::Child& client, const std::function<bool(const json&)>& match) {
  for (const auto& line : client.lines()) {
    auto j = json::parse(line, nullptr, false);
    // `match` sees only JSON objects, so it may call value() on them freely. Other output of the
    // client, such as its "open" line, fails to parse and is passed over. A null result means that
    // nothing matched so far.
    if (j.is_object() && match(j)) return j;
  }
  return nullptr;
}

// The (event name, data text) pairs of a server-sent event stream.
std::vector<std::pair<std::string, std::string>> sse_events(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  std::string line, name;
  // Only the two prefixes are looked at, so response headers, blank lines and comments in the same
  // output do no harm. The name stays set until the next event line: "event: a" followed by "data:
  // 1" gives the pair ("a", "1").
  while (std::getline(in, line)) {
    if (line.starts_with("event: ")) name = line.substr(7);
    else if (line.starts_with("data: ")) out.emplace_back(name, line.substr(6));
  }
  return out;
}

// Raises this process's soft limit on open files to at least `n`, as far as the hard limit allows;
// false when that is not far enough.
bool allow_open_files(rlim_t n) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= n) return true;
  // A process may raise its soft limit up to the hard one without privileges, so the wish is
  // capped there. Asked for 1356 with a hard limit of 1024, this sets 1024 and the function still
  // returns false.
  limit.rlim_cur = std::min(n, limit.rlim_max);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= n;
}

// A kept-alive connection from `source` to 127.0.0.1:`port` that has sent one GET /health.
int request_health_from(const char* source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so `from` has port 0 and the kernel chooses a free local port; only the source address
  // is fixed.
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  // HTTP/1.1 keeps a connection open unless told otherwise, so leaving out a Connection header is
  // what makes this a held connection.
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // The checks run in order and stop at the first failure: bind has to come before connect, or the
  // kernel would choose the source address itself. MSG_NOSIGNAL turns a send on a connection the
  // server has closed into an error return, where the default is a SIGPIPE that ends the test
  // process.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and closes it; -1 stands for an attempt that failed and was
  // already cleaned up.
  return fd;
}

// Whether the connection got an HTTP 200 header (within a 10 s bound); false when the server
// closed it unanswered.
bool answered_200(int fd) {
  std::string got;
  // The header may arrive in several pieces, so bytes are collected until the blank line that ends
  // it. recv gives 0 when the server has closed the connection and a negative number on an error,
  // and both count as unanswered.
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return false;
    char buf[1024];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.starts_with("HTTP/1.1 200");
}

TEST(AgentApi, EventStreamsFollowARealSigningRun) {
  // Returns 1 when the library was initialised earlier in this process, so only a negative value
  // is a failure.
  ASSERT_GE(sodium_init(), 0);
  e2e::Committee committee;
  for (std::size_t i = 0; i < 3; ++i) ASSERT_FALSE(committee[i].peer_id.empty()) << committee.dump();
  const std::string wallet = "e2e-streams";
  const std::string port = std::to_string(committee[0].api_port);

  // Connected before the key generation: a stream filtered to the wallet, one filtered to the same
  // text in upper case, one unfiltered, and an SSE reader — all at member 0, which coordinates.
  harness::TempHome scratch;
  e2e::Child filtered(e2e::node_script("tests/api/ws_client.mjs", {"ws://127.0.0.1:" + port + "/ws?wallet_id=" + wallet, "1000"}),
                      scratch.path() / "filtered.txt");
  e2e::Child other_case(e2e::node_script("tests/api/ws_client.mjs", {"ws://127.0.0.1:" + port + "/ws?wallet_id=E2E-STREAMS", "1000"}),
                        scratch.path() / "other.txt");
  e2e::Child everything(e2e::node_script("tests/api/ws_client.mjs", {"ws://127.0.0.1:" + port + "/ws", "1000"}),
                        scratch.path() / "all.txt");
  e2e::Child sse(e2e::node_script("tests/e2e/sse_client.mjs", {"http://127.0.0.1:" + port + "/events/signing"}),
                 scratch.path() / "sse.txt");
  // The same stream over HTTP/2 with prior knowledge, read by curl (headers first, then the events;
  // line-buffered, since its output is a file).
  e2e::Child sse_h2({"stdbuf", "-oL", "curl", "-sNi", "--http2-prior-knowledge", "http://127.0.0.1:" + port + "/events/signing"},
                    scratch.path() / "sse_h2.txt");
  // Key generation must not begin before every reader is attached, because the checks below look
  // for events from its very start. Each client shows this in its own way: an "open" line, a
  // status line or, for curl, the blank line after the headers.
  ASSERT_TRUE(harness::wait_until(
      [&] {
        return filtered.output().starts_with("open") && other_case.output().starts_with("open") &&
               everything.output().starts_with("open") && sse.output().starts_with("status: ") &&
               sse_h2.output().find("\r\n\r\n") != std::string::npos;
      },
      15s))
      << filtered.output() << other_case.output() << everything.output() << sse.output();
  EXPECT_TRUE(sse.output().starts_with("status: 200 text/event-stream")) << sse.output();
  EXPECT_TRUE(sse_h2.output().starts_with("HTTP/2 200")) << sse_h2.output();
  EXPECT_NE(sse_h2.output().find("content-type: text/event-stream"), std::string::npos) << sse_h2.output();

  auto address = committee.create_wallet(wallet, "ed25519");
  ASSERT_TRUE(address) << committee.dump();
  // For an Ed25519 wallet the address returned here is the group key in hex, so the signature can
  // be checked with nothing but what a client was given.
  const auto group_key = unhex(*address);
  const std::string message = "0x" + e2e::hex_of("streamed");
  std::string request_id;
  // Asked of member 0, the one the readers are attached to. The request id comes back through the
  // pointer and ties the events below to this run.
  auto signature = committee.sign(0, wallet, message, &request_id);
  ASSERT_TRUE(signature) << committee.dump();
  const auto sig = unhex(*signature), msg = unhex(message);
  // The verifier reads 64 bytes through a bare pointer, so a shorter signature has to stop the
  // test here.
  ASSERT_EQ(sig.size(), crypto_sign_BYTES);
  // Checked over the decoded bytes of the message, not its hex text, with libsodium and not with
  // the agent's own code; 0 means valid.
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), group_key.data()), 0);

  auto complete_for = [&](const json& j) { return j.value("type", "") == "SigningComplete" && j.value("request_id", "") == request_id; };
  // sign() can return before the event has reached the client and its output file, so the stream
  // gets time to catch up.
  ASSERT_TRUE(harness::wait_until([&] { return !first_event(filtered, complete_for).is_null(); }, 10s)) << filtered.output();
  {
    SCOPED_TRACE("WebSocket, filtered to the wallet");
    // Compared as a whole object, so a member added to the event fails the test as well as a wrong
    // value.
    EXPECT_EQ(first_event(filtered, complete_for),
              (json{{"type", "SigningComplete"}, {"request_id", request_id}, {"wallet_id", wallet}, {"signature", *signature}}));
    auto started = first_event(filtered, [&](const json& j) { return j.value("type", "") == "SigningStarted"; });
    EXPECT_EQ(started, (json{{"type", "SigningStarted"}, {"request_id", request_id}, {"wallet_id", wallet}}));
    EXPECT_FALSE(first_event(filtered, [&](const json& j) { return j.value("type", "") == "WalletCreated"; }).is_null())
        << "the key generation's events belong to the wallet too\n" << filtered.output();
    // Every event that names a wallet names this one.
    for (const auto& line : filtered.lines()) {
      auto j = json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("wallet_id")) { EXPECT_EQ(j["wallet_id"], wallet) << line; }
    }
  }
  {
    SCOPED_TRACE("WebSocket, a filter that differs in letter case, and no filter");
    // The wallet's run is complete by now and the lower-case filter has delivered its events, so
    // one passed on to this client would mean that the filter ignores case.
    for (const auto& line : other_case.lines())
      EXPECT_EQ(line.find("\"wallet_id\":\"" + wallet + "\""), std::string::npos) << line;
    // The unfiltered client is a separate process and may lag behind; its output serves as the
    // reference below, so it must have reached the end of the signing first.
    ASSERT_TRUE(harness::wait_until([&] { return !first_event(everything, complete_for).is_null(); }, 10s));
    // Events that name no wallet pass every filter; the unfiltered stream is the reference.
    for (const auto& line : everything.lines()) {
      auto j = json::parse(line, nullptr, false);
      // `sender_wallet` is a second way for an event to name a wallet, so events that carry it are
      // left out along with those that have `wallet_id`.
      if (!j.is_object() || j.contains("wallet_id") || j.contains("sender_wallet")) continue;
      // Both outputs come from the same client script, so an event delivered to both appears as
      // the same line of text.
      EXPECT_NE(filtered.output().find(line), std::string::npos) << line;
    }
  }
  for (const e2e::Child* reader : {&sse, &sse_h2}) {
    SCOPED_TRACE(reader == &sse ? "server-sent events" : "server-sent events over HTTP/2");
    ASSERT_TRUE(harness::wait_until([&] { return reader->output().find("event: signing_complete") != std::string::npos; }, 10s))
        << reader->output();
    const auto events = sse_events(reader->output());
    bool started = false, complete = false;
    for (const auto& [name, data] : events) {
      EXPECT_TRUE(name == "signing_started" || name == "commitment_received" || name == "partial_signature" ||
                  name == "signing_complete" || name == "signing_failed")
          << name << " is not a signing event";
      // This stream has no wallet filter, so the request id picks out the run; events of other
      // requests are held only to the list of names above.
      if (name == "signing_started" && data.find(request_id) != std::string::npos) {
        started = true;
        // dump() sorts the members and adds no spaces, so this compares the exact bytes of the
        // data line, not just its meaning.
        EXPECT_EQ(data, json({{"request_id", request_id}, {"status", "started"}, {"wallet_id", wallet}}).dump());
      }
      if (name == "signing_complete" && data.find(request_id) != std::string::npos) {
        complete = true;
        // Members in lexicographic order, compact.
        EXPECT_EQ(data, "{\"request_id\":\"" + request_id + "\",\"signature\":\"" + *signature +
                            "\",\"status\":\"complete\",\"wallet_id\":\"" + wallet + "\"}");
      }
    }
    EXPECT_TRUE(started) << reader->output();
    EXPECT_TRUE(complete) << reader->output();
  }

  // One address (127.0.0.2) opening 1,100 kept-alive connections, each after one request: past its
  // share the server makes room by closing that address's idle ones, so each request is answered,
  // and another address (this one, 127.0.0.1) still has /health and /sign answered meanwhile.
  constexpr int kHeld = 1100;
  // Every held connection costs this process one descriptor: 1100 for them and 256 to spare for
  // the clients, pipes and files it has open besides, 1356 in all.
  ASSERT_TRUE(allow_open_files(kHeld + 256)) << "this machine's hard limit on open files is below " << kHeld + 256;
  std::vector<int> held;
  // All connections are opened before any answer is read, and none is closed by this side until
  // the end, so the server alone decides which ones to give up.
  for (int i = 0; i < kHeld; ++i) held.push_back(request_health_from("127.0.0.2", committee[0].api_port));
  std::size_t served = 0;
  // Adds 1 for each connection that got its answer; a failed attempt (-1) adds nothing and does
  // not reach poll.
  for (int fd : held) served += fd >= 0 && answered_200(fd);
  EXPECT_GE(served, 256u) << "one address's share";
  EXPECT_EQ(e2e::http("GET", committee[0].api("/health")).status, 200) << committee[0].output();
  // Signing needs the other committee members too, so this shows that the held connections leave
  // the whole path working, not just a route answered on the spot.
  auto during = committee.sign(0, wallet, "0x" + e2e::hex_of("signed while one address holds its share"));
  EXPECT_TRUE(during) << committee.dump();
  for (int fd : held)
    if (fd >= 0) ::close(fd);
}

TEST(AgentApi, StatusLogsAndStopSubcommandsAgainstARunningAgent) {
  SoloAgent solo;
  ASSERT_FALSE(solo.peer_id.empty()) << solo.agent->output();
  const std::string port = std::to_string(solo.api_port);
  const fs::path data_dir = solo.home.path() / ".tallowmar" / "data";
  // The file has to be seen before the agent stops; otherwise its absence at the end would prove
  // nothing about its removal.
  ASSERT_TRUE(harness::wait_until([&] { return fs::exists(data_dir / "agent.pid"); }, 10s));
  harness::TempHome operator_home;  // the subcommands' own output file; they read no HOME state here

  // Uses the long spelling of the port option while the later subcommands use -a, so both forms
  // are exercised.
  harness::Agent status(operator_home, {"status", "--api-port", port});
  EXPECT_EQ(status.wait(), 0);
  std::string out = status.output();
  EXPECT_NE(out.find("Agent is running on port " + port), std::string::npos) << out;
  EXPECT_NE(out.find("Peers:    0"), std::string::npos) << out;
  EXPECT_NE(out.find("Peer ID:  " + solo.peer_id), std::string::npos) << out;

  harness::Agent logs(operator_home, {"logs", "-a", port});
  EXPECT_EQ(logs.wait(), 0);
  out = logs.output();
  // Headless: no dashboard keeps an activity log, and the answer says so.
  EXPECT_NE(out.find("The activity log is kept by the interactive dashboard"), std::string::npos) << out;
  EXPECT_NE(out.find("0 entries"), std::string::npos) << out;

  // stop asks POST /shutdown and leaves the PID file to the agent, which removes it on its way out.
  harness::Agent stop(operator_home, {"stop", "-a", port, "--data-dir", data_dir.string()});
  // Success here means that the request was accepted; that the agent has really gone is checked
  // further down through its own exit status.
  EXPECT_EQ(stop.wait(), 0);
  out = stop.output();
  EXPECT_NE(out.find("Agent on port " + port + " is shutting down."), std::string::npos) << out;
  EXPECT_NE(out.find("Goodbye!"), std::string::npos) << out;
  EXPECT_EQ(out.find("Sent stop signal"), std::string::npos) << "the PID-file fallback ran: " << out;
  // The agent is this test's own child, so its real exit status can be collected: 0 within 30
  // seconds. Only after that are its last output and the PID file looked at, since both are
  // finished on the way out.
  EXPECT_EQ(solo.agent->wait(30s), 0) << solo.agent->output();
  const std::string agent_out = solo.agent->output();
  EXPECT_NE(agent_out.find("Command loop ended"), std::string::npos) << agent_out;
  EXPECT_NE(agent_out.find("Goodbye!"), std::string::npos) << agent_out;
  EXPECT_FALSE(fs::exists(data_dir / "agent.pid"));

  // Runs after the agent's exit was awaited, so the port is closed for certain. Status 1 with a
  // plain message lets a script tell a stopped agent from a running one, and `logs` follows the
  // same rule.
  harness::Agent after(operator_home, {"status", "-a", port});
  EXPECT_EQ(after.wait(), 1);
  EXPECT_NE(after.output().find("Agent is not running on port " + port), std::string::npos) << after.output();
  harness::Agent no_logs(operator_home, {"logs", "-a", port});
  EXPECT_EQ(no_logs.wait(), 1);
  EXPECT_NE(no_logs.output().find("Agent is not running on port " + port + "."), std::string::npos) << no_logs.output();
}

}  // namespace
