// Process-wide logging, set up once by start-up.
//
// Interactive mode writes daily files "agent.log.YYYY-MM-DD" in the data directory through a
// background writer (emitting threads never wait on the disk; when its queue of 128,000 lines is
// full the oldest queued line is dropped), without colour. Headless mode writes to standard
// output, coloured unless NO_COLOR is set; there a warning or an error is written at once (with
// the lines before it), other lines within kHeadlessFlushInterval and when the guard is dropped.
// When standard output is no terminal (a pipe, a journal, a file) the lines go through a writer
// thread (log_writer.h): a thread that logs an info line queues its parts and goes on.
// The level comes from `log_level`, case-insensitive; anything unknown means info.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string_view>

#include <spdlog/common.h>

#include "libs/base/result.h"

namespace tallowmar::main {

inline constexpr std::chrono::milliseconds kHeadlessFlushInterval{200};

spdlog::level::level_enum parse_log_level(std::string_view text);

class BatchingSink;

// Flushes the background writer when dropped; start-up holds it until it returns. Given the
// headless writer, it stops that writer's thread: what was queued is written, and later lines are
// written by the threads that log them.
class LogGuard {
 public:
  explicit LogGuard(std::shared_ptr<BatchingSink> headless_writer = nullptr);
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;
  ~LogGuard();

 private:
  std::shared_ptr<BatchingSink> headless_writer_;
  std::ostream* cout_tie_ = nullptr;
  std::ostream* cerr_tie_ = nullptr;
};

base::Result<std::unique_ptr<LogGuard>> setup_logging(bool interactive, const std::filesystem::path& data_dir,
                                                      std::string_view log_level);

}  // namespace tallowmar::main
