// The agent run: start-up, the final wait and shutdown.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "libs/base/result.h"
#include "src/api/rest/http.h"
#include "src/main/cli.h"

namespace tallowmar::main {

// Runs the agent until it is told to stop; the value is the process exit status (1 for an
// unknown network name, which ends start-up without an error message of the usual form).
boost::asio::awaitable<base::Result<int>> run_agent(Cli cli);

// The HTTP API's router with every route the agent serves (doc/api.md lists the same).
api::rest::Router agent_router();

// Shown in logs instead of a JSON-RPC URL: providers put API keys in the user part, the path
// and the query, so only scheme, host and port are kept.
std::string redact_url(std::string_view url);

}  // namespace tallowmar::main
