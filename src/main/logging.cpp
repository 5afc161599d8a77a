#include "src/main/logging.h"

#include <spdlog/async.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>

#include "src/main/log_line.h"
#include "src/main/log_writer.h"

namespace tallowmar::main {

spdlog::level::level_enum parse_log_level(std::string_view text) {
  std::string l;
  for (char c : text) l += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (l == "trace") return spdlog::level::trace;
  if (l == "debug") return spdlog::level::debug;
  if (l == "info") return spdlog::level::info;
  if (l == "warn") return spdlog::level::warn;
  if (l == "error") return spdlog::level::err;
  return spdlog::level::info;
}

namespace {

// What the agent writes on std::cout or std::cerr itself (a usage error, the generated-wallet box)
// must not overtake the log lines queued before it, as it could not when those lines sat in
// stdout's buffer and cerr, tied to cout, flushed it first. Both streams are tied to this one
// while the headless writer runs: before any output on them it writes what is queued.
class DrainLogBuf final : public std::streambuf {
 public:
  std::shared_ptr<BatchingSink> writer;

 protected:
  int sync() override {
    if (writer) writer->flush();
    std::fflush(stdout);
    return 0;
  }
};

DrainLogBuf drain_buf;
std::ostream drain_stream(&drain_buf);

}  // namespace

// The loggers stay installed: tasks and library threads that outlive start-up (an aborted network
// task, a chain call past its limit) may still log on their way out, and a dropped default logger
// would crash them. The guard only makes sure that what was queued reaches the output.
LogGuard::LogGuard(std::shared_ptr<BatchingSink> headless_writer) : headless_writer_(std::move(headless_writer)) {
  if (!headless_writer_) return;
  drain_buf.writer = headless_writer_;
  cout_tie_ = std::cout.tie(&drain_stream);
  cerr_tie_ = std::cerr.tie(&drain_stream);
}

LogGuard::~LogGuard() {
  if (headless_writer_) {
    std::cout.tie(cout_tie_);
    std::cerr.tie(cerr_tie_);
    headless_writer_->stop();
    drain_buf.writer.reset();
  }
  auto logger = spdlog::default_logger();
  if (!logger) return;
  logger->flush();
  if (auto pool = spdlog::thread_pool()) {
    for (int i = 0; i < 200 && pool->queue_size() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    logger->flush();
    // The flush above is itself queued; one more short wait lets the writer run it.
    for (int i = 0; i < 200 && pool->queue_size() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

base::Result<std::unique_ptr<LogGuard>> setup_logging(bool interactive, const std::filesystem::path& data_dir,
                                                      std::string_view log_level) {
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<BatchingSink> headless_writer;
  try {
    if (interactive) {
      spdlog::init_thread_pool(128'000, 1);
      auto sink = std::make_shared<spdlog::sinks::daily_file_format_sink_mt>(
          (data_dir / "agent.log.%Y-%m-%d").string(), 0, 0);
      logger = std::make_shared<spdlog::async_logger>("tallowmar_agent", sink, spdlog::thread_pool(),
                                                      spdlog::async_overflow_policy::overrun_oldest);
    } else {
      const char* nc = std::getenv("NO_COLOR");
      bool colour = !(nc != nullptr && *nc != '\0');
      spdlog::sink_ptr sink;
      if (::isatty(STDOUT_FILENO)) {
        sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour ? spdlog::color_mode::automatic
                                                                          : spdlog::color_mode::never);
      } else {
        headless_writer = std::make_shared<BatchingSink>(stdout, kHeadlessFlushInterval);
        sink = headless_writer;
      }
      logger = std::make_shared<spdlog::logger>("tallowmar_agent", sink);
      // Headless output is usually a pipe or a journal. A warning or an error (and every line
      // before it) is written at once, so a crash right after one cannot lose it; other lines
      // reach the output within kHeadlessFlushInterval, written together rather than one write
      // per line (at a thousand signatures a second that is thousands of writes).
      logger->flush_on(spdlog::level::warn);
    }
  } catch (const std::exception& e) {  // spdlog_ex, or no thread for the writer
    return base::Error{std::string{"failed to set up logging: "} + e.what()};
  }
  // The same line either way; the headless writer's formatter is the cheaper one.
  if (headless_writer) {
    logger->set_formatter(std::make_unique<LogLineFormatter>());
  } else {
    logger->set_pattern(kLogPattern, spdlog::pattern_time_type::utc);
  }
  logger->set_level(parse_log_level(log_level));
  spdlog::set_default_logger(logger);
  return std::make_unique<LogGuard>(std::move(headless_writer));
}

}  // namespace tallowmar::main
