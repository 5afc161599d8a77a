// A 2-of-3 committee of three real agent processes on loopback, driven through its HTTP API as an
// operator would drive it: an Ed25519 key generation through POST /dkg/initiate, a signature
// through POST /sign, read back through GET /sign/:request_id and checked by libsodium; then a
// POST /shutdown that arrives with a signing in flight, which the agent drains before it exits.
#include <sodium.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "libs/base/hex.h"
#include "tests/e2e/committee.h"

namespace {
using namespace std::chrono_literals;

std::vector<std::uint8_t> unhex(std::string_view text) {
  auto bytes = base::from_hex(text, /*allow_prefix=*/true);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

std::string hex_of(std::string_view text) {
  return base::to_hex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(Committee, Ed25519KeyGenerationAndSignatureVerifyWithLibsodiumThenShutdownDrains) {
  ASSERT_GE(sodium_init(), 0);
  e2e::Committee committee;
  for (std::size_t i = 0; i < 3; ++i) ASSERT_FALSE(committee[i].peer_id.empty()) << committee.dump();

  auto address = committee.create_wallet("e2e-ed25519", "ed25519");
  ASSERT_TRUE(address) << committee.dump();
  const auto group_key = unhex(*address);
  ASSERT_EQ(group_key.size(), crypto_sign_PUBLICKEYBYTES) << *address;

  const std::string message_hex = "0x" + hex_of("tallowmar end-to-end");
  for (std::size_t signer : {0u, 1u}) {  // the coordinator role moves with the API that took the request
    std::string request_id;
    auto signature = committee.sign(signer, "e2e-ed25519", message_hex, &request_id);
    ASSERT_TRUE(signature) << "request " << request_id << "\n" << committee.dump();
    const auto sig = unhex(*signature);
    ASSERT_EQ(sig.size(), crypto_sign_BYTES) << *signature;
    const auto msg = unhex(message_hex);
    EXPECT_EQ(crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), group_key.data()), 0)
        << "libsodium refuses the committee's signature " << *signature;
  }

  // A shutdown right behind a sign request: the loop drains the session before it ends.
  auto sent = e2e::http("POST", committee[2].api("/sign"),
                        nlohmann::json{{"wallet_id", "e2e-ed25519"}, {"message", "0x01020304"}}.dump());
  ASSERT_EQ(sent.status, 200) << sent.body;
  auto stop = e2e::http("POST", committee[2].api("/shutdown"));
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(committee[2].agent->wait(30s), 0) << committee.dump();
  const std::string out = committee[2].agent->output();
  auto drain = out.find("draining active sessions");
  auto ended = out.find("Command loop ended");
  auto goodbye = out.find("Goodbye!");
  ASSERT_NE(drain, std::string::npos) << out;
  ASSERT_NE(ended, std::string::npos) << out;
  ASSERT_NE(goodbye, std::string::npos) << out;
  EXPECT_LT(drain, ended);
  EXPECT_LT(ended, goodbye);
  EXPECT_EQ(out.find("gave up"), std::string::npos) << "the drain did not wait for the session:\n" << out;
}

// A member whose clock runs 120 s behind the others' (libfaketime) stays alive in every member's
// view of the committee, since liveness goes by when its heartbeats arrive; the others warn of its
// clock, each once. It is watched for TALLOWMAR_E2E_SKEW_SECONDS (90 s unless told: past the
// minute after which a member whose heartbeats were dropped is counted dead).
TEST(Committee, MemberWithAClockTwoMinutesBehindStaysAlive) {
  const std::string faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
  if (!std::filesystem::exists(faketime)) GTEST_SKIP() << "libfaketime is not installed (scripts/deps.sh)";
  std::chrono::seconds watch = 90s;
  if (const char* s = std::getenv("TALLOWMAR_E2E_SKEW_SECONDS"); s && *s) watch = std::chrono::seconds(std::atol(s));
  e2e::Committee committee;
  const std::string wallet = "e2e-skew";
  ASSERT_TRUE(committee.create_wallet(wallet, "ed25519")) << committee.dump();
  committee.stop(2);
  committee[2].env["LD_PRELOAD"] = faketime;
  committee[2].env["FAKETIME"] = "-120s";
  committee[2].env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
  committee.restart(2);
  const std::string skewed = committee[2].peer_id;

  std::size_t readings = 0;
  const auto end = std::chrono::steady_clock::now() + watch;
  while (std::chrono::steady_clock::now() < end) {
    for (std::size_t i = 0; i < 3; ++i) {
      auto r = e2e::http("GET", committee[i].api("/health/committee/" + wallet));
      auto doc = nlohmann::json::parse(r.body, nullptr, false);
      if (r.status != 200 || !doc.is_object()) continue;  // before the first health tick
      ++readings;
      const auto dead = doc.value("dead_members", std::vector<std::string>{});
      ASSERT_EQ(std::find(dead.begin(), dead.end(), skewed), dead.end())
          << "member " << i << " counts the skewed member dead: " << r.body << "\n" << committee.dump();
      ASSERT_EQ(doc.value("dead_count", -1), 0) << "member " << i << ": " << r.body;
    }
    std::this_thread::sleep_for(5s);
  }
  EXPECT_GT(readings, 0u);
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ(committee.count_in_output(i, "Heartbeat from " + skewed + " carries a clock"), 1u)
        << "member " << i << "\n" << committee[i].output();
  }
  EXPECT_TRUE(committee.sign(2, wallet, "0x" + hex_of("signed with a slow clock"))) << committee.dump();
}

