// A wallet with an owner, end to end. Three real agents on loopback use anvil as their chain, with
// the test contracts deployed where the testnet profile expects them and the agents allowed to
// register wallets. A caller outside this host's loopback (a network namespace of the test's own,
// joined by a veth pair) creates the wallet through POST /dkg/initiate, naming itself creator with
// an ethers-made proof; the committee registers it on chain with that owner; the owner's ethers
// proofs then get messages signed. The signature is read back from GET /sign/:request_id, arrives
// on the caller's WebSocket stream filtered to the wallet, and reaches a loopback webhook for a
// request made on this host (a remote caller's loopback webhook is refused). Ed25519 signatures
// pass libsodium's verify; secp256k1 ECDSA ones recover, by ethers, to the wallet's address.
#include <sodium.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <thread>

#include "libs/base/hex.h"
#include "tests/chain/harness.h"
#include "tests/e2e/committee.h"
#include "tests/e2e/outside.h"
#include "tests/e2e/owned.h"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;
using namespace e2e::owned;

constexpr const char* kProofRequired =
    "Ownership proof required: include owner_signature and timestamp fields. See SDK docs for details.";

// The first message of `client` (a ws_client.mjs output) that is a `type` event for `request_id`.
json event_for(const e2e::Child& client, const std::string& type, const std::string& request_id) {
  for (const auto& line : client.lines()) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("type", "") == type && j.value("request_id", "") == request_id) return j;
  }
  return nullptr;
}

TEST(OwnedWallet, RemoteCreatorAndOwnerGetEd25519SignaturesOnEveryChannel) {
  ASSERT_GE(sodium_init(), 0);
  OwnedSetup s;
  if (!s.outside) GTEST_SKIP() << s.skip_reason << " (the in-process suite covers outside callers by peer address)";
  e2e::Committee& committee = *s.committee;
  const std::string wallet = "e2e-owned-ed";
  const std::string address = s.create_wallet(wallet, "ed25519", 60s);
  const auto group_key = unhex(address);
  ASSERT_EQ(group_key.size(), crypto_sign_PUBLICKEYBYTES) << address;

  // Event streams of member 0, the coordinator of the requests below: the outside caller's,
  // filtered to the wallet, and a local one whose filter differs only in letter case.
  harness::TempHome scratch;
  std::vector<std::string> remote_ws = s.outside->exec_prefix();
  for (auto& a : e2e::node_script("tests/api/ws_client.mjs", {"ws://" + s.outside->host_ip() + ":" +
                                                                  std::to_string(committee[0].api_port) +
                                                                  "/ws?wallet_id=" + wallet,
                                                              "1000"}))
    remote_ws.push_back(a);
  e2e::Child ws(remote_ws, scratch.path() / "ws.txt");
  std::string upper = wallet;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  e2e::Child ws_other(
      e2e::node_script("tests/api/ws_client.mjs",
                       {"ws://127.0.0.1:" + std::to_string(committee[0].api_port) + "/ws?wallet_id=" + upper, "1000"}),
      scratch.path() / "ws-other.txt");
  ASSERT_TRUE(harness::wait_until([&] { return ws.output().find("open") == 0 && ws_other.output().find("open") == 0; },
                                  15s))
      << ws.output() << ws_other.output();

  const std::string message = "0x" + e2e::hex_of("tallowmar owned wallet");
  const std::uint64_t now = e2e::unix_now();
  {
    SCOPED_TRACE("refused outside callers: each answered before anything is queued");
    struct Row {
      const char* what;
      json body;
      long status;
      std::string error;  // exact, or a prefix when it ends in "…"
    };
    json no_proof{{"wallet_id", wallet}, {"message", message}, {"owner_address", s.owner}};
    json stranger = s.sign_body(wallet, message, kStrangerKey, now, message);
    json stale = s.sign_body(wallet, message, kOwnerKey, now - 400, message);
    json as_sent = s.sign_body(wallet, "0xABCD", kOwnerKey, now, "0xABCD");
    json loopback_hook = s.sign_body(wallet, message, kOwnerKey, now, message);
    loopback_hook["callback_url"] = "http://127.0.0.1:9/hook";
    const Row rows[] = {
        {"no proof", no_proof, 403, kProofRequired},
        {"signed by a stranger", stranger, 403, "Signer does not match wallet owner (expected " + s.owner + ")"},
        {"stale proof", stale, 403, "Ownership verification failed: Timestamp too old or too far in the future…"},
        // The committee checks the proof over "0x" + lower-case hex of the bytes, and so does the API.
        {"proof over the text as sent, not the canonical hex", as_sent, 403,
         "Signer does not match wallet owner (expected " + s.owner + ")"},
        {"loopback webhook of a remote caller", loopback_hook, 400,
         "Invalid callback_url: Local callback URLs are only allowed for requests made on this machine"},
    };
    for (const auto& row : rows) {
      auto r = s.outside->request({.method = "POST", .url = s.api(0, "/sign"), .body = row.body.dump()});
      EXPECT_EQ(r.status, row.status) << row.what << ": " << r.body;
      const std::string error = r.json().value("error", "");
      if (row.error.ends_with("…"))
        EXPECT_TRUE(error.starts_with(row.error.substr(0, row.error.size() - std::string("…").size())))
            << row.what << ": " << error;
      else
        EXPECT_EQ(error, row.error) << row.what;
    }
  }

  std::string request_id;
  {
    SCOPED_TRACE("the owner's request from outside: GET /sign/:request_id and the filtered stream");
    auto r = s.outside->request(
        {.method = "POST", .url = s.api(0, "/sign"), .body = s.sign_body(wallet, message, kOwnerKey, now, message).dump()});
    ASSERT_EQ(r.status, 200) << r.body;
    request_id = r.json()["request_id"];
    EXPECT_EQ(r.json(), (json{{"status", "submitted"}, {"request_id", request_id}, {"wallet_id", wallet}}));
    const std::string signature = s.await_signature(0, request_id);
    ASSERT_FALSE(signature.empty()) << "request " << request_id << "\n" << committee.dump();
    const auto sig = unhex(signature);
    const auto msg = unhex(message);
    ASSERT_EQ(sig.size(), crypto_sign_BYTES) << signature;
    EXPECT_EQ(crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), group_key.data()), 0)
        << "libsodium refuses " << signature;

    ASSERT_TRUE(harness::wait_until([&] { return !event_for(ws, "SigningComplete", request_id).is_null(); }, 10s))
        << ws.output();
    EXPECT_EQ(event_for(ws, "SigningComplete", request_id),
              (json{{"type", "SigningComplete"}, {"request_id", request_id}, {"wallet_id", wallet}, {"signature", signature}}));
    EXPECT_FALSE(event_for(ws, "SigningStarted", request_id).is_null()) << ws.output();
  }

  {
    SCOPED_TRACE("a request made on this host, with the owner's proof and a loopback webhook");
    harness::HttpFixture hook([](const harness::HttpFixture::Seen&) { return harness::HttpFixture::Reply{200, "{}"}; });
    const std::string local_message = "0x" + e2e::hex_of("delivered to a webhook");
    json body = s.sign_body(wallet, local_message, kOwnerKey, e2e::unix_now(), local_message);
    body["callback_url"] = hook.url("/hook");
    auto r = e2e::request({.method = "POST", .url = committee[0].api("/sign"), .body = body.dump()});
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id = r.json()["request_id"];
    ASSERT_TRUE(harness::wait_until([&] { return !hook.requests().empty(); }, 30s)) << committee.dump();
    auto seen = hook.requests().at(0);
    EXPECT_TRUE(seen.head.starts_with("POST /hook ")) << seen.head;
    auto delivered = json::parse(seen.body, nullptr, false);
    ASSERT_TRUE(delivered.is_object()) << seen.body;
    // Members in this order; the text is checked as sent.
    const std::string signature = delivered.value("signature", "");
    EXPECT_EQ(seen.body, json({{"error", nullptr}, {"request_id", id}, {"signature", signature}, {"status", "complete"},
                               {"wallet_id", wallet}})
                             .dump());
    const auto sig = unhex(signature);
    const auto msg = unhex(local_message);
    ASSERT_EQ(sig.size(), crypto_sign_BYTES) << seen.body;
    EXPECT_EQ(crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), group_key.data()), 0);
    std::this_thread::sleep_for(2500ms);  // two more delivery ticks: still one POST
    EXPECT_EQ(hook.requests().size(), 1u);
  }

  // The stream filtered to the same id in upper case saw none of this wallet's events.
  for (const auto& line : ws_other.lines()) EXPECT_EQ(line.find("\"wallet_id\":\"" + wallet + "\""), std::string::npos) << line;
}

