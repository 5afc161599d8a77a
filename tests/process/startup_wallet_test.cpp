// Start-up's wallet half as an operator meets it: where the node wallet comes from, the key store
// opened with the chosen password, and the refusals that must leave every file as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <signal.h>
#include <sstream>
#include <string>
#include <memory>
#include <utility>
#include <vector>

#include "tests/process/harness.h"

namespace {
namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

// Anvil's first development account: a key anyone may know, with its known address.
constexpr const char* kKey = "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
constexpr const char* kAddress = "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266";
constexpr const char* kPassword = "correct horse battery";
constexpr const char* kWrongPassword = "incorrect horse battery";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every regular file under `dir` with its mode and content, to show that a refusal changed nothing.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      out[fs::relative(e.path(), dir).string()] = std::to_string(mode_of(e.path())) + ":" + read(e.path());
  return out;
}

fs::path data_of(const harness::TempHome& home) { return home.path() / ".tallowmar" / "data"; }

// The runner's own environment must not choose the wallet: the key starts empty (empty means
// absent) unless a test sets it. The password cannot be blanked the same way: an empty one is a
// too-short password when a wallet is generated.
Env with_env(Env env) {
  env.emplace("TALLOWMAR_WALLET_KEY", "");
  return env;
}

std::vector<std::string> headless_args(std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--daemon", "--network", "testnet", "--no-registry", "--external-ip", "127.0.0.1",
                                "--port", "0", "--api-port", std::to_string(harness::free_port())};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The address in the banner's wallet line, or empty.
std::string banner_wallet(const std::string& out) {
  const std::string tag = "\U0001f4b0 Wallet: ";
  auto at = out.find(tag);
  if (at == std::string::npos) return {};
  return out.substr(at + tag.size(), 42);
}

// Starts a headless agent, waits until it runs, stops it with Ctrl+C and returns its output.
std::string run_until_ready_then_stop(const harness::TempHome& home, Env env, std::vector<std::string> extra = {}) {
  harness::Agent agent(home, headless_args(std::move(extra)), with_env(std::move(env)));
  // The output file is shared by every agent of one home: its PID file tells this run's apart.
  const bool ready = harness::wait_until([&] {
    return read(data_of(home) / "agent.pid") == std::to_string(agent.pid()) &&
           agent.output().find("Press Ctrl+C to shutdown") != std::string::npos;
  });
  EXPECT_TRUE(ready) << agent.output();
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait(), 0) << agent.output();
  return agent.output();
}

TEST(StartupWallet, KeyFromTheEnvironmentIsTheNodeWalletAndTheAgentRunsUntilCtrlC) {
  harness::TempHome home;
  harness::Agent agent(home, headless_args(), with_env({{"TALLOWMAR_WALLET_KEY", kKey}}));
  ASSERT_TRUE(harness::wait_until([&] {
    return read(data_of(home) / "agent.pid") == std::to_string(agent.pid()) &&
           agent.output().find("Press Ctrl+C to shutdown") != std::string::npos;
  }))
      << agent.output();
  // Still running once ready: the wallet steps end nothing on their own.
  EXPECT_EQ(::kill(agent.pid(), 0), 0);
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait(), 0) << agent.output();

  const std::string out = agent.output();
  EXPECT_EQ(banner_wallet(out), kAddress) << out;
  EXPECT_NE(out.find(std::string{"Wallet loaded from env: "} + kAddress), std::string::npos) << out;
  EXPECT_EQ(out.find(kKey), std::string::npos) << "the private key reached the log";
  // The five banner lines, in order, after the network line.
  std::vector<std::string> lines{"Network: testnet (chain 800800)", "P2P port: 0", "API port: ", "RPC: ",
                                 "\U0001f4b0 Wallet: ", "Data dir: "};
  std::size_t last = 0;
  for (const auto& line : lines) {
    auto at = out.find(line, last);
    ASSERT_NE(at, std::string::npos) << line << " missing or out of order:\n" << out;
    last = at;
  }
  // The environment key writes no wallet file, and with no password the master key stays raw
  // (with the warning the operator sees at every start).
  const fs::path data = data_of(home);
  EXPECT_FALSE(fs::exists(data / "wallet.json"));
  EXPECT_FALSE(fs::exists(data / "keystore.password"));
  EXPECT_EQ(mode_of(data / "keys"), 0700u);
  EXPECT_EQ(mode_of(data / "keys" / "encryption.key"), 0600u);
  EXPECT_EQ(fs::file_size(data / "keys" / "encryption.key"), 32u);
  EXPECT_NE(out.find("Encryption key is NOT password-protected"), std::string::npos) << out;
}

