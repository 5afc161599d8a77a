// The command line of tallowmar-agent.
//
// Eighteen global options (accepted before or after a subcommand) and an optional subcommand.
// The parser is written here rather than configured from a library because the rules are exact:
// usage errors exit with status 2, a flag given twice or given a value is an error, `--bootstrap`
// repeats and is never split, ports are decimal 0..65535, non-UTF-8 arguments are refused, and a
// `help` subcommand exists at the top level and under `wallet`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/api/rest/version.h"

namespace tallowmar::main {

inline constexpr const char* kVersion = api::rest::kAgentVersion;
inline constexpr const char* kProgram = "tallowmar-agent";

// Built-in defaults; the configuration merge compares against exactly these.
inline constexpr std::uint16_t kDefaultPort = 9000;
inline constexpr std::uint16_t kDefaultApiPort = 8080;
inline constexpr const char* kDefaultNetwork = "mainnet";
inline constexpr const char* kDefaultLogLevel = "info";
inline constexpr const char* kDefaultDataDir = "~/.tallowmar/data";

// The log levels, in any letter case; the command line and the configuration file refuse others.
inline constexpr std::string_view kLogLevelChoices = "trace, debug, info, warn, error";
bool is_log_level(std::string_view text);

enum class Command { Version, Wallet, Status, Stop, Logs, Update, Uninstall, Init };
enum class WalletCommand { Export, Import, New, Reset };

struct Cli {
  std::uint16_t port = kDefaultPort;
  std::uint16_t api_port = kDefaultApiPort;
  std::optional<std::string> socket;
  std::vector<std::string> bootstrap;
  std::string network = kDefaultNetwork;
  std::string log_level = kDefaultLogLevel;
  std::string data_dir = kDefaultDataDir;  // unexpanded; users expand a leading "~/"
  std::optional<std::string> rpc_url;
  std::optional<std::string> registry;
  bool no_registry = false;
  std::optional<std::string> external_ip;
  std::optional<std::string> wallet_factory;
  std::optional<std::string> fee_collector;
  std::optional<std::string> program_registry;
  std::optional<std::uint64_t> program_registry_from_block;  // none: block 0
  std::optional<std::string> delegation_registry;
  bool daemon = false;
  std::optional<std::string> config;
  std::optional<Command> command;
  std::optional<WalletCommand> wallet_action;  // only with Command::Wallet

  bool operator==(const Cli&) const = default;
};

// What the parser decided when it did not produce a Cli: text for stdout (help, version) with
// status 0, or a usage error for stderr with status 2.
struct ParseExit {
  int status;
  std::string out;
  std::string err;
};

// `args` excludes the program name.
std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args);

}  // namespace tallowmar::main
