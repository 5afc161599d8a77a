// Process-wide logging, set up once by start-up.
//
// Interactive mode writes daily files "agent.log.YYYY-MM-DD" in the data directory through a
// background writer (emitting threads never wait on the disk; when its queue of 128,000 lines is
// full the oldest queued line is dropped), without colour. Headless mode writes to standard
// output, coloured unless NO_COLOR is set. The level comes from `log_level`, case-insensitive;
// anything unknown means info.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include <spdlog/common.h>

#include "libs/base/result.h"

namespace tallowmar::main {

spdlog::level::level_enum parse_log_level(std::string_view text);

// Flushes the background writer when dropped; start-up holds it until it returns.
class LogGuard {
 public:
  LogGuard() = default;
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;
  ~LogGuard();
};

base::Result<std::unique_ptr<LogGuard>> setup_logging(bool interactive, const std::filesystem::path& data_dir,
                                                      std::string_view log_level);

}  // namespace tallowmar::main
