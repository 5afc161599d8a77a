// A peer outside a committee cannot start its key generation: every agent refuses a start that
// does not name its sender. The same peer then floods the key-generation topic with starts that
// name it beside the three agents: each agent joins at most the number one peer may have run per
// hour (and no more than its running cap at once), says why it refuses the rest, ends each joined
// run at its deadline with nothing stored, and keeps signing for a wallet it already holds meanwhile.
#include <sodium.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/base/hex.h"
#include "src/network/topics/messages.h"
#include "src/network/topics/topics.h"
#include "src/protocol/dkg.h"
#include "tests/e2e/committee.h"
#include "tests/e2e/outside_peer.h"

namespace {

using namespace std::chrono_literals;
namespace topics = tallowmar::network::topics;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> unhex(const std::string& text) {
  auto bytes = base::from_hex(text, /*allow_prefix=*/true);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

std::size_t flood_wallets(e2e::Committee& c, std::size_t member) {
  auto w = nlohmann::json::parse(e2e::http("GET", c[member].api("/wallets")).body, nullptr, false);
  if (!w.is_object() || !w["wallets"].is_array()) return 0;
  return static_cast<std::size_t>(std::count_if(w["wallets"].begin(), w["wallets"].end(), [](const auto& x) {
    return x.value("wallet_id", "").starts_with("flood-");
  }));
}

TEST(DkgStarts, AFloodOfStartsFromOnePeerIsCappedAndSigningGoesOn) {
  ASSERT_GE(sodium_init(), 0);
  constexpr std::size_t kStarts = 1000;
  constexpr auto kCap = tallowmar::protocol::kMaxDkgStartsPerPeer;
  e2e::Committee c;
  for (std::size_t i = 0; i < 3; ++i) ASSERT_FALSE(c[i].peer_id.empty()) << c.dump();
  const std::string wallet = "steady";
  auto address = c.create_wallet(wallet, "ed25519");
  ASSERT_TRUE(address) << c.dump();
  const auto group_key = unhex(*address);
  ASSERT_EQ(group_key.size(), crypto_sign_PUBLICKEYBYTES) << *address;

  e2e::OutsidePeer outsider("/ip4/127.0.0.1/tcp/" + std::to_string(c[0].p2p_port) + "/p2p/" + c[0].peer_id);
  ASSERT_TRUE(harness::wait_until([&] { return outsider.connections() > 0 || outsider.failure(); }, 30s));
  ASSERT_FALSE(outsider.failure()) << *outsider.failure();
  // The outsider is in the agents' mesh once its first start reaches every member; that start names
  // only the agents, and every one of them refuses it.
  auto start_for = [&](const std::string& id, std::vector<std::string> committee) {
    topics::DkgMessage::InitDkg init{id, std::move(committee), 2, topics::CurveType::Ed25519, std::nullopt};
    outsider.publish_message(topics::kDkgTopic, topics::DkgMessage{init});
  };
  ASSERT_TRUE(harness::wait_until(
      [&] {
        start_for("outside-0", c.peer_ids());
        return c.count_in_output("Received DKG init for wallet outside-0 ") >= 3;
      },
      30s))
      << c.dump();
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_GE(c.count_in_output(i, "Refusing DKG init for wallet outside-0 from " + outsider.id() +
                                       ": not a member of the committee it names"),
              1u)
        << c.dump();
  EXPECT_EQ(c.count_in_output("Joined DKG for wallet outside-0 "), 0u);
  std::vector<std::string> with_outsider = c.peer_ids();
  with_outsider.push_back(outsider.id());
  auto start = [&](const std::string& id) { start_for(id, with_outsider); };

  // Signing for the wallet the committee already holds, from this host, all through the flood.
  std::atomic<bool> flooding{true};
  std::vector<double> latencies_ms;
  std::size_t bad = 0, failed = 0;
  std::thread signer([&] {
    for (std::size_t k = 0; flooding || k < 20; ++k) {
      const std::string text = "steady " + std::to_string(k);
      const std::string message = "0x" + base::to_hex(std::vector<std::uint8_t>(text.begin(), text.end()));
      const auto t0 = Clock::now();
      auto signature = c.sign(k % 3, wallet, message);
      const auto took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!signature) {
        ++failed;
        continue;
      }
      latencies_ms.push_back(took);
      const auto sig = unhex(*signature);
      const auto msg = unhex(message);
      if (sig.size() != crypto_sign_BYTES ||
          crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), group_key.data()) != 0)
        ++bad;
    }
  });

  // The whole flood within a minute (about 40 s), then one more start to know it has all arrived.
  const auto began = Clock::now();
  for (std::size_t k = 1; k < kStarts; ++k) {
    start("flood-" + std::to_string(k));
    std::this_thread::sleep_until(began + k * 40ms);
  }
  const auto published = Clock::now() - began;
  EXPECT_LT(published, 60s);
  const bool all_arrived = harness::wait_until(
      [&] {
        start("flood-last");
        return c.count_in_output("Received DKG init for wallet flood-last ") >= 3;
      },
      60s);
  // The runs each agent joined wait for the outsider's round-1 package, which never comes: each
  // ends at its deadline before the count is read.
  const std::string ended = "— abandoning the run: its key share is wiped, nothing is stored or registered";
  auto all_ended = [&] {
    for (std::size_t i = 0; i < 3; ++i)
      if (c.count_in_output(i, ended) < c.count_in_output(i, "Joined DKG for wallet flood-")) return false;
    return true;
  };
  harness::wait_until(all_ended, 60s);
  flooding = false;
  signer.join();
  EXPECT_TRUE(all_arrived) << c.dump();
  EXPECT_TRUE(all_ended()) << c.dump();

  const std::string refused = "from " + outsider.id() + ": ";
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("member " + std::to_string(i));
    const std::size_t joined = c.count_in_output(i, "Joined DKG for wallet flood-");
    EXPECT_LE(joined, kCap);
    EXPECT_EQ(c.count_in_output(i, ended), joined);
    EXPECT_EQ(flood_wallets(c, i), 0u);
    EXPECT_GE(c.count_in_output(i, refused), kStarts - 8 * kCap) << "refusals that name the peer and the cap";
  }
  EXPECT_EQ(bad, 0u) << "signatures that libsodium refuses";
  EXPECT_EQ(failed, 0u) << c.dump();
  ASSERT_FALSE(latencies_ms.empty());
  std::sort(latencies_ms.begin(), latencies_ms.end());
  const double p50 = latencies_ms[latencies_ms.size() / 2];
  const double p99 = latencies_ms[std::min(latencies_ms.size() - 1, latencies_ms.size() * 99 / 100)];
  std::printf("signing through the flood: %zu signatures, p50 %.1f ms, p99 %.1f ms (request to GET complete)\n",
              latencies_ms.size(), p50, p99);
  RecordProperty("signatures", static_cast<int>(latencies_ms.size()));
  RecordProperty("p99_ms", static_cast<int>(p99));
}

}  // namespace
