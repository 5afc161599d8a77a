// The cross-chain engine routes through the real router: statuses and exact reply bytes, with
// ethers-made owner proofs (engine_proofs.mjs) and engines on the proofs' pinned clock.
#include <gtest/gtest.h>

#include <fstream>

#include "src/api/engines/engine_routes.h"
#include "src/network/registry/settings.h"
#include "src/settlement/settlement.h"
#include "src/solvency/solvency.h"
#include "src/universal_account/universal_account.h"
#include "src/witness/witness.h"
#include "tests/api/signing_fixture.h"

namespace tallowmar::api {
namespace {

using J = nlohmann::json;

// Exercises the universal account, settlement, witness and solvency routes and compares whole
// reply bodies, so key order and number format are under test too. Signatures are read from a JSON
// file, each made for one action and timestamp, so a body has to carry the timestamp its proof was
// signed at. EngineApi starts the engines on that same time, while the proof window is judged by
// the base fixture's `now`, which can be moved separately. Tests build their own fixture, so
// accounts, cycles and spent proofs start empty, and within a test later steps rely on earlier
// ones.
struct EngineProofs {
  J doc;
  static const EngineProofs& get() {
    static const EngineProofs p = [] {
      std::ifstream in(std::string(TALLOWMAR_API_TEST_DIR) + "/testdata/engine_proofs.json");
      return EngineProofs{J::parse(in)};
    }();
    return p;
  }
  // Lookups go through at(), so a name absent from the file throws and fails the test, where an
  // empty string could pass for a bad signature.
  std::string str(const char* key) const { return doc.at(key).get<std::string>(); }
  std::string sig(const char* name) const { return doc.at("proofs").at(name).get<std::string>(); }
  std::uint64_t t() const { return doc.at("timestamp").get<std::uint64_t>(); }
};
const EngineProofs& P() { return EngineProofs::get(); }

// 66 hex digits for the 33 bytes of a compressed key, and 64 for the 32 bytes below. Both are in
// lower case and without a 0x prefix because the account route returns them in that form and
// creation refuses the prefix.
const std::string kG = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string kB = "5866666666666666666666666666666666666666666666666666666666666666";

// The engines share one clock, clock_s, through lambdas that hold the fixture's address, so the
// fixture must not be copied or moved. The clock stands still unless a test changes it, which lets
// replies be compared with fixed times such as 1760000000.
struct EngineApi : testing::Api {
  std::int64_t clock_s = static_cast<std::int64_t>(EngineProofs::get().t());
  EngineApi() {
    router = rest::create_router(rest::engine_routes());
    app->universal_engine =
        std::make_shared<universal_account::UniversalAccountEngine>([this] { return clock_s; });
    app->settlement_engine = std::make_shared<settlement::SettlementEngine>(100, [this] { return clock_s; });
    app->witness_engine = std::make_shared<witness::WitnessEngine>(16, [this] { return clock_s; });
    app->solvency_engine = std::make_shared<solvency::SolvencyEngine>([this] { return clock_s; });
  }
  // A request as a local operator sends it (loopback, Host naming this machine).
  Answer local(boost::beast::http::verb method, std::string path, std::string body = {}) {
    rest::Request req;
    req.method = method;
    req.path = std::move(path);
    req.content_type = "application/json";
    req.host = "127.0.0.1:8080";
    req.body = std::move(body);
    req.peer = boost::asio::ip::make_address("127.0.0.1");
    auto done = boost::asio::co_spawn(io, rest::serve(router, *app, std::move(req)), boost::asio::use_future);
    // A context that has run out of work stays stopped until restarted. Running it to the end
    // before reading the future is what makes this call synchronous on a single thread.
    io.restart();
    io.run();
    auto r = done.get();
    return {r.status, r.body};
  }
};

// The registry settings live outside any fixture object, so they are reset before each test and
// the result does not depend on which test ran earlier.
class EngineRoutes : public ::testing::Test {
 protected:
  void SetUp() override { network::registry::testing::reset_settings(); }
};

// A null proof leaves out both the signature and the timestamp, which is how a request without any
// proof is made. Otherwise the name picks a signature from the file, such as "create_other" for a
// stranger's.
J create_body(const char* proof = "create") {
  J b = {{"secp256k1_group_key", kG}, {"ed25519_group_key", kB}, {"owner_address", P().str("owner")},
         {"threshold", 2},           {"committee_size", 3}};
  if (proof) {
    b["owner_signature"] = P().sig(proof);
    b["timestamp"] = P().t();
  }
  return b;
}

// Built with the JSON library so that quotes and other special characters in the text are escaped
// as in any JSON reply.
std::string err(const std::string& text) { return J{{"error", text}}.dump(); }

TEST_F(EngineRoutes, UniversalCreateRefusals) {
  const std::string owner = P().str("owner");
  // An empty reply means that only the status is compared. The 422 rows are bodies that do not fit
  // the declared types, such as a threshold of 70000 or "2"; the 400 rows fit them and are refused
  // afterwards for their content.
  struct Case {
    const char* why;
    J body;
    unsigned status;
    std::string reply;
  } cases[] = {
      {"no proof", create_body(nullptr), 403,
       err("Ownership proof required: include owner_signature and timestamp fields")},
      {"a stranger's proof", create_body("create_other"), 403, err("Signer is not owner_address " + owner)},
      {"0x prefix on a key", [] { auto b = create_body(); b["secp256k1_group_key"] = "0x" + kG; return b; }(), 400,
       err("Invalid secp256k1 key hex: Invalid character 'x' at position 1")},
      {"odd digits", [] { auto b = create_body(); b["ed25519_group_key"] = "abc"; return b; }(), 400,
       err("Invalid ed25519 key hex: Odd number of digits")},
      {"empty key: the engine's length text", [] { auto b = create_body(); b["secp256k1_group_key"] = ""; return b; }(),
       400, err("secp256k1 group key must be 33 bytes (compressed), got 0")},
      {"threshold out of range", [] { auto b = create_body(); b["threshold"] = 70000; return b; }(), 422, ""},
      {"threshold as a string", [] { auto b = create_body(); b["threshold"] = "2"; return b; }(), 422, ""},
      {"oversized owner", [] { auto b = create_body(); b["owner_address"] = std::string(257, 'a'); return b; }(), 400,
       err("owner_address too long (max 256 bytes)")},
  };
  for (const auto& c : cases) {
    // A new fixture for each row keeps quotas and accounts apart, so the zero totals checked below
    // speak for that row alone.
    EngineApi api;
    auto a = api.post("/universal/create", c.body);
    EXPECT_EQ(a.status, c.status) << c.why << ": " << a.body;
    if (!c.reply.empty()) { EXPECT_EQ(a.body, c.reply) << c.why; }
    EXPECT_EQ(api.get("/universal/stats").body,
              R"({"active_sends":0,"supported_chains":71,"total_accounts":0,"total_addresses":0})")
        << c.why;
  }
}

TEST_F(EngineRoutes, UniversalAccountLifecycle) {
  EngineApi api;
  const std::string owner = P().str("owner"), account = P().str("account");
  // The expected id comes from the proofs file, so it has to follow from the request and the
  // pinned clock, with nothing random in it.
  auto created = api.post("/universal/create", create_body());
  ASSERT_EQ(created.status, 200u) << created.body;
  EXPECT_EQ(created.body, R"({"account_id":")" + account +
                              R"(","chain_count":71,"committee_size":3,"created_at":1760000000,"is_active":true,)"
                              R"("owner_address":")" + owner + R"(","threshold":2})");
  // The proof authorised one creation.
  auto replay = api.post("/universal/create", create_body());
  // The repeated body is refused for its spent proof, not as a second account, so the proof is
  // judged before the engine is asked.
  EXPECT_EQ(replay.status, 403u);
  EXPECT_EQ(replay.body, err("Ownership proof already used"));

