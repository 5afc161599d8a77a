// The module's logger: target "network::registry". Start-up may register a logger under that name
// with its own sinks; until it does, lines go to the default logger.
#pragma once

#include <spdlog/spdlog.h>

#include "libs/base/log_target.h"

namespace tallowmar::network::registry {

inline spdlog::logger* logger() { return base::log_target<"network::registry">(); }

}  // namespace tallowmar::network::registry
