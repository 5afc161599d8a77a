// Two agents meet through the on-chain registry of a real EVM node (anvil with the test contracts):
// the first registers itself, the second discovers and dials it, both list each other in /peers;
// Ctrl+C takes the first off the list, and a restart updates its entry instead of failing.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "tests/chain/harness.h"
#include "tests/e2e/committee.h"

namespace {
using namespace std::chrono_literals;

struct RegistryAgent {
  std::unique_ptr<harness::TempHome> home = std::make_unique<harness::TempHome>();
  std::unique_ptr<harness::Agent> agent;
  int p2p_port = harness::free_port();
  int api_port = harness::free_port();
  void start(const chain_test::Anvil& anvil, const std::string& registry, const std::string& ip, const char* key) {
    agent.reset();
    agent = std::make_unique<harness::Agent>(
        *home,
        std::vector<std::string>{"--daemon", "-n", "testnet", "--rpc-url", anvil.url(), "--registry", registry,
                                 "--external-ip", ip, "-p", std::to_string(p2p_port), "-a", std::to_string(api_port)},
        std::map<std::string, std::string>{{"TALLOWMAR_WALLET_KEY", key}});
    ASSERT_TRUE(harness::wait_until([&] { return agent->output().find("Press Ctrl+C") != std::string::npos; }, 60s))
        << agent->output();
  }
  std::string peers() const { return e2e::http("GET", "http://127.0.0.1:" + std::to_string(api_port) + "/peers").body; }
  std::string peer_id() const {
    const std::string out = agent->output(), tag = "Agent peer ID: ";
    auto at = out.find(tag);
    return at == std::string::npos ? "" : out.substr(at + tag.size(), out.find('\n', at) - at - tag.size());
  }
};

// The registry's active entries, as its page call returns them (raw ABI text).
std::string active_page(const chain_test::Anvil& anvil, const std::string& registry) {
  return anvil.call(registry, "0x07261960" + std::string(63, '0') + "0" + std::string(62, '0') + "32");
}

std::string hex_of(const std::string& text) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) out += {d[c >> 4], d[c & 15]};
  return out;
}

TEST(Registry, AgentsMeetThroughTheChainAndLeaveItOnCtrlC) {
  chain_test::Anvil anvil;
  const std::string registry = anvil.deploy("AgentRegistry");

  RegistryAgent first;
  first.start(anvil, registry, "127.0.0.2", chain_test::kDevKeys[1]);
  ASSERT_NE(first.agent->output().find("Registration confirmed on-chain"), std::string::npos) << first.agent->output();
  const std::string first_id = first.peer_id();
  EXPECT_NE(active_page(anvil, registry).find(hex_of(first_id)), std::string::npos) << "not listed on chain";

  RegistryAgent second;
  second.start(anvil, registry, "127.0.0.3", chain_test::kDevKeys[2]);
  const std::string second_id = second.peer_id();
  EXPECT_TRUE(harness::wait_until([&] {
    return first.peers().find(second_id) != std::string::npos && second.peers().find(first_id) != std::string::npos;
  }, 30s)) << first.peers() << "\n" << second.peers() << "\n" << second.agent->output();

  first.agent->signal(SIGINT);
  EXPECT_EQ(first.agent->wait(30s), 0) << first.agent->output();
  const std::string out = first.agent->output();
  for (const char* line : {"Received shutdown signal", "TUI/signal handler ended", "Deactivating on-chain",
                           "Deactivated on-chain", "Shutting down...", "Goodbye!"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_TRUE(harness::wait_until([&] { return active_page(anvil, registry).find(hex_of(first_id)) == std::string::npos; },
                                  10s))
      << "still listed after deactivation";

  // The same agent again: its peer id is registered already, so it updates its address.
  first.start(anvil, registry, "127.0.0.4", chain_test::kDevKeys[1]);
  EXPECT_NE(first.agent->output().find("Already registered"), std::string::npos) << first.agent->output();
  EXPECT_TRUE(harness::wait_until([&] { return active_page(anvil, registry).find(hex_of("/ip4/127.0.0.4/")) != std::string::npos; },
                                  10s))
      << first.agent->output();
  first.agent->signal(SIGINT);
  second.agent->signal(SIGINT);
  first.agent->wait(30s);
  second.agent->wait(30s);
}

}  // namespace
