// A wallet with an owner, end to end. Three real agents on loopback use anvil as their chain, with
// the test contracts deployed where the testnet profile expects them and the agents allowed to
// register wallets. A caller outside this host's loopback (a network namespace of the test's own,
// joined by a veth pair) creates the wallet through POST /dkg/initiate, naming itself creator with
// an ethers-made proof; the committee registers it on chain with that owner; the owner's ethers
// proofs then get messages signed, each proof once (sent again, to the agent that took it or to
// another member, it is refused), and a request refused for capacity keeps its proof for a later
// try. The signature is read back from GET /sign/:request_id, arrives
// on the caller's WebSocket stream filtered to the wallet, and reaches a loopback webhook for a
// request made on this host (a remote caller's loopback webhook is refused). Ed25519 signatures
// pass libsodium's verify; secp256k1 ECDSA ones recover, by ethers, to the wallet's address.
#include <sodium.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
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

// POST /sign from this host without a proof, for a wallet that answers to `owner`: the API signs
// such a request with the node's own key and checks that as the members would, so it refuses it
// at once (the members refuse it too, should one reach them: the in-process suite shows that).
void expect_loopback_refused(e2e::Committee& committee, std::size_t member, const std::string& wallet,
                             const std::string& message_hex, const std::string& owner) {
  auto r = e2e::http("POST", committee[member].api("/sign"), json{{"wallet_id", wallet}, {"message", message_hex}}.dump());
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(json::parse(r.body, nullptr, false), (json{{"error", "Signer does not match wallet owner (expected " + owner + ")"}}));
}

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
    SCOPED_TRACE("the same body again: its proof is used, at the agent that took it and at another member");
    // Member 1 recorded the proof as it admitted the request off the network.
    ASSERT_TRUE(harness::wait_until([&] { return committee.count_in_output(1, "Sign round1 for " + request_id) > 0; }, 10s))
        << committee.dump();
    const json again = s.sign_body(wallet, message, kOwnerKey, now, message);
    for (std::size_t member : {0u, 1u}) {
      auto r = s.outside->request({.method = "POST", .url = s.api(member, "/sign"), .body = again.dump()});
      EXPECT_EQ(r.status, 403) << "member " << member << ": " << r.body;
      EXPECT_EQ(r.json(), (json{{"error", "Ownership proof already used"}})) << "member " << member;
    }
  }

  {
    SCOPED_TRACE("a request refused for capacity is taken later with the same proof");
    // With the other members stopped no request ends, so the ones taken fill this agent's limit of
    // requests in flight, and the next is refused at once, before its proof is spent.
    const std::uint64_t ts = e2e::unix_now();
    constexpr std::size_t kAtMost = 300;  // far above the limit an agent starts with
    json cases = json::array();
    for (std::size_t i = 0; i < kAtMost; ++i)
      cases.push_back({{"key", kOwnerKey}, {"walletId", wallet}, {"action", "0x" + e2e::hex_of("fill " + std::to_string(i))},
                       {"timestamp", ts}});
    const json proofs = e2e::ethers_proofs(cases);
    committee.freeze(1);
    committee.freeze(2);
    std::optional<json> refused;
    for (std::size_t i = 0; i < kAtMost && !refused; ++i) {
      json body{{"wallet_id", wallet},
                {"message", cases[i]["action"]},
                {"owner_address", s.owner},
                {"owner_signature", proofs[i]["signature"]},
                {"timestamp", ts}};
      auto r = s.outside->request({.method = "POST", .url = s.api(0, "/sign"), .body = body.dump()});
      if (r.status == 503) {
        refused = std::move(body);
        EXPECT_FALSE(r.header("retry-after").empty()) << r.body;
      } else {
        EXPECT_EQ(r.status, 200) << r.body;
      }
    }
    committee.thaw(1);
    committee.thaw(2);
    ASSERT_TRUE(refused) << kAtMost << " requests taken with nothing ending\n" << committee.dump();
    e2e::Reply taken;
    ASSERT_TRUE(harness::wait_until(
        [&] {
          taken = s.outside->request({.method = "POST", .url = s.api(0, "/sign"), .body = refused->dump()});
          return taken.status != 503;
        },
        60s))
        << taken.body;
    ASSERT_EQ(taken.status, 200) << taken.body;
    const std::string signature = s.await_signature(0, taken.json()["request_id"]);
    const auto sig = unhex(signature);
    const auto msg = unhex((*refused)["message"].get<std::string>());
    ASSERT_EQ(sig.size(), crypto_sign_BYTES) << signature << "\n" << committee.dump();
    EXPECT_EQ(crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), group_key.data()), 0);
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

