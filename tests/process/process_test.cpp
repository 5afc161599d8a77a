// The real binary, as an operator runs it: its own HOME, headless, stopped with Ctrl+C.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <signal.h>
#include <sstream>

#include "tests/process/harness.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Process, HeadlessAgentWritesItsPidFileAndShutsDownCleanlyOnCtrlC) {
  harness::TempHome home;
  harness::Agent agent(home, {"--daemon", "--network", "testnet", "--no-registry", "--external-ip", "127.0.0.1", "--port", "0"});
  const fs::path data = home.path() / ".tallowmar" / "data";
  const fs::path pid_file = data / "agent.pid";
  const fs::path socket = home.path() / ".tallowmar" / "agent.sock";

  ASSERT_TRUE(harness::wait_until([&] { return read(pid_file) == std::to_string(agent.pid()); }))
      << "no PID file; output:\n" << agent.output();
  ASSERT_TRUE(harness::wait_until([&] { return agent.output().find("Press Ctrl+C to shutdown") != std::string::npos; }));

  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(socket), 0600u);
  std::string limits = read("/proc/" + std::to_string(agent.pid()) + "/limits");
  auto core = limits.find("Max core file size");
  ASSERT_NE(core, std::string::npos);
  std::istringstream row(limits.substr(core + std::string{"Max core file size"}.size()));
  std::string soft, hard;
  row >> soft >> hard;
  EXPECT_EQ(soft, "0");
  EXPECT_EQ(hard, "0");

  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait(), 0) << agent.output();
  std::string out = agent.output();
  auto received = out.find("Received shutdown signal");
  auto shutting = out.find("Shutting down...");
  auto goodbye = out.find("Goodbye!");
  ASSERT_NE(received, std::string::npos) << out;
  ASSERT_NE(shutting, std::string::npos) << out;
  ASSERT_NE(goodbye, std::string::npos) << out;
  EXPECT_LT(received, shutting);
  EXPECT_LT(shutting, goodbye);
  EXPECT_FALSE(fs::exists(pid_file));
  EXPECT_FALSE(fs::exists(socket));
}

TEST(Process, UnknownNetworkFromTheConfigFileEndsStartUpWithStatus1) {
  harness::TempHome home;
  fs::create_directories(home.path() / ".tallowmar");
  std::ofstream(home.path() / ".tallowmar" / "config.toml") << "network = \"devnet\"\n";
  harness::Agent agent(home, {"--daemon"});
  EXPECT_EQ(agent.wait(), 1);
  std::string out = agent.output();
  auto start = out.find("Starting Tallowmar Agent v2.4.4");
  auto message = out.find("Unknown network 'devnet'. Use 'testnet' or 'mainnet'.");
  ASSERT_NE(start, std::string::npos) << out;
  ASSERT_NE(message, std::string::npos) << out;
  EXPECT_LT(start, message);
}

TEST(Process, AStaleNonSocketAtTheSocketPathIsNeverDeleted) {
  harness::TempHome home;
  const fs::path precious = home.path() / "wallet-backup.json";
  std::ofstream(precious) << "keep me";
  harness::Agent agent(home, {"--daemon", "--socket", precious.string(), "-d", (home.path() / "d").string()});
  EXPECT_EQ(agent.wait(), 1);
  EXPECT_NE(agent.output().find("Error: refusing to replace"), std::string::npos) << agent.output();
  EXPECT_EQ(read(precious), "keep me");
}

TEST(Process, InitWritesTheTemplateOnceAndVersionReadsTheRegistryFixture) {
  harness::TempHome home;
  harness::Agent first(home, {"init"});
  EXPECT_EQ(first.wait(), 0);
  const fs::path config = home.path() / ".tallowmar" / "config.toml";
  std::string written = read(config);
  EXPECT_EQ(written, read(fs::path{TALLOWMAR_SOURCE_DIR} / "src/main/testdata/config.toml.golden"));
  std::ofstream(config, std::ios::app) << "# mine\n";
  harness::Agent second(home, {"init"});
  EXPECT_EQ(second.wait(), 0);
  EXPECT_NE(second.output().find("Config file already exists: " + config.string()), std::string::npos);
  EXPECT_EQ(read(config), written + "# mine\n");

  // The status code is not examined: a 404 with a version still counts.
  harness::FixtureServer registry(404, R"({"version":"9.9.9"})");
  harness::Agent version(home, {"version"}, {{"TALLOWMAR_UPDATE_URL", registry.url()}});
  EXPECT_EQ(version.wait(), 0);
  EXPECT_NE(version.output().find("Update available: 2.4.4 -> 9.9.9"), std::string::npos) << version.output();

  harness::FixtureServer hostile(200, "{\"version\":\"9.9.9\\u001b[2J\"}");
  harness::Agent refused(home, {"version"}, {{"TALLOWMAR_UPDATE_URL", hostile.url()}});
  EXPECT_EQ(refused.wait(), 0);
  EXPECT_NE(refused.output().find("Could not check for updates."), std::string::npos) << refused.output();
}

TEST(Process, UsageErrorsExit2AndUpdateChangesNothing) {
  harness::TempHome home;
  harness::Agent bad(home, {"--daemon", "--daemon"});
  EXPECT_EQ(bad.wait(), 2);
  harness::Agent update(home, {"update"});
  EXPECT_EQ(update.wait(), 0);
  EXPECT_NE(update.output().find("fernquill update"), std::string::npos);
  EXPECT_FALSE(fs::exists(home.path() / ".tallowmar"));
}

}  // namespace
