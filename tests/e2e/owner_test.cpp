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

namespace {
using namespace std::chrono_literals;
using nlohmann::json;

// The owner and a stranger: fixed development keys, so a failure is easy to replay by hand.
constexpr const char* kOwnerKey = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr const char* kStrangerKey = "0x0000000000000000000000000000000000000000000000000000000000000001";
constexpr const char* kProofRequired =
    "Ownership proof required: include owner_signature and timestamp fields. See SDK docs for details.";

std::string word(std::string_view hex_value) {
  if (hex_value.starts_with("0x")) hex_value.remove_prefix(2);
  return std::string(64 - hex_value.size(), '0') + std::string(hex_value);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::vector<std::uint8_t> unhex(std::string_view text) {
  auto bytes = base::from_hex(text, /*allow_prefix=*/true);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// The wallet factory's owner of `wallet_id`, asked of anvil directly: getWalletOwner(string).
std::string chain_owner(const chain_test::Anvil& anvil, const std::string& factory, const std::string& wallet_id) {
  char len[17];
  std::snprintf(len, sizeof len, "%zx", wallet_id.size());
  const std::string data = "0x2bf82765" + word("20") + word(len);
  std::string payload = e2e::hex_of(wallet_id);
  payload.append((64 - payload.size() % 64) % 64, '0');
  const std::string result = anvil.call(factory, data + payload);
  return result.size() >= 66 ? "0x" + lower(result.substr(result.size() - 40)) : "";
}

// anvil with the test contracts at the testnet profile's addresses (the deployer's first three
// contracts), the three agents' node accounts as wallet registrars, the committee on top, and the
// outside caller.
struct OwnedSetup {
  std::unique_ptr<e2e::Outside> outside;
  std::string skip_reason;
  std::unique_ptr<chain_test::Anvil> anvil;
  std::string factory;
  std::unique_ptr<e2e::Committee> committee;
  std::string owner, stranger;

  explicit OwnedSetup(std::string primes_fixture = {}) {
    outside = e2e::Outside::create(skip_reason);
    if (!outside) return;
    anvil = std::make_unique<chain_test::Anvil>();
    anvil->deploy("AgentRegistry");
    anvil->deploy("FeeCollector", word("0"));
    factory = lower(anvil->deploy("WalletFactory"));
    for (std::size_t i = 1; i <= 3; ++i)  // the committee's node wallets are anvil's accounts 1..3
      anvil->send_from(chain_test::kDevAddresses[0], factory,
                       "0xc1bf1dcf" + word(chain_test::kDevAddresses[i]) + word("1"));
    committee = std::make_unique<e2e::Committee>(
        e2e::CommitteeOptions{.primes_fixture = std::move(primes_fixture), .rpc_url = anvil->url()});
    auto ids = e2e::ethers_proofs(json::array({{{"key", kOwnerKey}, {"walletId", "-"}, {"action", "-"}, {"timestamp", 0}},
                                               {{"key", kStrangerKey}, {"walletId", "-"}, {"action", "-"}, {"timestamp", 0}}}));
    owner = ids[0]["address"];
    stranger = ids[1]["address"];
  }

  std::string api(std::size_t member, const std::string& path) const { return outside->url((*committee)[member].api_port, path); }

  // An owner proof by `key` over (wallet, action, timestamp), made by ethers.
  std::string proof(const char* key, const std::string& wallet_id, const std::string& action, std::uint64_t ts) const {
    return e2e::ethers_proofs(json::array({{{"key", key}, {"walletId", wallet_id}, {"action", action}, {"timestamp", ts}}}))
        .at(0)["signature"];
  }

  // POST /dkg/initiate from outside, the caller naming itself creator; waits until every member
  // lists the wallet and the factory records the creator as its owner. The wallet's address.
  std::string create_wallet(const std::string& wallet_id, const std::string& curve, std::chrono::seconds limit,
                            bool registered_on_chain = true) {
    const std::uint64_t ts = e2e::unix_now();
    json body{{"wallet_id", wallet_id},  {"participants", committee->peer_ids()},
              {"threshold", 2},          {"curve", curve},
              {"creator", owner},        {"creator_signature", proof(kOwnerKey, wallet_id, "dkg", ts)},
              {"timestamp", ts}};
    auto r = outside->request({.method = "POST", .url = api(0, "/dkg/initiate"), .body = body.dump()});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), (json{{"status", "initiated"},
                              {"wallet_id", wallet_id},
                              {"participants", committee->peer_ids()},
                              {"threshold", 2}}));
    std::string address;
    EXPECT_TRUE(harness::wait_until(
        [&] {
          for (std::size_t i = 0; i < 3; ++i) {
            auto w = e2e::request({.url = (*committee)[i].api("/wallets")}).json();
            if (!w.is_object() || !w["wallets"].is_array()) return false;
            auto it = std::find_if(w["wallets"].begin(), w["wallets"].end(),
                                   [&](const json& x) { return x.value("wallet_id", "") == wallet_id; });
            if (it == w["wallets"].end()) return false;
            address = (*it)["address"];
          }
          return true;
        },
        limit))
        << committee->dump();
    if (!registered_on_chain) return address;
    EXPECT_TRUE(harness::wait_until([&] { return chain_owner(*anvil, factory, wallet_id) == owner; }, 20s))
        << "the factory never recorded the creator as owner: " << chain_owner(*anvil, factory, wallet_id) << "\n"
        << committee->dump();
    return address;
  }

  json sign_body(const std::string& wallet_id, const std::string& message_hex, const char* key, std::uint64_t ts,
                 const std::string& action) const {
    return json{{"wallet_id", wallet_id},
                {"message", message_hex},
                {"owner_address", owner},
                {"owner_signature", proof(key, wallet_id, action, ts)},
                {"timestamp", ts}};
  }

  // GET /sign/:request_id from outside until it completes; the signature hex, or empty.
  std::string await_signature(std::size_t member, const std::string& request_id) const {
    std::string signature;
    harness::wait_until(
        [&] {
          auto j = outside->request({.url = api(member, "/sign/" + request_id)}).json();
          if (!j.is_object() || j.value("status", "") != "complete") return false;
          signature = j["signature"];
          EXPECT_EQ(j, (json{{"request_id", request_id}, {"wallet_id", j["wallet_id"]}, {"status", "complete"},
                             {"signature", signature}}));
          return true;
        },
        60s);
    return signature;
  }
};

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
