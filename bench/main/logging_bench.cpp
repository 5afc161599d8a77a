// One INFO line with two string arguments on the headless path (standard output that is a file), the
// way a module logs it: its accessor, then the logger. Old: the accessor asks spdlog's registry for
// the module's name and then for the default logger, and the sink lays out the pattern and copies
// the line into stdio's buffer in the caller's thread, under its mutex (flushed every 200 ms by a
// thread of its own, as the log guard did). New: base::log_target, and BatchingSink, which queues
// the line's parts for a writer thread.
//
// Time and CPU are the logging thread's, per line. total_cpu_ns is the whole process's CPU per line
// (the writer's and the flusher's too), measured from before the first line until the last one is in
// the file. The *BelowLevel cases log at debug under level info: the accessor and the level check.
// Run pinned to two cores, so the writer has one of its own, with repetitions:
//   taskset -c 2,3 build/bench/main/logging_bench --benchmark_repetitions=10 \
//     --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "libs/base/log_target.h"
#include "src/main/log_line.h"
#include "src/main/log_writer.h"
#include "src/main/logging.h"

namespace {

namespace fs = std::filesystem;
using tallowmar::main::BatchingSink;
using tallowmar::main::kHeadlessFlushInterval;
using tallowmar::main::kLogPattern;
using tallowmar::main::LogLineFormatter;

constexpr char kModule[] = "tallowmar_agent::protocol";
const std::string kRequestId = "5b0c1f9e-3a57-4d2c-9e61-0f8a7b4c2d13";
const std::string kPeerId = "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo";

// The sink start-up used until now.
class StdioSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StdioSink(std::FILE* out) : out_(out) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::fwrite(line.data(), 1, line.size(), out_);
  }
  void flush_() override { std::fflush(out_); }

 private:
  std::FILE* out_;
};

// The old log guard's periodic flush.
class PeriodicFlush {
 public:
  explicit PeriodicFlush(spdlog::logger& logger)
      : thread_([this, &logger] {
          std::unique_lock lk(m_);
          while (!cv_.wait_for(lk, kHeadlessFlushInterval, [this] { return stopping_; })) logger.flush();
        }) {}
  ~PeriodicFlush() {
    {
      std::lock_guard lk(m_);
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

std::shared_ptr<spdlog::logger> old_accessor() {
  if (auto named = spdlog::get(kModule)) return named;
  return spdlog::default_logger();
}

spdlog::logger* new_accessor() { return base::log_target<kModule>(); }

double process_cpu_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// The output file, emptied for each run, and the logger under test installed as the default one
// (no module registers a logger of its own in the agent, so both accessors end up there).
class Output {
 public:
  Output() : path_(fs::temp_directory_path() / ("logging-bench-" + std::to_string(::getpid()) + ".log")) {
    file_ = std::fopen(path_.c_str(), "w");
  }
  ~Output() {
    spdlog::set_default_logger(previous_);
    std::fclose(file_);
    fs::remove(path_);
  }
  std::FILE* file() const { return file_; }
  // As start-up sets it up: kLogPattern through spdlog's formatter, or through LogLineFormatter.
  std::shared_ptr<spdlog::logger> install(spdlog::sink_ptr sink, bool line_formatter) {
    auto logger = std::make_shared<spdlog::logger>("tallowmar_agent", std::move(sink));
    if (line_formatter) {
      logger->set_formatter(std::make_unique<LogLineFormatter>());
    } else {
      logger->set_pattern(kLogPattern, spdlog::pattern_time_type::utc);
    }
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::warn);
    spdlog::set_default_logger(logger);
    // Buffers at their working size and pages touched once, as in an agent that has run a while.
    for (int i = 0; i < 20'000; ++i) logger->info("Received commitment for {} from {}", kRequestId, kPeerId);
    logger->flush();
    return logger;
  }

 private:
  fs::path path_;
  std::FILE* file_;
  std::shared_ptr<spdlog::logger> previous_ = spdlog::default_logger();
};

void report_total_cpu(benchmark::State& state, double cpu_before) {
  state.counters["total_cpu_ns"] =
      benchmark::Counter(process_cpu_ns() - cpu_before, benchmark::Counter::kAvgIterations);
}

void BM_InfoLine_Old(benchmark::State& state) {
  Output out;
  auto logger = out.install(std::make_shared<StdioSink>(out.file()), /*line_formatter=*/false);
  const double cpu_before = process_cpu_ns();
  {
    PeriodicFlush flusher(*logger);
    for (auto _ : state) old_accessor()->info("Received commitment for {} from {}", kRequestId, kPeerId);
  }
  logger->flush();
  report_total_cpu(state, cpu_before);
}

void BM_InfoLine_New(benchmark::State& state) {
  Output out;
  auto sink = std::make_shared<BatchingSink>(out.file(), kHeadlessFlushInterval);
  auto logger = out.install(sink, /*line_formatter=*/true);
  const double cpu_before = process_cpu_ns();
  for (auto _ : state) new_accessor()->info("Received commitment for {} from {}", kRequestId, kPeerId);
  sink->stop();  // the writer has written and flushed everything
  report_total_cpu(state, cpu_before);
}

void BM_BelowLevel_Old(benchmark::State& state) {
  Output out;
  out.install(std::make_shared<StdioSink>(out.file()), /*line_formatter=*/false);
  for (auto _ : state) old_accessor()->debug("Received commitment for {} from {}", kRequestId, kPeerId);
}

void BM_BelowLevel_New(benchmark::State& state) {
  Output out;
  out.install(std::make_shared<BatchingSink>(out.file(), kHeadlessFlushInterval), /*line_formatter=*/true);
  for (auto _ : state) new_accessor()->debug("Received commitment for {} from {}", kRequestId, kPeerId);
}

// The writer's share: laying out one line (the message already formatted).
template <class Formatter>
void format_one_line(benchmark::State& state, Formatter& formatter) {
  const std::string text = "Received commitment for " + kRequestId + " from " + kPeerId;
  spdlog::details::log_msg msg(spdlog::source_loc{}, "tallowmar_agent", spdlog::level::info, text);
  spdlog::memory_buf_t line;
  for (auto _ : state) {
    line.clear();
    formatter.format(msg, line);
    benchmark::DoNotOptimize(line.data());
  }
}

void BM_FormatLine_SpdlogPattern(benchmark::State& state) {
  spdlog::pattern_formatter formatter(kLogPattern, spdlog::pattern_time_type::utc);
  format_one_line(state, formatter);
}

void BM_FormatLine_LogLineFormatter(benchmark::State& state) {
  LogLineFormatter formatter;
  format_one_line(state, formatter);
}

// A fixed count, so that each run writes the same ~70 MB and the last flush weighs the same.
constexpr int kLines = 500'000;
BENCHMARK(BM_InfoLine_Old)->Iterations(kLines);
BENCHMARK(BM_InfoLine_New)->Iterations(kLines);
BENCHMARK(BM_BelowLevel_Old);
BENCHMARK(BM_BelowLevel_New);
BENCHMARK(BM_FormatLine_SpdlogPattern);
BENCHMARK(BM_FormatLine_LogLineFormatter);

}  // namespace

BENCHMARK_MAIN();