TEST(StartupWallet, WithoutAnyWalletHeadlessGeneratesOneAndAPasswordFileThenReusesThem) {
  harness::TempHome home;
  const std::string first = run_until_ready_then_stop(home, {});
  const fs::path data = data_of(home);
  const std::string address = banner_wallet(first);
  ASSERT_EQ(address.size(), 42u) << first;
  EXPECT_NE(first.find("No wallet found. Generating new one..."), std::string::npos) << first;
  EXPECT_EQ(mode_of(data / "wallet.json"), 0600u);
  EXPECT_EQ(mode_of(data / "keystore.password"), 0600u);
  const std::string password = read(data / "keystore.password");
  EXPECT_EQ(password.size(), 32u);
  EXPECT_EQ(first.find(password), std::string::npos) << "the generated password reached the log";
  // The generated password protects the key store's master key too.
  EXPECT_EQ(mode_of(data / "keys"), 0700u);
  EXPECT_EQ(mode_of(data / "keys" / "encryption.key"), 0600u);
  EXPECT_NE(fs::file_size(data / "keys" / "encryption.key"), 32u);
  EXPECT_NE(first.find("Argon2id-protected key"), std::string::npos) << first;

  const auto files = snapshot(data / "keys");
  const std::string second = run_until_ready_then_stop(home, {});
  EXPECT_EQ(banner_wallet(second), address) << second;
  EXPECT_NE(second.find("Wallet loaded from password file: " + address), std::string::npos) << second;
  EXPECT_EQ(read(data / "keystore.password"), password);
  EXPECT_EQ(read(data / "keys" / "encryption.key"), files.at("encryption.key").substr(4));
}

TEST(StartupWallet, KeystoreFileIsUnlockedWithTheEnvironmentPasswordWhichIsNeverWrittenToDisk) {
  harness::TempHome home;
  const Env env{{"TALLOWMAR_KEYSTORE_PASSWORD", kPassword}};
  const std::string first = run_until_ready_then_stop(home, env);
  const fs::path data = data_of(home);
  const std::string address = banner_wallet(first);
  ASSERT_EQ(address.size(), 42u) << first;
  ASSERT_TRUE(fs::exists(data / "wallet.json"));
  EXPECT_FALSE(fs::exists(data / "keystore.password"));

  const std::string second = run_until_ready_then_stop(home, env);
  EXPECT_EQ(banner_wallet(second), address) << second;
  EXPECT_NE(second.find("Wallet loaded from env password: " + address), std::string::npos) << second;
  EXPECT_NE(second.find("Argon2id-protected key"), std::string::npos) << second;
  EXPECT_EQ(mode_of(data / "keys" / "encryption.key"), 0600u);
  EXPECT_FALSE(fs::exists(data / "keystore.password"));
  EXPECT_EQ(first.find(kPassword), std::string::npos);
  EXPECT_EQ(second.find(kPassword), std::string::npos);
}

// Each case first starts an agent that leaves wallet.json and keys/ behind, then starts one that
// must refuse: status 1, the error on the "Error: " line, no secret in the output, no file changed.
struct Refusal {
  const char* name;
  Env setup_env;
  Env env;
  std::vector<std::string> extra_args;
  const char* password_file;  // written before the refused start, when set
  const char* message;
};