  auto shown = api.get("/universal/account/" + account);
  EXPECT_EQ(shown.json()["secp256k1_group_key"], kG);
  EXPECT_EQ(shown.json()["ed25519_group_key"], kB);
  auto addresses = api.get("/universal/addresses/" + account).json();
  EXPECT_EQ(addresses["chain_count"], 71);
  // Compared as parsed JSON, so here the order of the keys does not matter, unlike in the
  // comparisons of whole bodies.
  EXPECT_EQ(addresses["addresses"]["ethereum"],
            (J{{"address", "0xdec3354a769fa54c32ba296967cb23422eff3283"}, {"curve_type", "Secp256k1"}, {"is_active", true}}));
  EXPECT_EQ(addresses["addresses"]["solana"]["curve_type"], "Ed25519");
  EXPECT_EQ(api.get("/universal/lookup/0xdec3354a769fa54c32ba296967cb23422eff3283").body,
            R"({"account_id":")" + account + R"(","chain_count":71,"is_active":true,"owner_address":")" + owner + "\"}");
  // The lookup compares addresses byte for byte: the same address with DEC in capitals is not
  // found.
  EXPECT_EQ(api.get("/universal/lookup/0xDEC3354a769fa54c32ba296967cb23422eff3283").body,
            err("No universal account found for this address"));
  EXPECT_EQ(api.get("/universal/owner/" + owner).json()["count"], 1);
  // An owner without accounts is answered with an empty list, not an error.
  EXPECT_EQ(api.get("/universal/owner/0x2C7536e3605d9c16a7a3d7b1898e529396a65c23").body, R"({"accounts":[],"count":0})");
  EXPECT_EQ(api.get("/universal/balance/" + account).body,
            R"({"account_id":")" + account + R"(","chains":[],"last_aggregated":1760000000,"total_chains":0})");
  // For an existing account an unknown chain yields a zero-filled balance that echoes the chain
  // name. Only an unknown account is an error, as the loop below shows.
  EXPECT_EQ(api.get("/universal/balance/" + account + "/not-a-chain").body,
            R"({"address":"","chain":"not-a-chain","last_updated":0,"native_balance":"0","native_symbol":"","tokens":[]})");
  for (const char* path : {"/universal/account/ua-0", "/universal/addresses/ua-0", "/universal/balance/ua-0",
                           "/universal/balance/ua-0/ethereum"})
    EXPECT_EQ(api.get(path).body, err("Universal account not found")) << path;
  EXPECT_EQ(api.get("/universal/stats").body,
            R"({"active_sends":0,"supported_chains":71,"total_accounts":1,"total_addresses":71})");

  // Sends: the proof is checked before the account exists; balances are empty, so no route.
  J send = {{"account_id", account}, {"to", "0x" + std::string(40, 'a')}, {"amount", "5"}, {"token", "ETH"},
            {"owner_signature", P().sig("send")}, {"timestamp", P().t()}};
  // The preview takes the same body without a proof, since it moves nothing.
  J route = send;
  route.erase("owner_signature");
  route.erase("timestamp");
  const std::string no_chain = err("No chain has sufficient ETH balance to send 5 for account " + account);
  EXPECT_EQ(api.post("/universal/route", route).body, no_chain);
  auto stranger = send;
  // The stranger is refused for the signature, not for the empty balance, so the signer is judged
  // before a route is sought.
  stranger["owner_signature"] = P().sig("send_other");
  EXPECT_EQ(api.post("/universal/send", stranger).body, err("Signer is not the owner of universal account " + account));
  auto missing = send;
  missing["account_id"] = "ua-0";
  // Recovery over another account id yields some other signer, so the missing account is named.
  EXPECT_EQ(api.post("/universal/send", missing).body, err("Account ua-0 not found"));
  auto sent = api.post("/universal/send", send);
  EXPECT_EQ(sent.status, 400u);
  EXPECT_EQ(sent.body, no_chain);
  // A send that failed spent nothing: the same proof is judged again, and fails the same way.
  EXPECT_EQ(api.post("/universal/send", send).body, no_chain);
  EXPECT_EQ(api.app->used_proofs->size(), 1u);  // the account's creation proof only
  // Amounts travel as strings; the number 5 does not fit the declared type and is refused at the
  // parse.
  route["amount"] = 5;
  EXPECT_EQ(api.post("/universal/route", route).status, 422u);
  EXPECT_EQ(api.get("/universal/send/send-0").body, err("Send operation not found"));

  // Deactivation: a stranger's proof, then the owner's, then a fresh proof for the same again.
  J off = {{"account_id", account}, {"owner_address", owner}, {"owner_signature", P().sig("deactivate_other")},
           {"timestamp", P().t()}};
  EXPECT_EQ(api.post("/universal/deactivate", off).body, err("Signer is not the owner of universal account " + account));
  off["owner_signature"] = P().sig("deactivate");
  EXPECT_EQ(api.post("/universal/deactivate", off).body, R"({"account_id":")" + account + R"(","status":"deactivated"})");
  // The accepted deactivation spent its proof. Reusing it would be refused as used before the
  // account's state was looked at, so a second signature, made one second later, is needed to
  // reach this message.
  off["owner_signature"] = P().sig("deactivate_again");
  off["timestamp"] = P().t() + 1;
  EXPECT_EQ(api.post("/universal/deactivate", off).body, err("Account " + account + " is already deactivated"));
  EXPECT_EQ(api.get("/universal/account/" + account).json()["is_active"], false);
  // The body still holds the proof fields, which the preview tolerates. The answer is now the
  // account's state, where the same account earlier got the missing balance.
  EXPECT_EQ(api.post("/universal/route", send).body, err("Account " + account + " is deactivated"));
  // A deactivated account's 71 addresses stay in the totals.
  EXPECT_EQ(api.get("/universal/stats").json()["total_addresses"], 71);
}

