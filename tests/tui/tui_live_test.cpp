// The dashboard of a committee member while the committee works: three real agents on loopback
// with anvil as their chain, member 0 in a tmux pane with its dashboard and members 1 and 2 as
// daemons bootstrapping to it. Key generation and a signature requested over the API must show
// on member 0's screen (and in its GET /logs, newest first) as they happen.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/chain/harness.h"
#include "tests/e2e/committee.h"
#include "tests/process/harness.h"
#include "tests/tui/pane.h"

namespace {
using namespace tui_pane;
using json = nlohmann::json;

std::string word(std::string_view hex_value) {
  if (hex_value.starts_with("0x")) hex_value.remove_prefix(2);
  return std::string(64 - hex_value.size(), '0') + std::string(hex_value);
}

std::string message_of(const json& j) { return j.is_object() ? j.value("message", "") : ""; }

// A string field of a JSON reply; empty when the reply is not an object or lacks it.
std::string field(const std::string& body, const char* name) {
  const json j = json::parse(body, nullptr, false);
  return j.is_object() && j.contains(name) && j[name].is_string() ? j[name].get<std::string>() : "";
}

TEST(Live, DashboardOfACommitteeMemberShowsPeersKeyGenerationAndSignatures) {
  // The test contracts at the testnet profile's addresses (the deployer's first three), the
  // members' node accounts (anvil's 1..3) allowed to register wallets.
  chain_test::Anvil anvil;
  anvil.deploy("AgentRegistry");
  anvil.deploy("FeeCollector", word("0"));
  const std::string factory = lower(anvil.deploy("WalletFactory"));
  for (std::size_t i = 1; i <= 3; ++i)
    anvil.send_from(chain_test::kDevAddresses[0], factory, "0xc1bf1dcf" + word(chain_test::kDevAddresses[i]) + word("1"));

  const std::string mdns = std::to_string(harness::free_port());
  struct Member {
    harness::TempHome home;
    int api = harness::free_port(), p2p = harness::free_port();
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(api) + path; }
  } m[3];
  auto args = [&](const Member& x) {
    return std::vector<std::string>{"-n", "testnet", "--no-registry", "--external-ip", "127.0.0.1", "-p",
                                    std::to_string(x.p2p), "-a", std::to_string(x.api), "--rpc-url", anvil.url()};
  };

  // Member 0 on a terminal: its dashboard, with its (fresh) node account's balance from anvil.
  std::string command = "env HOME=" + quote(m[0].home.path().string()) +
                        " LANG=C.UTF-8 TERM=screen TALLOWMAR_MDNS_PORT=" + mdns +
                        " TALLOWMAR_WALLET_KEY=" + chain_test::kDevKeys[1] + " " + TALLOWMAR_AGENT_BIN;
  for (const auto& a : args(m[0])) command += " " + quote(a);
  Pane pane(m[0].home.path(), 160, 50, command);
  ASSERT_TRUE(pane.wait_for("Type /help for commands")) << pane.screen();
  ASSERT_TRUE(pane.wait_for("10000.0000 ETH")) << pane.screen();
  EXPECT_NE(pane.screen().find("Offline"), std::string::npos) << pane.screen();
  std::string peer0;
  ASSERT_TRUE(harness::wait_until([&] {
    peer0 = field(e2e::http("GET", m[0].url("/peers")).body, "peer_id");
    return !peer0.empty();
  }, 60s));

  std::vector<std::unique_ptr<harness::Agent>> daemons;
  std::vector<std::string> peer_ids{peer0};
  for (std::size_t i = 1; i < 3; ++i) {
    auto a = args(m[i]);
    a.insert(a.begin(), "--daemon");
    a.insert(a.end(), {"--bootstrap", "/ip4/127.0.0.1/tcp/" + std::to_string(m[0].p2p) + "/p2p/" + peer0});
    daemons.push_back(std::make_unique<harness::Agent>(
        m[i].home, a, std::map<std::string, std::string>{{"TALLOWMAR_WALLET_KEY", chain_test::kDevKeys[i + 1]},
                                                         {"TALLOWMAR_MDNS_PORT", mdns}}));
    std::string id;
    ASSERT_TRUE(harness::wait_until([&] {
      id = field(e2e::http("GET", m[i].url("/peers")).body, "peer_id");
      return !id.empty();
    }, 90s)) << daemons.back()->output();
    peer_ids.push_back(id);
  }
  ASSERT_TRUE(pane.wait_for("Online  2 peers")) << pane.screen();