TEST(StartupWallet, RefusedStartsEndWithStatus1AndChangeNoFile) {
  const std::vector<Refusal> cases{
      {"wrong environment password for wallet.json",
       {{"TALLOWMAR_KEYSTORE_PASSWORD", kPassword}},
       {{"TALLOWMAR_KEYSTORE_PASSWORD", kWrongPassword}},
       {},
       nullptr,
       "Error: Failed to resolve wallet: No TTY available and keystore password not found in env or file."},
      {"wrong password file for wallet.json",
       {{"TALLOWMAR_KEYSTORE_PASSWORD", kPassword}},
       {},
       {},
       kWrongPassword,
       "Error: Failed to resolve wallet: No TTY available and keystore password not found in env or file."},
      {"wrong password for the key store's master key",
       {{"TALLOWMAR_WALLET_KEY", kKey}, {"TALLOWMAR_KEYSTORE_PASSWORD", kPassword}},
       {{"TALLOWMAR_WALLET_KEY", kKey}, {"TALLOWMAR_KEYSTORE_PASSWORD", kWrongPassword}},
       {},
       nullptr,
       ": Wrong password \u2014 failed to decrypt encryption key"},
      {"wallet-factory address that cannot be a typed-data domain",
       {{"TALLOWMAR_WALLET_KEY", kKey}},
       {{"TALLOWMAR_WALLET_KEY", kKey}},
       {"--wallet-factory", "0xnot-an-address"},
       nullptr,
       "Error: Invalid wallet-factory address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::TempHome home;
    run_until_ready_then_stop(home, c.setup_env);
    const fs::path data = data_of(home);
    if (c.password_file) {
      std::ofstream(data / "keystore.password") << c.password_file;
      fs::permissions(data / "keystore.password", fs::perms::owner_read | fs::perms::owner_write);
    }
    const auto before = snapshot(data / "keys");
    const std::string wallet_before = read(data / "wallet.json");
    const std::string password_before = read(data / "keystore.password");

    harness::Agent agent(home, headless_args(c.extra_args), with_env(c.env));
    EXPECT_EQ(agent.wait(), 1) << agent.output();
    const std::string out = agent.output();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(out.find("Tallowmar Agent is running"), std::string::npos) << out;
    EXPECT_EQ(out.find(kPassword), std::string::npos);
    EXPECT_EQ(out.find(kWrongPassword), std::string::npos);
    EXPECT_EQ(out.find(kKey), std::string::npos);

    EXPECT_EQ(snapshot(data / "keys"), before);
    EXPECT_EQ(read(data / "wallet.json"), wallet_before);
    EXPECT_EQ(read(data / "keystore.password"), password_before);
  }
}

TEST(StartupWallet, AKeyStoreThatCannotBeOpenedIsReportedAsCritical) {
  harness::TempHome home;
  run_until_ready_then_stop(home, {{"TALLOWMAR_WALLET_KEY", kKey}, {"TALLOWMAR_KEYSTORE_PASSWORD", kPassword}});
  harness::Agent agent(home, headless_args(),
                       with_env({{"TALLOWMAR_WALLET_KEY", kKey}, {"TALLOWMAR_KEYSTORE_PASSWORD", kWrongPassword}}));
  EXPECT_EQ(agent.wait(), 1) << agent.output();
  const std::string out = agent.output();
  auto critical = out.find("Failed to open KeyStore at ");
  auto error = out.find("Error: Failed to open KeyStore at ");
  ASSERT_NE(critical, std::string::npos) << out;
  ASSERT_NE(error, std::string::npos) << out;
  EXPECT_LT(critical, error);
  // Nothing after the key store: no on-chain settings use, no banner wallet line, no socket.
  EXPECT_EQ(out.find("\U0001f4b0 Wallet: "), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(home.path() / ".tallowmar" / "agent.sock"));
}

// A headless first start makes the wallet (no prompt, a generated password file); an interactive
// start after it resolves the wallet silently from that file, without the unlock prompt. (The
// interactive first run itself is the wizard's: tests/tui.)
TEST(StartupWallet, InteractiveFirstRunMakesTheWalletAndTheNextOneResolvesItWithoutAPrompt) {
  harness::TempHome home;
  const fs::path data = data_of(home);
  bool first = true;
  auto run_interactive = [&] {
    fs::remove(data / "agent.pid");
    std::vector<std::string> args{"-n", "testnet", "--no-registry", "--external-ip", "127.0.0.1",
                                  "--port", "0", "-a", std::to_string(harness::free_port())};
    // The first start headless and without a terminal, as a service would start it.
    std::unique_ptr<harness::Agent> agent;
    if (std::exchange(first, false)) {
      args.push_back("--daemon");
      agent = std::make_unique<harness::Agent>(home, args);
    } else {
      agent = harness::Agent::under_terminal(home, args);
    }
    std::string pid;
    EXPECT_TRUE(harness::wait_until([&] {
      pid = read(data / "agent.pid");
      return !pid.empty();
    })) << agent->output();
    if (!pid.empty()) ::kill(std::stoi(pid), SIGINT);
    EXPECT_EQ(agent->wait(), 0) << agent->output();
    return agent->output();
  };
  auto logged_wallet = [&](std::string log) {
    if (log.empty())
      for (const auto& e : fs::directory_iterator(data))
        if (e.path().filename().string().rfind("agent.log.", 0) == 0) log = read(e.path());
    const std::string tag = "\U0001f4b0 Wallet: ";
    auto at = log.rfind(tag);
    return at == std::string::npos ? std::string{} : log.substr(at + tag.size(), 42);
  };

  const std::string first_screen = run_interactive();  // headless: the log is on the screen
  const std::string address = logged_wallet(first_screen);
  ASSERT_EQ(address.size(), 42u);
  EXPECT_NE(first_screen.find(address), std::string::npos) << "the new address is shown:\n" << first_screen;
  EXPECT_EQ(mode_of(data / "wallet.json"), 0600u);
  EXPECT_EQ(mode_of(data / "keystore.password"), 0600u);
  EXPECT_NE(fs::file_size(data / "keys" / "encryption.key"), 32u);

  const std::string second_screen = run_interactive();
  EXPECT_EQ(logged_wallet({}), address);
  EXPECT_EQ(second_screen.find("password:"), std::string::npos) << second_screen;
  EXPECT_EQ(second_screen.find("Password:"), std::string::npos) << second_screen;
}

}  // namespace