// The window is inclusive and symmetric: a clock 300 seconds ahead or behind passes, 301 fails,
// and the message gives the absolute difference, so -301 also reads 301s. Only `now` moves, not
// the engines' clock. Each offset needs a new fixture because the same proof is used in all four
// and would be spent after the first success.
TEST_F(EngineRoutes, UniversalProofWindow) {
  for (auto [offset, status] : {std::pair{300, 200u}, {-300, 200u}, {301, 403u}, {-301, 403u}}) {
    EngineApi api;
    api.now = P().t() + offset;
    auto a = api.post("/universal/create", create_body());
    EXPECT_EQ(a.status, status) << offset << ": " << a.body;
    if (status == 403u) {
      EXPECT_EQ(a.body, err("Timestamp too old or too far in the future (diff=301s, max=300s)")) << offset;
    }
  }
}

TEST_F(EngineRoutes, UniversalCreateIsRateLimited) {
  EngineApi api;
  unsigned refused = 0;
  // The requests carry no proof, so the first ten are refused anyway, yet each takes a unit of the
  // quota and the eleventh gets the 429.
  for (int i = 0; i < 11; ++i) {
    auto a = api.post("/universal/create", create_body(nullptr));
    if (a.status == 429u) {
      ++refused;
      EXPECT_EQ(a.body, err("Rate limit exceeded for /universal/create (max 10/min)"));
    }
  }
  EXPECT_EQ(refused, 1u);
  EXPECT_EQ(api.post("/universal/create", create_body(nullptr), "10.0.0.2").status, 403u);  // another client
}

