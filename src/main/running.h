// Subcommands that talk to a running agent on this machine: status, stop, logs.
//
// Each makes plain HTTP requests to localhost at --api-port (3 s each, one try) and reports what
// it found; an agent that does not answer is a finding, not an error. They read no
// configuration file.
#pragma once

#include <optional>
#include <string_view>

#include "libs/base/result.h"
#include "src/main/cli.h"

namespace tallowmar::main {

int cmd_status(const Cli& cli);
base::Result<int> cmd_stop(const Cli& cli);
int cmd_logs(const Cli& cli);

// The process id in a PID file: optional "+", decimal digits, 1..2^31-1, surrounding white space
// ignored.
std::optional<int> parse_pid_file(std::string_view text);

}  // namespace tallowmar::main
