/*
 * Turns TOML text into a set of optional settings and lays them over a parsed command line.
 * Reading goes from the choice of path through the file checks and a bounded read to the parser,
 * whose typed getters throw on a value of the wrong kind or range. A single catch turns that into
 * an error text, so the caller gets a whole configuration or none. A key missing from the file
 * stays empty instead of taking a default, which lets the merge see what the file really set.
 */
#include "src/main/config.h"

#include <toml++/toml.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <sstream>
#include <system_error>

#include "libs/base/files.h"
#include "libs/base/paths.h"
#include "src/network/networks/networks.h"

namespace tallowmar::main {
namespace fs = std::filesystem;
namespace {

// The limit given to the file reader: 1 << 20 is 1048576 bytes, or 1 MiB.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

// Thrown by the getters and caught in parse_config_text, so it does not leave this file. The
// message is already complete, position included.
struct TypeError {
  std::string message;
};

// The position is that of the value, not of the key: for port = "9000" it is column 8, where the
// opening quote stands.
std::string where(const toml::node& n) {
  const auto& src = n.source();
  return " (line " + std::to_string(src.begin.line) + ", column " + std::to_string(src.begin.column) + ")";
}

// An absent key gives none, while a key with the wrong type throws; the two must stay apart, or a
// mistyped setting would look like one that was never written.
std::optional<std::string> get_string(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (!n) return std::nullopt;
  if (!n->is_string()) throw TypeError{"'" + std::string{key} + "' must be a string" + where(*n)};
  return n->value<std::string>();
}

std::optional<std::uint16_t> get_port(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (!n) return std::nullopt;
  if (!n->is_integer()) throw TypeError{"'" + std::string{key} + "' must be an integer" + where(*n)};
  std::int64_t v = *n->value<std::int64_t>();
  // Checked in 64 bits before narrowing: a bare cast would turn 70000 into 4464 (70000 - 65536).
  // Both ends pass, so 0 is a valid value here.
  if (v < 0 || v > 65535)
    throw TypeError{"'" + std::string{key} + "' must be between 0 and 65535 (got " + std::to_string(v) + ")" + where(*n)};
  return static_cast<std::uint16_t>(v);
}

std::optional<std::uint64_t> get_block(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (!n) return std::nullopt;
  if (!n->is_integer()) throw TypeError{"'" + std::string{key} + "' must be an integer" + where(*n)};
  std::int64_t v = *n->value<std::int64_t>();
  // Refused before the cast, which would wrap -1 to the largest unsigned value. As the source is a
  // signed 64-bit integer, the highest block that fits is 9223372036854775807.
  if (v < 0) throw TypeError{"'" + std::string{key} + "' must not be negative (got " + std::to_string(v) + ")" + where(*n)};
  return static_cast<std::uint64_t>(v);
}

// The level words start-up knows; any other would quietly log at info.
std::optional<std::string> get_log_level(const toml::table& t) {
  auto level = get_string(t, "log_level");
  // The value is only checked, not rewritten: it is returned with the spelling the file used.
  if (level && !is_log_level(*level))
    throw TypeError{"'log_level' must be one of " + std::string{kLogLevelChoices} + " (got '" + *level + "')" +
                    where(*t.get("log_level"))};
  return level;
}

// What the file reader said, without its repetition of the path.
std::string read_failure(const fs::path& path, const std::string& error) {
  // The caller puts the path in front itself. For the path /c.toml, "open /c.toml: denied" becomes
  // "denied", and "/c.toml is too large" becomes "it is too large"; a text of neither shape is
  // returned whole.
  const std::string p = path.string();
  if (auto at = error.find(p + ": "); at != std::string::npos) return error.substr(at + p.size() + 2);
  if (error.rfind(p + " ", 0) == 0) return "it " + error.substr(p.size() + 1);
  return error;
}

}  // namespace

std::optional<fs::path> default_config_path() {
  auto home = base::home_dir();
  if (!home) return std::nullopt;
  return *home / ".tallowmar" / "config.toml";
}

std::optional<FileConfig> parse_config_text(const std::string& text, std::string& error) {
  toml::table t;
  // Syntax errors, and a key defined twice, end here before any setting is looked at. The position
  // has the same form as the one where() builds.
  try {
    t = toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream os;
    os << e.description() << " (line " << e.source().begin.line << ", column " << e.source().begin.column << ")";
    error = os.str();
    return std::nullopt;
  }
  // Filled field by field, but returned only if no getter throws: a valid network followed by a
  // bad port gives nothing at all. Keys that are not asked for below are ignored without an error,
  // so a misspelt one has no effect.
  FileConfig c;
  try {
    c.network = get_string(t, "network");
    c.port = get_port(t, "port");
    c.api_port = get_port(t, "api_port");
    c.data_dir = get_string(t, "data_dir");
    c.rpc_url = get_string(t, "rpc_url");
    c.log_level = get_log_level(t);
    if (const toml::node* n = t.get("daemon")) {
      if (!n->is_boolean()) throw TypeError{"'daemon' must be a boolean" + where(*n)};
      c.daemon = *n->value<bool>();
    }
    if (const toml::node* n = t.get("bootstrap")) {
      const toml::array* arr = n->as_array();
      if (!arr) throw TypeError{"'bootstrap' must be an array of strings" + where(*n)};
      // Collected aside and moved in once each element has passed. A bad element is reported at
      // its own position, not at that of the array. An empty array gives a list that is present
      // but has no entries.
      std::vector<std::string> list;
      for (const auto& e : *arr) {
        if (!e.is_string()) throw TypeError{"'bootstrap' must be an array of strings" + where(e)};
        list.push_back(*e.value<std::string>());
      }
      c.bootstrap = std::move(list);
    }
    c.external_ip = get_string(t, "external_ip");
    c.registry = get_string(t, "registry");
    c.wallet_factory = get_string(t, "wallet_factory");
    c.fee_collector = get_string(t, "fee_collector");
    c.program_registry = get_string(t, "program_registry");
    c.program_registry_from_block = get_block(t, "program_registry_from_block");
    c.delegation_registry = get_string(t, "delegation_registry");
  } catch (const TypeError& e) {
    error = e.message;
    return std::nullopt;
  }
  return c;
}

base::Result<std::optional<FileConfig>> read_config_file(const std::optional<std::string>& config) {
  using Found = std::optional<FileConfig>;
  fs::path path;
  if (config) {
    path = *config;
  } else {
    auto p = default_config_path();
    if (!p) return Found{};  // no home: no default file to read
    path = *p;
  }
  std::error_code ec;
  // No file is a success that holds no configuration, not an error, and this goes for a path named
  // on the command line as well as for the default one.
  if (!fs::exists(path, ec) || ec) return Found{};
  // Checked before the open: opening a named pipe for reading would wait for a writer for ever.
  if (!fs::is_regular_file(path, ec)) return base::Error{"failed to read " + path.string() + ": it is not a regular file"};
  auto text = base::read_text_file(path, kMaxConfigBytes);
  if (!text) return base::Error{"failed to read " + path.string() + ": " + read_failure(path, text.error())};
  std::string error;
  auto parsed = parse_config_text(*text, error);
  if (!parsed) return base::Error{"failed to parse " + path.string() + ": " + error};
  return Found{std::move(parsed)};
}

std::optional<FileConfig> load_config_file(const std::optional<std::string>& config, std::ostream& warnings) {
  auto file = read_config_file(config);
  // The value is itself an optional, so a missing file returns none from here without a warning;
  // only a failed read or parse reaches the lines below.
  if (file) return std::move(file).value();
  warnings << "Warning: " << file.error() << "\n";
  return std::nullopt;
}

// These fields carry no mark of whether a flag was typed, so each is compared with its default.
// With port = 9100 in the file, --port 9000 equals the default and becomes 9100, while --port 9001
// stays. Text is compared exactly: "MAINNET" differs from "mainnet" and is kept.
void merge_file_config(Cli& cli, const FileConfig& f) {
  if (f.network && cli.network == kDefaultNetwork) cli.network = *f.network;
  if (f.port && cli.port == kDefaultPort) cli.port = *f.port;
  if (f.api_port && cli.api_port == kDefaultApiPort) cli.api_port = *f.api_port;
  if (f.data_dir && cli.data_dir == kDefaultDataDir) cli.data_dir = *f.data_dir;
  if (f.log_level && cli.log_level == kDefaultLogLevel) cli.log_level = *f.log_level;
  // The file can switch this on but not off: daemon = false leaves a --daemon flag in force.
  if (f.daemon.value_or(false)) cli.daemon = true;
  // For optional fields emptiness itself shows that no flag was given, so here any value from the
  // command line wins, and no comparison with a default is needed.
  auto fill = [](std::optional<std::string>& cli_value, const std::optional<std::string>& file_value) {
    if (!cli_value) cli_value = file_value;
  };
  fill(cli.rpc_url, f.rpc_url);
  fill(cli.registry, f.registry);
  fill(cli.external_ip, f.external_ip);
  fill(cli.wallet_factory, f.wallet_factory);
  fill(cli.fee_collector, f.fee_collector);
  fill(cli.program_registry, f.program_registry);
  // The same rule as fill, written out because this field holds a number and not a string.
  if (!cli.program_registry_from_block) cli.program_registry_from_block = f.program_registry_from_block;
  fill(cli.delegation_registry, f.delegation_registry);
  // The lists are not joined: one peer on the command line sets aside the file's whole list.
  if (cli.bootstrap.empty() && f.bootstrap) cli.bootstrap = *f.bootstrap;
}

// Each setting is commented out, so a freshly written template parses to an empty configuration
// and changes nothing. A test compares the text byte for byte with a golden file, so an edit here
// has to be made there too.
std::string generate_default_config() {
  // Needs to be a std::string: the literals on either side of it are joined by the compiler into
  // two blocks, and + cannot add two plain literals.
  std::string rpc{network::networks::mainnet().rpc_url};
  return "# Tallowmar Agent Configuration\n"
         "# All values are optional. CLI flags override config file values.\n"
         "# Uncomment and modify as needed.\n"
         "\n"
         "# Network to connect to: \"mainnet\" or \"testnet\"\n"
         "# network = \"mainnet\"\n"
         "\n"
         "# P2P listen port (must be reachable from internet for peer connectivity)\n"
         "# port = 9000\n"
         "\n"
         "# REST API port (for monitoring and SDK requests)\n"
         "# api_port = 8080\n"
         "\n"
         "# Data directory for wallet keystore, FROST key shares, and RocksDB\n"
         "# data_dir = \"~/.tallowmar/data\"\n"
         "\n"
         "# Log level: trace, debug, info, warn, error\n"
         "# log_level = \"info\"\n"
         "\n"
         "# Run as headless daemon (no interactive TUI)\n"
         "# daemon = false\n"
         "\n"
         "# Custom RPC URL (overrides the default for your network)\n"
         "# rpc_url = \"" + rpc + "\"\n"
         "\n"
         "# External IP for on-chain registration (auto-detected if not set)\n"
         "# external_ip = \"1.2.3.4\"\n"
         "\n"
         "# Bootstrap peers in multiaddr format (usually not needed \u2014 peers are\n"
         "# discovered via the on-chain AgentRegistry contract)\n"
         "# bootstrap = [\"/ip4/1.2.3.4/tcp/9000\"]\n"
         "\n"
         "# Contract address overrides (advanced \u2014 only needed for custom deployments)\n"
         "# registry = \"0x...\"\n"
         "# wallet_factory = \"0x...\"\n"
         "# fee_collector = \"0x...\"\n"
         "# delegation_registry = \"0x...\"\n";
}

}  // namespace tallowmar::main
