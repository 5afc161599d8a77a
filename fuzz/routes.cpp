// The JSON bodies of the cross-chain engine routes (/universal, /settlement, /witness, /solvency)
// and of the delegation routes, each through the real router and its handler on a fresh agent
// state: the rate unit, the bounded body reader, the record readers and the checks after them, up
// to the proof recovery and the engine call. The owner lookup answers from memory, so nothing
// leaves the process. A handler must refuse what it cannot take with a 4xx and a reason: an
// exception out of a handler (answered 500 "Internal error") is a fault.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>

#include "fuzz/fuzz.h"
#include "src/api/engines/engine_routes.h"
#include "src/api/rest/app_state.h"
#include "src/api/rest/events.h"
#include "src/api/rest/node_command.h"
#include "src/api/rest/shared_state.h"
#include "src/delegation/delegation.h"
#include "src/delegation/routes.h"

namespace {

namespace asio = boost::asio;
namespace rest = tallowmar::api::rest;
namespace http = rest::http;
using tallowmar::fuzz::check;

// The agent state's clock, the delegation engine's clock and the seeds' timestamps share this
// value, so a seed's timestamp has age zero when its handler looks at it.
constexpr std::uint64_t kNow = 1'790'000'000;
// The in-memory lookup names this address as owner whatever wallet it is asked about; seeds that
// name an owner or delegator use it too, so the two agree.
constexpr std::string_view kOwner = "0x00000000000000000000000000000000000000b0";

// The posts keep the order of the router's routes, and a position in them is what an input's first
// byte selects. Adding or reordering routes therefore changes which route a stored input reaches.
struct World {
  rest::Router router;
  std::vector<std::string> posts;  // the POST routes' targets, a parameter filled in
};
// Built once before the inputs run and only read afterwards; what a request may change lives in
// the state made by fresh_state.
const World* g_world = nullptr;

void build_world() {
  auto extra = rest::engine_routes();
  for (auto& r : tallowmar::delegation::delegation_routes()) extra.push_back(std::move(r));
  auto* w = new World{rest::create_router(std::move(extra)), {}};
  for (const auto& r : w->router.routes()) {
    // Other methods and route kinds are left out because the target sends just a POST with a JSON
    // body and waits for one complete answer.
    if (r.method != http::verb::post || r.kind != rest::RouteKind::Plain) continue;
    if (!r.pattern.starts_with("/universal") && !r.pattern.starts_with("/settlement") &&
        !r.pattern.starts_with("/witness") && !r.pattern.starts_with("/solvency") &&
        !r.pattern.starts_with("/delegations"))
      continue;
    std::string target;
    std::size_t at = 0;
    // Copies the pattern one segment at a time, each with its leading slash. For
    // "/delegations/:x/revoke" the first slash found is at 12, giving "/delegations"; "/:x" then
    // becomes "/grant-1", and "/revoke" ends the target.
    while (at < r.pattern.size()) {
      // The search starts one past the current slash; starting on it would give an empty segment
      // and the loop would never advance.
      auto next = r.pattern.find('/', at + 1);
      auto segment = r.pattern.substr(at, next == std::string::npos ? std::string::npos : next - at);
      target += segment.starts_with("/:") ? "/grant-1" : segment;
      at = next == std::string::npos ? r.pattern.size() : next;
    }
    w->posts.push_back(std::move(target));
  }
  // The target takes the first byte modulo the number of posts, so an empty list would mean a
  // division by zero.
  if (w->posts.empty()) tallowmar::fuzz::broken("no engine or delegation routes");
  g_world = w;
}

// Called once per input, so records that one body leaves in the state or its engines cannot change
// the answer to the next, and a failing input can be replayed alone.
std::shared_ptr<rest::AppState> fresh_state() {
  auto [tx, rx] = rest::command_channel();
  auto app = std::make_shared<rest::AppState>(rest::make_shared_state(), std::move(tx),
                                              std::make_shared<rest::WsBroadcaster>());
  app->unix_clock = [] { return kNow; };
  // The loader ignores its three arguments and succeeds at once, which lets a request get past the
  // owner lookup to the checks behind it.
  app->owner_cache = std::make_shared<rest::WalletOwnerCache>(
      rest::OwnerCacheConfig{},
      [](std::string_view, std::string_view, std::string_view) -> base::Result<std::string> {
        return std::string(kOwner);
      });
  app->delegation_engine =
      std::make_shared<tallowmar::delegation::DelegationEngine>(std::nullopt, [] { return kNow; });
  rest::add_cross_chain_engines(*app);
  return app;
}

}  // namespace