namespace {

// Every entry under `root` but the harness's output files: its type, mode and, for a file, its
// content. Equal before and after means nothing was made, removed or changed.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(e.path(), root).string();
    if (name.starts_with("agent-output-")) continue;
    const std::string kind = e.is_symlink() ? "link" : e.is_directory() ? "dir" : e.is_regular_file() ? "file" : "other";
    out[name] = kind + " " + std::to_string(mode_of(e.path())) + (kind == "file" ? ":" + read(e.path()) : "");
  }
  return out;
}

}  // namespace

// A config.toml that is there but unusable stops the start before anything exists: neither the
// node it names nor the default one (on mainnet, with a fresh wallet) is touched.
TEST(StartupConfig, ABrokenFileStopsTheStartAndTouchesNothingAGoodOneMerges) {
  harness::TempHome home;
  const fs::path node = home.path() / "node";
  const fs::path config = home.path() / ".tallowmar" / "config.toml";
  fs::create_directories(config.parent_path());
  const std::string good = "data_dir = \"" + node.string() + "\"\nnetwork = \"testnet\"\nlog_level = \"debug\"\n";
  std::ofstream(config) << good;

  // The good file: its data directory, network and level are the run's (none of them is on the
  // command line), and the node wallet is made there.
  {
    // No --external-ip: the detection's debug line shows the file's level.
    const std::vector<std::string> args{"--daemon", "--no-registry", "--port", "0", "--api-port",
                                        std::to_string(harness::free_port())};
    harness::Agent agent(home, args, with_env({}));
    ASSERT_TRUE(harness::wait_until([&] {
      return read(node / "agent.pid") == std::to_string(agent.pid()) &&
             agent.output().find("Press Ctrl+C to shutdown") != std::string::npos;
    })) << agent.output();
    agent.signal(SIGINT);
    ASSERT_EQ(agent.wait(), 0) << agent.output();
    const std::string out = agent.output();
    EXPECT_NE(out.find("Network: testnet (chain 800800)"), std::string::npos) << out;
    EXPECT_NE(out.find("Data dir: " + node.string()), std::string::npos) << out;
    EXPECT_NE(out.find("External IP service http://127.0.0.1:1/ failed"), std::string::npos)
        << "the file's log level was not applied:\n" << out;
    EXPECT_NE(out.find("No wallet found. Generating new one..."), std::string::npos) << out;
  }
  ASSERT_TRUE(fs::exists(node / "wallet.json"));
  ASSERT_TRUE(fs::exists(node / "keystore.password"));
  EXPECT_FALSE(fs::exists(data_of(home)));

  struct Case {
    const char* name;
    std::string text;             // the file's content
    std::string message;          // the whole line on standard error
    bool needs_unprivileged = false;
  };
  const std::string path = config.string();
  const std::vector<Case> cases{
      {"syntax", good + "port = = 9100\n", "Error: failed to parse " + path + ": "},
      {"type", good + "port = \"9100\"\n", "Error: failed to parse " + path + ": 'port' must be an integer (line 4, column 8)"},
      {"range", good + "api_port = 70000\n",
       "Error: failed to parse " + path + ": 'api_port' must be between 0 and 65535 (got 70000) (line 4, column 12)"},
      {"unknown log level", "data_dir = \"" + node.string() + "\"\nnetwork = \"testnet\"\nlog_level = \"loud\"\n",
       "Error: failed to parse " + path + ": 'log_level' must be one of trace, debug, info, warn, error (got 'loud') "
       "(line 3, column 13)"},
      {"unreadable", good, "Error: failed to read " + path + ": Permission denied", true},
      {"not a file", "", "Error: failed to read " + path + ": it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_unprivileged && ::geteuid() == 0) continue;  // root reads a file of mode 0000
    fs::remove_all(config);
    if (std::string{c.name} == "not a file") {
      fs::create_directory(config);
    } else {
      std::ofstream(config) << c.text;
      if (c.needs_unprivileged) fs::permissions(config, fs::perms::none);
    }
    const auto before = tree(home.path());
    const std::vector<std::string> args{"--daemon", "--no-registry", "--external-ip", "127.0.0.1", "--port", "0",
                                        "--api-port", std::to_string(harness::free_port())};
    harness::Agent agent(home, args, with_env({}));
    EXPECT_EQ(agent.wait(), 1) << agent.output();
    const std::string out = agent.output();
    EXPECT_EQ(out.rfind(c.message, 0), 0u) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "more than the error line:\n" << out;
    if (std::string{c.name} == "syntax") EXPECT_NE(out.find("(line 4, column "), std::string::npos) << out;
    EXPECT_EQ(tree(home.path()), before);
    EXPECT_FALSE(fs::exists(data_of(home)));
    fs::permissions(config, fs::perms::owner_all);
  }
}
