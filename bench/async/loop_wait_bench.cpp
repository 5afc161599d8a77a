// What it costs a loop to wait for its next message: the select it used to wait with against the
// doorbell it waits on now, and the doorbell with the runtime's workers rationing their wake-ups
// (async::run_rationed, as the agent runs them), in the same run.
//
// Three channels, each fed by a thread of its own at a paced rate (messages per second each, the
// argument); one loop on a strand of a two-thread io_context takes every message, as the command
// loop does: try_recv on every source, and when nothing is there it waits,
//   Select:   async::select over the three receives and a sleep to the next tick (LoopClock)
//   Doorbell: the bell the three channels ring, with a LoopAlarm at the next tick
//   Rationed: the doorbell loop, its io threads in async::run_rationed (one ration: 1 ms, burst 4)
// Counters, for the io threads alone (the producers do the same work in both):
//   cpu_us_per_msg  user+system CPU per message
//   csw_per_msg     context switches (voluntary and involuntary) per message
//   waits_per_msg   how often the loop found nothing and waited
//   p50_us, p99_us  from a message's send to the loop taking it (what the ration costs)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "libs/async/channel.h"
#include "libs/async/doorbell.h"
#include "libs/async/rationed_run.h"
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

enum class Kind { Select, Doorbell, Rationed };

using Stamp = std::int64_t;  // a message: its send time, steady clock nanoseconds

Stamp stamp_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Outcome {
  bool stalled = false;  // the loop had not taken every message 5 s after the last was sent
  std::size_t messages = 0;
  std::size_t waits = 0;
  Usage io;
  std::vector<double> latency_us;
};

void taken(std::vector<double>& latency_us, Stamp sent) {
  latency_us.push_back(static_cast<double>(stamp_now() - sent) / 1e3);
}

asio::awaitable<std::size_t> select_loop(std::vector<async::Receiver<Stamp>>& rx, std::shared_ptr<LoopClock> clock,
                                         std::size_t total, std::vector<double>& latency_us) {
  std::size_t got = 0, waits = 0;
  auto tick = clock->now() + 1s;
  while (got < total) {
    bool any = false;
    for (auto& r : rx)
      if (auto m = r.try_recv()) taken(latency_us, *m), ++got, any = true;
    if (any) continue;
    if (clock->now() >= tick) tick += 1s;
    ++waits;
    auto w = co_await async::select(rx[0].recv(), rx[1].recv(), rx[2].recv(), clock->sleep_until(tick));
    if (w.index() < 3) {  // a value (the channels stay open)
      std::visit([&](const auto& v) {
        if constexpr (requires { v.has_value(); }) {
          if (v) taken(latency_us, *v);
        }
      }, w);
      ++got;
    }
  }
  co_return waits;
}

asio::awaitable<std::size_t> bell_loop(std::vector<async::Receiver<Stamp>>& rx, std::shared_ptr<LoopClock> clock,
                                       std::size_t total, std::vector<double>& latency_us) {
  async::Doorbell bell;
  LoopAlarm alarm(co_await asio::this_coro::executor, clock, bell);
  for (auto& r : rx) r.attach(bell);
  std::size_t got = 0, waits = 0;
  auto tick = clock->now() + 1s;
  while (got < total) {
    bool any = false;
    for (auto& r : rx)
      if (auto m = r.try_recv()) taken(latency_us, *m), ++got, any = true;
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
  std::vector<async::Sender<Stamp>> tx;
  std::vector<async::Receiver<Stamp>> rx;
  for (int c = 0; c < kChannels; ++c) {
    auto [t, r] = async::unbounded_channel<Stamp>();
    tx.push_back(std::move(t));
    rx.push_back(std::move(r));
  }
  asio::io_context io(2);
  auto clock = std::make_shared<SteadyClock>();
  std::promise<std::size_t> waits;
  Outcome out;
  out.latency_us.reserve(each * kChannels);
  auto body = kind == Kind::Select ? select_loop(rx, clock, each * kChannels, out.latency_us)
                                   : bell_loop(rx, clock, each * kChannels, out.latency_us);
  asio::co_spawn(asio::make_strand(io), std::move(body), [&](std::exception_ptr e, std::size_t w) {
    if (e) waits.set_exception(e); else waits.set_value(w);
  });

  std::mutex m;
  Usage io_total;
  std::atomic<bool> spare{false};
  async::SharedRation ration(1ms, 4, spare);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      const auto before = thread_usage();
      if (kind == Kind::Rationed) {
        async::run_rationed(io, ration);
      } else {
        io.run();
      }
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
        tx[c].send(stamp_now());
      }
    });
  for (auto& p : producers) p.join();
  auto result = waits.get_future();
  if (result.wait_for(5s) != std::future_status::ready) {
    io.stop();
    for (auto& t : threads) t.join();
    out.stalled = true;
    out.messages = each * kChannels;
    out.io = io_total;
    return out;
  }
  for (auto& t : threads) t.join();
  out.messages = each * kChannels;
  out.waits = result.get();
  out.io = io_total;
  return out;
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
    sum.latency_us.insert(sum.latency_us.end(), o.latency_us.begin(), o.latency_us.end());
  }
  const double n = static_cast<double>(sum.messages);
  state.counters["cpu_us_per_msg"] = sum.io.cpu_us / n;
  state.counters["csw_per_msg"] = static_cast<double>(sum.io.switches) / n;
  state.counters["waits_per_msg"] = static_cast<double>(sum.waits) / n;
  state.counters["msgs"] = n;
  auto& l = sum.latency_us;
  if (!l.empty()) {
    auto at = [&](double q) {
      auto it = l.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(l.size() - 1));
      std::nth_element(l.begin(), it, l.end());
      return *it;
    };
    state.counters["p50_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
  }
}

}  // namespace

// Rates per channel: 1,000/s and 10,000/s (3,000 and 30,000 messages a second in all). Registered
// in turns, so that a machine busy with something else weighs on both alike.
BENCHMARK_CAPTURE(BM_LoopWait, Select, Kind::Select)->Arg(1000)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoopWait, Doorbell, Kind::Doorbell)->Arg(1000)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoopWait, Rationed, Kind::Rationed)->Arg(1000)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoopWait, Select, Kind::Select)->Arg(10000)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoopWait, Doorbell, Kind::Doorbell)->Arg(10000)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoopWait, Rationed, Kind::Rationed)->Arg(10000)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
