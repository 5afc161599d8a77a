// Rationed wake-ups: the token arithmetic on a clock of the test's own, then the runner on a real
// io_context: it runs everything run() would, gathers under a steady stream (and says it has time),
// says so no more after a round that filled its window, and stops and throws as run() does.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "libs/async/rationed_run.h"

namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using async::WakeRation;

TEST(WakeRation, TokensComeBackOnePerWindowAndAtMostBurstAreSaved) {
  const auto t0 = WakeRation::Clock::time_point{} + 1h;
  struct Step {
    std::chrono::microseconds at;
    bool granted;
  };
  const Step steps[] = {
      {0us, true},    {0us, true},    {0us, true},  // the burst, saved from the start
      {0us, false},                                 // spent
      {500us, false},                               // half a token back
      {1000us, true}, {1000us, false},              // one window: one token
      {2999us, true}, {2999us, false},              // almost two windows more: one whole token
      {900ms, true},  {900ms, true},  {900ms, true}, {900ms, false},  // a long quiet: still three
      {899ms, false},                               // a clock that steps back gives nothing
  };
  WakeRation ration(1ms, 3, t0);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    EXPECT_EQ(ration.take(t0 + s.at), s.granted);
  }
  WakeRation at_least_one(1ms, 0, t0);
  EXPECT_TRUE(at_least_one.take(t0));
  EXPECT_FALSE(at_least_one.take(t0));
}

TEST(RationedRun, RunsWhatRunWouldAndReturnsWhenTheWorkIsDone) {
  asio::io_context io;
  std::atomic<bool> spare{false};
  auto guard = asio::make_work_guard(io);
  std::atomic<int> ran{0};
  constexpr int kPosts = 2000;
  std::thread feeder([&] {
    for (int i = 0; i < kPosts; ++i) {
      asio::post(io, [&] { ++ran; });
      if (i % 50 == 0) std::this_thread::sleep_for(100us);
    }
    asio::post(io, [&] { guard.reset(); });
  });
  async::SharedRation ration(1ms, 4, spare);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { async::run_rationed(io, ration); });
  feeder.join();
  for (auto& w : workers) w.join();
  EXPECT_EQ(ran.load(), kPosts);
  EXPECT_TRUE(io.stopped());
}

TEST(RationedRun, GathersUnderASteadyStreamAndNoLongerOnceARoundFillsItsWindow) {
  asio::io_context io;
  std::atomic<bool> spare{false};
  auto guard = asio::make_work_guard(io);
  std::atomic<bool> seen_spare{false};
  std::thread feeder([&] {
    // Some 200 ms of events every 200 µs: past the one saved token, rounds are cut short.
    for (int i = 0; i < 1000; ++i) {
      asio::post(io, [&] {
        if (spare.load()) seen_spare = true;
      });
      std::this_thread::sleep_for(200us);
    }
    // Then a round that takes two windows: the thread has no time to spare any more. Both are
    // posted from a handler, so they run in the round after it whatever the thread was doing (the
    // handler that ends a blocking wait is not timed).
    asio::post(io, [&] {
      asio::post(io, [] { std::this_thread::sleep_for(20ms); });
      asio::post(io, [&] { guard.reset(); });
    });
  });
  async::SharedRation ration(10ms, 1, spare);
  async::run_rationed(io, ration);
  feeder.join();
  EXPECT_TRUE(seen_spare.load());
  EXPECT_FALSE(spare.load());
}

TEST(RationedRun, StopsWhileGatheringAndPassesExceptionsOn) {
  {
    asio::io_context io;
    std::atomic<bool> spare{false};
    auto guard = asio::make_work_guard(io);
    std::thread stopper([&] {
      for (int i = 0; i < 20; ++i) {
        asio::post(io, [] {});
        std::this_thread::sleep_for(1ms);
      }
      io.stop();
    });
    async::SharedRation ration(5ms, 1, spare);
    async::run_rationed(io, ration);  // returns although the guard still holds work
    stopper.join();
    EXPECT_TRUE(io.stopped());
  }
  asio::io_context io;
  std::atomic<bool> spare{false};
  asio::post(io, [] { throw std::runtime_error("handler failed"); });
  async::SharedRation ration(1ms, 4, spare);
  EXPECT_THROW(async::run_rationed(io, ration), std::runtime_error);
}

}  // namespace
