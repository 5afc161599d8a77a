/*
 * Checks what spdlog's global registry and default logger hold while a LogCapture lives and after
 * it ends, and which lines its buffer keeps. The inner blocks matter: the destructor at their
 * closing brace does the cleanup that the checks after them look at.
 */
#include "libs/base/test_log.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/null_sink.h>

namespace {

using base::testing::LogCapture;

TEST(LogCapture, NamedLoggersShareOneBufferAndAreGoneAfterwards) {
  // Whatever held the name before is replaced, not written to.
  auto earlier = std::make_shared<spdlog::logger>("test_log::a", std::make_shared<spdlog::sinks::null_sink_mt>());
  spdlog::register_logger(earlier);
  {
    LogCapture log({"test_log::a", "test_log::b"});
    EXPECT_NE(spdlog::get("test_log::a"), earlier);
    spdlog::get("test_log::a")->debug("first {}", 1);
    spdlog::get("test_log::b")->warn("second line");
    spdlog::get("test_log::a")->error("first again");
    // Lines from both loggers appear in the order they were logged, because the two write to one
    // sink.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"debug first 1", "warning second line", "error first again"}));
    EXPECT_TRUE(log.contains("second"));
    EXPECT_FALSE(log.contains("third"));
    EXPECT_EQ(log.count("first"), 2u);
    EXPECT_EQ(log.starting_with("error first"), std::vector<std::string>{"error first again"});
    EXPECT_TRUE(log.starting_with("first").empty());  // the level comes first
    EXPECT_EQ(log.dump(), "debug first 1\nwarning second line\nerror first again\n");
  }
  // The earlier logger is not put back under its name, unlike a replaced default logger.
  EXPECT_EQ(spdlog::get("test_log::a"), nullptr);
  EXPECT_EQ(spdlog::get("test_log::b"), nullptr);
}

TEST(LogCapture, KeepsWhatIsAtLeastItsLevelAndOnlyTheNewestLines) {
  LogCapture log("test_log::c", spdlog::level::info, 2);
  auto logger = spdlog::get("test_log::c");
  logger->debug("not kept");
  for (int i = 0; i < 3; ++i) logger->info("line {}", i);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"info line 1", "info line 2"}));
}

TEST(LogCapture, TheDefaultLoggerIsPutBack) {
  const auto before = spdlog::default_logger();
  {
    LogCapture log("");
    spdlog::warn("to the default logger");
    EXPECT_NE(spdlog::default_logger(), before);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warning to the default logger"});
  }
  EXPECT_EQ(spdlog::default_logger(), before);
}

}  // namespace
