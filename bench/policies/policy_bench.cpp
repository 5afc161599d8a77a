// What a wallet's policy programs cost one sign request on each committee member: a fresh
// instance per program, the context copied in, the program run (the deny-word policy scans the
// whole context). With 1, 4 and 16 programs per wallet, for a small and a 1 MB message; and the
// loop time one runaway program takes before its fuel ends it.
#include <benchmark/benchmark.h>

#include <fstream>

#include "libs/base/hex.h"
#include "src/wasm_runtime/wasm_runtime.h"

namespace {

using namespace tallowmar::wasm_runtime;

std::vector<std::uint8_t> fixture(const char* name) {
  std::ifstream in(std::string(POLICY_FIXTURES) + "/" + name + ".wasm", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

SigningContext context(std::size_t bytes) {
  SigningContext c;
  c.wallet_id = "w-bench";
  c.message.assign(bytes, 'a');
  c.message_hex = base::to_hex(c.message);
  c.timestamp = 1700000000;
  return c;
}

void BM_EvaluateAll(benchmark::State& state) {
  WasmRuntime rt;
  std::vector<ProgramId> ids;
  for (int i = 0; i < state.range(0); i++) {
    ProgramId id{};
    id[0] = static_cast<std::uint8_t>(i);
    if (!rt.load_program(id, fixture("deny_word"))) state.SkipWithError("fixture did not load");
    ids.push_back(id);
  }
  const SigningContext ctx = context(static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    auto v = rt.evaluate_all(ids, ctx, 1'000'000'000, 16);
    if (!v.ok()) state.SkipWithError(v.text.c_str());
  }
  state.SetLabel(std::to_string(state.range(0)) + " programs, " + std::to_string(state.range(1)) + " B message");
}
BENCHMARK(BM_EvaluateAll)
    ->ArgsProduct({{1, 4, 16}, {32, 1 << 20}})
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_RunawayProgram(benchmark::State& state) {
  WasmRuntime rt;
  ProgramId id{};
  if (!rt.load_program(id, fixture("spin"))) state.SkipWithError("fixture did not load");
  const SigningContext ctx = context(32);
  for (auto _ : state) benchmark::DoNotOptimize(rt.evaluate_all({id}, ctx, 10'000'000, 16));
  state.SetLabel("10M fuel, infinite loop");
}
BENCHMARK(BM_RunawayProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
