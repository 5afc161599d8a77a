// The registry phase of start-up against a loopback stand-in for the chain's JSON-RPC endpoint that
// records every request and refuses each one: what is asked, and in which order, decides whether an
// agent pays for a registration it cannot honour.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/process/harness.h"

namespace {
namespace fs = std::filesystem;
using harness::HttpFixture;

constexpr const char* kKey = "59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d";
// These are function selectors, the four bytes that open the call data of a contract call, as
// lower-case hex without "0x". In a signed transaction they stand in the middle of a longer hex
// string, so they are searched for as plain text.
constexpr const char* kRegisterSelector = "3ffbd47f";
constexpr const char* kDeactivateSelector = "27ee999d";
constexpr const char* kPageSelector = "07261960";

// Every JSON-RPC request gets a JSON-RPC error, at once.
std::unique_ptr<HttpFixture> refusing_chain() {
  // The HTTP status is 200 and the refusal is in the JSON-RPC body, so the exchange works and the
  // call fails. The fixture keeps each request all the same, so the tests can see what was
  // attempted although nothing succeeds.
  return std::make_unique<HttpFixture>([](const HttpFixture::Seen&) {
    return HttpFixture::Reply{200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"refused by the test"}})"};
  });
}

// Looks at the requests received up to now, so a false answer is final only once the agent has
// exited.
bool asked(const HttpFixture& chain, const std::string& selector) {
  for (const auto& r : chain.requests())
    if (r.body.find(selector) != std::string::npos) return true;
  return false;
}

// A TCP listener on 0.0.0.0:port, held for the test.
struct TakenPort {
  int fd = -1;
  int port = 0;
  TakenPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~TakenPort() { ::close(fd); }
};

