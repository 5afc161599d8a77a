#include "libs/base/log_target.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/null_sink.h>

#include <atomic>
#include <thread>

#include "libs/base/test_log.h"

namespace {

using base::testing::LogCapture;

// A logger registered after the module's first line still gets the module's next line, on this
// thread and on one that logged before; once it is dropped the lines go to the default logger again.
TEST(LogTarget, FollowsLoggersRegisteredAndDroppedAfterFirstUse) {
  LogCapture fallback("");
  base::log_target<"log_target::a">()->info("before");

  std::atomic<int> step{0};
  std::thread other([&] {
    base::log_target<"log_target::a">()->info("other before");
    step = 1;
    while (step != 2) std::this_thread::yield();
    base::log_target<"log_target::a">()->info("other during");
    step = 3;
  });
  while (step != 1) std::this_thread::yield();
  {
    LogCapture named("log_target::a");
    base::log_target<"log_target::a">()->info("during");
    step = 2;
    while (step != 3) std::this_thread::yield();
    EXPECT_EQ(named.lines(), (std::vector<std::string>{"info during", "info other during"}));
  }
  other.join();
  base::log_target<"log_target::a">()->info("after");
  EXPECT_EQ(fallback.lines(), (std::vector<std::string>{"info before", "info other before", "info after"}));
}

// Without a logger of its own a module writes to whichever logger is the default now.
TEST(LogTarget, FollowsTheDefaultLogger) {
  LogCapture first("");
  base::log_target<"log_target::b">()->info("one");
  {
    LogCapture second("");
    base::log_target<"log_target::b">()->info("two");
    EXPECT_EQ(second.lines(), std::vector<std::string>{"info two"});
  }
  base::log_target<"log_target::b">()->info("three");
  EXPECT_EQ(first.lines(), (std::vector<std::string>{"info one", "info three"}));
}

// The node's target is the default logger's own name ("tallowmar_agent"), under which spdlog
// registers the default logger. When a test puts another default logger in, that name is no longer
// registered, and the lines must follow the new default, not stay with the one found by name.
TEST(LogTarget, TheDefaultLoggersNameFollowsTheDefault) {
  const auto before = spdlog::default_logger();
  auto named_default = std::make_shared<spdlog::logger>("log_target::c", std::make_shared<spdlog::sinks::null_sink_mt>());
  spdlog::set_default_logger(named_default);
  EXPECT_EQ(base::log_target<"log_target::c">(), named_default.get());
  {
    LogCapture replacement("");
    base::log_target<"log_target::c">()->warn("to the new default");
    EXPECT_EQ(replacement.lines(), std::vector<std::string>{"warning to the new default"});
  }
  EXPECT_EQ(base::log_target<"log_target::c">(), named_default.get());
  spdlog::set_default_logger(before);
}

}  // namespace
