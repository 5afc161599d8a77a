// The delegation endpoints over the real router, with ethers-made proofs: signed at run time over
// the actions that name a grant's terms or id, and delegation_proofs.mjs's legacy-form one.
#include <gtest/gtest.h>

#include "src/crypto/bound_action.h"
#include "src/delegation/routes.h"
#include "tests/api/ethers_proofs.h"
#include "tests/api/signing_fixture.h"

namespace tallowmar::api::testing {
namespace {

using J = nlohmann::json;
using delegation::DelegationEngine;

// Drives the delegation endpoints through the real router: a test builds a JSON body, signs the
// matching action, sends it and checks the status, the error text and which proofs were spent.
// grant_terms makes an unsigned body, grant_action derives the action from it and signed_grant
// joins the two, so terms edited after signing no longer match their proof, which several cases do
// on purpose. Timestamps are offsets from one base time in the fixture JSON, and equal inputs must
// sign to equal bytes because repeats are recognised by them. Each test has its own router and
// engine, but the steps within a test build on one another.
struct Keys {
  std::uint64_t t = 0;
  std::map<std::string, std::string> addr, sig;
  // The function-local static parses the file once, on first use, and later calls share the
  // result. A missing or malformed file throws out of the parse, so the test that asked fails
  // there instead of running with empty keys.
  static const Keys& get() {
    static const Keys k = [] {
      std::ifstream in(std::string(TALLOWMAR_API_TEST_DIR) + "/testdata/delegation_proofs.json");
      auto doc = J::parse(in);
      Keys out;
      out.t = doc["timestamp"];
      for (auto& [n, v] : doc["addresses"].items()) out.addr[n] = v;
      for (auto& [n, v] : doc["proofs"].items()) out.sig[n] = v;
      return out;
    }();
    return k;
  }
};
const Keys& K() { return Keys::get(); }

// Any name other than owner, other or d1 gets the d2 key, so a mistyped signer signs as d2 without
// an error here.
const char* key_of(const std::string& who) {
  if (who == "owner") return kOwnerKey;
  if (who == "other") return kOtherKey;
  return who == "d1" ? kD1Key : kD2Key;
}

// A proof by `who` over (wallet, action) at base + offset: its signature and timestamp.
J proof_fields(const std::string& who, const std::string& wallet, const std::string& action, int offset,
               const char* sig_field) {
  // The same sum goes into the signed text and the body. If the two differed, the server would
  // rebuild another message and recover another address. The field name is a parameter because
  // grants and revocations read owner_signature, sub-grants delegator_signature and heartbeats
  // delegate_signature.
  return {{sig_field, ethers_sign(key_of(who), wallet, action, K().t + offset)}, {"timestamp", K().t + offset}};
}

// The action a root grant's body binds, its absent fields at their defaults.
std::string grant_action(const J& b) {
  // The defaults have to equal those the server fills in, or a body that omits a field would not
  // verify. For plain grant_terms() the terms are d1, 0, 0, 0, true, 0. Of a scope only
  // max_operations is bound, so a scope holding just chains still signs as 0.
  return crypto::auth::delegation_action(
      b.value("delegator", ""), {b.value("delegate", ""), b.value("start_time", std::uint64_t{0}),
                                 b.value("end_time", std::uint64_t{0}), b.value("heartbeat_ttl", std::uint64_t{0}),
                                 b.value("allow_sub_delegation", true),
                                 b.contains("scope") ? b["scope"].value("max_operations", std::uint64_t{0}) : 0});
}

// The smallest grant body: the optional terms are left out so that the defaults apply.
J grant_terms(std::string wallet = "w-owned") {
  return {{"wallet_id", wallet}, {"delegator", K().addr.at("owner")}, {"delegate", K().addr.at("d1")}};
}

// `terms` signed by `who` over its own action (or `action` when one is named) at base + offset.
J signed_grant(J terms, const std::string& who, int offset, std::string action = "") {
  // An empty action means the honest one, derived from the terms as they stand now. Passing a name
  // such as "heartbeat" yields a well-formed signature over something other than the grant.
  if (action.empty()) action = grant_action(terms);
  terms.update(proof_fields(who, terms["wallet_id"], action, offset, "owner_signature"));
  return terms;
}

J create_body(const std::string& who, int offset, std::string wallet = "w-owned") {
  return signed_grant(grant_terms(wallet), who, offset);
}

// Replaces the base fixture's router with one serving the delegation routes only. The engine reads
// the fixture's `now` through the captured pointer, so setting `now` in a test also moves the
// engine's clock, and the fixture must stay at one address. The engine is kept here as well as in
// the app so that a test can reach into it.
struct DelegationApi : Api {
  std::shared_ptr<DelegationEngine> engine;
  DelegationApi() {
    router = rest::create_router(delegation::delegation_routes());
    engine = std::make_shared<DelegationEngine>(std::nullopt, [this] { return now.load(); });
    app->delegation_engine = engine;
  }
  // GET with the query split off the target, as the server does.
  Answer get(std::string target, std::string peer = "10.0.0.1") {
    rest::Request req;
    // Without a '?' the find gives npos and substr keeps the whole target as the path.
    // "/delegations?wallet_id=" splits into "/delegations" and "wallet_id=", a field that is
    // present but empty.
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    req.peer = boost::asio::ip::make_address(peer);
    auto done = boost::asio::co_spawn(io, rest::serve(router, *app, std::move(req)), boost::asio::use_future);
    // The context stops once it runs out of work, so it needs a restart before each further
    // request. The run has to finish before the future is read: this thread is the one doing the
    // work, and waiting first would block for good.
    io.restart();
    io.run();
    auto r = done.get();
    return {r.status, r.body};
  }
};

TEST(DelegationRoutes, CreateChecksInOrder) {
  DelegationApi api;
  const std::string owner = K().addr.at("owner");
  // An error beginning with '*' is matched as a substring, the rest exactly. The star is needed
  // where the message ends in the address recovered under the legacy form, which no fixture value
  // predicts.
  struct Row {
    const char* what;
    J body;
    unsigned status;
    std::string error;
  };
  // The wallet id is overwritten after signing, so the proof no longer fits it. The expected 400,
  // not 403, shows that the length is checked before the signer; the empty delegate below shows
  // the same.
  J long_wallet = create_body("owner", 0);
  long_wallet["wallet_id"] = std::string(257, 'w');
  J no_delegate = create_body("owner", 0);
  no_delegate["delegate"] = "";
  // The scope is added before signing, so the owner check passes and the refusal comes from the
  // engine itself. The same holds for the past end time, where a value equal to the current time
  // already counts as past.
  J chains = grant_terms();
  chains["scope"] = {{"chains", {"ethereum"}}};
  chains = signed_grant(chains, "owner", 3);
  J past = grant_terms();
  past["end_time"] = K().t;
  past = signed_grant(past, "owner", 4);
  const Row rows[] = {
      {"wallet id too long", long_wallet, 400, "wallet_id too long (max 256 chars)"},
      {"no delegate", no_delegate, 400, "delegate address is required"},
      {"another signer", create_body("other", 0), 403,
       "*Signer does not match wallet owner (expected " + owner + "). EIP-712: " + K().addr.at("other") + ", legacy: 0x"},
      {"a proof for another action", signed_grant(grant_terms(), "owner", 0, "heartbeat"), 403,
       "*Signer does not match wallet owner"},
      {"a wallet without an owner", create_body("other", 0, "w-zero"), 403, "wallet has no registered owner"},
      {"an unlimited scope the agent cannot enforce", chains, 400,
       "Failed to create delegation: scope limits on chains, max_value and allowed_contracts are not enforced by this agent"},
      {"end time now", past, 400, "Failed to create delegation: end_time must be in the future"},
  };
  for (const Row& row : rows) {
    auto a = api.post("/delegations", row.body, "10.0.0." + std::to_string(&row - rows + 1));
    EXPECT_EQ(a.status, row.status) << row.what << ": " << a.body;
    if (row.error.starts_with("*")) EXPECT_NE(a.error().find(row.error.substr(1)), std::string::npos) << a.body;
    else EXPECT_EQ(a.error(), row.error) << row.what;
  }
  // The grants the engine refused spent nothing.
  EXPECT_EQ(api.app->used_proofs->size(), 0u);
  // An owner entry starting with '!' makes the lookup fail with the rest of the text, which then
  // appears in the 503 reply.
  api.owners["w-down"] = "!RPC request failed: refused";
  J down = create_body("owner", 0);
  down["wallet_id"] = "w-down";  // recovers some address, then the lookup fails
  auto a = api.post("/delegations", down, "10.0.1.1");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.error(), "On-chain ownership lookup failed: RPC request failed: refused");
  // One second past the 300 second window. The body is still signed at the base time, so the
  // difference is 301.
  api.now = K().t + 301;
  a = api.post("/delegations", create_body("owner", 0), "10.0.1.2");
  EXPECT_EQ(a.error(), "Ownership verification failed: Timestamp too old or too far in the future (diff=301s, max=300s)");
}

TEST(DelegationRoutes, BodiesRefusedBeforeTheHandler) {
  DelegationApi api;
  // The field is removed after signing, so its absence is the only thing wrong with the body.
  J missing = create_body("owner", 0);
  missing.erase("owner_signature");
  auto a = api.post("/delegations", missing);
  EXPECT_EQ(a.status, 422);
  EXPECT_NE(a.body.find("owner_signature"), std::string::npos) << a.body;
  J negative = create_body("owner", 0);
  negative["end_time"] = -1;
  EXPECT_EQ(api.post("/delegations", negative).status, 422);
  // Sent as raw text because a JSON object in memory holds a key once and could not carry the
  // duplicate.
  auto dup = api.call(boost::beast::http::verb::post, "/delegations",
                      R"({"wallet_id":"w-owned","wallet_id":"x","delegator":"","delegate":"0x1","owner_signature":"0x","timestamp":1})");
  EXPECT_EQ(dup.status, 422);
  EXPECT_NE(dup.body.find("duplicate field `wallet_id`"), std::string::npos) << dup.body;
  // A query that does not parse is answered in plain text, hence the comparison with the body and
  // not with the JSON error field.
  auto q = api.get("/delegations");
  EXPECT_EQ(q.status, 400);
  EXPECT_EQ(q.body, "Failed to deserialize query string: missing field `wallet_id`");
  q = api.get("/delegations/tree?wallet_id=a&wallet_id=b");
  EXPECT_EQ(q.body, "Failed to deserialize query string: duplicate field `wallet_id`");
  // An empty value does parse, so this one reaches the handler and gets its JSON error.
  q = api.get("/delegations?wallet_id=");
  EXPECT_EQ(q.status, 400);
  EXPECT_EQ(q.error(), "wallet_id query parameter is required");
}

// One root grant and one sub-grant carried from creation to revocation. Later steps need the ids
// and spent proofs of earlier ones, so their order matters. The client address changes along the
// way because writes are limited to ten a minute per client.
TEST(DelegationRoutes, GrantLifecycle) {
  DelegationApi api;
  const std::string d1 = K().addr.at("d1"), d2 = K().addr.at("d2");
  auto a = api.post("/delegations", create_body("owner", 0), "10.0.0.1");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.body.starts_with(R"({"allow_sub_delegation":true,"created_at":)")) << a.body;
  EXPECT_EQ(a.body.find("signature"), std::string::npos);  // never shown again
  const std::string root = a.json()["delegation_id"];
  EXPECT_EQ(root.size(), 40u);
  // The same signed body again, as every member receives it: the same id, refused as a repeat.
  const J first = create_body("owner", 0);
  // The 409 needs an id derived from the request, not drawn at random, and names the existing
  // grant where a used-proof error might be expected.
  a = api.post("/delegations", first, "10.0.0.2");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.error(), "Delegation " + root + " already exists");
  // The same proof over another body: it does not sign those terms.
  J changed = first;
  changed["delegate"] = d2;
  a = api.post("/delegations", changed, "10.0.0.3");
  EXPECT_EQ(a.status, 403);
  EXPECT_TRUE(a.error().starts_with("Signer does not match wallet owner")) << a.error();
  // A body written in another key order is the same grant.
  EXPECT_EQ(delegation::derive_grant_id(rest::OrderedJson::parse(R"({"b":1,"a":2})"), "0xAB"),
            delegation::derive_grant_id(rest::OrderedJson::parse(R"({"a":2,"b":1})"), "ab"));

  // Sub-grants: only the parent's delegate may make one; defaults to no further sub-grants.
  auto sub_body = [&](const std::string& who, int offset) {
    J b = {{"parent_delegation_id", root}, {"delegate", d2}};
    // The body omits allow_sub_delegation, so the signed terms carry the sub-grant default, false,
    // where a root grant's default is true.
    b.update(proof_fields(who, "w-owned", crypto::auth::sub_delegation_action(root, {d2, 0, 0, 0, false, 0}), offset,
                          "delegator_signature"));
    return b;
  };
  a = api.post("/delegations/sub", sub_body("d2", 0), "10.0.0.4");
  EXPECT_EQ(a.status, 403);
  EXPECT_TRUE(a.error().starts_with("Signer does not match parent delegate (expected " + d1 + "). EIP-712: " + d2 +
                                    ", legacy: 0x"))
      << a.error();
  // The parent id is swapped after signing, yet the answer is the missing parent: the grant has to
  // be found before there is a delegate to compare the signer with.
  J orphan = sub_body("d1", 1);
  orphan["parent_delegation_id"] = "del_none";
  EXPECT_EQ(api.post("/delegations/sub", orphan, "10.0.0.4").error(), "Parent delegation del_none not found");
  a = api.post("/delegations/sub", sub_body("d1", 0), "10.0.0.5");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["allow_sub_delegation"], false);
  EXPECT_EQ(a.json()["parent_id"], root);
  // The body names no delegator; it is taken from the parent's delegate.
  EXPECT_EQ(a.json()["delegator"], d1);
  const std::string child = a.json()["delegation_id"];

  // Heartbeats: the delegate's, once each.
  auto hb = [&](const std::string& who, int offset) {
    // The body carries no wallet id. The signature covers the wallet of the grant, which the
    // server has to look up by the id.
    J b = {{"delegation_id", root}};
    b.update(proof_fields(who, "w-owned", crypto::auth::heartbeat_action(root), offset, "delegate_signature"));
    return b;
  };
  a = api.post("/delegations/heartbeat", hb("owner", 1), "10.0.0.6");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.error(), "Signer does not match delegation delegate");
  a = api.post("/delegations/heartbeat", hb("d1", 0), "10.0.0.6");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"delegation_id":")" + root + R"(","status":"ok"})");
  // The same proof from another client address is still refused, so spent proofs are not tracked
  // per client.
  EXPECT_EQ(api.post("/delegations/heartbeat", hb("d1", 0), "10.0.0.7").error(), "Ownership proof already used");

  // Reads.
  a = api.get("/delegations?wallet_id=w-owned");
  EXPECT_TRUE(a.body.starts_with(R"({"count":2,"delegations":[)")) << a.body;
  EXPECT_EQ(a.body.find("signature"), std::string::npos);
  a = api.get("/delegations/tree?wallet_id=w-owned");
  EXPECT_EQ(a.json()["tree"][0]["children"][0]["grant"]["delegation_id"], child);
  a = api.get("/delegations/" + child + "/status");
  EXPECT_TRUE(a.body.starts_with(R"({"delegate":")")) << a.body;
  EXPECT_EQ(a.json()["status"], "active");
  EXPECT_EQ(api.get("/delegations/del_none/status").error(), "Delegation del_none not found");
  a = api.get("/delegations?wallet_id=nobody");
  EXPECT_EQ(a.body, R"({"count":0,"delegations":[],"wallet_id":"nobody"})");

  // Revocation: by the owner or the grant's delegator only.
  auto revoke = [&](const std::string& who, const std::string& id, int offset) {
    // The grant id travels in the path and in the signed action, not in the body. The field is
    // called owner_signature even when the delegator signs.
    return proof_fields(who, "w-owned", crypto::auth::revoke_delegation_action(id), offset, "owner_signature");
  };
  a = api.post("/delegations/" + child + "/revoke", revoke("other", child, 0), "10.0.0.8");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.error(), "Signer is not the wallet owner or delegator");
  a = api.post("/delegations/" + root + "/revoke", revoke("d2", root, 0), "10.0.0.8");
  EXPECT_EQ(a.error(), "Signer is not the wallet owner or delegator");  // the root's delegator is the owner
  // A revocation names its grant: the child's revocation does not revoke the root.
  a = api.post("/delegations/" + root + "/revoke", revoke("d1", child, 0), "10.0.0.8");
  EXPECT_EQ(a.error(), "Signer is not the wallet owner or delegator");
  // d1 is the child's delegator. This is the very proof refused for the root just above, so a
  // refused revocation leaves its proof usable.
  a = api.post("/delegations/" + child + "/revoke", revoke("d1", child, 0), "10.0.0.8");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"delegation_id":")" + child + R"(","status":"revoked"})");
  a = api.post("/delegations/" + root + "/revoke", revoke("owner", root, 0), "10.0.0.9");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(api.get("/delegations/" + root + "/status").json()["status"], "revoked");
  // The child was revoked on its own account first, but a revoked parent takes precedence in the
  // status shown.
  EXPECT_EQ(api.get("/delegations/" + child + "/status").json()["status"], "parent_revoked");
  // A heartbeat the revoked grant refuses spends nothing: the same proof is refused for the grant's
  // state again, not as used.
  const std::size_t spent = api.app->used_proofs->size();
  // Offset 1 gives a proof not seen before; the one at offset 0 was spent by the accepted
  // heartbeat and would be refused for that reason instead.
  a = api.post("/delegations/heartbeat", hb("d1", 1), "10.0.0.9");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(api.app->used_proofs->size(), spent);
  EXPECT_EQ(api.post("/delegations/heartbeat", hb("d1", 1), "10.0.0.9").status, 400);  // not "already used"
  EXPECT_EQ(api.post("/delegations/del_none/revoke", revoke("owner", "del_none", 1), "10.0.0.9").error(),
            "Delegation del_none not found");
  // A legacy-format proof is accepted as well.
  J legacy = grant_terms();
  // The fixture name ends in the offset it was signed at, 20, so the timestamp below has to be the
  // base plus 20.
  legacy["owner_signature"] = K().sig.at("owner:w-owned:delegation-legacy:20");
  legacy["timestamp"] = K().t + 20;
  EXPECT_EQ(api.post("/delegations", legacy, "10.0.0.10").status, 200);
}

