/*
 * Follows settings from TOML text, or a file on disk, through the parser to the merge with a
 * command line. The command lines come from the program's own parser, so the defaults being
 * overridden are the real ones and not copies kept here. Error tests look for part of a message,
 * mostly with its position, because some of the wording belongs to the TOML library. The last test
 * ties the template to its golden file and to an empty configuration.
 */
#include "src/main/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "src/network/networks/networks.h"

namespace {
using namespace tallowmar::main;

// std::get throws if the parser returned anything but a Cli, so a mistyped flag in a test fails it
// instead of quietly testing something else.
Cli config_cli(std::vector<std::string> argv) { return std::get<Cli>(parse_cli(argv)); }

// One row gives the arguments and the file text, then the values expected after the merge; the
// reason is printed when a check fails.
struct MergeCase {
  std::vector<std::string> argv;
  const char* toml;
  const char* why;
  std::uint16_t port;
  const char* network;
  bool daemon;
  std::vector<std::string> bootstrap;
};

// Rows with an explicit flag come in pairs of outcomes: --port 9000 equals the default and loses
// to 9100, --port 9001 differs and beats 7000. The last row holds three near misses, a hyphen, a
// capital letter and a key inside a table; none is the top-level port, so 9000 remains.
const MergeCase kMerge[] = {
    {{}, "network = \"testnet\"\nport = 9100\n", "file fills defaults", 9100, "testnet", false, {}},
    {{"--network", "mainnet", "--port", "9000"}, "network = \"testnet\"\nport = 9100\n",
     "explicit defaults still lose", 9100, "testnet", false, {}},
    {{"--network", "MAINNET"}, "network = \"testnet\"\n", "not byte-equal to the default", 9000, "MAINNET", false, {}},
    {{"--port", "9001"}, "port = 7000\n", "a non-default value wins", 9001, "mainnet", false, {}},
    {{"--daemon"}, "daemon = false\n", "false never turns daemon off", 9000, "mainnet", true, {}},
    {{}, "daemon = true\n", "the file turns daemon on", 9000, "mainnet", true, {}},
    {{"-b", "/x"}, "bootstrap = [\"/a\", \"/b\"]\n", "a command-line list replaces the file's", 9000, "mainnet",
     false, {"/x"}},
    {{}, "bootstrap = [\"/a\", \"/b\"]\n", "the file's list when none given", 9000, "mainnet", false, {"/a", "/b"}},
    {{}, "api-port = 1\nPort = 2\n[agent]\nport = 3\n", "unknown keys and tables are ignored", 9000, "mainnet",
     false, {}},
};

TEST(ConfigMerge, Table) {
  for (const auto& c : kMerge) {
    std::string err;
    auto file = parse_config_text(c.toml, err);
    // Stops the test at once, since the merge below dereferences the result.
    ASSERT_TRUE(file) << c.why << ": " << err;
    // Built anew for each row because the merge changes it in place.
    Cli cli = config_cli(c.argv);
    merge_file_config(cli, *file);
    EXPECT_EQ(cli.port, c.port) << c.why;
    EXPECT_EQ(cli.network, c.network) << c.why;
    EXPECT_EQ(cli.daemon, c.daemon) << c.why;
    EXPECT_EQ(cli.bootstrap, c.bootstrap) << c.why;
  }
}

TEST(ConfigMerge, OptionalValuesAndProfileFallback) {
  std::string err;
  auto file = parse_config_text(
      "rpc_url = \"http://file\"\nprogram_registry = \"0xp\"\nprogram_registry_from_block = 30000\ndata_dir = \"/f\"\n", err);
  ASSERT_TRUE(file);
  // Both flags differ from what the file says, so these two values must survive, while the fields
  // left empty are filled from the file.
  Cli a = config_cli({"--rpc-url", "http://cli", "-d", "/c"});
  merge_file_config(a, *file);
  EXPECT_EQ(a.rpc_url, "http://cli");
  EXPECT_EQ(a.data_dir, "/c");
  EXPECT_EQ(a.program_registry, "0xp");
  EXPECT_EQ(a.program_registry_from_block, 30000u);
  // Checks the flag before any merge, so that a failure further down points to the merge and not
  // to the command-line parser.
  EXPECT_EQ(config_cli({"--program-registry-from-block", "7"}).program_registry_from_block, 7u);
  Cli c = config_cli({"--program-registry-from-block", "7"});
  merge_file_config(c, *file);
  EXPECT_EQ(c.program_registry_from_block, 7u);  // the command line wins
  Cli b = config_cli({});
  merge_file_config(b, *file);
  EXPECT_EQ(b.rpc_url, "http://file");
  EXPECT_EQ(b.data_dir, "/f");
  EXPECT_FALSE(b.registry);  // falls back to the profile at start-up
  // The file names no network, so the default name must still be there and resolve to a profile.
  EXPECT_EQ(tallowmar::network::networks::resolve(b.network)->chain_id, 800801u);
}

TEST(ConfigFile, AnyBadValueRejectsTheWholeFile) {
  // Each error says where in the file the operator has to look.
  struct Case {
    const char* toml;
    const char* error;
  };
  // Several cases start with a valid network line to show that a good setting ahead of the bad one
  // is not returned either. Columns count from 1 and mostly point at the value: in bootstrap =
  // ["/a", 1] the offending 1 is at column 20.
  const Case cases[] = {
      {"network = \"testnet\"\nport = \"9000\"\n", "'port' must be an integer (line 2, column 8)"},
      {"network = \"testnet\"\nport = 70000\n", "'port' must be between 0 and 65535 (got 70000) (line 2, column 8)"},
      {"network = \"testnet\"\nport = -1\n", "(got -1) (line 2, column 8)"},
      {"network = \"testnet\"\n=\n", "(line 2, column 1)"},
      {"network = \"testnet\"\nnetwork = \"mainnet\"\n", "redefine existing string 'network' (line 2, column 11)"},
      {"daemon = \"yes\"\n", "'daemon' must be a boolean (line 1, column 10)"},
      {"bootstrap = [\"/a\", 1]\n", "'bootstrap' must be an array of strings (line 1, column 20)"},
      {"bootstrap = \"/a\"\n", "'bootstrap' must be an array of strings (line 1, column 13)"},
      {"program_registry_from_block = -1\n", "(line 1, column 31)"},
      {"program_registry_from_block = \"30000\"\n", "must be an integer (line 1, column 31)"},
      {"network = 1\n", "'network' must be a string (line 1, column 11)"},
      {"log_level = \"loud\"\n", "'log_level' must be one of trace, debug, info, warn, error (got 'loud') (line 1, column 13)"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_FALSE(parse_config_text(c.toml, err)) << c.toml;
    EXPECT_NE(err.find(c.error), std::string::npos) << c.toml << " gave: " << err;
  }
  std::string err;
  // The level check ignores case, but the parser keeps the spelling.
  auto upper = parse_config_text("log_level = \"WARN\"\n", err);
  ASSERT_TRUE(upper) << err;
  EXPECT_EQ(upper->log_level, "WARN");  // start-up lower-cases it
}

TEST(ConfigFile, MissingIsSilentAndUnreadableOrBadWarns) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // files.
  auto dir = std::filesystem::temp_directory_path() / ("cfg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ostringstream warn;
  EXPECT_FALSE(load_config_file((dir / "missing.toml").string(), warn));
  // Checked before the next call, which writes its warning to the same stream.
  EXPECT_EQ(warn.str(), "");
  EXPECT_FALSE(load_config_file(dir.string(), warn));  // a directory
  // rfind with position 0 tests for a prefix, so the reason after the path is left open.
  EXPECT_EQ(warn.str().rfind("Warning: failed to read " + dir.string() + ": ", 0), 0u) << warn.str();
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(dir / "bad.toml") << "port = \"x\"\n";
  std::ostringstream warn2;
  EXPECT_FALSE(load_config_file((dir / "bad.toml").string(), warn2));
  EXPECT_EQ(warn2.str().rfind("Warning: failed to parse " + (dir / "bad.toml").string() + ": ", 0), 0u);
  std::ofstream(dir / "good.toml") << "network = \"testnet\"\n";
  std::ostringstream warn3;
  auto good = load_config_file((dir / "good.toml").string(), warn3);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->network, "testnet");
  std::filesystem::remove_all(dir);
}

TEST(ConfigTemplate, MatchesTheGoldenFileAndChangesNothing) {
  // Opened in binary mode so that line endings are compared as they are stored.
  std::ifstream golden(std::string{TALLOWMAR_SOURCE_DIR} + "/src/main/testdata/config.toml.golden", std::ios::binary);
  ASSERT_TRUE(golden);
  std::stringstream ss;
  ss << golden.rdbuf();
  std::string text = generate_default_config();
  EXPECT_EQ(text, ss.str());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 37);
  std::string err;
  auto parsed = parse_config_text(text, err);
  ASSERT_TRUE(parsed) << err;
  // The defaulted comparison covers each field of the struct, so a setting added later is checked
  // here without a change.
  EXPECT_EQ(*parsed, FileConfig{});  // every setting is commented out
}

}  // namespace
