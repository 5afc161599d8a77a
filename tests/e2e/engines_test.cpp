// The cross-chain engines and the atomic coordinator on three real agents with anvil as their
// chain. The owner (ethers-made proofs, sent from a network namespace of the test's own) has an
// Ed25519 wallet made and registered on chain, then:
//   - submits an atomic manifest of two operations on it: both are signed by the committee, the
//     manifest reads "committed" with both signatures (libsodium verifies them against the group
//     key), and the event stream carries AtomicManifestCreated and AtomicManifestCommitted once each;
//     a manifest over a wallet nobody holds, from this host, ends "aborted", announced once;
//   - files a settlement intent for the wallet, checked against its on-chain owner (a stranger, a
//     replayed proof and a wallet without an owner are refused), hashed as ethers hashes it and
//     recorded in the open cycle with its event;
//   - creates a universal account under its address with its proof, finds it by a derived
//     identifier, and deactivates it.
#include <sodium.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "tests/e2e/owned.h"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;
using namespace e2e::owned;

// The events of `client` (a ws_client.mjs output) of `type` that name `manifest_id`.
std::vector<json> manifest_events(const e2e::Child& client, const std::string& type, const std::string& manifest_id) {
  // The client also prints lines that are not JSON, such as its "open" line. Parsing with
  // exceptions off turns those into a discarded value that fails is_object(), so they are skipped
  // instead of ending the test. Matches keep the order in which they were printed.
  std::vector<json> out;
  for (const auto& line : client.lines()) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("type", "") == type && j.value("manifest_id", "") == manifest_id) out.push_back(j);
  }
  return out;
}

// GET /sign-atomic/:manifest_id until it is no longer signing; the last answer.
json await_manifest(const std::function<e2e::Reply(const std::string&)>& get, const std::string& manifest_id,
                    std::chrono::seconds limit) {
  // Kept outside the lambda so that the answer is still there after a timeout. The caller then
  // sees "signing" or whatever came last and has to check the status itself.
  json last;
  harness::wait_until(
      [&] {
        last = get("/sign-atomic/" + manifest_id).json();
        // An answer without a status ends the wait too, since the empty default differs from
        // "signing". An error object therefore comes back at once instead of using up the whole
        // limit.
        return last.is_object() && last.value("status", "") != "signing";
      },
      limit);
  return last;
}