// Leaves out --no-registry, so the registry phase runs, and points it at the fixture in place of a
// real chain.
std::vector<std::string> registry_args(const HttpFixture& chain, std::vector<std::string> extra) {
  std::vector<std::string> args{"--daemon", "-n", "testnet", "--rpc-url", chain.url("/")};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(RegistryPhase, NothingIsRegisteredWhenTheAgentCannotServeOrBeReached) {
  TakenPort api;
  const std::string p2p = std::to_string(harness::free_port());
  struct Case {
    const char* why;
    std::vector<std::string> args;
    bool starts;
  };
  // The external address is from a range reserved for documentation, so it counts as given without
  // belonging to a real host. Each row spoils one thing that registering needs.
  const Case cases[] = {
      {"API port taken: start-up ends before registering",
       {"--external-ip", "203.0.113.5", "-p", p2p, "-a", std::to_string(api.port)}, false},
      {"no external IP detected: the 127.0.0.1 fallback is never registered",
       {"-p", p2p, "-a", std::to_string(harness::free_port())}, true},
      {"P2P port 0 names no port", {"--external-ip", "203.0.113.5", "-p", "0", "-a", std::to_string(harness::free_port())}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A new HOME and a new chain for each row, so a request or file from one row cannot count in
    // the next.
    harness::TempHome home;
    auto chain = refusing_chain();
    harness::Agent agent(home, registry_args(*chain, c.args), {{"TALLOWMAR_WALLET_KEY", kKey}});
    if (c.starts) {
      ASSERT_TRUE(harness::wait_until([&] { return agent.output().find("Press Ctrl+C") != std::string::npos; }))
          << agent.output();
      agent.signal(SIGINT);
      EXPECT_EQ(agent.wait(), 0) << agent.output();
      EXPECT_NE(agent.output().find("Not registering on-chain"), std::string::npos) << agent.output();
    } else {
      EXPECT_EQ(agent.wait(), 1) << agent.output();
      EXPECT_NE(agent.output().find("Error: cannot listen on 0.0.0.0:" + std::to_string(api.port)), std::string::npos)
          << agent.output();
      EXPECT_FALSE(fs::exists(home.path() / ".tallowmar" / "agent.sock"));
      EXPECT_FALSE(fs::exists(home.path() / ".tallowmar" / "data" / "agent.pid"));
    }
    // This also gives the next check its worth: had the agent never reached the chain, the absence
    // of a registration would prove nothing. Both come after the agent has exited, so no later
    // request can be missed.
    EXPECT_TRUE(asked(*chain, kPageSelector)) << "discovery still runs";
    EXPECT_FALSE(asked(*chain, kRegisterSelector)) << agent.output();
  }
}

// However the agent is told to stop (Ctrl+C, the SIGTERM of a service manager or of `stop`'s
// fallback, or `stop` itself, which finds the API port in config.toml), it leaves the registry and
// removes its files.
TEST(RegistryPhase, RegistrationFollowsTheBoundListenersAndEveryShutdownDeactivates) {
  // The stop function only asks for the shutdown; the loop below waits for the exit and checks
  // what was left behind.
  struct Case {
    const char* how;
    std::function<void(harness::Agent&, const harness::TempHome&, int api_port)> stop;
    const char* ended;  // the final wait's branch that ended
  };
  const Case cases[] = {
      {"SIGINT", [](harness::Agent& a, const harness::TempHome&, int) { a.signal(SIGINT); }, "TUI/signal handler ended"},
      {"SIGTERM", [](harness::Agent& a, const harness::TempHome&, int) { a.signal(SIGTERM); }, "TUI/signal handler ended"},
      {"stop, the port only in config.toml",
       [](harness::Agent&, const harness::TempHome& home, int api_port) {
         harness::Agent status(home, {"status"});
         EXPECT_EQ(status.wait(), 0);
         EXPECT_NE(status.output().find("Agent is running on port " + std::to_string(api_port)), std::string::npos)
             << status.output();
         harness::Agent stop(home, {"stop"});
         EXPECT_EQ(stop.wait(), 0);
         EXPECT_NE(stop.output().find("is shutting down."), std::string::npos) << stop.output();
       },
       "Command loop ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    harness::TempHome home;
    auto chain = refusing_chain();
    const int api_port = harness::free_port();
    fs::create_directories(home.path() / ".tallowmar");
    // The agent gets no -a option, so this file is where both it and the `status` and `stop` runs
    // find the port.
    std::ofstream(home.path() / ".tallowmar" / "config.toml") << "api_port = " << api_port << "\n";
    harness::Agent agent(home,
                         registry_args(*chain, {"--external-ip", "203.0.113.5", "-p", std::to_string(harness::free_port())}),
                         {{"TALLOWMAR_WALLET_KEY", kKey}});
    ASSERT_TRUE(harness::wait_until([&] { return agent.output().find("Press Ctrl+C") != std::string::npos; }))
        << agent.output();
    // No further wait is needed, because registering comes before the line that says the agent is
    // running, as the ordered list below checks.
    EXPECT_TRUE(asked(*chain, kRegisterSelector));
    c.stop(agent, home, api_port);
    EXPECT_EQ(agent.wait(), 0) << agent.output();
    // The registration was refused, yet the agent must still ask to be deactivated when it stops.
    EXPECT_TRUE(asked(*chain, kDeactivateSelector));
    EXPECT_FALSE(fs::exists(home.path() / ".tallowmar" / "agent.sock"));
    EXPECT_FALSE(fs::exists(home.path() / ".tallowmar" / "data" / "agent.pid"));

    const std::string out = agent.output();
    std::vector<std::string> in_order{"Registry discovery failed",
                                      "REST API listening on http://0.0.0.0:" + std::to_string(api_port),
                                      "Unix socket listening on",
                                      "\U0001f4dd Registering on-chain: ",
                                      "Tallowmar Agent is running",
                                      c.ended,
                                      "\U0001f534 Deactivating on-chain: ",
                                      "Deactivation failed",
                                      "Shutting down...",
                                      "Goodbye!"};
    // Each search starts where the line before was found, so a line that appears only earlier
    // gives npos. If "Goodbye!" were printed before "Shutting down..." and not again, its search
    // would fail although the text is in the output.
    std::size_t at = 0;
    for (const auto& line : in_order) {
      auto found = out.find(line, at);
      ASSERT_NE(found, std::string::npos) << "'" << line << "' missing or out of order:\n" << out;
      at = found;
    }
    // The string_view makes this a comparison of text; two plain character pointers would be
    // compared by address. For the signal rows `how` is also the name the agent prints in
    // brackets.
    if (c.ended == std::string_view{"TUI/signal handler ended"}) {
      EXPECT_NE(out.find(std::string{"Received shutdown signal ("} + c.how + ")"), std::string::npos) << out;
    }
    EXPECT_NE(out.find("/ip4/203.0.113.5/tcp/"), std::string::npos) << out;
  }
}

}  // namespace
