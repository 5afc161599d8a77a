// The module's logger: target "network::p2p". Start-up may register a logger under that name with
// its own sinks; until it does, lines go to the default logger.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

namespace tallowmar::network::p2p {

inline std::shared_ptr<spdlog::logger> logger() {
  if (auto named = spdlog::get("network::p2p")) return named;
  return spdlog::default_logger();
}

}  // namespace tallowmar::network::p2p