// The preview reads a body of up to 2 MiB: a client's unit is taken before the parse, so a body
// that is not even JSON costs one, and past the quota nothing more is parsed.
TEST_F(EngineRoutes, UniversalRouteTakesItsUnitBeforeTheParse) {
  EngineApi api;
  // Invalid from the second character, since an object has to go on with a key or a closing brace.
  // The 400 therefore comes from the parse, after the unit was taken.
  const std::string not_json = "{" + std::string(1000, '[');
  for (int i = 0; i < 50; ++i) {
    auto a = api.local(boost::beast::http::verb::post, "/universal/route", not_json);
    ASSERT_EQ(a.status, 400u) << i << ": " << a.body;
  }
  auto refused = api.local(boost::beast::http::verb::post, "/universal/route", not_json);
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, err("Rate limit exceeded for /universal/route (max 50/min)"));
  // A valid body from another address gets as far as the engine, which names the missing account.
  // The exhausted quota belongs to the first client only.
  J route = {{"account_id", "ua-0"}, {"to", "0x" + std::string(40, 'a')}, {"amount", "5"}, {"token", "ETH"}};
  EXPECT_EQ(api.post("/universal/route", route, "10.0.0.2").body, err("Account ua-0 not found")) << "another client";
}

// --- settlement ---

