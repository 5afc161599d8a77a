// The doorbell: rings are never lost, closes wake, cancellation ends a wait, several receivers of
// every kind ring one bell, and a loop of try_recv and waits loses nothing under threads.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "libs/async/broadcast.h"
#include "libs/async/channel.h"
#include "libs/async/doorbell.h"
#include "libs/async/oneshot.h"
#include "libs/async/select.h"
#include "libs/async/test_pool.h"

namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

using async::testing::run_on_pool;

TEST(Doorbell, ARingBeforeTheWaitIsNotLost) {
  async::Doorbell bell;
  bell.ring();
  bell.ring();  // rings in a row are one
  EXPECT_TRUE(run_on_pool(1, [&]() -> asio::awaitable<bool> {
    co_await bell.wait();
    co_return true;
  }));
  EXPECT_FALSE(bell.take());

  // A send between the loop's last look and its wait: the wait ends at once.
  auto [tx, rx] = async::unbounded_channel<int>();
  rx.attach(bell);
  EXPECT_FALSE(rx.try_recv());
  tx.send(7);
  auto got = run_on_pool(1, [&]() -> asio::awaitable<std::optional<int>> {
    co_await bell.wait();
    co_return rx.try_recv();
  });
  EXPECT_EQ(got, 7);
}

TEST(Doorbell, ARingRacingTheParkEndsTheWait) {
  // The ring lands after wait() looked (take() false) and before the handler is parked: the park
  // finds the ring and completes at once.
  for (int i = 0; i < 300; ++i) {
    async::Doorbell bell;
    std::atomic<bool> go{false};
    std::thread ringer([&] {
      while (!go.load()) std::this_thread::yield();
      bell.ring();
    });
    bool ok = run_on_pool(1, [&]() -> asio::awaitable<bool> {
      go.store(true);
      co_await bell.async_wait(asio::use_awaitable);
      co_return true;
    });
    ringer.join();
    ASSERT_TRUE(ok);
  }
}

TEST(Doorbell, AttachingToAReadyReceiverRingsAtOnce) {
  async::Doorbell bell;
  auto [tx, rx] = async::unbounded_channel<int>();
  tx.send(1);
  rx.attach(bell);
  EXPECT_TRUE(bell.take());
  EXPECT_FALSE(bell.take());
  auto [tx2, rx2] = async::unbounded_channel<int>();
  { auto gone = std::move(tx2); }
  rx2.attach(bell);  // finished: ready, too
  EXPECT_TRUE(bell.take());
}

TEST(Doorbell, CloseAndTheLastSenderGoingWakeAParkedWait) {
  async::Doorbell bell;
  auto [tx, rx] = async::unbounded_channel<int>();
  rx.attach(bell);
  std::thread closer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    { auto gone = std::move(tx); }
  });
  bool finished = run_on_pool(1, [&]() -> asio::awaitable<bool> {
    while (!rx.finished()) co_await bell.wait();
    co_return true;
  });
  closer.join();
  EXPECT_TRUE(finished);

  auto [tx2, rx2] = async::unbounded_channel<int>();
  rx2.attach(bell);
  std::thread closer2([tx2 = tx2] {
    std::this_thread::sleep_for(20ms);
    tx2.close();
  });
  finished = run_on_pool(1, [&]() -> asio::awaitable<bool> {
    while (!rx2.finished()) co_await bell.wait();
    co_return true;
  });
  closer2.join();
  EXPECT_TRUE(finished);
}

TEST(Doorbell, ACancelledWaitEndsAndTheBellStaysUsable) {
  async::Doorbell bell;
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::exception_ptr error;
  bool ended = false;
  asio::co_spawn(io, bell.wait(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   ended = true;
                   error = e;
                 }));
  io.poll();
  EXPECT_FALSE(ended);  // parked
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.run();  // no ring: only the cancellation ends it, and then nothing keeps the io_context busy
  ASSERT_TRUE(ended);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // A later wait of the same bell works as before.
  bell.ring();
  ended = false;
  error = nullptr;
  asio::co_spawn(io, bell.wait(), [&](std::exception_ptr e) {
    ended = true;
    error = e;
  });
  io.restart();
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(error);

  // As the losing branch of a select, too.
  auto lost = run_on_pool(1, [&]() -> asio::awaitable<std::size_t> {
    auto ex = co_await asio::this_coro::executor;
    auto tick = [ex]() -> asio::awaitable<void> {
      asio::steady_timer t(ex, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    };
    auto r = co_await async::select(bell.wait(), tick());
    co_return r.index();
  });
  EXPECT_EQ(lost, 1u);
}

