// The configuration file (config.toml) and how it merges into the command line.
//
// Only an agent run reads it; subcommands use the command line alone. A command-line value wins
// unless it still equals its built-in default; a file that fails to read or parse contributes
// nothing at all (a half-applied file is worse than none) and is reported on standard error,
// because logging does not exist yet when it is read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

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
// applies; problems are written to `warnings` ("Warning: failed to read ..." / "... parse ...").
std::optional<FileConfig> load_config_file(const std::optional<std::string>& config, std::ostream& warnings);

// Parses TOML text; an error names the line and column or the offending key.
std::optional<FileConfig> parse_config_text(const std::string& text, std::string& error);

// Rewrites `cli` in place by the merge rules.
void merge_file_config(Cli& cli, const FileConfig& file);

// The commented template that `init` writes.
std::string generate_default_config();

}  // namespace tallowmar::main