J intent_body(const char* proof, std::string sender = "w-owned") {
  // The amount has leading zeros and the token is null on purpose: the intent hash is taken over
  // the normalised values, so "005" enters it as 5 and the null token as nothing between two
  // colons.
  return {{"sender_wallet_id", sender}, {"recipient_wallet_id", "w-payee"}, {"chain", "ethereum"}, {"amount", "005"},
          {"token", nullptr},          {"owner_signature", P().sig(proof)},  {"timestamp", P().t()}};
}

TEST_F(EngineRoutes, SettlementIntake) {
  EngineApi api;
  // Subscribed before the post so that the event it causes is there to be received.
  auto sub = api.app->broadcaster->subscribe();
  EXPECT_EQ(api.get("/settlement/history").body, R"({"count":0,"cycles":[]})");
  auto ok = api.post("/settlement/submit-intent", intent_body("settlement"));
  ASSERT_EQ(ok.status, 200u) << ok.body;
  // Declared key order, and ethers' Keccak-256 of "w-owned:w-payee:ethereum:5::1760000000".
  EXPECT_EQ(ok.body, R"({"intent_hash":")" + P().doc["intents"]["plain"].get<std::string>() + R"(","cycle_id":1})");
  auto event = sub.try_recv();
  // The event is a variant, and its first alternative is the one holding the JSON text read below.
  // Asserting the index first keeps std::get from throwing on another kind.
  ASSERT_TRUE(event && event->index() == 0);
  EXPECT_EQ(std::get<0>(*event)->json,
            R"({"type":"SettlementIntentSubmitted","cycle_id":1,"intent_hash":")" +
                P().doc["intents"]["plain"].get<std::string>() +
                R"(","sender_wallet":"w-owned","recipient_wallet":"w-payee"})");
  EXPECT_EQ(api.get("/settlement/cycle/current").body,
            R"({"cycle_id":1,"status":"open","intent_count":1,"opened_at":1760000000,"closed_at":null})");
  EXPECT_EQ(api.get("/settlement/cycle/1").json()["intent_count"], 1);
  EXPECT_EQ(api.get("/settlement/cycle/2").body, err("Settlement cycle 2 not found"));
  // A cycle id that is not a number is refused as a malformed path, whereas a number without a
  // cycle gets the not-found text above.
  EXPECT_EQ(api.get("/settlement/cycle/x").status, 400u);

  // Rows with an empty reply check the status alone. Those built on the "settlement" proof reuse
  // one that is already spent, so an answer about a field, the owner lookup or the time window
  // shows that this check comes before the one for used proofs. The large amount is 2^128, one
  // more than 128 bits can hold, and the stale timestamp is 301 seconds back, one past the limit.
  struct Case {
    const char* why;
    J body;
    std::string peer;
    unsigned status;
    std::string reply;
  } cases[] = {
      {"replayed proof", intent_body("settlement"), "10.0.0.1", 403, err("Ownership proof already used")},
      {"stranger", intent_body("settlement_other"), "10.0.0.1", 403, err("Signer does not match sender wallet owner")},
      {"zero owner from a remote caller", intent_body("settlement_zero", "w-zero"), "10.0.0.1", 403,
       err("wallet has no registered owner")},
      {"owner lookup down", intent_body("settlement", "w-down"), "10.0.0.1", 503,
       err("On-chain ownership lookup failed: RPC request failed: refused")},
      {"257-byte sender", [] { auto b = intent_body("settlement"); b["sender_wallet_id"] = std::string(257, 'w'); return b; }(),
       "10.0.0.1", 400, err("sender_wallet_id is required (max 256 chars)")},
      {"empty recipient", [] { auto b = intent_body("settlement"); b["recipient_wallet_id"] = ""; return b; }(), "10.0.0.1",
       400, err("recipient_wallet_id is required (max 256 chars)")},
      {"fraction", [] { auto b = intent_body("settlement"); b["amount"] = "1.5"; return b; }(), "10.0.0.1", 400,
       err("amount must be a valid unsigned integer")},
      {"2^128", [] { auto b = intent_body("settlement"); b["amount"] = "340282366920938463463374607431768211456"; return b; }(),
       "10.0.0.1", 400, err("amount must be a valid unsigned integer")},
      {"number amount", [] { auto b = intent_body("settlement"); b["amount"] = 5; return b; }(), "10.0.0.1", 422, ""},
      {"stale proof", [] { auto b = intent_body("settlement"); b["timestamp"] = P().t() - 301; return b; }(), "10.0.0.1",
       403, err("Ownership verification failed: Timestamp too old or too far in the future (diff=301s, max=300s)")},
  };
  for (const auto& c : cases) {
    auto a = api.post("/settlement/submit-intent", c.body, c.peer);
    EXPECT_EQ(a.status, c.status) << c.why << ": " << a.body;
    if (!c.reply.empty()) { EXPECT_EQ(a.body, c.reply) << c.why; }
  }
  EXPECT_EQ(api.get("/settlement/cycle/current").json()["intent_count"], 1);  // nothing more was filed
}