// ECDSA wallets are not registered with the wallet factory, so they have no on-chain owner: a remote
// caller's proof is refused, and a caller on this host gets a signature that ethers recovers to
// the wallet's address.
TEST(OwnedWallet, EcdsaWalletHasNoOnChainOwnerSoRemoteCallersAreRefusedAndLocalOnesSigned) {
  OwnedSetup s(E2E_PRIMES_FIXTURE);
  if (!s.outside) GTEST_SKIP() << s.skip_reason << " (the in-process suite covers outside callers by peer address)";
  e2e::Committee& committee = *s.committee;
  const std::string wallet = "e2e-owned-ecdsa";
  const std::string address = s.create_wallet(wallet, "secp256k1", 90s, /*registered_on_chain=*/false);
  ASSERT_EQ(address.size(), 42u) << address;
  EXPECT_EQ(chain_owner(*s.anvil, s.factory, wallet), "0x" + std::string(40, '0'));
  // Presignatures come from the agents' own timer, 30 s after the wallet is registered.
  ASSERT_TRUE(harness::wait_until(
      [&] { return committee.count_in_output("complete for wallet " + wallet + " — adding to pool") >= 6; }, 90s))
      << committee.dump();

  const std::string digest = "0x" + std::string(64, 'b');
  auto r = s.outside->request({.method = "POST",
                               .url = s.api(0, "/sign"),
                               .body = s.sign_body(wallet, digest, kOwnerKey, e2e::unix_now(), digest).dump()});
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(r.json(), (json{{"error", "wallet has no registered owner"}}));

  auto signature = committee.sign(0, wallet, digest);
  ASSERT_TRUE(signature) << committee.dump();
  ASSERT_EQ(signature->size(), 130u) << *signature;  // r ‖ s ‖ v
  auto recovered = chain_test::ethers_oracle(
      json::array({{{"kind", "recover"}, {"digest", digest}, {"signature", "0x" + *signature}}}));
  EXPECT_EQ(recovered.at(0).get<std::string>(), address) << "ethers recovers another signer";
}

}  // namespace
