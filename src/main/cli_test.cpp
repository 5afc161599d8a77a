/*
 * Checks parse_cli from the outside, through the variant it returns. A table of argument lists
 * fixes which ones parse, which end with help or version text and which are usage errors. The
 * remaining tests look at the content: defaults, the field each option lands in, where options may
 * stand, and wording that must stay as it is. They share parse_ok, which unwraps a successful
 * parse.
 */
#include "src/main/cli.h"

#include <gtest/gtest.h>

namespace {
using namespace tallowmar::main;

// One argument list and its expected end; why is printed when the row fails, as the rows have no
// other label.
struct ArgvCase {
  std::vector<std::string> argv;
  int exit;  // -1: parses into a Cli
  const char* why;
};

// Several rows sit on an edge. 18446744073709551616 is 2 to the power 64, one more than the block
// number can hold. The bytes c0 af are a two-byte encoding of "/", which UTF-8 forbids because one
// byte is enough. "--port -1" must fail as a bad value, which shows that a word starting with a
// dash is still taken as the value.
const ArgvCase kCases[] = {
    {{}, -1, "no arguments run the agent"},
    {{"--port", "0"}, -1, "port 0 is allowed"},
    {{"--port", "70000"}, 2, "port above 65535"},
    {{"--port", "-1"}, 2, "negative port"},
    {{"--port", "abc"}, 2, "not a number"},
    {{"--port", "+9000"}, 2, "ports are plain digits"},
    {{"--program-registry-from-block", "30000"}, -1, "a first block"},
    {{"--program-registry-from-block", "18446744073709551616"}, 2, "a first block past 64 bits"},
    {{"--program-registry-from-block", "0x10"}, 2, "first blocks are decimal"},
    {{"--program-registry-from-block", "-1"}, 2, "negative first block"},
    {{"-p9001"}, -1, "value stuck to the short letter"},
    {{"--port=9001"}, -1, "value after ="},
    {{"--port", "1", "--port", "2"}, 2, "single option twice"},
    {{"--daemon", "--daemon"}, 2, "flag twice"},
    {{"--daemon=true"}, 2, "flag with a value"},
    {{"--bogus"}, 2, "unknown option"},
    {{"--network"}, 2, "missing value"},
    {{"wallet", "bogus"}, 2, "unknown wallet action"},
    {{"status", "extra"}, 2, "extra positional"},
    {{"bogus"}, 2, "unknown subcommand"},
    {{"--help"}, 0, "help"},
    {{"-h"}, 0, "short help"},
    {{"status", "--help"}, 0, "help of a subcommand"},
    {{"help"}, 0, "help subcommand"},
    {{"help", "wallet"}, 0, "help of wallet"},
    {{"wallet", "help", "export"}, 0, "help under wallet"},
    {{"help", "bogus"}, 2, "help of an unknown subcommand"},
    {{"-V"}, 0, "version flag"},
    {{"--version"}, 0, "long version flag"},
    {{"status", "-V"}, 2, "version flag only at the top level"},
    {{std::string{"--network"}, std::string{"\xff\xfe"}}, 2, "non-UTF-8 value"},
    {{std::string{"\xc0\xaf"}}, 2, "overlong UTF-8"},
    {{"--log-level", "loud"}, 2, "unknown log level"},
    {{"-l", "warning"}, 2, "a level word start-up does not know"},
    {{"status", "--log-level="}, 2, "empty log level"},
    {{"-l", "DEBUG"}, -1, "log levels in any letter case"},
    {{"--log-level", "trace"}, -1, "the most verbose level"},
};

TEST(CommandLine, ExitStatusTable) {
  for (const auto& c : kCases) {
    auto r = parse_cli(c.argv);
    if (c.exit < 0) {
      // The message may read ParseExit although a passing row holds a Cli: gtest evaluates the
      // streamed part only on failure, and then the variant does hold a ParseExit.
      EXPECT_TRUE(std::holds_alternative<Cli>(r)) << c.why << ": " << std::get<ParseExit>(r).err;
    } else {
      // ASSERT and not EXPECT, because the std::get below would throw on a Cli. A failure here
      // ends the test, so later rows are not tried.
      ASSERT_TRUE(std::holds_alternative<ParseExit>(r)) << c.why;
      const auto& e = std::get<ParseExit>(r);
      EXPECT_EQ(e.status, c.exit) << c.why;
      // The two kinds of exit use separate streams: a usage error leaves out empty and must carry
      // a usage line and point to --help, while help and version must put something in out.
      if (c.exit == 2) {
        EXPECT_TRUE(e.out.empty()) << c.why;
        EXPECT_NE(e.err.find("Usage:"), std::string::npos) << c.why;
        EXPECT_NE(e.err.find("--help"), std::string::npos) << c.why;
      } else {
        EXPECT_FALSE(e.out.empty()) << c.why;
      }
    }
  }
}

// Pins the wording, which is put together from the rejected value, the option as help shows it and
// kLogLevelChoices; changing one of them shows up here.
TEST(CommandLine, AnUnknownLogLevelNamesTheChoices) {
  auto r = parse_cli({"--log-level", "loud"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
  EXPECT_NE(std::get<ParseExit>(r).err.find("invalid value 'loud' for '--log-level <LOG_LEVEL>': one of trace, debug, "
                                            "info, warn, error"),
            std::string::npos)
      << std::get<ParseExit>(r).err;
}

// A failed parse is recorded with its error text, and a default Cli is returned so the calling
// test can go on. ASSERT is not possible here, as it needs a function returning void.
Cli parse_ok(std::vector<std::string> argv) {
  auto r = parse_cli(argv);
  EXPECT_TRUE(std::holds_alternative<Cli>(r)) << (std::holds_alternative<ParseExit>(r) ? std::get<ParseExit>(r).err : "");
  return std::holds_alternative<Cli>(r) ? std::get<Cli>(r) : Cli{};
}

TEST(CommandLine, DefaultsAndEveryOption) {
  Cli none = parse_ok({});
  EXPECT_EQ(none.port, 9000);
  EXPECT_EQ(none.api_port, 8080);
  EXPECT_EQ(none.network, "mainnet");
  EXPECT_EQ(none.log_level, "info");
  EXPECT_EQ(none.data_dir, "~/.tallowmar/data");
  EXPECT_TRUE(none.bootstrap.empty());
  EXPECT_FALSE(none.command);
  EXPECT_EQ(parse_ok({"--network", "mainnet"}), none);  // indistinguishable from the default

  // Uses each option of the table, with bootstrap once in its short and once in its long form. The
  // values all differ, so two fields swapped in the parser would be noticed.
  Cli all = parse_ok({"-p", "1", "-a", "2", "--socket", "/s", "-b", "/ip4/10.0.0.1/tcp/9000", "--bootstrap",
                      "/ip4/10.0.0.2/tcp/9000", "-n", "testnet", "-l", "debug", "-d", "/data", "--rpc-url", "http://r",
                      "--registry", "0xr", "--no-registry", "--external-ip", "203.0.113.5", "--wallet-factory", "0xw",
                      "--fee-collector", "0xf", "--program-registry", "0xp", "--program-registry-from-block", "12",
                      "--delegation-registry", "0xd",
                      "--daemon", "--config", "c.toml"});
  EXPECT_EQ(all.port, 1);
  EXPECT_EQ(all.api_port, 2);
  EXPECT_EQ(all.socket, "/s");
  // The list also fixes the order: bootstrap entries stay in the order they were given.
  EXPECT_EQ(all.bootstrap, (std::vector<std::string>{"/ip4/10.0.0.1/tcp/9000", "/ip4/10.0.0.2/tcp/9000"}));
  EXPECT_EQ(all.network, "testnet");
  EXPECT_EQ(all.log_level, "debug");
  EXPECT_EQ(all.data_dir, "/data");
  EXPECT_EQ(all.rpc_url, "http://r");
  EXPECT_EQ(all.registry, "0xr");
  EXPECT_TRUE(all.no_registry);
  EXPECT_EQ(all.external_ip, "203.0.113.5");
  EXPECT_EQ(all.wallet_factory, "0xw");
  EXPECT_EQ(all.fee_collector, "0xf");
  EXPECT_EQ(all.program_registry, "0xp");
  EXPECT_EQ(all.program_registry_from_block, 12u);
  EXPECT_EQ(all.delegation_registry, "0xd");
  EXPECT_TRUE(all.daemon);
  EXPECT_EQ(all.config, "c.toml");
}

// The same option is tried before and after the subcommand and must give the same result.
TEST(CommandLine, OptionsAreGlobalAndBootstrapIsNeverSplit) {
  EXPECT_EQ(parse_ok({"logs", "--api-port", "9090"}).api_port, 9090);
  EXPECT_EQ(parse_ok({"--api-port", "9090", "logs"}).api_port, 9090);
  EXPECT_EQ(parse_ok({"status", "-a", "9090"}).command, Command::Status);
  // The comma stays part of a single entry; several peers need the option several times.
  EXPECT_EQ(parse_ok({"-b", "a,b"}).bootstrap, (std::vector<std::string>{"a,b"}));
  Cli w = parse_ok({"wallet"});
  EXPECT_EQ(w.command, Command::Wallet);
  EXPECT_FALSE(w.wallet_action);
  // An option with its value stands between the two words, and "export" must still be recognised
  // as the wallet action.
  EXPECT_EQ(parse_ok({"wallet", "-d", "/x", "export"}).wallet_action, WalletCommand::Export);
  EXPECT_EQ(parse_ok({"init"}).command, Command::Init);
}

TEST(CommandLine, HelpListsTheFixedTexts) {
  // If a Cli came back, std::get would throw and gtest would report that as a failure, so no
  // separate check is needed.
  auto top = std::get<ParseExit>(parse_cli({"--help"})).out;
  for (const char* text : {"A decentralized signing agent for Tallowmar Network",
                           "ProgramRegistry contract address for PELLUX WASM programmable signing policies",
                           "DelegationRegistry contract address for TEVRA delegation grants",
                           "Generate a default config file at ~/.tallowmar/config.toml"})
    EXPECT_NE(top.find(text), std::string::npos) << text;
  // Compares the whole output including the line end. The number comes from kAgentVersion, so this
  // line has to change with it.
  EXPECT_EQ(std::get<ParseExit>(parse_cli({"-V"})).out, "tallowmar-agent 2.4.4\n");
  auto wallet = std::get<ParseExit>(parse_cli({"help", "wallet"})).out;
  EXPECT_NE(wallet.find("Export private key (with confirmation prompt)"), std::string::npos);
}

}  // namespace
