// The protocol module's log target.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

namespace tallowmar::protocol {

inline std::shared_ptr<spdlog::logger> log() {
  if (auto named = spdlog::get("tallowmar_agent::protocol")) return named;
  return spdlog::default_logger();
}

}  // namespace tallowmar::protocol
