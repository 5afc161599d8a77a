/*
 * Routes a parsed command line to one subcommand, or to the agent itself when none was named, and
 * yields the exit status or an error. dispatch is a coroutine, yet it awaits only the agent run;
 * its other branches finish without suspending. The wallet branch first folds the configuration
 * file into the command line, because what it hands on is copied from there.
 */
#include "src/main/commands.h"

#include <boost/asio/this_coro.hpp>

#include <iostream>
#include <system_error>

#include "libs/base/files.h"
#include "libs/term/output.h"
#include "src/main/config.h"
#include "src/main/run_agent.h"
#include "src/main/running.h"
#include "src/main/settings.h"
#include "src/main/update_check.h"
#include "src/main/wallet/wallet_command.h"
#include "src/tui/onboarding.h"

namespace tallowmar::main {
namespace fs = std::filesystem;
using term::Style;

base::Result<void> cmd_init() {
  auto path = default_config_path();
  if (!path) return base::Error{"cannot find a home directory for the configuration file; set HOME"};
  term::intro(" tallowmar-agent init ");
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling symlink at this path counts as
  // something already there and is left alone. An existing file is not a failure: the command
  // still ends in success.
  if (fs::symlink_status(*path, ec).type() != fs::file_type::not_found && !ec) {
    term::warning("Config file already exists: " + path->string());
    term::outro("Use --config to specify an alternative path");
    return {};
  }
  fs::path dir = path->parent_path();
  // Succeeds when the directory already exists, and clears ec in that case, so a code left over
  // from the status query above cannot be taken for a failure here.
  fs::create_directories(dir, ec);
  if (ec) return base::Error{"Failed to create " + dir.string() + ": " + ec.message()};
  std::string text = generate_default_config();
  // Atomic: a crash never leaves a half template that would then be "already there".
  auto w = base::write_file_atomic(*path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 0644);
  if (!w) return base::Error{"Failed to write " + path->string() + ": " + w.error()};
  term::success("Created " + path->string());
  term::outro("Edit the file to set your preferred defaults");
  return {};
}

// Prints instructions only; this process replaces nothing itself.
void cmd_update() {
  term::intro(" tallowmar-agent update ");
  term::note("Run one of:\n  " + Style::cyan(settings::install_one_liner()) + "\n  " + Style::cyan("fernquill update"),
             "Update");
  term::outro("");
}

// Deletes nothing: it prints the commands for the operator to run, with the reminder to back up
// the key first.
void cmd_uninstall() {
  term::intro(" tallowmar-agent uninstall ");
  term::note("Run:\n  " + Style::cyan("fernquill uninstall") + "\n  or: " + Style::cyan("rm -rf ~/.tallowmar") +
                 "\n\nYour wallet data is at ~/.tallowmar/\nBack up your private key before deleting it.",
             "Uninstall");
  term::outro("");
}

boost::asio::awaitable<base::Result<int>> dispatch(Cli cli) {
  // The coroutine owns cli by value, so it outlives any suspension; it can be moved on here
  // because this path never reads it again.
  if (!cli.command) co_return co_await run_agent(std::move(cli));
  switch (*cli.command) {
    case Command::Version:
      co_return cmd_version();
    case Command::Wallet: {
      // The wallet of the data directory an agent run would use. Showing it goes on without an
      // unusable file, as status does; writing into a directory the file may not name does not.
      const bool writes = cli.wallet_action && *cli.wallet_action != WalletCommand::Export;
      if (writes) {
        auto file = read_config_file(cli.config);
        if (!file) co_return std::move(file).take_error();
        // A successful result may hold no configuration, meaning that no file was found; the
        // command line then stands as it is.
        if (*file) merge_file_config(cli, **file);
      } else if (auto file = load_config_file(cli.config, std::cerr)) {
        merge_file_config(cli, *file);
      }
      WalletCommandArgs args;
      // Without a wallet action args.action keeps its own default.
      if (cli.wallet_action) {
        switch (*cli.wallet_action) {
          case WalletCommand::Export: args.action = WalletAction::Export; break;
          case WalletCommand::Import: args.action = WalletAction::Import; break;
          case WalletCommand::New: args.action = WalletAction::New; break;
          case WalletCommand::Reset: args.action = WalletAction::Reset; break;
        }
      }
      // These copies must come after the merge: with data_dir = "/f" in the file and no flag
      // given, copying earlier would pick the wallet in the default directory.
      args.data_dir = cli.data_dir;
      args.network = cli.network;
      args.rpc_url = cli.rpc_url;
      // Passed as a callback, so the password prompt opens only if the wallet command calls it. An
      // error from the prompt passes through unchanged.
      args.unlock = [](const fs::path& keystore) -> base::Result<crypto::NodeWallet> {
        auto unlocked = tui::onboarding::enter_keystore_password(keystore);
        if (!unlocked) return std::move(unlocked).take_error();
        return std::move(unlocked->wallet);
      };
      co_return run_wallet_command(args);
    }
    case Command::Status:
      co_return cmd_status(cli);
    case Command::Stop:
      co_return cmd_stop(cli);
    case Command::Logs:
      co_return cmd_logs(cli);
    case Command::Update:
      cmd_update();
      co_return 0;
    case Command::Uninstall:
      cmd_uninstall();
      co_return 0;
    case Command::Init: {
      auto r = cmd_init();
      if (!r) co_return std::move(r).take_error();
      co_return 0;
    }
  }
  // Each case above returns, so only a value that matches none of them gets here.
  co_return 0;
}

}  // namespace tallowmar::main
