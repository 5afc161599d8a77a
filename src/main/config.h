// The configuration file (config.toml) and how it merges into the command line.
//
// A command-line value wins unless it still equals its built-in default. A file that fails to read
// or parse contributes nothing at all (a half-applied file is worse than none). An agent run stops
// on it before it touches anything: a node whose settings silently fell back to the defaults would
// start on another data directory and network, with another wallet. Subcommands that only look
// (status, logs, stop, wallet show and export) warn and go on with the command line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "src/main/cli.h"

namespace tallowmar::main {

struct FileConfig {
  std::optional<std::string> network;
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> api_port;
  std::optional<std::string> data_dir;
  std::optional<std::string> rpc_url;
  std::optional<std::string> log_level;
  std::optional<bool> daemon;
  std::optional<std::vector<std::string>> bootstrap;
  std::optional<std::string> external_ip;
  std::optional<std::string> registry;
  std::optional<std::string> wallet_factory;
  std::optional<std::string> fee_collector;
  std::optional<std::string> program_registry;
  std::optional<std::uint64_t> program_registry_from_block;
  std::optional<std::string> delegation_registry;
  bool operator==(const FileConfig&) const = default;
};

// "<home>/.tallowmar/config.toml", or an error when no home directory can be found.
std::optional<std::filesystem::path> default_config_path();

// Reads the file at `config` (exactly as given) or at the default path. None when no file
// exists there; an error "failed to read <path>: ..." or "failed to parse <path>: ..." (with line
// and column) for one that cannot be used.
base::Result<std::optional<FileConfig>> read_config_file(const std::optional<std::string>& config);

// The same for the subcommands that go on without it: the error becomes "Warning: <error>" on
// `warnings`, and the result none.
std::optional<FileConfig> load_config_file(const std::optional<std::string>& config, std::ostream& warnings);

// Parses TOML text; an error names the offending key with its line and column.
std::optional<FileConfig> parse_config_text(const std::string& text, std::string& error);

// Rewrites `cli` in place by the merge rules.
void merge_file_config(Cli& cli, const FileConfig& file);

// The commented template that `init` writes.
std::string generate_default_config();

}  // namespace tallowmar::main