// A result is on GET /sign/:request_id and at the request's webhook as soon as the coordinator
// holds it, not at the next 2 s sync of the shared state. Measured from the coordinator's own
// signing_complete event, so a slow signing on a busy machine does not count: read right after
// that event, GET /sign already shows the result (were it copied only at the sync, that read
// would almost never find it), and the webhook follows within a quarter of a sync period in most
// rounds (at the sync, an eighth of the rounds at best).
TEST(Committee, ResultsReachGetSignAndTheWebhookWellWithinTheSyncTick) {
  ASSERT_GE(sodium_init(), 0);
  e2e::Committee committee;
  auto address = committee.create_wallet("e2e-prompt", "ed25519");
  ASSERT_TRUE(address) << committee.dump();
  const auto group_key = unhex(*address);
  ASSERT_EQ(group_key.size(), crypto_sign_PUBLICKEYBYTES) << *address;
  // When each callback reached the receiver, noted as it arrives: the test's own polling adds nothing.
  std::mutex hooks_mutex;
  std::vector<std::chrono::steady_clock::time_point> hooked_at;
  harness::HttpFixture hook([&](const harness::HttpFixture::Seen&) {
    std::lock_guard lock(hooks_mutex);
    hooked_at.push_back(std::chrono::steady_clock::now());
    return harness::HttpFixture::Reply{200, "{}"};
  });
  e2e::SigningEvents events(committee[0].api("/events/signing"));
  ASSERT_TRUE(events.open()) << committee.dump();

  constexpr std::size_t kRounds = 8;
  constexpr auto kHookBound = 500ms;  // the sync runs every 2 s
  std::size_t read_at_once = 0, hooked_soon = 0;
  std::vector<long long> hook_ms;
  for (std::size_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string message_hex = "0x" + hex_of("prompt " + std::to_string(round));
    auto r = e2e::http("POST", committee[0].api("/sign"),
                       nlohmann::json{{"wallet_id", "e2e-prompt"}, {"message", message_hex},
                                      {"callback_url", hook.url("/hook")}}
                           .dump());
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id = nlohmann::json::parse(r.body).at("request_id");
    const auto completed_at = events.completed(id, 30s);
    ASSERT_TRUE(completed_at) << "no signing_complete for " << id << "\n" << committee.dump();
    std::string signature;
    auto read_result = [&] {
      auto got = e2e::http("GET", committee[0].api("/sign/" + id));
      auto j = nlohmann::json::parse(got.body, nullptr, false);
      if (got.status != 200 || !j.is_object() || j.value("status", "") != "complete") return false;
      signature = j.value("signature", "");
      return true;
    };
    if (read_result()) ++read_at_once;
    ASSERT_TRUE(harness::wait_until(read_result, 30s)) << committee.dump();
    ASSERT_TRUE(harness::wait_until(
        [&] {
          std::lock_guard lock(hooks_mutex);
          return hooked_at.size() > round;
        },
        30s))
        << committee.dump();
    const auto hooked_after = [&] {
      std::lock_guard lock(hooks_mutex);
      return hooked_at.at(round) - *completed_at;
    }();
    hook_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(hooked_after).count());
    if (hooked_after < kHookBound) ++hooked_soon;
    const auto delivered = nlohmann::json::parse(hook.requests().at(round).body, nullptr, false);
    EXPECT_EQ(delivered.value("request_id", ""), id);
    EXPECT_EQ(delivered.value("signature", ""), signature);
    const auto sig = unhex(signature);
    const auto msg = unhex(message_hex);
    ASSERT_EQ(sig.size(), crypto_sign_BYTES) << signature;
    EXPECT_EQ(crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), group_key.data()), 0);
  }
  std::string hooks;
  for (auto ms : hook_ms) hooks += " " + std::to_string(ms) + " ms";
  EXPECT_GE(read_at_once, kRounds / 2) << "GET /sign showed the result right after its event in only " << read_at_once
                                       << " of " << kRounds << " rounds";
  EXPECT_GE(hooked_soon, kRounds / 2 + 1) << "webhooks after the event:" << hooks;
}

