// What it costs a loop to wait for its next message: the select it used to wait with against the
// doorbell it waits on now, in the same run.
//
// Three channels, each fed by a thread of its own at a paced rate (messages per second each, the
// argument); one loop on a strand of a two-thread io_context takes every message, as the command
// loop does: try_recv on every source, and when nothing is there it waits,
//   Select:   async::select over the three receives and a sleep to the next tick (LoopClock)
//   Doorbell: the bell the three channels ring, with a LoopAlarm at the next tick
// Counters, for the io threads alone (the producers do the same work in both):
//   cpu_us_per_msg  user+system CPU per message
//   csw_per_msg     context switches (voluntary and involuntary) per message
//   waits_per_msg   how often the loop found nothing and waited
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "libs/async/channel.h"
#include "libs/async/doorbell.h"
#include "libs/async/select.h"
#include "src/node/loop_clock.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tallowmar::node::LoopAlarm;
using tallowmar::node::LoopClock;
using tallowmar::node::SteadyClock;

constexpr int kChannels = 3;
constexpr auto kRun = 1500ms;  // per benchmark run

struct Usage {
  double cpu_us = 0;
  long switches = 0;
};

Usage thread_usage() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return {static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec,
          u.ru_nvcsw + u.ru_nivcsw};
}

enum class Kind { Select, Doorbell };

struct Outcome {
  bool stalled = false;  // the loop had not taken every message 5 s after the last was sent
  std::size_t messages = 0;
  std::size_t waits = 0;
  Usage io;
};

asio::awaitable<std::size_t> select_loop(std::vector<async::Receiver<int>>& rx, std::shared_ptr<LoopClock> clock,
                                         std::size_t total) {
  std::size_t got = 0, waits = 0;
  auto tick = clock->now() + 1s;
  while (got < total) {
    bool any = false;
    for (auto& r : rx)
      if (r.try_recv()) ++got, any = true;
    if (any) continue;
    if (clock->now() >= tick) tick += 1s;
    ++waits;
    auto w = co_await async::select(rx[0].recv(), rx[1].recv(), rx[2].recv(), clock->sleep_until(tick));
    if (w.index() < 3) ++got;  // a value (the channels stay open)
  }
  co_return waits;
}

asio::awaitable<std::size_t> bell_loop(std::vector<async::Receiver<int>>& rx, std::shared_ptr<LoopClock> clock,
                                       std::size_t total) {
  async::Doorbell bell;
  LoopAlarm alarm(co_await asio::this_coro::executor, clock, bell);
  for (auto& r : rx) r.attach(bell);
  std::size_t got = 0, waits = 0;
  auto tick = clock->now() + 1s;
  while (got < total) {
    bool any = false;
    for (auto& r : rx)
      if (r.try_recv()) ++got, any = true;
    if (any) continue;
    if (clock->now() >= tick) tick += 1s;
    ++waits;
    alarm.ring_at(tick);
    co_await bell.wait();
  }
  co_return waits;
}

Outcome run_once(Kind kind, int rate_each) {
  const auto period = std::chrono::nanoseconds(1'000'000'000 / rate_each);
  const std::size_t each = static_cast<std::size_t>(rate_each * std::chrono::duration<double>(kRun).count());
  std::vector<async::Sender<int>> tx;
  std::vector<async::Receiver<int>> rx;
  for (int c = 0; c < kChannels; ++c) {
    auto [t, r] = async::unbounded_channel<int>();
    tx.push_back(std::move(t));
    rx.push_back(std::move(r));
  }
  asio::io_context io(2);
  auto clock = std::make_shared<SteadyClock>();
  std::promise<std::size_t> waits;
  auto body = kind == Kind::Select ? select_loop(rx, clock, each * kChannels) : bell_loop(rx, clock, each * kChannels);
  asio::co_spawn(asio::make_strand(io), std::move(body), [&](std::exception_ptr e, std::size_t w) {
    if (e) waits.set_exception(e); else waits.set_value(w);
  });

  std::mutex m;
  Usage io_total;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      const auto before = thread_usage();
      io.run();
      const auto after = thread_usage();
      std::lock_guard lk(m);
      io_total.cpu_us += after.cpu_us - before.cpu_us;
      io_total.switches += after.switches - before.switches;
    });
  std::vector<std::thread> producers;
  for (int c = 0; c < kChannels; ++c)
    producers.emplace_back([&, c] {
      auto next = std::chrono::steady_clock::now() + period * c / kChannels;  // staggered
      for (std::size_t i = 0; i < each; ++i) {
        std::this_thread::sleep_until(next);
        next += period;
        tx[c].send(static_cast<int>(i));
      }
    });
  for (auto& p : producers) p.join();
  auto result = waits.get_future();
  if (result.wait_for(5s) != std::future_status::ready) {
    io.stop();
    for (auto& t : threads) t.join();
    return {true, each * kChannels, 0, io_total};
  }
  for (auto& t : threads) t.join();
  return {false, each * kChannels, result.get(), io_total};
}

void BM_LoopWait(benchmark::State& state, Kind kind) {
  const int rate = static_cast<int>(state.range(0));
  Outcome sum;
  for (auto _ : state) {
    auto o = run_once(kind, rate);
    if (o.stalled) {
      state.SkipWithError("the loop stalled: it still waited 5 s after the last message was sent");
      break;
    }
    sum.messages += o.messages;
    sum.waits += o.waits;
    sum.io.cpu_us += o.io.cpu_us;
    sum.io.switches += o.io.switches;
  }
  const double n = static_cast<double>(sum.messages);
  state.counters["cpu_us_per_msg"] = sum.io.cpu_us / n;
  state.counters["csw_per_msg"] = static_cast<double>(sum.io.switches) / n;
  state.counters["waits_per_msg"] = static_cast<double>(sum.waits) / n;
  state.counters["msgs"] = n;
}

}  // namespace

// Rates per channel: 1,000/s and 10,000/s (3,000 and 30,000 messages a second in all). Registered
// in turns, so that a machine busy with something else weighs on both alike.
BENCHMARK_CAPTURE(BM_LoopWait, Select, Kind::Select)->Arg(1000)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoopWait, Doorbell, Kind::Doorbell)->Arg(1000)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoopWait, Select, Kind::Select)->Arg(10000)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoopWait, Doorbell, Kind::Doorbell)->Arg(10000)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
