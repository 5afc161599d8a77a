// The module's logger: target "network::p2p". Start-up may register a logger under that name with
// its own sinks; until it does, lines go to the default logger.
#pragma once

#include <spdlog/spdlog.h>

#include "libs/base/log_target.h"

namespace tallowmar::network::p2p {

inline spdlog::logger* logger() { return base::log_target<"network::p2p">(); }

}  // namespace tallowmar::network::p2p
