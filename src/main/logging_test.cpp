#include "src/main/logging.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using tallowmar::main::setup_logging;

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
  const fs::path dir = fs::temp_directory_path() / ("tl-logging-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    CapturedStdout out(dir / "stdout.txt");
    auto guard = setup_logging(/*interactive=*/false, dir, "info");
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
  fs::remove_all(dir);
}

}  // namespace
