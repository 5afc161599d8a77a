// The real binary, as an operator runs it: its own HOME, headless, stopped with Ctrl+C.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <signal.h>
#include <sstream>
#include <string>
#include <vector>

#include "tests/process/harness.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives the whole file, or an empty string when it cannot be opened, so a polling condition can
// call it before the agent has created the file and simply compare the contents.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses lstat, so a symbolic link would be judged by its own mode and not by its target's. The mask
// keeps the setuid, setgid and sticky bits beside the permissions, so 0700 means exactly that.
// When lstat fails, the test is marked failed and the zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Process, HeadlessAgentWritesItsPidFileAndShutsDownCleanlyOnCtrlC) {
  harness::TempHome home;
  harness::Agent agent(home, {"--daemon", "--network", "testnet", "--no-registry", "--external-ip", "127.0.0.1", "--port", "0",
                              "--api-port", std::to_string(harness::free_port())});
  const fs::path data = home.path() / ".tallowmar" / "data";
  const fs::path pid_file = data / "agent.pid";
  const fs::path socket = home.path() / ".tallowmar" / "agent.sock";

  // Comparing with the pid, and not just looking for the file, rides over the moment when the file
  // exists but is still empty. It also shows that the agent writes the number without a newline.
  ASSERT_TRUE(harness::wait_until([&] { return read(pid_file) == std::to_string(agent.pid()); }))
      << "no PID file; output:\n" << agent.output();
  // The PID file alone does not show that start-up is finished, so the socket, the modes and the
  // limits are looked at only after this line is printed.
  ASSERT_TRUE(harness::wait_until([&] { return agent.output().find("Press Ctrl+C to shutdown") != std::string::npos; }));

  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(socket), 0600u);
  // The limits have to be read while the agent lives, because its /proc entry goes with it. The
  // row holds the label, the soft limit, the hard limit and the unit; cutting off the label, which
  // itself has spaces, leaves the two numbers as the first words. A hard limit of 0 also keeps an
  // unprivileged process from raising the soft one again.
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
  // Read again after the exit, so that the last lines are in it. The three assertions must come
  // before the order checks: npos is the largest size_t, so a missing "Goodbye!" would otherwise
  // count as coming after "Shutting down...".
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
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the agent starts and reads it.
  std::ofstream(home.path() / ".tallowmar" / "config.toml") << "network = \"devnet\"\n";
  harness::Agent agent(home, {"--daemon"});
  EXPECT_EQ(agent.wait(), 1);
  std::string out = agent.output();
  auto start = out.find("Starting Tallowmar Agent v2.4.4");
  auto message = out.find("Unknown network 'devnet'. Use 'testnet' or 'mainnet'.");
  ASSERT_NE(start, std::string::npos) << out;
  ASSERT_NE(message, std::string::npos) << out;
  // The network name is rejected only after logging has begun, so the version line comes first. An
  // uncreatable data directory, tested further down, ends start-up before that line.
  EXPECT_LT(start, message);
}

TEST(Process, AStaleNonSocketAtTheSocketPathIsNeverDeleted) {
  harness::TempHome home;
  // A regular file stands where the socket should go. The contents are compared after the refusal,
  // because a file that was truncated or replaced would still exist. The data directory is given
  // separately, so the socket path is the one thing wrong with this start.
  const fs::path precious = home.path() / "wallet-backup.json";
  std::ofstream(precious) << "keep me";
  harness::Agent agent(home, {"--daemon", "-n", "testnet", "--no-registry", "--external-ip", "127.0.0.1", "--port", "0",
                              "-a", std::to_string(harness::free_port()), "--socket", precious.string(), "-d",
                              (home.path() / "d").string()});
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
  // The added line makes the file differ from the template, so a second `init` that wrote the
  // template again would show up in the last comparison.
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

  // The doubled backslash sends the JSON escape itself, which a parser turns into an ESC byte: the
  // version becomes 9.9.9 followed by the terminal sequence that clears the screen. The command
  // must treat this as a failed check and still exit with 0.
  harness::FixtureServer hostile(200, "{\"version\":\"9.9.9\\u001b[2J\"}");
  harness::Agent refused(home, {"version"}, {{"TALLOWMAR_UPDATE_URL", hostile.url()}});
  EXPECT_EQ(refused.wait(), 0);
  EXPECT_NE(refused.output().find("Could not check for updates."), std::string::npos) << refused.output();
}