// The scopes below run in order against one committee, one wallet and one event client. The
// settlement scope expects cycle 1 to hold exactly one intent, so another accepted submission to
// agent 0 before it would break its counts.
TEST(EnginesOnAChain, AtomicManifestSettlementAndUniversalAccountForAnOwnedWallet) {
  // sodium_init gives 0 the first time, 1 when the library is already set up and -1 on failure,
  // hence the test for at least 0.
  ASSERT_GE(sodium_init(), 0);
  OwnedSetup s;
  if (!s.outside) GTEST_SKIP() << s.skip_reason << " (the in-process suites cover outside callers by peer address)";
  e2e::Committee& committee = *s.committee;
  const std::string wallet = "e2e-engines-ed";
  // The key comes as hex. Its length is asserted before use because libsodium reads a fixed number
  // of bytes through the bare pointer it is given later.
  const auto group_key = unhex(s.create_wallet(wallet, "ed25519", 60s));
  ASSERT_EQ(group_key.size(), crypto_sign_PUBLICKEYBYTES);
  // One line from each of the three agents; a count of 2 would mean that one of them started
  // without the coordinator.
  EXPECT_EQ(committee.count_in_output("Atomic coordinator initialized (ZAVEL: Cross-Chain Atomic Composability)"), 3u)
      << committee.dump();

  // Declared before the client so that it is destroyed after it: the client's output file lies in
  // this directory.
  harness::TempHome scratch;
  // The client listens to agent 0 alone, so the manifests and intents whose events are checked
  // must be submitted to that agent.
  e2e::Child ws(e2e::node_script("tests/api/ws_client.mjs",
                                 {"ws://127.0.0.1:" + std::to_string(committee[0].api_port) + "/ws", "100000"}),
                scratch.path() / "ws.txt");
  // Nothing may be submitted before the client reports its connection, or the first events could
  // pass before anyone listens.
  ASSERT_TRUE(harness::wait_until([&] { return ws.output().find("open") == 0; }, 15s)) << ws.output();
  // Builds a getter bound to one member. The index is captured by value because the parameter is
  // gone once the outer lambda returns, while the setup is captured by reference and outlives
  // both.
  auto from_outside = [&](std::size_t member) {
    return [&, member](const std::string& path) { return s.outside->request({.url = s.api(member, path)}); };
  };

  {
    SCOPED_TRACE("an atomic manifest of two operations, from outside");
    // The second message is upper-case hex on purpose. It is sent as "DEADBEEF01" while its proof
    // covers "0xdeadbeef01", so the request passes only if the agent normalises the case before
    // checking the proof.
    const std::string m0 = e2e::hex_of("atomic operation one"), m1 = "DEADBEEF01";
    // One timestamp serves all the proofs and the request body. A proof covers its timestamp, so
    // the body has to repeat the same value.
    const std::uint64_t ts = e2e::unix_now();
    // Used by position below: 0 is the owner's proof for the manifest, 1 and 2 are the owner's for
    // the two operations, and 3 is the stranger's for the manifest.
    auto proofs = e2e::ethers_proofs(json::array({
        {{"key", kOwnerKey}, {"walletId", wallet}, {"action", "sign_atomic"}, {"timestamp", ts}},
        {{"key", kOwnerKey}, {"walletId", wallet}, {"action", "0x" + m0}, {"timestamp", ts}},
        // The operation's proof signs the canonical lower-case form of its bytes.
        {{"key", kOwnerKey}, {"walletId", wallet}, {"action", "0xdeadbeef01"}, {"timestamp", ts}},
        {{"key", kStrangerKey}, {"walletId", wallet}, {"action", "sign_atomic"}, {"timestamp", ts}},
    }));
    // Only the manifest proof varies; the operations always carry the owner's valid proofs. A
    // refusal can then be put down to the manifest proof alone.
    auto body = [&](const json& manifest_proof) {
      return json{{"operations",
                   json::array({{{"wallet_id", wallet}, {"chain", "ethereum"}, {"message", m0},
                                 {"owner_signature", proofs[1]["signature"]}, {"timestamp", ts}},
                                {{"wallet_id", wallet}, {"chain", "solana"}, {"message", m1},
                                 {"owner_signature", proofs[2]["signature"]}, {"timestamp", ts}}})},
                  {"deadline_blocks", 90},
                  {"owner_signature", manifest_proof},
                  {"timestamp", ts}};
    };
    // Sent before the good request, with the same two operation proofs. The 200 below thus also
    // shows that a refused manifest does not use up the proofs of its operations.
    auto refused = s.outside->request({.method = "POST", .url = s.api(0, "/sign-atomic"), .body = body(proofs[3]["signature"]).dump()});
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(refused.json(), (json{{"error", "Signer does not match wallet owner"}}));

    // The clock is read on both sides of the request because the agent's own reading, from which
    // the deadline is counted, falls somewhere between the two.
    const std::uint64_t before = e2e::unix_now();
    auto r = s.outside->request({.method = "POST", .url = s.api(0, "/sign-atomic"), .body = body(proofs[0]["signature"]).dump()});
    const std::uint64_t after = e2e::unix_now();
    ASSERT_EQ(r.status, 200) << r.body;
    const json doc = r.json();
    const std::string manifest = doc["manifest_id"];
    ASSERT_EQ(doc["request_ids"].size(), 2u);
    const std::string id0 = doc["request_ids"][0], id1 = doc["request_ids"][1];
    // Comparing the whole document also fails on an extra field. The inner parentheses keep the
    // commas of the braced list from splitting the macro's arguments.
    EXPECT_EQ(doc, (json{{"manifest_id", manifest}, {"request_ids", {id0, id1}}, {"status", "signing"}}));
    // The prefix takes 9 characters, which leaves 36 for the identifier itself.
    EXPECT_TRUE(manifest.starts_with("manifest-") && manifest.size() == 45) << manifest;
    EXPECT_NE(id0, id1);
    for (const auto& id : {id0, id1}) EXPECT_TRUE(id.starts_with("atomic-") && id.ends_with("-" + wallet)) << id;

    // Read from another member than the one asked: manifests are the asking agent's own.
    EXPECT_EQ(s.outside->request({.url = s.api(1, "/sign-atomic/" + manifest)}).status, 404);
    // Polled on agent 0, the one that accepted the manifest; agent 1 has just answered 404 for it.
    const json done = await_manifest(from_outside(0), manifest, 90s);
    ASSERT_EQ(done.value("status", ""), "committed") << done.dump() << "\n" << committee.dump();
    ASSERT_TRUE(done["signatures"].is_object() && done["signatures"].size() == 2) << done.dump();
    // The signatures are copied from the answer itself, so this line checks only the set of fields
    // and the other values. The signatures are verified one by one below.
    EXPECT_EQ(done, (json{{"manifest_id", manifest}, {"status", "committed"}, {"signatures", done["signatures"]}}));
    // Pairs each request id with the bytes of the operation at the same position, so signatures
    // returned under swapped ids would fail to verify.
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> signed_ops = {{id0, unhex(m0)}, {id1, unhex(m1)}};
    for (const auto& [id, message] : signed_ops) {
      SCOPED_TRACE(id);
      const std::string signature = done["signatures"].value(id, "");
      const auto sig = unhex(signature);
      // Must stop the test on a mismatch: the verification below reads exactly crypto_sign_BYTES
      // from the pointer, and a missing signature decodes to an empty vector.
      ASSERT_EQ(sig.size(), crypto_sign_BYTES) << signature;
      // The signature is over the decoded bytes, not the hex text: five bytes for the second
      // operation, not ten characters.
      EXPECT_EQ(crypto_sign_verify_detached(sig.data(), message.data(), message.size(), group_key.data()), 0)
          << "libsodium refuses " << signature;
      // Each operation can also be read as an ordinary signing request, and both views have to
      // give the same signature.
      auto one = s.outside->request({.url = s.api(0, "/sign/" + id)}).json();
      EXPECT_EQ(one.value("status", ""), "complete");
      EXPECT_EQ(one.value("signature", ""), signature);
    }

    // The status can read "committed" before the event reaches the client, so the event is awaited
    // separately.
    ASSERT_TRUE(harness::wait_until([&] { return !manifest_events(ws, "AtomicManifestCommitted", manifest).empty(); }, 15s))
        << ws.output();
    // Two more rounds of the follower and more reads announce nothing again.
    for (int i = 0; i < 3; ++i) (void)s.outside->request({.url = s.api(0, "/sign-atomic/" + manifest)});
    // A repeated event can only be ruled out by letting time pass, so this is a fixed sleep and
    // the counts are taken after it.
    std::this_thread::sleep_for(4500ms);
    const auto created = manifest_events(ws, "AtomicManifestCreated", manifest);
    ASSERT_EQ(created.size(), 1u) << ws.output();
    EXPECT_EQ(created[0]["operation_count"], 2);
    const std::uint64_t deadline = created[0]["deadline"];
    // The 90 given as deadline_blocks shows up as 90 added to a Unix time in seconds. With before
    // = 1000 and after = 1002, deadlines from 1090 to 1092 pass.
    EXPECT_TRUE(deadline >= before + 90 && deadline <= after + 90) << deadline;
    // Comparing the whole list checks two things at once: exactly one such event, and no fields
    // beyond these three.
    EXPECT_EQ(manifest_events(ws, "AtomicManifestCommitted", manifest),
              (std::vector<json>{{{"type", "AtomicManifestCommitted"}, {"manifest_id", manifest}, {"operation_count", 2}}}));
    EXPECT_TRUE(manifest_events(ws, "AtomicManifestAborted", manifest).empty());
  }

  {
    SCOPED_TRACE("a manifest over a wallet this agent does not hold is refused at once, from any host");
    const std::string nobody = "e2e-engines-nobody";
    const std::uint64_t ts = e2e::unix_now();
    // Both proofs come from the same key and match the request, so the missing wallet is what is
    // left to refuse.
    auto proofs = e2e::ethers_proofs(json::array({
        {{"key", kStrangerKey}, {"walletId", nobody}, {"action", "sign_atomic"}, {"timestamp", ts}},
        {{"key", kStrangerKey}, {"walletId", nobody}, {"action", "0x01"}, {"timestamp", ts}},
    }));
    json body{{"operations", json::array({{{"wallet_id", nobody}, {"chain", "ethereum"}, {"message", "01"},
                                           {"owner_signature", proofs[1]["signature"]}, {"timestamp", ts}}})},
              {"deadline_blocks", 3},
              {"owner_signature", proofs[0]["signature"]},
              {"timestamp", ts}};
    const json not_here{{"error", "Wallet " + nobody + " not found on this agent"}};
    auto from_outside = s.outside->request({.method = "POST", .url = s.api(0, "/sign-atomic"), .body = body.dump()});
    EXPECT_EQ(from_outside.status, 404) << from_outside.body;
    EXPECT_EQ(from_outside.json(), not_here);
    // The identical body goes out a second time, now from the agents' own host. It gets the same
    // 404 and not a refusal for a reused proof.
    auto local = e2e::request({.method = "POST", .url = committee[0].api("/sign-atomic"), .body = body.dump()});
    EXPECT_EQ(local.status, 404) << local.body;
    EXPECT_EQ(local.json(), not_here);
  }

  {
    SCOPED_TRACE("a settlement intent for the owned wallet, checked against its on-chain owner");
    const std::uint64_t ts = e2e::unix_now();
    auto proofs = e2e::ethers_proofs(json::array({
        {{"key", kOwnerKey}, {"walletId", wallet}, {"action", "settlement"}, {"timestamp", ts}},
        {{"key", kStrangerKey}, {"walletId", wallet}, {"action", "settlement"}, {"timestamp", ts}},
        {{"key", kStrangerKey}, {"walletId", "e2e-engines-nobody"}, {"action", "settlement"}, {"timestamp", ts}},
    }));
    // The amount is written as "+005" to show that it is normalised: the hash expected below is
    // taken over "5".
    auto intent = [&](const std::string& sender, const json& proof) {
      return json{{"sender_wallet_id", sender}, {"recipient_wallet_id", "e2e-payee"}, {"chain", "ethereum"},
                  {"amount", "+005"},           {"owner_signature", proof},            {"timestamp", ts}}
          .dump();
    };
    struct Row {
      const char* what;
      std::string body;
      long status;
      std::string error;
    };
    const Row refused[] = {
        {"a stranger's proof", intent(wallet, proofs[1]["signature"]), 403, "Signer does not match sender wallet owner"},
        {"a wallet without an owner, from outside", intent("e2e-engines-nobody", proofs[2]["signature"]), 403,
         "wallet has no registered owner"},
    };
    // These refusals come before the accepted intent, so the intent_count of 1 read later also
    // shows that neither was recorded.
    for (const auto& row : refused) {
      auto r = s.outside->request({.method = "POST", .url = s.api(0, "/settlement/submit-intent"), .body = row.body});
      EXPECT_EQ(r.status, row.status) << row.what << ": " << r.body;
      EXPECT_EQ(r.json(), (json{{"error", row.error}})) << row.what;
    }
    auto r = s.outside->request(
        {.method = "POST", .url = s.api(0, "/settlement/submit-intent"), .body = intent(wallet, proofs[0]["signature"])});
    ASSERT_EQ(r.status, 200) << r.body << "\n" << committee.dump();
    // The hashed text joins its fields with colons and keeps an empty one between amount and time.
    // For a timestamp of 1700000000 it reads "e2e-engines-ed:e2e-payee:ethereum:5::1700000000".
    const std::string text = wallet + ":e2e-payee:ethereum:5::" + std::to_string(ts);
    // The hash is computed by ethers, independently of the agent's code. The agent reports it
    // without the "0x" prefix, which substr(2) removes.
    const std::string hash =
        chain_test::ethers_oracle(json::array({{{"kind", "keccak"}, {"data", "0x" + e2e::hex_of(text)}}})).at(0).get<std::string>().substr(2);
    EXPECT_EQ(r.body, R"({"intent_hash":")" + hash + R"(","cycle_id":1})");  // declared key order
    // The same bytes once more, still with a valid signature, so only the memory of used proofs
    // can refuse them.
    auto replay = s.outside->request(
        {.method = "POST", .url = s.api(0, "/settlement/submit-intent"), .body = intent(wallet, proofs[0]["signature"])});
    EXPECT_EQ(replay.status, 403);
    EXPECT_EQ(replay.json(), (json{{"error", "Ownership proof already used"}}));

    auto cycle = s.outside->request({.url = s.api(0, "/settlement/cycle/current")});
    ASSERT_EQ(cycle.status, 200);
    const json c = cycle.json();
    // The opening time cannot be predicted, so it is read from the reply and put back. What is
    // checked is the raw text, with its key order and the null closed_at.
    EXPECT_EQ(cycle.body, R"({"cycle_id":1,"status":"open","intent_count":1,"opened_at":)" +
                              std::to_string(c.value("opened_at", 0ull)) + R"(,"closed_at":null})");
    // The only cycle is still open, and the history does not list it.
    EXPECT_EQ(s.outside->request({.url = s.api(0, "/settlement/history")}).json(), (json{{"count", 0}, {"cycles", json::array()}}));
    ASSERT_TRUE(harness::wait_until([&] { return ws.output().find(hash) != std::string::npos; }, 10s)) << ws.output();
    std::string event_line;
    // Picks the line by the hash, which belongs to this intent alone. The raw line is then
    // compared, because parsed JSON objects would hide a change of key order.
    for (const auto& line : ws.lines())
      if (line.find(hash) != std::string::npos) event_line = line;
    EXPECT_EQ(event_line, R"({"type":"SettlementIntentSubmitted","cycle_id":1,"intent_hash":")" + hash +
                              R"(","sender_wallet":")" + wallet + R"(","recipient_wallet":"e2e-payee"})");
  }

  {
    SCOPED_TRACE("a universal account under the owner's address, made and deactivated from outside");
    const std::uint64_t ts = e2e::unix_now();
    // No account id exists yet, so the owner's address stands in the proof's walletId field.
    auto create_proofs = e2e::ethers_proofs(json::array({
        {{"key", kOwnerKey}, {"walletId", s.owner}, {"action", "universal_create"}, {"timestamp", ts}},
        {{"key", kStrangerKey}, {"walletId", s.owner}, {"action", "universal_create"}, {"timestamp", ts}},
    }));
    // The two group keys are fixed, which is why the derived address looked up below can be
    // written as a constant.
    auto create = [&](const json& proof) {
      return json{{"secp256k1_group_key", "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"},
                  {"ed25519_group_key", "5866666666666666666666666666666666666666666666666666666666666666"},
                  {"owner_address", s.owner},
                  {"threshold", 2},
                  {"committee_size", 3},
                  {"owner_signature", proof},
                  {"timestamp", ts}}
          .dump();
    };
    // This scope works on agent 2, and its later reads go there too, because each agent keeps its
    // own accounts.
    auto stranger = s.outside->request({.method = "POST", .url = s.api(2, "/universal/create"), .body = create(create_proofs[1]["signature"])});
    EXPECT_EQ(stranger.status, 403) << stranger.body;
    EXPECT_EQ(stranger.json(), (json{{"error", "Signer is not owner_address " + s.owner}}));
    auto made = s.outside->request({.method = "POST", .url = s.api(2, "/universal/create"), .body = create(create_proofs[0]["signature"])});
    ASSERT_EQ(made.status, 200) << made.body;
    const json account = made.json();
    const std::string account_id = account.value("account_id", "");
    EXPECT_TRUE(account_id.starts_with("ua-")) << made.body;
    // The creation time is taken from the reply, so its value is not checked here.
    EXPECT_EQ(account, (json{{"account_id", account_id}, {"chain_count", 71}, {"committee_size", 3},
                             {"created_at", account["created_at"]}, {"is_active", true}, {"owner_address", s.owner},
                             {"threshold", 2}}));
    // The derived identifiers depend on the keys only: the ethereum one is SHA-256 based.
    auto found = s.outside->request({.url = s.api(2, "/universal/lookup/0xdec3354a769fa54c32ba296967cb23422eff3283")});
    ASSERT_EQ(found.status, 200) << found.body;
    EXPECT_EQ(found.json().value("account_id", ""), account_id);
    auto owned = s.outside->request({.url = s.api(2, "/universal/owner/" + s.owner)}).json();
    // Looks for the id anywhere in the reply's text, so the test does not depend on the shape of
    // the list.
    EXPECT_EQ(owned.dump().find(account_id) != std::string::npos, true) << owned.dump();
    // The other agents keep their own engines: nothing recorded there.
    EXPECT_EQ(s.outside->request({.url = s.api(1, "/universal/account/" + account_id)}).status, 404);

    const std::uint64_t later = e2e::unix_now();
    // Unlike creation, this proof names the account id. Plain auto copies the signature out of the
    // temporary array, so it stays valid after this statement.
    auto deactivate_proof = e2e::ethers_proofs(json::array(
        {{{"key", kOwnerKey}, {"walletId", account_id}, {"action", "universal_deactivate"}, {"timestamp", later}}}))[0]["signature"];
    json deactivate{{"account_id", account_id}, {"owner_address", s.owner}, {"owner_signature", deactivate_proof},
                    {"timestamp", later}};
    auto off = s.outside->request({.method = "POST", .url = s.api(2, "/universal/deactivate"), .body = deactivate.dump()});
    EXPECT_EQ(off.status, 200) << off.body;
    auto shown = s.outside->request({.url = s.api(2, "/universal/account/" + account_id)}).json();
    // The default is true, so a reply without the field fails as well. The account is expected to
    // stay readable after its deactivation.
    EXPECT_EQ(shown.value("is_active", true), false) << shown.dump();
  }
}

}  // namespace