TEST(Doorbell, OneBellForReceiversOfEveryKind) {
  async::Doorbell bell;
  auto [tx, rx] = async::unbounded_channel<int>();
  auto [otx, orx] = async::oneshot<int>();
  auto btx = async::broadcast_channel<int>(4);
  auto brx = btx.subscribe();
  rx.attach(bell);
  orx.attach(bell);
  brx.attach(bell);
  EXPECT_FALSE(bell.take());
  std::thread senders([&, tx = tx, otx = std::move(otx)]() mutable {
    std::this_thread::sleep_for(5ms);
    btx.send(3);
    std::this_thread::sleep_for(5ms);
    tx.send(1);
    std::this_thread::sleep_for(5ms);
    (void)std::move(otx).send(2);
  });
  auto got = run_on_pool(2, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> v;
    while (v.size() < 3) {
      bool any = false;
      if (auto x = rx.try_recv()) v.push_back(*x), any = true;
      if (auto x = orx.try_recv()) v.push_back(*x), any = true;
      if (auto x = brx.try_recv()) v.push_back(std::get<int>(*x)), any = true;
      if (!any) co_await bell.wait();
    }
    co_return v;
  });
  senders.join();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

// Three channels fed by threads of their own, some in bursts and some paced; the loop serves them
// from a pool of threads with try_recv and waits, and ends when all three are finished.
TEST(Doorbell, ALoopOfTryRecvAndWaitsLosesNothingUnderManyThreads) {
  for (int threads : {2, 4}) {
    constexpr int kChannels = 3, kProducersEach = 2, kEach = 20'000;
    struct Msg {
      int producer, seq;
    };
    async::Doorbell bell;
    std::atomic<bool> started{false};  // the producers begin once the loop runs
    std::vector<async::Receiver<Msg>> rxs;
    std::vector<std::thread> producers;
    for (int c = 0; c < kChannels; ++c) {
      auto [tx, rx] = async::unbounded_channel<Msg>();
      rx.attach(bell);
      rxs.push_back(std::move(rx));
      for (int p = 0; p < kProducersEach; ++p)
        producers.emplace_back([&started, tx = tx, id = c * kProducersEach + p] {
          while (!started.load()) std::this_thread::yield();
          for (int i = 0; i < kEach; ++i) {
            ASSERT_TRUE(tx.send({id, i}));
            if (i % 256 == 0) std::this_thread::sleep_for(200us);  // let the loop park now and then
          }
        });
    }
    std::atomic<int> waits{0};
    auto next = run_on_pool(threads, [&]() -> asio::awaitable<std::vector<int>> {
      std::vector<int> next(kChannels * kProducersEach, 0);
      std::vector<bool> open(kChannels, true);
      std::size_t start = 0;
      started.store(true);
      for (;;) {
        bool any = false, some_open = false;
        for (int k = 0; k < kChannels; ++k) {
          const int c = static_cast<int>((start + k) % kChannels);
          if (!open[c]) continue;
          if (auto m = rxs[c].try_recv()) {
            EXPECT_EQ(m->seq, next[m->producer]);
            next[m->producer] = m->seq + 1;
            any = true;
          } else if (rxs[c].finished()) {
            open[c] = false;
            continue;
          }
          some_open = true;
        }
        ++start;
        if (!some_open) break;
        if (!any) {
          ++waits;
          co_await bell.wait();
        }
      }
      co_return next;
    });
    for (auto& t : producers) t.join();
    for (int n : next) EXPECT_EQ(n, kEach) << threads << " threads";
    EXPECT_GT(waits.load(), 0);
  }
}

}  // namespace
