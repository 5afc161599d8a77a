// Delegated signing over real HTTP: a grant made through POST /delegations lets its delegate ask for
// signatures with its own proof, and /sign and /sign-batch refuse what the committee would refuse.
// Proofs are made by ethers (delegation_proofs.mjs, and the grants' at run time over their terms).
#include <gtest/gtest.h>

#include "src/crypto/bound_action.h"
#include "src/delegation/routes.h"
#include "src/network/registry/settings.h"
#include "tests/api/ethers_proofs.h"
#include "tests/api/served.h"

namespace tallowmar::api::testing {
namespace {

using J = nlohmann::json;
namespace http = boost::beast::http;

// Addresses by short name ("owner", "d1", "d2") and proofs by a key of the form
// signer:wallet:message:offset, where the offset is the number of seconds added to `t` when
// signing.
struct DelegationKeys {
  std::uint64_t t = 0;
  std::map<std::string, std::string> addr, sig;
  static const DelegationKeys& get() {
    // Read once, on first use, and shared by the tests after that. If the file cannot be opened,
    // J::parse throws on the empty input, so the test stops here and not later with blank proofs.
    static const DelegationKeys k = [] {
      std::ifstream in(std::string(TALLOWMAR_API_TEST_DIR) + "/testdata/delegation_proofs.json");
      auto doc = J::parse(in);
      DelegationKeys out;
      out.t = doc["timestamp"];
      for (auto& [n, v] : doc["addresses"].items()) out.addr[n] = v;
      for (auto& [n, v] : doc["proofs"].items()) out.sig[n] = v;
      return out;
    }();
    return k;
  }
};
const DelegationKeys& DK() { return DelegationKeys::get(); }

// The ASCII bytes of "hello", as the command check further down spells out.
const std::string kHello = "0x68656c6c6f";
const std::string kWorld = "0x776f726c64";

std::vector<rest::Route> signing_and_delegation_routes() {
  auto routes = rest::signing_routes();
  for (auto& r : delegation::delegation_routes()) routes.push_back(std::move(r));
  return routes;
}

struct DelegatedApi : Served {
  std::shared_ptr<delegation::DelegationEngine> engine;

  // The delegation routes are served before the engine is attached, so no request may be sent
  // until this constructor is done. The engine follows api.now, and setting that one clock moves
  // the grants' time along with the proofs' time.
  DelegatedApi() : Served(signing_and_delegation_routes()) {
    network::registry::testing::reset_settings();
    engine = std::make_shared<delegation::DelegationEngine>(std::nullopt, [this] { return api.now.load(); });
    api.app->delegation_engine = engine;
  }
  // Requests arrive from loopback, which matters for the row without a proof: being local must not
  // stand in for the delegate's signature.
  HttpAnswer post(const std::string& path, const J& body) {
    return http_call("127.0.0.1", port, http::verb::post, path, body.dump());
  }
  HttpAnswer get(const std::string& path) { return http_call("127.0.0.1", port, http::verb::get, path); }

