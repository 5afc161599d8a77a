// The `version` subcommand; the release check itself is in src/network/lookups/release.h.
#pragma once

#include "src/network/lookups/release.h"

namespace tallowmar::main {

using network::lookups::check_npm_version;
using network::lookups::fetch_latest_version;
using network::lookups::is_newer_version;

// The `version` subcommand.
int cmd_version();

}  // namespace tallowmar::main