TEST(DelegationRoutes, WritesAndReadsHaveSeparateQuotasPerClient) {
  DelegationApi api;
  std::vector<ProofCase> cases;
  // Ten different timestamps give ten different proofs and so ten different grants; with equal
  // ones the second would be a 409. All are signed in one call.
  for (int i = 0; i < 10; i++) cases.push_back({kOwnerKey, "w-owned", grant_action(grant_terms()), K().t + i + 1});
  auto sigs = ethers_sign(cases);
  for (int i = 0; i < 10; i++) {
    J b = grant_terms();
    b["owner_signature"] = sigs[i];
    b["timestamp"] = K().t + i + 1;
    auto a = api.post("/delegations", b, "10.0.5.1");
    EXPECT_EQ(a.status, 200) << i << a.body;
  }
  // The eleventh write, to another endpoint, is refused: creations and heartbeats draw on one
  // quota, though the message names the path called. The unknown id is not reported, since the
  // quota is checked first.
  auto a = api.post("/delegations/heartbeat", J{{"delegation_id", "x"}, {"delegate_signature", "0x"}, {"timestamp", 1}},
                    "10.0.5.1");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.error(), "Rate limit exceeded for /delegations/heartbeat (max 10/min)");
  EXPECT_EQ(api.get("/delegations?wallet_id=w-owned", "10.0.5.1").status, 200);
  a = api.post("/delegations/heartbeat", J{{"delegation_id", "x"}, {"delegate_signature", "0x"}, {"timestamp", 1}},
               "10.0.5.2");
  EXPECT_EQ(a.status, 404);  // another client is not affected
}

TEST(DelegationRoutes, APoisonedEngineAnswers500) {
  DelegationApi api;
  {
    // The guard is confined to the inner block so that the lock is released before a request needs
    // it.
    auto g = api.engine->lock();
    ASSERT_TRUE(g);
    (*g)->fail_next_call_for_test();
  }
  // This request sets off the armed failure. The next one finds the engine already unusable and
  // gets the fixed message.
  EXPECT_EQ(api.get("/delegations?wallet_id=w").status, 500);
  auto a = api.get("/delegations?wallet_id=w");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.error(), "Delegation engine unavailable");
}

}  // namespace
}  // namespace tallowmar::api::testing
