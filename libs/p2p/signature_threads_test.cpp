#include "libs/p2p/signature_threads.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace p2p {
namespace {

namespace asio = boost::asio;

// Runs `io` on this thread until `done` results have come back, or fails after a few seconds.
void run_until(asio::io_context& io, const std::size_t& got, std::size_t done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got < done && std::chrono::steady_clock::now() < give_up) io.run_one_for(std::chrono::milliseconds(10));
  ASSERT_EQ(got, done);
}

// Every job's work runs once off the owner's thread and its done once on it; a burst queued
// behind a busy thread is taken without a wake-up per job, and results that are ready before the
// owner gets to them go back in one post, which is the point of the class.
TEST(SignatureThreads, EveryJobOnceResultsOnTheOwnerInBatches) {
  struct Case {
    std::size_t threads, jobs;
  };
  for (const Case c : {Case{1, 1}, Case{1, 200}, Case{2, 200}, Case{3, 500}}) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, " << c.jobs << " jobs");
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    const auto owner = std::this_thread::get_id();
    std::vector<std::atomic<int>> worked(c.jobs);
    std::vector<int> finished(c.jobs, 0);
    std::size_t got = 0;
    bool wrong_thread = false;
    SignatureThreads threads(c.threads, io.get_executor());
    // Idle once every thread has gone to sleep, which is what lets a lone check stay on the owner.
    const auto asleep_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!threads.idle() && std::chrono::steady_clock::now() < asleep_by) std::this_thread::yield();
    EXPECT_TRUE(threads.idle());
    // The first job holds a thread until every other job is queued.
    std::latch queued(1);
    for (std::size_t i = 0; i < c.jobs; ++i)
      threads.submit(
          [&, i] {
            if (i == 0) queued.wait();
            if (std::this_thread::get_id() == owner) wrong_thread = true;
            worked[i].fetch_add(1);
          },
          [&, i] {
            if (std::this_thread::get_id() != owner) wrong_thread = true;
            // Its work is visible here without further synchronisation.
            if (worked[i].load(std::memory_order_relaxed) != 1) wrong_thread = true;
            ++finished[i];
            ++got;
          });
    queued.count_down();
    // Every work done before the owner looks: all their results travel in the one hand-back.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto all_worked = [&] {
      for (auto& w : worked)
        if (w.load() == 0) return false;
      return true;
    };
    while (!all_worked() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    // A work done is not yet a result queued: a thread is asleep again only once it has queued
    // its result, so the owner looks only when every thread sleeps, however slow the machine.
    while (!threads.idle() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    EXPECT_TRUE(threads.idle());
    run_until(io, got, c.jobs);
    EXPECT_FALSE(wrong_thread);
    EXPECT_TRUE(threads.idle());
    for (std::size_t i = 0; i < c.jobs; ++i) {
      EXPECT_EQ(worked[i].load(), 1) << i;
      EXPECT_EQ(finished[i], 1) << i;
    }
    const auto st = threads.stats();
    EXPECT_EQ(st.jobs, c.jobs);
    EXPECT_EQ(st.handbacks, 1u);
    // A lone thread, busy from the first job on, takes the whole queue on that one wake-up.
    if (c.threads == 1) {
      EXPECT_EQ(st.wakeups, 1u);
    }
    EXPECT_LE(st.wakeups, c.jobs);
  }
}

// Strangers' jobs wait in a queue of their own: with the one thread busy, jobs of both kinds
// submitted in turn run peers' first, each kind in the order submitted, and every one still runs.
TEST(SignatureThreads, PeersJobsRunBeforeStrangersQueuedEarlier) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::mutex order_mutex;
  std::vector<int> order;  // peers' jobs 0.., strangers' 100..
  std::size_t got = 0;
  std::latch started(1), release(1);
  SignatureThreads threads(1, io.get_executor());
  threads.submit([&] { started.count_down(); release.wait(); }, [&] { ++got; });
  started.wait();
  constexpr int kEach = 20;
  for (int i = 0; i < kEach; ++i) {
    auto note = [&](int v) {
      return [&, v] {
        std::lock_guard lock(order_mutex);
        order.push_back(v);
      };
    };
    threads.submit(note(100 + i), [&] { ++got; }, SignatureThreads::Queue::strangers);
    threads.submit(note(i), [&] { ++got; });
  }
  release.count_down();
  run_until(io, got, 1 + 2 * kEach);
  std::vector<int> expected;
  for (int i = 0; i < kEach; ++i) expected.push_back(i);
  for (int i = 0; i < kEach; ++i) expected.push_back(100 + i);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(threads.stats().strangers_jobs, std::size_t{kEach});
}

// Destroyed with jobs queued and one running: the running work finishes, nothing else runs, and
// no result reaches the owner afterwards.
TEST(SignatureThreads, DestroyedWithWorkQueuedRunsNoMore) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::atomic<int> worked{0};
  std::size_t finished = 0;
  std::latch started(1), release(1);
  std::thread let_go;
  {
    SignatureThreads threads(1, io.get_executor());
    threads.submit(
        [&] {
          started.count_down();
          release.wait();
          ++worked;
        },
        [&] { ++finished; });
    for (int i = 0; i < 10; ++i) threads.submit([&] { ++worked; }, [&] { ++finished; });
    started.wait();
    EXPECT_FALSE(threads.idle());
    // ~SignatureThreads waits for the running work, which let_go releases.
    let_go = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      release.count_down();
    });
  }
  let_go.join();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(worked.load(), 1);
  EXPECT_EQ(finished, 0u);
}

}  // namespace
}  // namespace p2p
