// The `wallet` subcommand: show, export, import, create or reset the agent's own account key.
//
// It takes the data directory text, the network name and the optional JSON-RPC URL as the entry
// point hands them over: the command line merged with the configuration file, as an agent run
// merges them, so it finds the wallet that agent uses. Its output is plain text off a terminal
// and with NO_COLOR set.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "libs/base/result.h"
#include "src/crypto/wallet.h"

namespace tallowmar::main {

enum class WalletAction { Show, Export, Import, New, Reset };

struct WalletCommandArgs {
  WalletAction action = WalletAction::Show;
  std::string data_dir;                // as given, unexpanded ("~/.tallowmar/data" by default)
  std::string network;                 // as given ("mainnet" by default)
  std::optional<std::string> rpc_url;  // --rpc-url
  // Opens wallet.json with a password typed at the terminal (the unlock prompt's entry). Show and
  // export call it on a terminal when neither the environment password nor the password file
  // opens the file; without it they only say what to set.
  std::function<base::Result<crypto::NodeWallet>(const std::filesystem::path& keystore)> unlock = nullptr;
};

// Runs the subcommand and returns the process exit status.
int run_wallet_command(const WalletCommandArgs& args);

}  // namespace tallowmar::main