// ECDSA wallets are not registered with the wallet factory, so the factory never names their owner:
// the creator every member recorded at key generation is their owner for good. A remote caller with
// a stranger's proof is refused, the creator's proof gets a signature that ethers recovers to the
// wallet's address, and a caller on a member's host without a proof gets none.
TEST(OwnedWallet, EcdsaWalletAnswersToItsRecordedCreator) {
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
                               .body = s.sign_body(wallet, digest, kStrangerKey, e2e::unix_now(), digest).dump()});
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(r.json(), (json{{"error", "Signer does not match wallet owner (expected " + s.owner + ")"}}));

  for (std::size_t i = 0; i < committee.size(); ++i) expect_loopback_refused(committee, i, wallet, digest, s.owner);

  r = s.outside->request({.method = "POST",
                          .url = s.api(0, "/sign"),
                          .body = s.sign_body(wallet, digest, kOwnerKey, e2e::unix_now(), digest).dump()});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string signature = s.await_signature(0, r.json()["request_id"]);
  ASSERT_EQ(signature.size(), 130u) << signature << "\n" << committee.dump();  // r ‖ s ‖ v
  auto recovered = chain_test::ethers_oracle(
      json::array({{{"kind", "recover"}, {"digest", digest}, {"signature", "0x" + signature}}}));
  EXPECT_EQ(recovered.at(0).get<std::string>(), address) << "ethers recovers another signer";
}

// A wallet made for a creator while its registration waits to be mined (anvil mines nothing until
// told): on every member, a caller on that member's host without a proof gets no signature, the
// creator's proof gets one, and /status lists the registration as pending. Once it is mined, the same holds
// with the chain's owner, and the registration leaves /status.
TEST(OwnedWallet, OwnerPendingOnChainIsTheCreatorOnEveryMember) {
  ASSERT_GE(sodium_init(), 0);
  OwnedSetup s;
  if (!s.outside) GTEST_SKIP() << s.skip_reason << " (the in-process suite covers outside callers by peer address)";
  e2e::Committee& committee = *s.committee;
  s.anvil->rpc("evm_setAutomine", json::array({false}));
  const std::string wallet = "e2e-owner-pending";
  const auto group_key = unhex(s.create_wallet(wallet, "ed25519", 60s, /*registered_on_chain=*/false));
  ASSERT_EQ(group_key.size(), crypto_sign_PUBLICKEYBYTES);
  EXPECT_EQ(chain_owner(*s.anvil, s.factory, wallet), "0x" + std::string(40, '0'));

  auto pending_on = [&](std::size_t member) {
    auto st = e2e::request({.url = committee[member].api("/status")}).json();
    if (!st.is_object() || !st["pending_registrations"].is_array()) return false;
    for (const auto& p : st["pending_registrations"])
      if (p.value("wallet_id", "") == wallet) return true;
    return false;
  };
  int round = 0;
  auto every_member_answers_to_the_creator_only = [&](const char* when) {
    SCOPED_TRACE(when);
    for (std::size_t i = 0; i < committee.size(); ++i) {
      SCOPED_TRACE("member " + std::to_string(i));
      expect_loopback_refused(committee, i, wallet,
                              "0x" + e2e::hex_of("no proof " + std::to_string(round) + "/" + std::to_string(i)), s.owner);

      const std::string message = "0x" + e2e::hex_of("creator " + std::to_string(round) + "/" + std::to_string(i));
      auto r = s.outside->request({.method = "POST",
                                   .url = s.api(i, "/sign"),
                                   .body = s.sign_body(wallet, message, kOwnerKey, e2e::unix_now(), message).dump()});
      ASSERT_EQ(r.status, 200) << r.body;
      const std::string signature = s.await_signature(i, r.json()["request_id"]);
      const auto sig = unhex(signature);
      const auto msg = unhex(message);
      ASSERT_EQ(sig.size(), crypto_sign_BYTES) << signature << "\n" << committee.dump();
      EXPECT_EQ(crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), group_key.data()), 0)
          << "libsodium refuses " << signature;
    }
    ++round;
  };

  EXPECT_TRUE(harness::wait_until([&] { return pending_on(0) && pending_on(1) && pending_on(2); }, 30s))
      << committee.dump();
  every_member_answers_to_the_creator_only("registration not mined");
  EXPECT_EQ(chain_owner(*s.anvil, s.factory, wallet), "0x" + std::string(40, '0'));

  s.anvil->rpc("evm_mine", json::array());
  s.anvil->rpc("evm_setAutomine", json::array({true}));
  ASSERT_TRUE(harness::wait_until([&] { return chain_owner(*s.anvil, s.factory, wallet) == s.owner; }, 20s));
  every_member_answers_to_the_creator_only("registration mined");
  EXPECT_TRUE(harness::wait_until([&] { return !pending_on(0) && !pending_on(1) && !pending_on(2); }, 90s))
      << committee.dump();
}