// The second and third agents know the first only by its QUIC address: the committee forms over
// it and signs.
TEST(Committee, BootstrappedOverQuicGeneratesAKeyAndSigns) {
  ASSERT_GE(sodium_init(), 0);
  e2e::CommitteeOptions options;
  options.bootstrap_over_quic = true;
  e2e::Committee committee(options);
  for (std::size_t i = 0; i < 3; ++i) ASSERT_FALSE(committee[i].peer_id.empty()) << committee.dump();
  const std::string joined = committee[1].agent->output();
  EXPECT_NE(joined.find("Dialing peer at /ip4/127.0.0.1/udp/"), std::string::npos) << joined;
  EXPECT_EQ(joined.find("QUIC listen failed"), std::string::npos) << joined;
  auto address = committee.create_wallet("e2e-quic", "ed25519");
  ASSERT_TRUE(address) << committee.dump();
  const auto group_key = unhex(*address);
  ASSERT_EQ(group_key.size(), crypto_sign_PUBLICKEYBYTES) << *address;
  const std::string message_hex = "0x" + hex_of("over quic");
  auto signature = committee.sign(1, "e2e-quic", message_hex);
  ASSERT_TRUE(signature) << committee.dump();
  const auto sig = unhex(*signature);
  const auto msg = unhex(message_hex);
  ASSERT_EQ(sig.size(), crypto_sign_BYTES) << *signature;
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), group_key.data()), 0);
}

// The chain endpoint takes every call but the owner look-up and never answers: the fee payment
// after each signature and the other chain jobs hang in their own tasks, and signing goes on.
TEST(Committee, SigningCompletesWhileTheChainEndpointHangs) {
  ASSERT_GE(sodium_init(), 0);
  e2e::Committee committee({.stalled_chain = true});
  auto address = committee.create_wallet("e2e-stalled", "ed25519");
  ASSERT_TRUE(address) << committee.dump();
  const auto group_key = unhex(*address);
  ASSERT_EQ(group_key.size(), crypto_sign_PUBLICKEYBYTES) << *address;
  for (int round = 0; round < 3; ++round) {
    const std::string message_hex = "0x0" + std::to_string(round) + "ff";
    auto signature = committee.sign(0, "e2e-stalled", message_hex);
    ASSERT_TRUE(signature) << "round " << round << "\n" << committee.dump();
    const auto sig = unhex(*signature);
    const auto msg = unhex(message_hex);
    ASSERT_EQ(sig.size(), crypto_sign_BYTES);
    EXPECT_EQ(crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), group_key.data()), 0);
  }
  // The stall was real: chain calls were made and left hanging while the signatures completed.
  EXPECT_GT(committee.stalled_calls(), 0u) << committee.dump();
}

}  // namespace
