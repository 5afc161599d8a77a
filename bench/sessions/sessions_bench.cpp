// The session register's periodic work as an agent signing 1,000 requests a second runs it: each
// second the loop's tick calls expire() and the shared-state sync asks for the outcomes set since
// its last look, while the register holds the last five minutes of finished sessions (the
// retention) beside a few dozen running ones. Arg: finished sessions held.
#include <benchmark/benchmark.h>

#include <string>

#include "src/sessions/session_manager.h"

namespace {

using namespace tallowmar::sessions;
using std::chrono::milliseconds;

void BM_TickWithFinishedSessionsHeld(benchmark::State& state) {
  SessionManager m;
  const auto held = static_cast<std::size_t>(state.range(0));
  const Instant t0 = Clock::now();
  std::size_t next = 0;
  auto start_and_finish = [&](Instant at) {
    const std::string id = "5f0c6f1e-2a4b-4c3d-9e8f-" + std::to_string(100000000000 + next++);
    m.start_signing(id, "bench-wallet", Bytes(32, 0x42), 2, at);
    m.complete_signing(id, Bytes(64, 0x17), at + milliseconds(5));
  };
  // The held sessions finished over the last `held` milliseconds before now.
  Instant now = t0 + milliseconds(held);
  for (std::size_t i = 0; i < held; ++i) start_and_finish(t0 + milliseconds(i));
  for (int i = 0; i < 32; ++i) m.start_signing("running-" + std::to_string(i), "bench-wallet", {}, 2, now);
  std::uint64_t seen = m.last_outcome_seq();
  for (auto _ : state) {
    // One second's worth of new outcomes would be 1,000; a few keep the held count steady here.
    now += milliseconds(1);
    start_and_finish(now);
    benchmark::DoNotOptimize(m.expire(now, std::chrono::duration_cast<std::chrono::seconds>(milliseconds(held))));
    auto fresh = m.finished_signing_results_after(seen);
    seen = m.last_outcome_seq();
    benchmark::DoNotOptimize(fresh);
  }
  state.counters["held"] = static_cast<double>(m.signing_session_count());
}
BENCHMARK(BM_TickWithFinishedSessionsHeld)->Arg(10'000)->Arg(100'000)->Arg(300'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
