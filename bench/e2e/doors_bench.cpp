// The libp2p listener's accept rate while 64 silent TCP sockets are held on it (8 loopback
// addresses with 8 each, every one the agent closes opened again), measured from outside one agent
// process: multistream probes, one after another from an address of their own, each a connect,
// multistream's header both ways and a close. Reports the probes answered a second, those not
// answered, and the median probe time.
//
// The /0 row is the agent built here; the /1 row runs the same for the agent executable named by
// TALLOWMAR_BENCH_BASELINE_AGENT (main's, for a side-by-side run), and is skipped when it is unset.
// TALLOWMAR_BENCH_SECONDS sets how long each row probes (10 s).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/committee.h"
#include "tests/e2e/silent_hold.h"

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::seconds probe_time() {
  if (const char* s = std::getenv("TALLOWMAR_BENCH_SECONDS"); s && *s) return std::chrono::seconds(std::atol(s));
  return std::chrono::seconds(10);
}

void BM_AcceptRateWithSilentSocketsHeld(benchmark::State& state) {
  e2e::CommitteeOptions options;
  options.size = 1;
  if (state.range(0) == 1) {
    const char* baseline = std::getenv("TALLOWMAR_BENCH_BASELINE_AGENT");
    if (!baseline || !*baseline) {
      state.SkipWithError("TALLOWMAR_BENCH_BASELINE_AGENT is not set");
      return;
    }
    options.binary = baseline;
  }
  e2e::Committee committee(options);
  const int port = committee[0].p2p_port;
  for (auto _ : state) {
    e2e::SilentHold hold(port, 8, 8);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the hold settles: sockets closed and opened again
    std::vector<double> times_ms;
    std::size_t failed = 0;
    const auto start = Clock::now();
    const auto end = start + probe_time();
    while (Clock::now() < end) {
      const auto t0 = Clock::now();
      if (e2e::multistream_probe(port))
        times_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      else
        ++failed;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(times_ms.begin(), times_ms.end());
    state.counters["answered_per_s"] = static_cast<double>(times_ms.size()) / seconds;
    state.counters["not_answered"] = static_cast<double>(failed);
    state.counters["median_ms"] = times_ms.empty() ? 0.0 : times_ms[times_ms.size() / 2];
    state.counters["reopened"] = static_cast<double>(hold.reopened());
  }
}
// Three runs of each, with their medians (Google Benchmark's aggregate rows).
BENCHMARK(BM_AcceptRateWithSilentSocketsHeld)->Arg(0)->Arg(1)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