  // A root grant to d1 on "w-owned", made with the owner's proof at base + offset.
  std::string grant(int offset, J scope = nullptr) {
    // The signed use limit has to equal the one the endpoint reads from the body: a scope of
    // {"max_operations": 1} signs 1, and no scope signs 0 and sends none.
    const std::uint64_t max_ops = scope.is_null() ? 0 : scope.value("max_operations", std::uint64_t{0});
    const std::string action = crypto::auth::delegation_action(DK().addr.at("owner"),
                                                               {DK().addr.at("d1"), 0, 0, 0, true, max_ops});
    J b = {{"wallet_id", "w-owned"},
           {"delegator", DK().addr.at("owner")},
           {"delegate", DK().addr.at("d1")},
           {"owner_signature", ethers_sign(kOwnerKey, "w-owned", action, DK().t + offset)},
           {"timestamp", DK().t + offset}};
    if (!scope.is_null()) b["scope"] = scope;
    auto a = post("/delegations", b);
    EXPECT_EQ(a.status, 200u) << a.body;
    // Gives an empty string if the grant was refused, after the expectation above has recorded the
    // failure.
    return a.json().value("delegation_id", "");
  }
};

// A delegated item: `who`'s proof over `message` at base + offset, naming `delegate` and `grant`.
J delegated(const std::string& grant, const std::string& who, const std::string& message, int offset,
            const std::string& delegate) {
  // `who` picks the signature and `delegate` the address that is claimed, so a row can send d2's
  // proof under d1's name. Only combinations present in the file can be used; at() throws for
  // others.
  return {{"wallet_id", "w-owned"},
          {"message", message},
          {"delegation_id", grant},
          {"delegate_address", delegate},
          {"owner_signature", DK().sig.at(who + ":w-owned:" + message + ":" + std::to_string(offset))},
          {"timestamp", DK().t + offset}};
}

TEST(DelegatedSigning, TheDelegatesProofAndTheGrantDecideAndAProofServesOnce) {
  DelegatedApi s;
  // The clock stands still at the base time, so offsets of a few seconds fall within the 300 s
  // window.
  s.api.now = DK().t;
  const std::string d1 = DK().addr.at("d1"), d2 = DK().addr.at("d2");
  const std::string g = s.grant(0, {{"max_operations", 1}});
  ASSERT_FALSE(g.empty());

  J no_id = delegated(g, "d1", kHello, 0, d1);
  no_id["delegation_id"] = "";
  J no_delegate = delegated(g, "d1", kHello, 0, d1);
  no_delegate.erase("delegate_address");
  J short_delegate = delegated(g, "d1", kHello, 0, "0x1234");
  J no_proof = delegated(g, "d1", kHello, 0, d1);  // from loopback: the node wallet never signs for a delegate
  no_proof.erase("owner_signature");
  J moved_time = delegated(g, "d1", kHello, 0, d1);
  moved_time["timestamp"] = DK().t + 7;  // the signature no longer recovers to d1
  // Signed at base + 1 but sent as base + 400, so the signer would not match either. The answer
  // names the time (400 s against at most 300 s), which shows that the window is checked first.
  J stale = delegated(g, "d1", kHello, 1, d1);
  stale["timestamp"] = DK().t + 400;
  struct Row {
    const char* what;
    J body;
    unsigned status;
    std::string error;
  };
  // The rows follow the checks inwards: the fields, the presence of a proof, its signer and time,
  // then the grant. In the last two rows the proof itself holds, so it is the grant that refuses
  // them.
  const Row rows[] = {
      {"an empty grant id", no_id, 400, "delegation_id must not be empty"},
      {"no delegate", no_delegate, 400, "delegate_address is required with delegation_id"},
      {"a delegate that is no address", short_delegate, 400,
       "Invalid delegate_address: expected \"0x\" followed by 40 hex digits"},
      {"no proof, even from loopback", no_proof, 403,
       "Delegate proof required: include owner_signature and timestamp, signed by the delegate"},
      {"another key's proof", delegated(g, "d2", kHello, 0, d1), 403, "Signer does not match delegate " + d1},
      {"a proof whose timestamp was changed", moved_time, 403, "Signer does not match delegate " + d1},
      {"a proof outside its window", stale, 403,
       "Delegate verification failed: Timestamp too old or too far in the future (diff=400s, max=300s)"},
      {"the other key naming itself", delegated(g, "d2", kHello, 0, d2), 403,
       "Delegation rejected: Delegate address mismatch: expected " + d1 + ", got " + d2},
      {"an unknown grant", delegated("del_none", "d1", kHello, 2, d1), 403,
       "Delegation rejected: Delegation del_none not found"},
  };
  for (const Row& row : rows) {
    auto a = s.post("/sign", row.body);
    EXPECT_EQ(a.status, row.status) << row.what << ": " << a.body;
    EXPECT_EQ(a.error(), row.error) << row.what;
  }
  EXPECT_TRUE(s.api.drain().empty()) << "a refused request reached the command loop";

  // The proof refused with the unknown grant was not spent: it still serves the real one.
  auto ok = s.post("/sign", delegated(g, "d1", kHello, 2, d1));
  ASSERT_EQ(ok.status, 200u) << ok.body;
  auto commands = s.api.drain();
  ASSERT_EQ(commands.size(), 1u);
  const auto& cmd = std::get<rest::RequestSignature>(commands[0]);
  EXPECT_EQ(cmd.request_id, ok.json()["request_id"]);
  EXPECT_EQ(cmd.delegation_id, g);
  EXPECT_EQ(cmd.delegate_address, d1);
  // The proof and its timestamp travel on together in the command, because the signature can only
  // be checked against the time it was made over.
  EXPECT_EQ(cmd.owner_signature, DK().sig.at("d1:w-owned:" + kHello + ":2"));
  EXPECT_EQ(cmd.timestamp, DK().t + 2);
  EXPECT_FALSE(cmd.owner_address) << "no owner authorised this request";
  EXPECT_EQ(cmd.message, (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));

  auto again = s.post("/sign", delegated(g, "d1", kHello, 2, d1));
  EXPECT_EQ(again.status, 403u);
  EXPECT_EQ(again.error(), "Delegate proof already used");

  // The endpoint counts no use (each member counts one as it admits the request): a grant of one
  // operation still takes a second request here.
  auto second = s.post("/sign", delegated(g, "d1", kHello, 3, d1));
  EXPECT_EQ(second.status, 200u) << second.body;
  auto status = s.get("/delegations/" + g + "/status");
  ASSERT_EQ(status.status, 200u) << status.body;
  EXPECT_EQ(status.json()["operations_used"], 0);
  EXPECT_EQ(status.json()["status"], "active");

  // Has the same wallet, signer and timestamp as the grant's own proof, but signs another action,
  // so it is a different proof and is not taken for one already used.
  auto revoked = s.post("/delegations/" + g + "/revoke",
                        {{"owner_signature", ethers_sign(kOwnerKey, "w-owned", crypto::auth::revoke_delegation_action(g), DK().t)},
                         {"timestamp", DK().t}});
  ASSERT_EQ(revoked.status, 200u) << revoked.body;
  // Uses a proof not sent before, so the refusal can only come from the revoked grant and not from
  // reuse.
  auto after = s.post("/sign", delegated(g, "d1", kHello, 4, d1));
  EXPECT_EQ(after.status, 403u);
  EXPECT_EQ(after.error(), "Delegation rejected: Delegation is not active (status: revoked)");
}

TEST(DelegatedSigning, BatchItemsAreAuthorisedOneByOne) {
  DelegatedApi s;
  s.api.now = DK().t;
  const std::string d1 = DK().addr.at("d1");
  const std::string g = s.grant(1);
  // The owner's proof comes from the other set and has its own timestamp. The clock stands at
  // DK().t, so the two sets must have been signed close enough together for both to be accepted.
  J owner_item = {{"wallet_id", "w-owned"},
                  {"message", kHello},
                  {"owner_signature", Proofs::get().sig.at("sign_hello")},
                  {"timestamp", Proofs::get().timestamp}};
  // The first and last items are identical, and the second claims d1 with d2's signature. Two of
  // the four can pass: the first and the owner's.
  J items = J::array({delegated(g, "d1", kWorld, 0, d1), delegated(g, "d2", kHello, 0, d1), owner_item,
                      delegated(g, "d1", kWorld, 0, d1)});
  auto a = s.post("/sign-batch", {{"items", items}});
  // The batch answers 200 although two items fail; success and failure are reported item by item,
  // in the order sent.
  ASSERT_EQ(a.status, 200u) << a.body;
  auto doc = a.json();
  EXPECT_EQ(doc["submitted"], 2);
  EXPECT_EQ(doc["failed"], 2);
  const auto& results = doc["results"];
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0]["status"], "submitted");
  EXPECT_EQ(results[1]["error"], "Signer does not match delegate " + d1);
  EXPECT_EQ(results[2]["status"], "submitted");
  EXPECT_EQ(results[3]["error"], "Delegate proof already used") << "a proof is one request, within a batch too";

