// The `wallet` subcommand: show, export, import, create or reset the agent's own account key.
//
// It reads only the command line (never the configuration file): the data directory text, the
// network name and the optional JSON-RPC URL.
#pragma once

#include <optional>
#include <string>

namespace tallowmar::main {

enum class WalletAction { Show, Export, Import, New, Reset };

struct WalletCommandArgs {
  WalletAction action = WalletAction::Show;
  std::string data_dir;                // as given, unexpanded ("~/.tallowmar/data" by default)
  std::string network;                 // as given ("mainnet" by default)
  std::optional<std::string> rpc_url;  // --rpc-url
};

// Runs the subcommand and returns the process exit status.
int run_wallet_command(const WalletCommandArgs& args);

}  // namespace tallowmar::main