TEST_F(EngineRoutes, SettlementZeroOwnerFromTheOperatorAndSameWallet) {
  EngineApi api;
  // The same body that gets 403 from a remote address is accepted from the local operator: a
  // wallet whose owner is the zero address can be used from this machine only.
  auto local = api.local(boost::beast::http::verb::post, "/settlement/submit-intent",
                         intent_body("settlement_zero", "w-zero").dump());
  EXPECT_EQ(local.status, 200u) << local.body;
  auto same = intent_body("settlement_2");
  same["recipient_wallet_id"] = "w-owned";
  // Two seconds on, because that is the time the "settlement_2" proof was signed at.
  same["timestamp"] = P().t() + 2;
  EXPECT_EQ(api.post("/settlement/submit-intent", same).body,
            err("Failed to submit intent: Sender and recipient cannot be the same wallet"));
}

// A sender wallet past its share of the cycle is answered 429 with the figures, and its proof is
// given back.
TEST_F(EngineRoutes, ASenderPastItsShareOfTheCycleIsRefusedWith429) {
  EngineApi api;
  // The third argument is the capacity of a cycle and the fourth the share of one sender. With
  // room for 8 and a share of 1, the second intent meets the sender's limit while the cycle still
  // has space.
  api.app->settlement_engine =
      std::make_shared<settlement::SettlementEngine>(100, [&] { return api.clock_s; }, 8, /*share=*/1);
  auto first = api.post("/settlement/submit-intent", intent_body("settlement"));
  ASSERT_EQ(first.status, 200u) << first.body;
  auto next = intent_body("settlement_2");
  next["timestamp"] = P().t() + 2;
  auto refused = api.post("/settlement/submit-intent", next);
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body,
            err("Failed to submit intent: Cycle 1 holds 1 intents of sender wallet w-owned (max 1 per sender wallet)"));
  // Spent proofs are looked up by their signature. Its absence means the sender can submit the
  // same signed intent again later.
  EXPECT_FALSE(api.app->used_proofs->contains(P().sig("settlement_2")));
  EXPECT_EQ(api.get("/settlement/cycle/current").json()["intent_count"], 1);
}

// A full cycle answers 503 with the reason, gives the proof back and keeps the intent it holds.
TEST_F(EngineRoutes, AFullSettlementCycleRefusesNewIntentsWith503) {
  EngineApi api;
  // Room for a single intent, so the first one fills the cycle.
  api.app->settlement_engine = std::make_shared<settlement::SettlementEngine>(100, [&] { return api.clock_s; }, 1);
  auto first = api.post("/settlement/submit-intent", intent_body("settlement"));
  ASSERT_EQ(first.status, 200u) << first.body;
  auto next = intent_body("settlement_2");
  next["timestamp"] = P().t() + 2;
  auto refused = api.post("/settlement/submit-intent", next);
  // A full cycle concerns every sender and is a 503, while a sender's own excess is a 429.
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, err("Failed to submit intent: Cycle 1 is full (1 intents max)"));
  EXPECT_FALSE(api.app->used_proofs->contains(P().sig("settlement_2")));  // not spent on a refusal
  // Being full does not close the cycle: it stays open with no closing time, and so nothing
  // appears in the history.
  EXPECT_EQ(api.get("/settlement/cycle/current").body,
            R"({"cycle_id":1,"status":"open","intent_count":1,"opened_at":1760000000,"closed_at":null})");
  EXPECT_EQ(api.get("/settlement/history").body, R"({"count":0,"cycles":[]})");
}

