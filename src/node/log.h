// The node module's log target, and how outside text enters its lines.
#pragma once

#include <spdlog/spdlog.h>

#include <string>
#include <string_view>

#include "libs/base/log_target.h"
#include "libs/base/log_text.h"

namespace tallowmar::node {

inline spdlog::logger* log() { return base::log_target<"tallowmar_agent">(); }

// Peer ids, multiaddrs, wallet ids and URLs come from outside: escaped, so a value can neither
// forge a log line nor drive the operator's terminal.
inline std::string safe(std::string_view text) { return base::log_safe(text); }

}  // namespace tallowmar::node
