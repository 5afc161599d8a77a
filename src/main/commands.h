// The subcommands that need nothing outside the process: init, update, uninstall; and the
// dispatch from a parsed command line to the one thing this process does.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "libs/base/result.h"
#include "src/main/cli.h"

namespace tallowmar::main {

// Writes the configuration template to <home>/.tallowmar/config.toml unless something is there.
base::Result<void> cmd_init();
void cmd_update();
void cmd_uninstall();

// Runs the subcommand named in `cli`, or the agent; the value is the exit status.
boost::asio::awaitable<base::Result<int>> dispatch(Cli cli);

}  // namespace tallowmar::main