TEST_F(EngineRoutes, SettlementIsRateLimited) {
  EngineApi api;
  unsigned limited = 0;
  // Signed by a stranger, so no request is ever accepted; refusals count all the same, and the
  // 51st meets the limit of 50. The message names the /settlement group instead of the full path.
  for (int i = 0; i < 51; ++i) {
    auto a = api.post("/settlement/submit-intent", intent_body("settlement_other"));
    if (a.status == 429u) {
      ++limited;
      EXPECT_EQ(a.body, err("Rate limit exceeded for /settlement (max 50/min)"));
    }
  }
  EXPECT_EQ(limited, 1u);
  EXPECT_EQ(api.post("/settlement/submit-intent", intent_body("settlement_other"), "10.0.0.9").status, 403u);
}

// --- witness ---

TEST_F(EngineRoutes, Witness) {
  EngineApi api;
  auto a = api.post("/witness/request", J{{"source_chain", "Bitcoin"}, {"tx_hash", "ab12"}});
  ASSERT_EQ(a.status, 200u) << a.body;
  const std::string id = a.json()["request_id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(a.body, R"({"request_id":")" + id + R"(","status":"pending"})");
  EXPECT_EQ(api.get("/witness/status/" + id).body, R"({"request_id":")" + id + R"(","status":"pending"})");
  // Read from the engine directly, because the replies show only the id and the status.
  auto session = api.app->witness_engine->get_session(id);
  ASSERT_TRUE(session);
  // The requester is the address of the connection; the body has no say in it.
  EXPECT_EQ(session->request.requester, "10.0.0.1");
  // An absent min_confirmations becomes 1, while an explicit 0, sent below, is kept as 0 and not
  // replaced by the default.
  EXPECT_EQ(session->request.min_confirmations, 1u);
  EXPECT_EQ(session->request.chain_type, witness::ChainType::Utxo);
  auto zero = api.post("/witness/request", J{{"source_chain", "x"}, {"tx_hash", "1"}, {"min_confirmations", 0}});
  EXPECT_EQ(api.app->witness_engine->get_session(zero.json()["request_id"])->request.min_confirmations, 0u);

  // When both fields are empty the transaction hash is reported, so it is checked first. The
  // lengths 129 and 257 are each one past their limit, and 4294967296 is 2^32, one more than an
  // unsigned 32-bit field can hold, so it fails at the parse with a 422.
  struct Case {
    J body;
    unsigned status;
    std::string reply;
  } cases[] = {
      {{{"source_chain", ""}, {"tx_hash", ""}}, 400, err("Transaction hash cannot be empty")},
      {{{"source_chain", ""}, {"tx_hash", "1"}}, 400, err("Source chain cannot be empty")},
      {{{"source_chain", "x"}, {"tx_hash", std::string(129, 'a')}}, 400, err("tx_hash too long (max 128 bytes)")},
      {{{"source_chain", std::string(257, 'c')}, {"tx_hash", "1"}}, 400, err("source_chain too long (max 256 bytes)")},
      {{{"source_chain", "x"}}, 422, ""},
      {{{"source_chain", "x"}, {"tx_hash", "1"}, {"min_confirmations", 4294967296}}, 422, ""},
  };
  for (const auto& c : cases) {
    auto got = api.post("/witness/request", c.body, "10.0.0.7");
    EXPECT_EQ(got.status, c.status) << c.body.dump() << ": " << got.body;
    if (!c.reply.empty()) { EXPECT_EQ(got.body, c.reply) << c.body.dump(); }
  }
  EXPECT_EQ(api.get("/witness/status/nope").body, err("Witness request not found"));
  // The request exists but is still pending, and until it is attested the answer is the same as
  // for an unknown id.
  EXPECT_EQ(api.get("/witness/attestation/" + id).body, err("Attestation not found"));
}

// --- solvency ---

TEST_F(EngineRoutes, Solvency) {
  EngineApi api;
  const std::string owner = P().str("owner"), exchange = P().str("exchange");
  EXPECT_EQ(api.get("/solvency/exchanges").body, R"({"count":0,"exchanges":[]})");
  J reg = {{"name", "Kestrel Exchange"}, {"chains", {"ethereum", "bitcoin"}}, {"owner_address", owner},
           {"owner_signature", P().sig("register_other")}, {"timestamp", P().t()}};
  EXPECT_EQ(api.post("/solvency/register", reg).body, err("Signer is not owner_address " + owner));
  // Only the signature is removed. A timestamp alone does not count as a proof, so the reply is
  // the one for a missing proof.
  reg.erase("owner_signature");
  EXPECT_EQ(api.post("/solvency/register", reg).body,
            err("Ownership proof required: include owner_signature and timestamp fields"));
  reg["owner_signature"] = P().sig("register");
  // As with accounts, the exchange id is known beforehand from the proofs file, so registration
  // has to derive it from its input.
  EXPECT_EQ(api.post("/solvency/register", reg).body, R"({"exchange_id":")" + exchange + R"(","status":"registered"})");
  EXPECT_EQ(api.get("/solvency/exchanges").body,
            R"({"count":1,"exchanges":[{"chains":["ethereum","bitcoin"],"exchange_id":")" + exchange +
                R"(","is_active":true,"last_attestation_at":0,"name":"Kestrel Exchange","owner_address":")" + owner +
                R"(","total_attestations":0}]})");

  // The doubled prefix is deliberate: this root is accepted further down, so repeated 0x prefixes
  // are stripped before the 64 digits are read as 32 bytes.
  const std::string root = "0x0x" + std::string(64, 'a');
  J att = {{"exchange_id", exchange}, {"addresses", {{"ethereum", J::array()}}}, {"liabilities_root", root},
           {"owner_signature", P().sig("attest_other")}, {"timestamp", P().t()}};
  EXPECT_EQ(api.post("/solvency/attest", att).body, err("Signer is not the owner of exchange " + exchange));
  // 62 digits make 31 bytes. The stranger's signature is still in the body at this point, so the
  // complaint about the root shows that its format is checked before the signer.
  att["liabilities_root"] = std::string(62, 'a');
  EXPECT_EQ(api.post("/solvency/attest", att).body, err("liabilities_root must be 32 bytes of hex"));
  att["liabilities_root"] = root;
  // A number in place of an address string fails at the parse. The empty list afterwards is
  // written as J::array() because plain braces would give null.
  att["addresses"] = {{"ethereum", {1}}};
  EXPECT_EQ(api.post("/solvency/attest", att).status, 422u);
  att["addresses"] = {{"ethereum", J::array()}};
  att["owner_signature"] = P().sig("attest");
  auto ok = api.post("/solvency/attest", att);
  ASSERT_EQ(ok.status, 200u) << ok.body;
  const std::string attestation = ok.json()["attestation_id"];
  // The id is not fixed beforehand, so only its prefix is checked and the value is carried into
  // the next request.
  EXPECT_TRUE(attestation.starts_with("att-"));
  EXPECT_EQ(api.get("/solvency/attestation/" + attestation).body,
            R"({"attestation_id":")" + attestation + R"(","status":"pending"})");
  EXPECT_EQ(api.post("/solvency/attest", att).body, err("Ownership proof already used"));
  EXPECT_EQ(api.get("/solvency/attestation/att-0").body, err("Attestation not found"));
  // An attestation was just filed, but it is pending, and a pending one does not count as the
  // latest.
  EXPECT_EQ(api.get("/solvency/exchange/" + exchange + "/latest").body, err("No attestations found"));
  // The history does not check that the exchange exists: an unknown id gets an empty list that
  // repeats it.
  EXPECT_EQ(api.get("/solvency/exchange/ex-unknown/history").body,
            R"({"attestations":[],"count":0,"exchange_id":"ex-unknown"})");
}

TEST_F(EngineRoutes, EnginesMissingAreRefusedNotGuessed) {
  // The base fixture is used directly because it sets up no engines. Each of the four groups then
  // has to answer 503 instead of returning empty data that could be taken for a real result.
  testing::Api api;
  api.router = rest::create_router(rest::engine_routes());
  EXPECT_EQ(api.get("/universal/stats").status, 503u);
  EXPECT_EQ(api.get("/settlement/history").body, err("Settlement engine is not running"));
  EXPECT_EQ(api.get("/witness/status/x").status, 503u);
  EXPECT_EQ(api.get("/solvency/exchanges").status, 503u);
}

}  // namespace
}  // namespace tallowmar::api
