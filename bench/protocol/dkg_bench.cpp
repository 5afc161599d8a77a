// Wall time of a whole FROST key generation, n = 5 and t = 3, in the in-process committee: every
// member's rounds, JSON forms, wire encoding and replay filter, no network.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "src/protocol/test_harness.h"

namespace {

using tallowmar::protocol::CurveType;
using tallowmar::protocol::testing::Committee;
namespace topics = tallowmar::network::topics;

void run_dkg(benchmark::State& state, CurveType curve) {
  spdlog::set_level(spdlog::level::err);
  std::uint64_t seed = 1;
  for (auto _ : state) {
    state.PauseTiming();
    Committee c(5, seed++);
    c.duplicate_rate = 0;
    topics::DkgMessage::InitDkg init{"bench-wallet", c.ids(), 3, curve, std::nullopt};
    state.ResumeTiming();
    c.init_dkg(0, init);
    c.run();
    if (c.node(4).handler->wallets().size() != 1) state.SkipWithError("key generation did not complete");
  }
}

void BM_Dkg_n5_t3_secp256k1(benchmark::State& s) { run_dkg(s, CurveType::Secp256k1); }
void BM_Dkg_n5_t3_ed25519(benchmark::State& s) { run_dkg(s, CurveType::Ed25519); }
BENCHMARK(BM_Dkg_n5_t3_secp256k1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dkg_n5_t3_ed25519)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
