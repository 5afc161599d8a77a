// Process-wide logging, set up once by start-up.
//
// Interactive mode writes daily files "agent.log.YYYY-MM-DD" in the data directory through a
// background writer (emitting threads never wait on the disk; when its queue of 128,000 lines is
// full the oldest queued line is dropped), without colour. Headless mode writes to standard
// output, coloured unless NO_COLOR is set; there a warning or an error is flushed at once (with
// the lines before it), other lines within kHeadlessFlushInterval and when the guard is dropped.
// The level comes from `log_level`, case-insensitive; anything unknown means info.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include <spdlog/common.h>

#include "libs/base/result.h"

namespace tallowmar::main {

inline constexpr std::chrono::milliseconds kHeadlessFlushInterval{200};

spdlog::level::level_enum parse_log_level(std::string_view text);

// Flushes the background writer when dropped; start-up holds it until it returns. With
// `periodic_flush` it also flushes the default logger every kHeadlessFlushInterval until then.
class LogGuard {
 public:
  explicit LogGuard(bool periodic_flush = false);
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;
  ~LogGuard();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread flusher_;
};

base::Result<std::unique_ptr<LogGuard>> setup_logging(bool interactive, const std::filesystem::path& data_dir,
                                                      std::string_view log_level);

}  // namespace tallowmar::main