  // /peers lists both other members.
  pane.enter("/peers");
  ASSERT_TRUE(pane.wait_for("Total: 2")) << pane.screen();
  ASSERT_TRUE(harness::wait_until([&] {
    const std::string s = pane.screen();
    return s.find(peer_ids[1]) != std::string::npos && s.find(peer_ids[2]) != std::string::npos;
  }, 30s)) << pane.screen();
  pane.keys("Escape");
  ASSERT_TRUE(pane.wait_gone("Esc to close")) << pane.screen();

  // Key generation: the DKG and wallet lines, and the wallet counted in the header.
  const json dkg{{"wallet_id", "tui-live"}, {"participants", peer_ids}, {"threshold", 2}, {"curve", "ed25519"}};
  auto r = e2e::http("POST", m[0].url("/dkg/initiate"), dkg.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(pane.wait_for("[+]  DKG started: tui-live (2/3)")) << pane.screen();
  ASSERT_TRUE(pane.wait_for("[w]  Wallet created: tui-live (ed25519)", 120s)) << pane.screen();
  ASSERT_TRUE(pane.wait_for("1 wallets")) << pane.screen();

  // A signature: its line is on screen promptly once GET /sign/:id reports it complete.
  r = e2e::http("POST", m[0].url("/sign"), json{{"wallet_id", "tui-live"}, {"message", "0x01020304"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string request_id = field(r.body, "request_id");
  ASSERT_FALSE(request_id.empty()) << r.body;
  ASSERT_TRUE(harness::wait_until([&] {
    return field(e2e::http("GET", m[0].url("/sign/" + request_id)).body, "status") == "complete";
  }, 90s));
  const auto completed = std::chrono::steady_clock::now();
  ASSERT_TRUE(pane.wait_for("[ok]  Signed tx for wallet tui-live", 30s)) << pane.screen();
  const double shown_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - completed).count();
  std::printf("signature line on screen %.2f s after GET /sign/:id reported it complete (pane polled)\n", shown_after);
  RecordProperty("signed_line_after_ms", static_cast<int>(shown_after * 1000));

  // GET /logs holds the same lines, newest first, once the dashboard's next copy of its figures
  // (every 250 ms) has taken them.
  json logs;
  harness::wait_until([&] {
    logs = json::parse(e2e::http("GET", m[0].url("/logs")).body, nullptr, false);
    return logs.is_object() && logs["logs"].is_array() &&
           logs.dump().find("Signed tx for wallet tui-live") != std::string::npos;
  }, 10s);
  ASSERT_TRUE(logs.is_object() && logs["logs"].is_array()) << logs.dump();
  std::vector<std::string> lines;
  for (const auto& l : logs["logs"]) lines.push_back(message_of(l));
  // The oldest line with `text`: each other member's completion notice logs "Wallet created" once
  // more, and one may land after the signature.
  auto at = [&](const std::string& text) {
    for (std::size_t i = lines.size(); i-- > 0;)
      if (lines[i].find(text) != std::string::npos) return i;
    return lines.size();
  };
  const std::size_t signed_at = at("Signed tx for wallet tui-live"), created_at = at("Wallet created: tui-live"),
                    dkg_at = at("DKG started: tui-live"), started_at = at("Tallowmar Agent started");
  EXPECT_LT(signed_at, created_at) << logs.dump();
  EXPECT_LT(created_at, dkg_at) << logs.dump();
  EXPECT_LT(dkg_at, started_at) << logs.dump();
  EXPECT_LT(started_at, lines.size()) << logs.dump();

  // A wallet id from outside with escape sequences in it is refused at once, before anything is
  // started or drawn: the pane title untouched, the screen not cleared. (How the dashboard draws
  // such text when it does reach it is the unit tests' part.)
  const std::string title_before = pane.format("#{pane_title}");
  const json evil{{"wallet_id", "evil\x1b]2;pwned\x07id\x1b[2J"}, {"participants", peer_ids}, {"threshold", 2},
                  {"curve", "ed25519"}};
  r = e2e::http("POST", m[0].url("/dkg/initiate"), evil.dump());
  ASSERT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("wallet id is not a valid identifier"), std::string::npos) << r.body;
  EXPECT_EQ(pane.format("#{pane_title}"), title_before);
  EXPECT_EQ(pane.screen().find("DKG started: evil"), std::string::npos) << pane.screen();
  EXPECT_NE(pane.screen().find("Signed tx for wallet tui-live"), std::string::npos) << pane.screen();

  pane.keys("C-c");
  ASSERT_TRUE(pane.wait_for("Shut down Tallowmar Agent?")) << pane.screen();
  pane.keys("Enter");
  ASSERT_TRUE(pane.wait_for("EXIT=0", 60s)) << pane.screen();
  ASSERT_TRUE(harness::wait_until([&] { return !pane.stty_after().empty(); }, 30s));
  EXPECT_EQ(pane.stty_before(), pane.stty_after());
  EXPECT_EQ(pane.format("#{alternate_on}"), "0\n");
  for (auto& d : daemons) d->signal(SIGINT);
  for (auto& d : daemons) d->wait(std::chrono::seconds(30));
}

// An operator's first start on a fresh, unfunded node account, with the release server out of
// reach: the dashboard says the on-chain registration failed (not "Online"), with the node's reason
// and when it is tried again, and /version says the update check failed and why.
TEST(Live, UnfundedAccountShowsTheFailedRegistrationAndVersionTheFailedCheck) {
  chain_test::Anvil anvil;
  anvil.deploy("AgentRegistry");  // at the testnet profile's registry address
  harness::TempHome home;
  const int api = harness::free_port(), p2p = harness::free_port(), nothing = harness::free_port();
  // A key nobody funded; a documentation address (registrable, reachable by nobody).
  const std::string unfunded(64, '1');
  std::string command = "env HOME=" + quote(home.path().string()) + " LANG=C.UTF-8 TERM=screen TALLOWMAR_MDNS_PORT=" +
                        std::to_string(harness::free_port()) + " TALLOWMAR_WALLET_KEY=" + unfunded +
                        " TALLOWMAR_UPDATE_URL=http://127.0.0.1:" + std::to_string(nothing) + "/latest " +
                        TALLOWMAR_AGENT_BIN;
  const std::vector<std::string> args{"-n",         "testnet", "--external-ip", "192.0.2.10", "-p", std::to_string(p2p),
                                      "-a",         std::to_string(api), "--rpc-url", anvil.url()};
  for (const auto& a : args) command += " " + quote(a);
  Pane pane(home.path(), 160, 50, command);
  ASSERT_TRUE(pane.wait_for("Type /help for commands")) << pane.screen();
  ASSERT_TRUE(pane.wait_for("Registration failed  0 peers")) << pane.screen();
  ASSERT_TRUE(pane.wait_for("Registry failed: ")) << pane.screen();
  const std::string screen = pane.screen();
  EXPECT_EQ(screen.find(" Online"), std::string::npos) << screen;
  EXPECT_NE(screen.find("; next try in "), std::string::npos) << screen;
  EXPECT_NE(screen.find("[!]  On-chain registration failed: "), std::string::npos) << screen;
  // The node's own words for it: the account cannot pay.
  const auto at = screen.find("Registry failed: ");
  std::printf("shown: %s\n", screen.substr(at, screen.find('\n', at) - at).c_str());
  EXPECT_NE(lower(screen).find("insufficient"), std::string::npos) << screen;

  pane.enter("/status");
  ASSERT_TRUE(pane.wait_for("Registry:          failed: ")) << pane.screen();
  pane.keys("Escape");
  ASSERT_TRUE(pane.wait_gone("Esc to close")) << pane.screen();

  pane.enter("/version");
  ASSERT_TRUE(pane.wait_for("Could not check for updates: no answer from the release server")) << pane.screen();
  EXPECT_EQ(pane.screen().find("You're on the latest version"), std::string::npos) << pane.screen();
  pane.keys("Escape");
  ASSERT_TRUE(pane.wait_gone("Esc to close")) << pane.screen();

  pane.keys("C-c");
  ASSERT_TRUE(pane.wait_for("Shut down Tallowmar Agent?")) << pane.screen();
  pane.keys("Enter");
  ASSERT_TRUE(pane.wait_for("EXIT=0", 60s)) << pane.screen();
}

}  // namespace