// The agents are not registrars of the factory: the registration of a wallet made for a creator
// fails, is listed in every member's /status with what the operator must do (the factory owner's
// setRegistrar call for that agent's address) and retried, also after a restart of a member; once
// the agents are authorised it goes through and leaves /status.
TEST(OwnedWallet, AFailedRegistrationIsListedRetriedAndSurvivesARestart) {
  chain_test::Anvil anvil;
  anvil.deploy("AgentRegistry");
  anvil.deploy("FeeCollector", word("0"));
  const std::string factory = lower(anvil.deploy("WalletFactory"));
  e2e::Committee committee(e2e::CommitteeOptions{.rpc_url = anvil.url()});
  const std::string wallet = "e2e-unregistered";
  const std::string creator = "0x00000000000000000000000000000000000000c1";
  json body{{"wallet_id", wallet}, {"participants", committee.peer_ids()}, {"threshold", 2}, {"curve", "ed25519"},
            {"creator", creator}};
  auto r = e2e::http("POST", committee[0].api("/dkg/initiate"), body.dump());  // from this host: no proof needed
  ASSERT_EQ(r.status, 200) << r.body;

  auto listed = [&](std::size_t member) -> json {
    auto st = json::parse(e2e::http("GET", committee[member].api("/status")).body, nullptr, false);
    if (!st.is_object() || !st["pending_registrations"].is_array()) return nullptr;
    for (const auto& p : st["pending_registrations"])
      if (p.value("wallet_id", "") == wallet) return p;
    return nullptr;
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("member " + std::to_string(i));
    ASSERT_TRUE(harness::wait_until([&] { return !listed(i).is_null(); }, 60s)) << committee.dump();
    const json entry = listed(i);
    const std::string agent = lower(chain_test::kDevAddresses[i + 1]);
    EXPECT_NE(lower(entry.value("last_error", "")).find("setregistrar(" + agent + ", true) on " + factory),
              std::string::npos)
        << entry.dump();
    EXPECT_GE(entry.value("failed_attempts", 0), 1) << entry.dump();
    EXPECT_GE(committee.count_in_output(i, "Wallet " + wallet + " is not registered on-chain yet (attempt 1)"), 1u);
  }
  EXPECT_EQ(chain_owner(anvil, factory, wallet), "0x" + std::string(40, '0'));

  // A member stopped while its registration waits takes it up again when it starts.
  committee.stop(2);
  committee.restart(2);
  ASSERT_TRUE(harness::wait_until([&] { return !listed(2).is_null(); }, 60s)) << committee.dump();

  for (std::size_t i = 1; i <= 3; ++i)
    anvil.send_from(chain_test::kDevAddresses[0], factory, "0xc1bf1dcf" + word(chain_test::kDevAddresses[i]) + word("1"));
  // Retries wait 5 s, then 10 s, 20 s, ...: the one due next finds the agent authorised.
  EXPECT_TRUE(harness::wait_until([&] { return chain_owner(anvil, factory, wallet) == creator; }, 150s))
      << committee.dump();
  EXPECT_TRUE(harness::wait_until([&] { return listed(0).is_null() && listed(1).is_null() && listed(2).is_null(); },
                                  150s))
      << committee.dump();
}

}  // namespace
