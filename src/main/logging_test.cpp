#include "src/main/logging.h"

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "src/main/log_line.h"
#include "src/main/log_writer.h"

namespace {

namespace fs = std::filesystem;
using tallowmar::main::BatchingSink;
using tallowmar::main::setup_logging;

class TempDir {
 public:
  TempDir() {
    std::string name = (fs::temp_directory_path() / "tl-logging-test.XXXXXX").string();
    path_ = ::mkdtemp(name.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file for a sink to write to.
class OutputFile {
 public:
  explicit OutputFile(const fs::path& path) : file_(std::fopen(path.c_str(), "w")) {}
  ~OutputFile() { std::fclose(file_); }
  std::FILE* file() const { return file_; }

 private:
  std::FILE* file_;
};

std::string contents_of(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Standard output sent to a file for the test's length, then given back along with the default
// logger it found.
class CapturedStdout {
 public:
  explicit CapturedStdout(fs::path file) : file_(std::move(file)), previous_logger_(spdlog::default_logger()) {
    std::fflush(stdout);
    saved_fd_ = ::dup(STDOUT_FILENO);
    std::FILE* f = std::fopen(file_.c_str(), "w");
    ::dup2(::fileno(f), STDOUT_FILENO);
    std::fclose(f);
  }
  ~CapturedStdout() {
    std::fflush(stdout);
    ::dup2(saved_fd_, STDOUT_FILENO);
    ::close(saved_fd_);
    spdlog::set_default_logger(previous_logger_);
  }
  std::string text() const { return contents_of(file_); }

 private:
  fs::path file_;
  int saved_fd_ = -1;
  std::shared_ptr<spdlog::logger> previous_logger_;
};

// Headless output: a warning is in the output as soon as it is logged, with the line before it;
// a lone info line arrives without anything else being logged, within a generous deadline.
TEST(HeadlessLogging, WarningsAtOnceOtherLinesSoonAfter) {
  TempDir dir;
  {
    CapturedStdout out(dir.path() / "stdout.txt");
    auto guard = setup_logging(/*interactive=*/false, dir.path(), "info");
    ASSERT_TRUE(guard);
    spdlog::info("first info line");
    spdlog::warn("a warning");
    const std::string at_once = out.text();
    EXPECT_NE(at_once.find("first info line"), std::string::npos) << at_once;
    EXPECT_NE(at_once.find("a warning"), std::string::npos) << at_once;
    // Whole lines, in order, as the pattern writes them (no colour codes outside a terminal).
    const auto info_at = at_once.find("Z  info tallowmar_agent: first info line\n");
    const auto warn_at = at_once.find("Z warning tallowmar_agent: a warning\n");
    EXPECT_NE(info_at, std::string::npos) << at_once;
    EXPECT_NE(warn_at, std::string::npos) << at_once;
    EXPECT_LT(info_at, warn_at);
    EXPECT_EQ(at_once.find('\x1b'), std::string::npos) << at_once;

    spdlog::info("a later info line");
    bool seen = false;
    for (int i = 0; i < 500 && !seen; ++i) {  // 10 s
      seen = out.text().find("a later info line") != std::string::npos;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(seen) << out.text();
  }
}

// The bytes of a line: LogLineFormatter against spdlog's own formatter for kLogPattern in UTC (what
// every line was laid out with before), over the edges of the time stamp, every level, and names
// and messages of any shape. Then the same lines through the headless writer into a file.
struct LineCase {
  std::int64_t micros_since_epoch;
  spdlog::level::level_enum level;
  std::string_view name;
  std::string_view text;
};
const LineCase kLineCases[] = {
    {1'765'000'000'123'456, spdlog::level::info, "tallowmar_agent", "Received commitment for a from b"},
    {1'765'000'000'123'457, spdlog::level::info, "tallowmar_agent", "the same second again"},
    {1'764'999'999'999'999, spdlog::level::warn, "tallowmar_agent", "an earlier second after a later one"},
    {0, spdlog::level::trace, "x", "the epoch"},
    {999'999, spdlog::level::debug, "network::p2p", "the last microsecond of a second"},
    {951'868'799'000'001, spdlog::level::err, "tallowmar_agent::protocol", "2000-02-29T23:59:59"},
    {2'147'483'648'000'000, spdlog::level::critical, "", "past 32-bit time, empty name"},
    {253'402'300'799'999'999, spdlog::level::off, "tallowmar_agent", "9999-12-31T23:59:59.999999"},
    {253'402'300'800'000'000, spdlog::level::info, "tallowmar_agent", "a five-digit year"},
    {-1, spdlog::level::info, "tallowmar_agent", "a microsecond before the epoch"},
    {-1'500'000, spdlog::level::warn, "tallowmar_agent", "before the epoch"},
    {1'765'000'001'000'000, spdlog::level::info, "tallowmar_agent", ""},
    {1'765'000'001'000'001, spdlog::level::info, "tallowmar_agent", "{} braces, \"quotes\", a\nnewline, \xe2\x9c\x85 and \x1b[31m"},
};

spdlog::details::log_msg line_msg(const LineCase& c) {
  const auto time = spdlog::log_clock::time_point(
      std::chrono::duration_cast<spdlog::log_clock::duration>(std::chrono::microseconds(c.micros_since_epoch)));
  return spdlog::details::log_msg(time, spdlog::source_loc{}, spdlog::string_view_t(c.name.data(), c.name.size()),
                                  c.level, spdlog::string_view_t(c.text.data(), c.text.size()));
}

TEST(LogLine, SameBytesAsSpdlogsPattern) {
  spdlog::pattern_formatter oracle(tallowmar::main::kLogPattern, spdlog::pattern_time_type::utc);
  tallowmar::main::LogLineFormatter formatter;
  const std::string long_text(3000, 'x');
  std::vector<LineCase> cases(std::begin(kLineCases), std::end(kLineCases));
  cases.push_back({1'765'000'002'000'000, spdlog::level::info, "tallowmar_agent", long_text});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text.substr(0, 60)));
    const auto msg = line_msg(c);
    spdlog::memory_buf_t want, got;
    want.append(std::string_view("earlier text "));  // both append to what the buffer holds
    got.append(std::string_view("earlier text "));
    oracle.format(msg, want);
    const auto want_colour = std::pair(msg.color_range_start, msg.color_range_end);
    formatter.format(msg, got);
    EXPECT_EQ(std::string(got.data(), got.size()), std::string(want.data(), want.size()));
    EXPECT_EQ(std::pair(msg.color_range_start, msg.color_range_end), want_colour);
  }
}

TEST(LogLine, TheHeadlessWriterWritesTheSameBytes) {
  TempDir dir;
  std::string want;
  spdlog::pattern_formatter oracle(tallowmar::main::kLogPattern, spdlog::pattern_time_type::utc);
  for (const auto& c : kLineCases) {
    spdlog::memory_buf_t line;
    oracle.format(line_msg(c), line);
    want.append(line.data(), line.size());
  }
  {
    OutputFile out(dir.path() / "out.txt");
    BatchingSink sink(out.file(), tallowmar::main::kHeadlessFlushInterval);
    sink.set_formatter(std::make_unique<tallowmar::main::LogLineFormatter>());
    for (const auto& c : kLineCases) sink.log(line_msg(c));
    sink.flush();
    EXPECT_EQ(contents_of(dir.path() / "out.txt"), want);
  }
}

// A warning or an error, with every line before it, is in the file when the call returns; the
// writer's own interval is an hour here, so nothing else could have written them.
TEST(HeadlessWriter, WarningsAndErrorsAreWrittenBeforeTheCallReturns) {
  for (auto level : {spdlog::level::warn, spdlog::level::err, spdlog::level::critical}) {
    SCOPED_TRACE(std::string(spdlog::level::to_string_view(level).data()));
    TempDir dir;
    OutputFile out(dir.path() / "out.txt");
    auto sink = std::make_shared<BatchingSink>(out.file(), std::chrono::hours(1));
    spdlog::logger logger("t", sink);
    logger.set_formatter(std::make_unique<tallowmar::main::LogLineFormatter>());
    logger.set_level(spdlog::level::trace);
    logger.flush_on(spdlog::level::warn);
    logger.info("first");
    logger.debug("second");
    EXPECT_EQ(contents_of(dir.path() / "out.txt"), "") << "an info line forced a write";
    logger.log(level, "now");
    const std::string text = contents_of(dir.path() / "out.txt");
    const auto first = text.find(" t: first\n"), second = text.find(" t: second\n"), now = text.find(" t: now\n");
    ASSERT_NE(now, std::string::npos) << text;
    EXPECT_LT(first, second) << text;
    EXPECT_LT(second, now) << text;
    sink->stop();
  }
}

// Lines of one thread keep their order; a line logged after another (the baton passed between
// threads) comes after it; none is lost, though the threads write far more than the writer queues
// (they wait for it) and the writer stops part way (later lines are written by their callers).
TEST(HeadlessWriter, LinesKeepTheirOrderAcrossThreadsAndNoneIsLost) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 30'000;  // ~9 MB in all, several times BatchingSink::kMaxQueuedBytes
  constexpr int kBatonLines = 2'000;
  TempDir dir;
  OutputFile out(dir.path() / "out.txt");
  auto sink = std::make_shared<BatchingSink>(out.file(), std::chrono::milliseconds(5));
  spdlog::logger logger("t", sink);
  logger.set_formatter(std::make_unique<tallowmar::main::LogLineFormatter>());
  const std::string padding(40, '.');

  std::atomic<int> baton{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLinesEach; ++i) {
        logger.info("free {} {} {}", t, i, padding);
        if (t == 0 && i == kLinesEach / 2) sink->stop();
      }
      for (int i = t; i < kBatonLines; i += kThreads) {
        while (baton.load() != i) std::this_thread::yield();
        logger.info("baton {}", i);
        baton.store(i + 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  sink->flush();

  std::ifstream in(dir.path() / "out.txt");
  std::vector<int> next(kThreads, 0);
  int next_baton = 0, lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    const auto at = line.find(" t: ");
    ASSERT_NE(at, std::string::npos) << line;
    std::istringstream fields(line.substr(at + 4));
    std::string kind;
    fields >> kind;
    if (kind == "free") {
      int t = 0, i = 0;
      fields >> t >> i;
      ASSERT_EQ(i, next[t]) << "thread " << t << ": " << line;
      ++next[t];
    } else {
      int i = 0;
      fields >> i;
      ASSERT_EQ(i, next_baton) << line;
      ++next_baton;
    }
  }
  EXPECT_EQ(lines, kThreads * kLinesEach + kBatonLines);
  EXPECT_EQ(next_baton, kBatonLines);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLinesEach) << "thread " << t;
}

// Start-up's headless logging: every line logged before the guard goes is in the output once it
// has gone, and a line logged after it (a task on its way out) reaches the output with the flush
// of standard output that ends the process.
TEST(HeadlessLogging, NothingIsLostWhenTheGuardGoes) {
  TempDir dir;
  CapturedStdout out(dir.path() / "stdout.txt");
  auto guard = setup_logging(/*interactive=*/false, dir.path(), "info");
  ASSERT_TRUE(guard);
  constexpr int kThreads = 3, kLinesEach = 20'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLinesEach; ++i) spdlog::info("line {} of thread {}", i, t);
    });
  for (auto& th : threads) th.join();
  guard.value().reset();
  const std::string text = out.text();
  for (int t = 0; t < kThreads; ++t) {
    const std::string last = fmt::format("line {} of thread {}\n", kLinesEach - 1, t);
    EXPECT_NE(text.find(last), std::string::npos) << last;
  }
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kThreads * kLinesEach);

  spdlog::info("after the guard");
  std::fflush(stdout);
  EXPECT_TRUE(out.text().ends_with(" info tallowmar_agent: after the guard\n")) << out.text().substr(text.size());
}

}  // namespace
