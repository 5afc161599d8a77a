/*
 * Drives the unbounded channel, the broadcast channel, the oneshot and select with plain threads
 * sending and coroutines receiving through run_on_pool, whose result carries what the coroutine
 * saw back to the test body. Tests with many values number them per producer, and the receiving
 * side keeps the next number it expects, so a lost, repeated or reordered value shows up as a
 * mismatch. An end of a channel is dropped by moving it into a local of an inner scope: the
 * moved-from handle no longer counts as a sender or receiver. Select tests keep spare senders
 * alive so that an idle receive stays pending instead of finishing with nullopt.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "libs/async/broadcast.h"
#include "libs/async/channel.h"
#include "libs/async/oneshot.h"
#include "libs/async/select.h"
#include "libs/async/test_pool.h"

namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

using async::testing::run_on_pool;

// `producer` indexes the receiver's table of expected numbers, so it must lie in [0, number of
// producers); `seq` counts from 0 within one producer.
struct Msg {
  int producer;
  int seq;
};

TEST(UnboundedChannel, ManyProducerThreadsLoseNothingAndKeepPerProducerOrder) {
  constexpr int kProducers = 8, kPerProducer = 50'000;
  auto [tx, rx] = async::unbounded_channel<Msg>();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([p, tx = tx] {
      // A failed ASSERT here returns from the lambda, so it ends this producer's thread and not
      // the test.
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.send({p, i}));
    });
  { auto drop = std::move(tx); }  // the channel ends when the producers' copies are gone

  auto counts = run_on_pool(2, [rx = std::move(rx)]() mutable -> asio::awaitable<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    // Ends on nullopt, which needs the sender count to reach 0 with the queue empty; a sender
    // still held by the test body would leave this waiting forever.
    while (auto m = co_await rx.recv()) {
      EXPECT_EQ(m->seq, next[m->producer]) << "producer " << m->producer;
      // Set from the value received rather than incremented, so one gap is one failure: if 5 were
      // lost, 6 fails against 5, then 7 is expected and matches.
      next[m->producer] = m->seq + 1;
    }
    co_return next;
  });
  for (auto& t : producers) t.join();
  // Catches values lost at a producer's tail, which the order check cannot see: the last seq is
  // 49,999, so the table must end at 50,000.
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(counts[p], kPerProducer);
}

TEST(UnboundedChannel, CloseRefusesSendsButDeliversWhatWasQueued) {
  auto [tx, rx] = async::unbounded_channel<int>();
  EXPECT_FALSE(rx.try_recv());
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  rx.close();
  EXPECT_FALSE(tx.send(3));
  EXPECT_TRUE(tx.is_closed());
  // The receiver is captured by reference because finished() is asked of it afterwards. `tx` is
  // still alive, so it is the close that ends the loop once 1 and 2 are out.
  auto got = run_on_pool(1, [&rx]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> v;
    while (auto x = co_await rx.recv()) v.push_back(*x);
    co_return v;
  });
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_TRUE(rx.finished());
}

TEST(UnboundedChannel, DroppingTheReceiverFailsSends) {
  auto [tx, rx] = async::unbounded_channel<int>();
  { auto gone = std::move(rx); }
  // The receiver's destructor closed the channel; the moved-from `rx` holds no state and closes
  // nothing.
  EXPECT_FALSE(tx.send(1));
}

TEST(UnboundedChannel, WaitingReceiverWakesForASendFromAnotherThread) {
  auto [tx, rx] = async::unbounded_channel<std::string>();
  std::thread late([tx = tx] {
    // Gives the receive time to park, so that the send has to wake it; the result is the same if
    // the send comes first.
    std::this_thread::sleep_for(20ms);
    tx.send("late");
  });
  auto got = run_on_pool(1, [&rx]() -> asio::awaitable<std::optional<std::string>> { co_return co_await rx.recv(); });
  late.join();
  EXPECT_EQ(got, "late");
}

TEST(Broadcast, SlowReceiverIsToldHowManyItMissedAndGoesOnFromTheOldestKept) {
  auto tx = async::broadcast_channel<int>(4);
  auto slow = tx.subscribe();
  for (int i = 0; i < 10; ++i) tx.send(i);
  using Item = async::BroadcastItem<int>;
  // Ten values through a capacity of 4 leave 6 to 9 in the ring. The receiver still stands at 0,
  // so it missed 6 - 0 = 6, and the report moves it to 6.
  EXPECT_EQ(slow.try_recv(), Item{async::Lagged{6}});
  for (int i = 6; i < 10; ++i) EXPECT_EQ(slow.try_recv(), Item{i});
  EXPECT_EQ(slow.try_recv(), std::nullopt);
  auto late = tx.subscribe();  // sees only what is sent after it subscribed
  tx.send(10);
  EXPECT_EQ(late.try_recv(), Item{10});
  EXPECT_EQ(slow.try_recv(), Item{10});
  { auto drop = std::move(tx); }
  EXPECT_EQ(slow.try_recv(), Item{async::Closed{}});
}

TEST(Broadcast, SendingWithoutSubscribersIsNotAnError) {
  auto tx = async::broadcast_channel<int>(2);
  // The value takes sequence number 0 even with nobody listening; the later subscriber starts at 1
  // and so never gets it.
  EXPECT_EQ(tx.send(1), 0u);
  auto rx = tx.subscribe();
  EXPECT_EQ(tx.send(2), 1u);
}

TEST(Broadcast, EverySubscriberSeesEveryValueFromSeveralThreads) {
  constexpr int kThreads = 4, kEach = 5'000;
  auto tx = async::broadcast_channel<Msg>(kThreads * kEach);  // room for all: nobody lags
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  std::vector<std::thread> senders;
  for (int p = 0; p < kThreads; ++p)
    senders.emplace_back([p, tx = tx] {
      for (int i = 0; i < kEach; ++i) tx.send({p, i});
    });
  for (auto& t : senders) t.join();
  { auto drop = std::move(tx); }
  // Runs after all sends are done, which is why the ring must hold all 20,000 values. Each
  // receiver has its own position, so draining `a` takes nothing from `b`.
  auto drain = [](async::BroadcastReceiver<Msg>& rx) -> asio::awaitable<int> {
    std::vector<int> next(kThreads, 0);
    int n = 0;
    for (;;) {
      auto item = co_await rx.recv();
      // Must come before std::get<Msg>, which throws when the item holds another alternative.
      if (std::holds_alternative<async::Closed>(item)) break;
      EXPECT_FALSE(std::holds_alternative<async::Lagged>(item));
      auto& m = std::get<Msg>(item);
      EXPECT_EQ(m.seq, next[m.producer]);
      next[m.producer] = m.seq + 1;
      ++n;
    }
    co_return n;
  };
  EXPECT_EQ(run_on_pool(2, [&] { return drain(a); }), kThreads * kEach);
  EXPECT_EQ(run_on_pool(2, [&] { return drain(b); }), kThreads * kEach);
}

TEST(Oneshot, DeliversOnceAndReportsADroppedSender) {
  {
    auto [tx, rx] = async::oneshot<int>();
    EXPECT_FALSE(rx.try_recv());
    EXPECT_FALSE(rx.closed());
    std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(std::move(tx).send(42)); });
    auto v = run_on_pool(1, [&rx]() -> asio::awaitable<std::optional<int>> { co_return co_await rx.recv(); });
    t.join();
    EXPECT_EQ(v, 42);
    EXPECT_TRUE(rx.closed());
  }
  {
    auto [tx, rx] = async::oneshot<int>();
    // The sender lives in the thread's closure and is destroyed with it, so the receive ends with
    // nullopt instead of waiting.
    std::thread t([tx = std::move(tx)] {});  // dies without sending
    t.join();
    auto v = run_on_pool(1, [&rx]() -> asio::awaitable<std::optional<int>> { co_return co_await rx.recv(); });
    EXPECT_EQ(v, std::nullopt);
  }
  {
    auto [tx, rx] = async::oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.receiver_gone());
    EXPECT_FALSE(std::move(tx).send(1));
  }
}

TEST(Select, ReadyBranchesWinEquallyOftenAndLosersTakeNothing) {
  // Each queue holds more than the number of selects, so both branches stay ready even if one side
  // won every round.
  constexpr int kQueued = 20'000, kSelects = 10'000;
  auto [atx, arx] = async::unbounded_channel<int>();
  auto [btx, brx] = async::unbounded_channel<int>();
  for (int i = 0; i < kQueued; ++i) {
    atx.send(i);
    btx.send(i);
  }
  auto wins = run_on_pool(2, [&]() -> asio::awaitable<std::array<int, 2>> {
    std::array<int, 2> w{0, 0};
    std::array<int, 2> next{0, 0};
    for (int i = 0; i < kSelects; ++i) {
      auto r = co_await async::select(arx.recv(), brx.recv());
      int v = r.index() == 0 ? *std::get<0>(r) : *std::get<1>(r);
      // The expected number advances on a win alone. Had a losing receive taken 0, that channel's
      // next win would yield 1 against an expected 0.
      EXPECT_EQ(v, next[r.index()]++) << "a losing receive took a value";
      ++w[r.index()];
    }
    co_return w;
  });
  EXPECT_EQ(wins[0] + wins[1], kSelects);
  // Binomial(10^4, 1/2): four thousand is more than twenty standard deviations away.
  EXPECT_GT(wins[0], 4000);
  EXPECT_GT(wins[1], 4000);
  // One value leaves per select: 40,000 queued less 10,000 taken is 30,000.
  EXPECT_EQ(arx.queued() + brx.queued(), static_cast<std::size_t>(2 * kQueued - kSelects));
}

TEST(Select, LosersAreCancelledAndDestroyedBeforeTheWinnerContinues) {
  auto [tx, rx] = async::unbounded_channel<int>();
  std::atomic<bool> loser_destroyed{false};
  // Lives inside the losing coroutine, so its destructor marks the moment that coroutine's locals
  // are destroyed.
  struct Guard {
    std::atomic<bool>* flag;
    ~Guard() { flag->store(true); }
  };
  auto r = run_on_pool(2, [&]() -> asio::awaitable<std::size_t> {
    auto ex = co_await asio::this_coro::executor;
    auto slow = [&]() -> asio::awaitable<void> {
      Guard g{&loser_destroyed};
      // An hour is far beyond the test's run, so this branch ends by cancellation and not by its
      // timer.
      asio::steady_timer t(ex, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
    };
    // Can be detached because it touches nothing of the test but its own sender copy, which shares
    // ownership of the channel state.
    std::thread([tx = tx] {
      std::this_thread::sleep_for(10ms);
      tx.send(7);
    }).detach();
    auto res = co_await async::select(slow(), rx.recv());
    EXPECT_TRUE(loser_destroyed.load());
    EXPECT_EQ(std::get<1>(res), 7);
    co_return res.index();
  });
  EXPECT_EQ(r, 1u);
}

TEST(Select, ClosedChannelAndTimerAndVoidBranches) {
  auto [tx, rx] = async::unbounded_channel<int>();
  rx.close();
  auto r = run_on_pool(1, [&]() -> asio::awaitable<std::size_t> {
    auto ex = co_await asio::this_coro::executor;
    auto forever = [ex]() -> asio::awaitable<void> {
      asio::steady_timer t(ex, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
    };
    auto res = co_await async::select(forever(), rx.recv());
    // A receive that ends with nullopt still counts as a finished branch and wins.
    EXPECT_EQ(std::get<1>(res), std::nullopt);  // closed: the receive ends with nothing
    auto tick = [ex]() -> asio::awaitable<void> {
      asio::steady_timer t(ex, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    };
    auto [tx2, rx2] = async::unbounded_channel<int>();
    // `tx2` stays alive and sends nothing, so the receive cannot finish and the timer must win.
    auto res2 = co_await async::select(rx2.recv(), tick());
    EXPECT_EQ(res2.index(), 1u);
    EXPECT_FALSE(rx2.try_recv());
    co_return res.index();
  });
  EXPECT_EQ(r, 1u);
}

TEST(Select, AWinnersExceptionIsRethrown) {
  EXPECT_THROW(run_on_pool(1, []() -> asio::awaitable<int> {
    // The unreachable co_return makes this lambda a coroutine, so the exception is raised when
    // select awaits it; without it, calling boom() would throw before select began.
    auto boom = []() -> asio::awaitable<int> { throw std::runtime_error("boom"); co_return 0; };
    auto [tx, rx] = async::unbounded_channel<int>();
    auto r = co_await async::select(boom(), rx.recv());
    co_return static_cast<int>(r.index());
  }), std::runtime_error);
}

TEST(Select, CancellingTheSelectCancelsEveryBranch) {
  auto [tx, rx] = async::unbounded_channel<int>();
  auto [tx2, rx2] = async::unbounded_channel<int>();
  auto r = run_on_pool(1, [&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    // Both senders are alive and both queues empty, so this inner select can end only when the
    // outer one cancels it after `quick` fires.
    auto inner = [&]() -> asio::awaitable<void> { (void)co_await async::select(rx.recv(), rx2.recv()); };
    auto quick = [ex]() -> asio::awaitable<void> {
      asio::steady_timer t(ex, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    };
    auto outer = co_await async::select(inner(), quick());
    co_return outer.index() == 1;
  });
  EXPECT_TRUE(r);
  tx.send(5);
  EXPECT_EQ(rx.try_recv(), 5);  // the cancelled receives left the value for later
}

}  // namespace