  auto commands = s.api.drain();
  ASSERT_EQ(commands.size(), 2u);
  // Commands keep the order of the accepted items. A command names either the grant and its
  // delegate or the owner's address, so it stays clear who authorised it.
  const auto& by_delegate = std::get<rest::RequestSignature>(commands[0]);
  EXPECT_EQ(by_delegate.delegation_id, g);
  EXPECT_EQ(by_delegate.delegate_address, d1);
  EXPECT_FALSE(by_delegate.owner_address);
  const auto& by_owner = std::get<rest::RequestSignature>(commands[1]);
  EXPECT_FALSE(by_owner.delegation_id);
  EXPECT_EQ(by_owner.owner_address, Proofs::get().owner);
}

TEST(DelegatedSigning, WithoutAWorkingEngineNothingIsSubmitted) {
  DelegatedApi s;
  s.api.now = DK().t;
  const std::string d1 = DK().addr.at("d1");
  const std::string g = s.grant(2);
  s.engine->fail_next_call_for_test();  // the next engine call throws, and leaves the engine poisoned
  // This call takes the one planned failure. The /sign below then meets an engine that is already
  // poisoned and must refuse without another throw to prompt it.
  auto status = s.get("/delegations/" + g + "/status");
  ASSERT_EQ(status.status, 500u) << status.body;
  auto a = s.post("/sign", delegated(g, "d1", kHello, 5, d1));
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.error(), "Delegation engine unavailable");

  // Drops only the server's pointer; the fixture still owns the engine. A missing engine is
  // answered with 403 and a broken one with 500, and neither lets the request through.
  s.api.app->delegation_engine.reset();
  auto none = s.post("/sign", delegated(g, "d1", kHello, 5, d1));
  EXPECT_EQ(none.status, 403u);
  EXPECT_EQ(none.error(), "Delegation engine not configured on this agent");
  EXPECT_TRUE(s.api.drain().empty());
}

}  // namespace
}  // namespace tallowmar::api::testing
