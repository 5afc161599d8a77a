// The protocol module's log target.
#pragma once

#include <spdlog/spdlog.h>

#include "libs/base/log_target.h"

namespace tallowmar::protocol {

inline spdlog::logger* log() { return base::log_target<"tallowmar_agent::protocol">(); }

}  // namespace tallowmar::protocol