TEST(Process, UsageErrorsExit2AndUpdateChangesNothing) {
  harness::TempHome home;
  // A flag given twice is a usage error. Those exit with 2, which a script can tell from the 1 of
  // a start-up that failed.
  harness::Agent bad(home, {"--daemon", "--daemon"});
  EXPECT_EQ(bad.wait(), 2);
  harness::Agent update(home, {"update"});
  EXPECT_EQ(update.wait(), 0);
  EXPECT_NE(update.output().find("fernquill update"), std::string::npos);
  // Covers both runs above: neither the rejected command line nor `update` may create the agent's
  // directory.
  EXPECT_FALSE(fs::exists(home.path() / ".tallowmar"));
}

}  // namespace

namespace {

std::string port_of(const std::string& url) {
  auto colon = url.rfind(':');
  return url.substr(colon + 1, url.find('/', colon) - colon - 1);
}

TEST(Running, StatusAndLogsReadTheAgentsAnswers) {
  harness::TempHome home;
  // The fixture gives every request the same body, so this one holds the fields for `status` and
  // for `logs` together. The count of 5 differs from the two entries on purpose, to show which of
  // the two numbers is printed.
  harness::FixtureServer agent(200, R"({"connected_peers":3,"peer_id":"12D3KooWTest","count":5,)"
                                    R"("logs":[{"timestamp":"t1","kind":"sign","message":"signed one"},)"
                                    R"({"timestamp":"t2","kind":"ERROR","message":"case matters"}]})");
  harness::Agent status(home, {"status", "--api-port", port_of(agent.url())});
  EXPECT_EQ(status.wait(), 0);
  std::string out = status.output();
  EXPECT_NE(out.find("Agent is running on port " + port_of(agent.url())), std::string::npos) << out;
  EXPECT_NE(out.find("Peers:    3"), std::string::npos) << out;
  EXPECT_NE(out.find("Peer ID:  12D3KooWTest"), std::string::npos) << out;

  // The port option stands before the subcommand here and after it in the `status` run above, so
  // both positions are exercised.
  harness::Agent logs(home, {"-a", port_of(agent.url()), "logs"});
  EXPECT_EQ(logs.wait(), 0);
  out = logs.output();
  EXPECT_NE(out.find("◆  t1 signed one"), std::string::npos) << out;   // success level
  EXPECT_NE(out.find("●  t2 case matters"), std::string::npos) << out;  // info: kinds are case-sensitive
  EXPECT_NE(out.find("5 entries"), std::string::npos) << out;           // the count, not the lines shown

  // No agent answering is a finding a script can test: status 1.
  harness::FixtureServer down(503, "{}");
  // Something does listen on this port, but its 503 counts as no agent, with the same status 1 as
  // the port below where nothing listens.
  harness::Agent none(home, {"status", "-a", port_of(down.url())});
  EXPECT_EQ(none.wait(), 1);
  EXPECT_NE(none.output().find("not running"), std::string::npos);
  harness::Agent closed(home, {"status", "-a", std::to_string(harness::free_port())});
  EXPECT_EQ(closed.wait(), 1);
}

// What a SIGTERM-ed agent leaves: the same as Ctrl+C, a clean shutdown that removes its files.
void expect_clean_sigterm_shutdown(harness::Agent& agent, const fs::path& home) {
  // The wait comes first because the output is complete, and the files are gone, only once the
  // agent has exited.
  EXPECT_EQ(agent.wait(), 0) << agent.output();
  const std::string out = agent.output();
  const auto received = out.find("Received shutdown signal (SIGTERM)");
  // A failed ASSERT leaves only this helper: the file checks below are skipped, but the calling
  // test goes on.
  ASSERT_NE(received, std::string::npos) << out;
  EXPECT_NE(out.find("Goodbye!", received), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(home / ".tallowmar" / "agent.sock"));
  EXPECT_FALSE(fs::exists(home / ".tallowmar" / "data" / "agent.pid"));
  EXPECT_FALSE(fs::exists(home / ".tallowmar" / "data" / "api.port"));
}

TEST(Running, StopSignalsOnlyARealAgentFromThePidFile) {
  // The steps share one HOME and build on each other, each starting from the PID file the one
  // before left or removed. Apart from the last, the `stop` runs ask port 1, where no agent of
  // this test listens, so they fall through to the PID file.
  harness::TempHome home;
  const fs::path data = home.path() / ".tallowmar" / "data";
  // A process of ours that is not an agent: a stale PID file naming it must not end it.
  pid_t sleeper = ::fork();
  // The child becomes `sleep`. If that cannot be executed, _exit ends it at once, without
  // returning into the test code or running the exit handlers copied from the parent.
  if (sleeper == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  fs::create_directories(data);
  std::ofstream(data / "agent.pid") << sleeper << "\n";
  harness::Agent refuse(home, {"stop", "-a", "1"});
  EXPECT_EQ(refuse.wait(), 0);
  EXPECT_NE(refuse.output().find("No running agent found on port 1."), std::string::npos) << refuse.output();
  EXPECT_TRUE(fs::exists(data / "agent.pid")) << "the PID file of a live process was deleted";
  EXPECT_EQ(::kill(sleeper, 0), 0) << "the unrelated process was signalled";
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  // Once nothing runs under it, the stale file goes.
  harness::Agent stale(home, {"stop", "-a", "1"});
  // The waitpid above is needed for this step: a killed child that is not reaped keeps its pid,
  // and the number in the file would still name a process.
  EXPECT_EQ(stale.wait(), 0);
  EXPECT_FALSE(fs::exists(data / "agent.pid"));

  // A real agent whose API is not where `stop` asks: the fallback's SIGTERM shuts it down cleanly.
  harness::Agent running(home, {"--daemon", "-n", "testnet", "--no-registry", "--external-ip", "127.0.0.1", "--port", "0",
                                "-a", std::to_string(harness::free_port())});
  ASSERT_TRUE(harness::wait_until([&] { return read(data / "agent.pid") == std::to_string(running.pid()); }));
  harness::Agent stop(home, {"stop", "-a", "1"});
  EXPECT_EQ(stop.wait(), 0);
  EXPECT_NE(stop.output().find("Sent stop signal to agent (PID " + std::to_string(running.pid()) + ")."),
            std::string::npos) << stop.output();
  expect_clean_sigterm_shutdown(running, home.path());

  // An agent whose binary was replaced on disk while it ran (an upgrade) is still this program.
  const fs::path bin = home.path() / "bin" / "tallowmar-agent";
  // The agent runs from a copy inside the temporary HOME, so the file can be removed and replaced
  // without touching the built binary that other tests start.
  fs::create_directories(bin.parent_path());
  fs::copy_file(TALLOWMAR_AGENT_BIN, bin);
  auto upgraded = harness::Agent::at(home, bin.string(),
                                     {"--daemon", "-n", "testnet", "--no-registry", "--external-ip", "127.0.0.1",
                                      "--port", "0", "-a", std::to_string(harness::free_port())});
  ASSERT_TRUE(harness::wait_until([&] { return read(data / "agent.pid") == std::to_string(upgraded->pid()); }));
  // Removing comes before copying: the running process keeps the unlinked file, and the new copy
  // is a different file under the same path. Writing over the executable in place would be refused
  // by Linux while it runs, and would not mark the old one as deleted.
  fs::remove(bin);
  fs::copy_file(TALLOWMAR_AGENT_BIN, bin);
  // Checks that the situation was really produced. Linux adds this suffix to the link target once
  // the file is unlinked, so a plain comparison of the two executable paths would no longer match.
  ASSERT_TRUE(fs::read_symlink("/proc/" + std::to_string(upgraded->pid()) + "/exe").string().ends_with(" (deleted)"));
  auto stop_upgraded = harness::Agent::at(home, bin.string(), {"stop", "-a", "1"});
  EXPECT_EQ(stop_upgraded->wait(), 0);
  EXPECT_NE(stop_upgraded->output().find("Sent stop signal to agent (PID " + std::to_string(upgraded->pid()) + ")."),
            std::string::npos) << stop_upgraded->output();
  expect_clean_sigterm_shutdown(*upgraded, home.path());

  // With an API that answers, `stop` needs no PID file: the agent above removed its own on
  // shutdown, and the message is the one for a request over HTTP, not for a signal.
  harness::FixtureServer api(200, "{}");
  harness::Agent polite(home, {"stop", "-a", port_of(api.url())});
  EXPECT_EQ(polite.wait(), 0);
  EXPECT_NE(polite.output().find("is shutting down."), std::string::npos) << polite.output();
}

// Without --api-port the subcommands look where the agent run would listen: config.toml's
// api_port, else the port the agent in the PID file wrote beside it.
TEST(Running, WithoutAnApiPortTheSubcommandsFindTheAgentByTheConfigFileThenThePidFile) {
  harness::TempHome home;
  const fs::path data = home.path() / ".tallowmar" / "data";
  const std::string port = std::to_string(harness::free_port());
  harness::Agent agent(home, {"--daemon", "-n", "testnet", "--no-registry", "--external-ip", "127.0.0.1", "--port", "0",
                              "-a", port});
  ASSERT_TRUE(harness::wait_until([&] { return read(data / "agent.pid") == std::to_string(agent.pid()); }))
      << agent.output();
  EXPECT_EQ(read(data / "agent.pid"), std::to_string(agent.pid()));  // the number alone, as scripts read it
  // Read without another wait, so the test relies on api.port being written by the time agent.pid
  // is complete.
  EXPECT_EQ(read(data / "api.port"), port);

  // This test has not written a config.toml yet, so the port has to come from the file beside
  // agent.pid.
  harness::Agent status(home, {"status"});
  EXPECT_EQ(status.wait(), 0) << status.output();
  EXPECT_NE(status.output().find("Agent is running on port " + port), std::string::npos) << status.output();
  harness::Agent logs(home, {"logs"});
  EXPECT_EQ(logs.wait(), 0);
  EXPECT_NE(logs.output().find(" entries"), std::string::npos) << logs.output();
  // A headless agent keeps no activity log, and says so instead of "No activity yet."
  EXPECT_NE(logs.output().find("kept by the interactive dashboard; this agent runs headless"), std::string::npos)
      << logs.output();
  EXPECT_EQ(logs.output().find("No activity yet."), std::string::npos) << logs.output();

  // The configuration file comes before the PID file, and --api-port before both.
  harness::FixtureServer configured(200, "{}");
  const fs::path config = home.path() / ".tallowmar" / "config.toml";
  // From here two servers answer, the fixture named in the file and the real agent named beside
  // the PID file. The port that `status` prints therefore tells which source won.
  std::ofstream(config) << "api_port = " << port_of(configured.url()) << "\n";
  harness::Agent by_config(home, {"status"});
  EXPECT_EQ(by_config.wait(), 0);
  EXPECT_NE(by_config.output().find("Agent is running on port " + port_of(configured.url())), std::string::npos)
      << by_config.output();
  harness::Agent by_option(home, {"status", "-a", port});
  EXPECT_EQ(by_option.wait(), 0);
  EXPECT_NE(by_option.output().find("Agent is running on port " + port), std::string::npos) << by_option.output();
  // The file has to go before `stop` runs. With it in place the request would reach the fixture,
  // and the real agent would run on until wait() killed it at its limit.
  fs::remove(config);

  harness::Agent stop(home, {"stop"});
  EXPECT_EQ(stop.wait(), 0);
  // This wording belongs to a stop requested over the API; the fallback prints "Sent stop signal"
  // with the pid.
  EXPECT_NE(stop.output().find("Agent on port " + port + " is shutting down."), std::string::npos) << stop.output();
  EXPECT_EQ(agent.wait(), 0) << agent.output();
  EXPECT_NE(agent.output().find("Goodbye!"), std::string::npos) << agent.output();
  EXPECT_FALSE(fs::exists(home.path() / ".tallowmar" / "agent.sock"));
  EXPECT_FALSE(fs::exists(data / "agent.pid"));
  EXPECT_FALSE(fs::exists(data / "api.port"));
}

}  // namespace

namespace {

TEST(Process, InteractiveModeLogsToTheDailyFileWithoutColour) {
  harness::TempHome home;
  const fs::path data = home.path() / ".tallowmar" / "data";
  // A wallet made by a headless start first, so the interactive one finds it without asking.
  {
    harness::Agent first(home, {"--daemon", "-n", "testnet", "--no-registry", "--external-ip", "127.0.0.1", "--port",
                                "0", "-a", std::to_string(harness::free_port())});
    std::string first_pid;
    // Any content ends this wait, and the pid for the signal is taken from the file itself. The
    // same is done for the interactive agent below, where pid() names the script process and not
    // the agent.
    ASSERT_TRUE(harness::wait_until([&] {
      first_pid = read(data / "agent.pid");
      return !first_pid.empty();
    })) << first.output();
    ::kill(std::stoi(first_pid), SIGINT);
    ASSERT_EQ(first.wait(), 0) << first.output();
    // The second wait accepts any non-empty PID file, so one left from this run would send SIGINT
    // to a pid that has already ended. Removing a file that is not there is no error.
    fs::remove(data / "agent.pid");
  }
  auto agent = harness::Agent::under_terminal(home, {"-n", "testnet", "--no-registry", "--external-ip", "127.0.0.1",
                                                     "--port", "0", "-a", std::to_string(harness::free_port())});
  std::string pid;
  ASSERT_TRUE(harness::wait_until([&] {
    pid = read(data / "agent.pid");
    return !pid.empty();
  })) << agent->output();
  ::kill(std::stoi(pid), SIGINT);
  EXPECT_EQ(agent->wait(), 0) << agent->output();
  std::string log;
  // The file is found by its prefix, so the test need not work out the date in its name; rfind
  // with position 0 matches only at the start of the name.
  for (const auto& e : fs::directory_iterator(data))
    if (e.path().filename().string().rfind("agent.log.", 0) == 0) log = read(e.path());
  ASSERT_FALSE(log.empty()) << "no agent.log.YYYY-MM-DD in the data directory";
  EXPECT_NE(log.find("Starting Tallowmar Agent v2.4.4"), std::string::npos);
  EXPECT_NE(log.find("Goodbye!"), std::string::npos);  // flushed before exit
  // Terminal colour sequences begin with the ESC byte, so its absence shows that the log is plain
  // text.
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(agent->output().find("Starting Tallowmar Agent"), std::string::npos);  // not on the terminal
}

}  // namespace

namespace {

TEST(Process, ADataDirectoryThatCannotBeCreatedEndsStartUpBeforeAnyLogLine) {
  harness::TempHome home;
  // A regular file as the parent makes creating the directory fail for every user. A directory
  // without write permission would not stop a test run as root.
  std::ofstream(home.path() / "plain-file") << "x";
  harness::Agent agent(home, {"--daemon", "-d", (home.path() / "plain-file" / "data").string()});
  EXPECT_EQ(agent.wait(), 1);
  std::string out = agent.output();
  // Position 0 requires the error to be the very first output. The text after the last colon, the
  // reason for the failure, is left open.
  EXPECT_EQ(out.rfind("Error: Failed to create data directory '" + (home.path() / "plain-file" / "data").string() + "': ", 0), 0u) << out;
  EXPECT_EQ(out.find("Starting Tallowmar Agent"), std::string::npos);
}

}  // namespace

namespace {

// The slips an operator makes with the command line and what each gets: the status a script can
// test and the text that says what to do. One agent makes a node wallet in a data directory of its
// own; a second start on that directory is refused while it runs, and not after it was killed.
TEST(Running, CommandLineSlipsGetTheirStatusAndText) {
  harness::TempHome home;
  const fs::path node = home.path() / "node";
  // Called anew for each start, so each gets an API port of its own. The second agent is then
  // refused because of the shared data directory, not because of a port clash.
  auto agent_args = [&] {
    return std::vector<std::string>{"--daemon", "-n", "testnet", "--no-registry", "--external-ip", "127.0.0.1",
                                    "--port", "0", "-a", std::to_string(harness::free_port()), "-d", node.string()};
  };
  const std::map<std::string, std::string> no_key{{"TALLOWMAR_WALLET_KEY", ""}};
  // Both conditions are needed. After the SIGKILL below the old PID file is still there, so the
  // third start is ready only when the file names its own pid; the printed line then shows that
  // start-up went to its end.
  auto ready = [&](const harness::Agent& a) {
    return harness::wait_until([&] {
      return read(node / "agent.pid") == std::to_string(a.pid()) &&
             a.output().find("Press Ctrl+C to shutdown") != std::string::npos;
    });
  };

  std::string address;
  {
    harness::Agent first(home, agent_args(), no_key);
    ASSERT_TRUE(ready(first)) << first.output();
    const std::string out = first.output();
    const std::string tag = "\U0001f4b0 Wallet: ";
    ASSERT_NE(out.find(tag), std::string::npos) << out;
    // The address is "0x" and 40 hex digits, 42 characters. Positions and tag.size() both count
    // bytes, so the four-byte symbol in the tag does not shift the cut.
    address = out.substr(out.find(tag) + tag.size(), 42);

    harness::Agent second(home, agent_args(), no_key);
    EXPECT_EQ(second.wait(), 1) << second.output();
    // The whole output is compared, so the refusal must come before any log line is printed.
    EXPECT_EQ(second.output(),
              "Error: another agent is running on this data directory (pid " + std::to_string(first.pid()) + ")\n");
    EXPECT_EQ(::kill(first.pid(), 0), 0) << "the refused start disturbed the running agent";
    EXPECT_EQ(read(node / "agent.pid"), std::to_string(first.pid()));

    // Killed, it leaves its PID file behind; the next start is not kept out by it.
    first.signal(SIGKILL);
    // SIGKILL cannot be caught, so the agent has no chance to tidy up; wait() reports it as 128 +
    // 9 = 137. The next line makes sure the stale PID file is really there before the third start
    // meets it.
    EXPECT_EQ(first.wait(), 128 + SIGKILL);
    ASSERT_EQ(read(node / "agent.pid"), std::to_string(first.pid()));
    harness::Agent third(home, agent_args(), no_key);
    ASSERT_TRUE(ready(third)) << third.output();
    // The same address shows that the wallet in the directory was opened again and not replaced by
    // a new one.
    EXPECT_NE(third.output().find(address), std::string::npos) << "another node wallet:\n" << third.output();
    third.signal(SIGINT);
    EXPECT_EQ(third.wait(), 0) << third.output();
  }

  // The wallet where the configuration file puts the data directory; a copy of its wallet file
  // without the password file; a file that does not parse.
  const fs::path config = home.path() / ".tallowmar" / "config.toml";
  fs::create_directories(config.parent_path());
  // The address under rpc_url is on this machine, so a command that takes its settings from here
  // and asks the chain does not go out to the network.
  std::ofstream(config) << "data_dir = \"" << node.string() << "\"\nrpc_url = \"http://127.0.0.1:1/\"\n";
  const fs::path bare = home.path() / "bare";
  fs::create_directories(bare);
  fs::copy_file(node / "wallet.json", bare / "wallet.json");
  const fs::path broken = home.path() / "broken.toml";
  std::ofstream(broken) << "data_dir = \"" << node.string() << "\"\nport = \"9100\"\n";
  const std::string closed = std::to_string(harness::free_port());

  // One command line and what it must give: the exit status, a text that has to appear and one
  // that must not.
  struct Case {
    const char* why;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string text;
    std::string never;  // empty: no check
  };
  const std::string escape = "\x1b";
  // Rows without -d or --config read the config.toml written above. The two password rows each
  // forbid the other's wording, so a message that mixed up wrong and missing would fail.
  const std::vector<Case> cases{
      {"wallet reads config.toml's data directory", {"wallet"}, {}, 0, "Address:  " + address, "No wallet found"},
      {"-d wins over the file", {"wallet", "-d", (home.path() / "empty").string()}, {}, 0, "No wallet found.", address},
      {"a wrong environment password is called wrong",
       {"wallet", "-d", bare.string()},
       {{"TALLOWMAR_KEYSTORE_PASSWORD", "not the password at all"}},
       1,
       "The password in TALLOWMAR_KEYSTORE_PASSWORD is not the password of " + (bare / "wallet.json").string() + ".",
       "no password given here"},
      {"no password at all is called missing",
       {"wallet", "-d", bare.string()},
       {},
       1,
       "A wallet exists at " + (bare / "wallet.json").string() + ", but no password given here opens it.",
       "is not the password"},
      {"showing goes on past a broken file, with a warning",
       {"wallet", "--config", broken.string()},
       {},
       0,
       "Warning: failed to parse " + broken.string() + ": 'port' must be an integer (line 2, column 8)",
       address},
      {"a new wallet is not made where a broken file may not point",
       {"wallet", "new", "--config", broken.string()},
       {},
       1,
       "Error: failed to parse " + broken.string() + ": 'port' must be an integer (line 2, column 8)",
       "wallet new"},
      {"plain text off a terminal, NO_COLOR or not", {"wallet"}, {{"NO_COLOR", ""}}, 0, "┌   tallowmar-agent wallet ",
       escape},
      {"an unknown log level", {"--log-level", "loud"}, {}, 2,
       "invalid value 'loud' for '--log-level <LOG_LEVEL>': one of trace, debug, info, warn, error", ""},
      {"an unknown log level after a subcommand", {"status", "-l", "loud"}, {}, 2, "one of trace, debug, info", ""},
      {"logs with no agent", {"logs", "-a", closed}, {}, 1, "Agent is not running on port " + closed + ".", ""},
      {"status with no agent", {"status", "-a", closed}, {}, 1, "Agent is not running on port " + closed, ""},
  };
  // The trace adds the row's description to a failure inside the loop, and the EXPECT checks let
  // the remaining rows run after one has failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    harness::Agent run(home, c.args, c.env);
    EXPECT_EQ(run.wait(), c.status) << run.output();
    EXPECT_NE(run.output().find(c.text), std::string::npos) << run.output();
    if (!c.never.empty()) EXPECT_EQ(run.output().find(c.never), std::string::npos) << run.output();
  }
  // The agents here were all given the node directory, so a default data directory could only come
  // from a subcommand. Its parent does exist, because config.toml was put there.
  EXPECT_FALSE(fs::exists(home.path() / ".tallowmar" / "data")) << "a subcommand wrote to the default data directory";
}

}  // namespace