// First byte: which POST route; the rest is its body.
TALLOWMAR_FUZZ_TARGET_INIT(engine_routes, build_world) {
  if (input.empty()) return;
  // With 10 posts, for example, bytes 3 and 13 both select index 3.
  const auto& target = g_world->posts[input[0] % g_world->posts.size()];
  auto app = fresh_state();
  rest::Request req;
  req.method = http::verb::post;
  req.path = target;
  req.content_type = "application/json";
  req.body.assign(tallowmar::fuzz::as_text(input.subspan(1)));
  req.peer = asio::ip::make_address("192.0.2.1");
  asio::io_context io;
  // The future receives the response or the exception that ended the coroutine. The handler
  // advances only while this thread polls io, so waiting on the future without polling would hang.
  // The state is declared before io and so outlives any coroutine frame io still holds.
  auto done = asio::co_spawn(io, rest::serve(g_world->router, *app, std::move(req)), asio::use_future);
  // The owner lookup runs on the cache's pool; its answer comes back through the io_context.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    // A poll that runs out of work leaves the context stopped, and later polls would then return
    // without running anything, including the answer posted from the pool.
    io.restart();
    io.poll();
    // A zero wait only asks whether the result is there; it does not block the thread that has to
    // keep polling.
    if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
    check(std::chrono::steady_clock::now() < give_up, "a route that never answers");
    std::this_thread::yield();
  }
  // An exception that escaped serve itself is thrown again here and leaves the target.
  const auto r = done.get();
  check(r.status >= 200 && r.status < 600, "an answer without a status");
  // The status alone does not fail the input: a 500 with some other text in its body passes.
  check(!(r.status == 500 && r.body.find("Internal error") != std::string::npos), "a handler threw on its body");
  if (r.status >= 400) check(!r.body.empty(), "a refusal without a reason");
}

TALLOWMAR_FUZZ_SEEDS(engine_routes) {
  // Finds the route's index by its target, so the seeds follow the router's order. A target that
  // is not among the posts writes no seed. "/universal/create" at index 2 gives a seed starting
  // with byte 2, named "universal_create".
  auto put = [&](const std::string& target, std::string_view body) {
    for (std::size_t i = 0; i < g_world->posts.size(); ++i) {
      if (g_world->posts[i] != target) continue;
      std::string seed(1, static_cast<char>(i));
      seed += body;
      std::string name = target.substr(1);
      for (char& c : name)
        if (c == '/') c = '_';
      write(name, tallowmar::fuzz::bytes_of(seed));
    }
  };
  // 130 hex digits are 65 bytes, the length of a recoverable secp256k1 signature, so the seed has
  // the right shape for proof recovery although nobody signed it.
  const std::string sig = "0x" + std::string(130, '1');
  const std::string ts = std::to_string(kNow);
  // Ends with the closing brace of the body, so it has to be the last piece of any body that uses
  // it.
  const std::string proof = R"("owner_signature":")" + sig + R"(","timestamp":)" + ts + "}";
  const std::string owner(kOwner);
  // The key lengths are those of real keys: "02" and 64 digits make a 33-byte compressed secp256k1
  // point, and 64 digits make a 32-byte ed25519 key.
  put("/universal/create",
      R"({"secp256k1_group_key":"02)" + std::string(64, 'a') + R"(","ed25519_group_key":")" + std::string(64, 'b') +
          R"(","owner_address":")" + owner + R"(","threshold":2,"committee_size":3,)" + proof);
  put("/universal/route", R"({"account_id":"ua-1","to":"0x01","amount":"100","token":"USDC","preferred_chain":"base"})");
  put("/universal/send", R"({"account_id":"ua-1","to":"0x01","amount":"100","token":"USDC",)" + proof);
  put("/universal/deactivate", R"({"account_id":"ua-1","owner_address":")" + owner + R"(",)" + proof);
  put("/settlement/submit-intent",
      R"({"sender_wallet_id":"w1","recipient_wallet_id":"w2","chain":"ethereum","amount":"100","token":"USDC",)" + proof);
  put("/witness/request", R"({"source_chain":"ethereum","tx_hash":"0x)" + std::string(64, 'c') + R"(","min_confirmations":12})");
  put("/solvency/register", R"({"name":"exchange","chains":["ethereum"],"owner_address":")" + owner + R"(",)" + proof);
  put("/solvency/attest", R"({"exchange_id":"ex-1","addresses":["0x01"],"liabilities_root":"0x00",)" + proof);
  // The end time is 3600 seconds after kNow, so the grant asked for has not yet expired on the
  // fixed clock.
  put("/delegations", R"({"wallet_id":"w1","delegator":")" + std::string(kOwner) +
                          R"(","delegate":"0x00000000000000000000000000000000000000d1","scope":{"chains":["ethereum"],)"
                          R"("max_value":10,"max_operations":3,"allowed_contracts":[]},"end_time":1790003600,)"
                          R"("owner_signature":")" + sig + R"(","timestamp":)" + ts + "}");
  put("/delegations/sub", R"({"parent_delegation_id":"grant-1","delegate":"0xd2","delegator_signature":")" + sig +
                              R"(","timestamp":)" + ts + "}");
  put("/delegations/heartbeat", R"({"delegation_id":"grant-1","delegate_signature":")" + sig + R"(","timestamp":)" + ts + "}");
  // The target is written with "grant-1" in place, because put compares it with the posts after
  // their parameters were filled in.
  put("/delegations/grant-1/revoke", R"({"owner_signature":")" + sig + R"(","timestamp":)" + ts + "}");
}
