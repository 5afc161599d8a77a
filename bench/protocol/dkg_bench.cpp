// Wall time of a whole FROST key generation, 2-of-3 and 3-of-5, in the in-process committee: every
// member's rounds, JSON forms, wire encoding and replay filter, the signed completion notices and
// the certificate each member passes on, no network. The source builds against older trees too, so
// that a baseline can be measured beside it in one run.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "src/protocol/test_harness.h"

namespace {

using tallowmar::protocol::CurveType;
using tallowmar::protocol::testing::Committee;
namespace topics = tallowmar::network::topics;

void run_dkg(benchmark::State& state, CurveType curve, std::size_t n, std::uint16_t t) {
  spdlog::set_level(spdlog::level::err);
  std::uint64_t seed = 1;
  for (auto _ : state) {
    state.PauseTiming();
    Committee c(n, seed++);
    c.duplicate_rate = 0;
    topics::DkgMessage::InitDkg init{"bench-wallet", c.ids(), t, curve, std::nullopt};
    state.ResumeTiming();
    c.init_dkg(0, init);
    c.run();
    for (std::size_t i = 0; i < n; ++i)
      if (c.node(i).handler->wallets().size() != 1) state.SkipWithError("key generation did not complete");
  }
}

void BM_Dkg_n5_t3_secp256k1(benchmark::State& s) { run_dkg(s, CurveType::Secp256k1, 5, 3); }
void BM_Dkg_n3_t2_ed25519(benchmark::State& s) { run_dkg(s, CurveType::Ed25519, 3, 2); }
void BM_Dkg_n5_t3_ed25519(benchmark::State& s) { run_dkg(s, CurveType::Ed25519, 5, 3); }
BENCHMARK(BM_Dkg_n5_t3_secp256k1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dkg_n3_t2_ed25519)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dkg_n5_t3_ed25519)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
