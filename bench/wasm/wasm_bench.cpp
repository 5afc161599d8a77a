// Engine benchmarks: three kernels timed on this engine, on wabt's wasm-interp and on Node's V8, in
// one run, then the cost of one whole policy evaluation as the sign-request path pays it.
//
// This engine runs with fuel metering on, as policies do. wasm-interp is timed as a process (wall
// time minus an empty module's run, its start-up); V8 times run() itself after warm-up, so its
// figures are steady-state JIT code.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "libs/ec/keccak.h"
#include "libs/wasm/module.h"
#include "libs/wasm/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;

// The streambuf iterators copy raw bytes with no whitespace skipping. A path that cannot be opened
// gives an empty vector, not an error.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string fixture(const char* name) { return std::string(BENCH_FIXTURES) + "/" + name; }

// A module that does not compile ends the process here, so callers use the result unchecked. They
// load before their timing starts, which keeps file reading and compilation out of the figures.
std::shared_ptr<const wasm::Module> load(const char* name) {
  auto m = wasm::compile(read_file(fixture(name)));
  if (!m) {
    std::fprintf(stderr, "%s: %s\n", name, m.error().c_str());
    std::exit(1);
  }
  return m.value();
}

// One fresh store and instance, then run(): what every evaluation pays.
std::uint32_t run_kernel(const std::shared_ptr<const wasm::Module>& m) {
  wasm::Engine engine;
  wasm::Store store(engine);
  // Half the 64-bit range, 2^63 - 1: metering stays on, but the budget is too large for a kernel
  // to run out.
  store.set_fuel(~std::uint64_t{0} >> 1);
  wasm::Linker linker;
  // Nothing is defined on this linker, so a kernel module must not need any imports.
  auto inst = linker.instantiate(store, m);
  auto r = store.call(inst.value()->func("run"), {});
  if (!r) {
    std::fprintf(stderr, "run: %s\n", r.error().c_str());
    std::exit(1);
  }
  // Keeps the low 32 bits of the first result, so run() has to return at least one value.
  return static_cast<std::uint32_t>(r.value()[0].bits);
}

struct Kernel {
  const char* name;
  const char* file;
};
// The position in this array is the benchmark argument that BM_Kernel receives.
constexpr Kernel kKernels[] = {
    {"fib(30)", "fib.wasm"},
    {"sha256 1 MiB", "sha256.wasm"},
    {"policy x2000", "policy_standalone.wasm"},
};

void BM_Kernel(benchmark::State& state) {
  auto m = load(kKernels[state.range(0)].file);
  for (auto _ : state) benchmark::DoNotOptimize(run_kernel(m));
  state.SetLabel(kKernels[state.range(0)].name);
}
// DenseRange includes both ends, so 0 to 2 covers the three kernels. A fourth entry needs a higher
// bound here, while compare() walks the array itself.
BENCHMARK(BM_Kernel)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The whole evaluation of one sign request's policy: store, host imports, instantiation, alloc,
// context copy, evaluate — with real Keccak.
void BM_PolicyEvaluation(benchmark::State& state) {
  auto m = load("policy.wasm");
  const std::string ctx =
      R"({"wallet_id":"wallet-7","chain":"ethereum","message":"0123456789abcdef","message_hex":"0123456789abcdef","timestamp":1700000000,"signer":"0xabc"})";
  // One engine serves all iterations, unlike run_kernel, which builds one per call.
  wasm::Engine engine;
  using wasm::Value;
  using wasm::ValType;
  for (auto _ : state) {
    // 16 pages of 64 KiB cap guest memory at 1 MiB.
    wasm::Store store(engine, {.max_memory_pages = 16});
    store.set_fuel(10'000'000);
    // The deadline is an absolute time, so it is renewed for each store. Set once before the loop,
    // it would pass during a run longer than five seconds.
    store.set_deadline(Clock::now() + std::chrono::seconds(5));
    wasm::Linker linker;
    auto nop_log = [](wasm::Caller&, std::span<const Value>, std::span<Value>) -> std::optional<wasm::Trap> { return {}; };
    (void)linker.define_func("env", "host_log", {{ValType::I32, ValType::I32}, {}}, nop_log);
    (void)linker.define_func("env", "host_keccak256", {{ValType::I32, ValType::I32, ValType::I32}, {}},
                             [](wasm::Caller& c, std::span<const Value> a, std::span<Value>) -> std::optional<wasm::Trap> {
                               wasm::MemoryInst* mem = c.memory("memory");
                               // Guest i32 values are signed here, so negatives are turned away
                               // before the casts make them huge offsets. The empty return means
                               // no trap: the guest carries on with its output buffer unwritten.
                               if (!mem || a[0].as_i32() < 0 || a[1].as_i32() < 0 || a[2].as_i32() < 0) return {};
                               auto in = mem->view(static_cast<std::uint32_t>(a[0].as_i32()), static_cast<std::uint32_t>(a[1].as_i32()));
                               if (!in) return {};
                               auto digest = ec::keccak256(std::span<const std::uint8_t>(in->data(), in->size()));
                               (void)mem->write(static_cast<std::uint32_t>(a[2].as_i32()), digest);
                               return {};
                             });
    (void)linker.define_func("env", "host_get_time", {{}, {ValType::I64}},
                             [](wasm::Caller&, std::span<const Value>, std::span<Value> r) -> std::optional<wasm::Trap> {
                               // A fixed clock, equal to the context's timestamp, gives every
                               // iteration the same input.
                               r[0] = Value::i64(1700000000);
                               return {};
                             });
    // Imports are resolved at this point, so the three host functions have to be defined first.
    auto inst = linker.instantiate(store, m).value();
    // alloc returns the guest address of a buffer for the context. The same value is then the
    // write offset and evaluate's first argument.
    auto at = store.call(inst->func("alloc"), std::array{Value::i32(static_cast<std::int32_t>(ctx.size()))}).value()[0];
    (void)inst->memory_export("memory")->write(static_cast<std::uint32_t>(at.as_i32()),
                                               std::span(reinterpret_cast<const std::uint8_t*>(ctx.data()), ctx.size()));
    auto r = store.call(inst->func("evaluate"), std::array{at, Value::i32(static_cast<std::int32_t>(ctx.size()))});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PolicyEvaluation)->Unit(benchmark::kMicrosecond);

// Takes a copy, so sorting leaves the caller's samples in order. Five samples give index 2, the
// middle; an even count gives the upper of the two middle ones. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Each sample includes building the engine, store and instance, but not compilation. `result`
// keeps the last run's value, and `runs` must be at least 1.
double ours_ms(const std::shared_ptr<const wasm::Module>& m, int runs, std::uint32_t& result) {
  std::vector<double> t;
  for (int i = 0; i < runs; i++) {
    auto t0 = Clock::now();
    result = run_kernel(m);
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return median(t);
}

std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the child to exit, so process_ms measures its whole life.
  pclose(p);
  return out;
}

double process_ms(const std::string& cmd) {
  auto t0 = Clock::now();
  capture(cmd);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double interp_ms(const char* file) {
  // Folding stderr into the pipe keeps the interpreter's messages out of the printed table.
  auto cmd = [](const char* f) { return std::string(WASM_INTERP) + " " + fixture(f) + " --run-all-exports 2>&1"; };
  // The baseline is measured afresh on each call. Noise can make it the larger one, so 12 ms
  // against 13 ms gives 0, not -1.
  return std::max(0.0, process_ms(cmd(file)) - process_ms(cmd("empty.wasm")));
}

double v8_ms(const char* file) {
  auto out = capture(std::string(NODE) + " " + BENCH_SOURCE_DIR + "/node_bench.mjs " + fixture(file) + " 5");
  auto at = out.find("\"median_ms\":");
  // The key is 12 characters long, so at + 12 is just past the colon, and stod stops at the first
  // character that is not part of the number. -1 means the key was not in the output.
  return at == std::string::npos ? -1 : std::stod(out.substr(at + 12));
}

// On a shared, busy machine the three engines are timed in alternation, a few rounds each, and the
// ratios are taken within a round (engines measured seconds apart), then their median.
void compare() {
  constexpr int kRounds = 5;
  std::printf("\n%-14s %12s %14s %10s %16s %12s\n", "kernel", "this (ms)", "wasm-interp", "V8 (ms)",
              "interp / this", "this / V8");
  for (const auto& k : kKernels) {
    auto m = load(k.file);
    std::uint32_t result = 0;
    std::vector<double> ours, interp, v8, interp_ratio, v8_ratio;
    for (int r = 0; r < kRounds; r++) {
      ours.push_back(ours_ms(m, 5, result));
      v8.push_back(v8_ms(k.file));
      interp.push_back(interp_ms(k.file));
      // The two ratios point opposite ways. With 10 ms here, 25 ms for wasm-interp and 2 ms for V8
      // they are 2.5x and 5x: above 1, the first means this engine is faster, the second that it
      // is slower.
      interp_ratio.push_back(interp.back() / ours.back());
      v8_ratio.push_back(ours.back() / v8.back());
    }
    // The printed ratios are medians of the per-round ratios, so they can differ from the quotient
    // of the medians beside them.
    std::printf("%-14s %12.2f %14.2f %10.2f %15.2fx %11.2fx   (result %u)\n", k.name, median(ours), median(interp),
                median(v8), median(interp_ratio), median(v8_ratio), result);
  }
  std::printf("medians over %d rounds, each: this engine's median of 5 in-process runs (fuel on, fresh store each),\n"
              "V8's median of 5 runs after 3 warm-ups, one wasm-interp process minus its start-up; the ratios are\n"
              "taken within each round\n",
              kRounds);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The comparison runs outside the benchmark library, so a benchmark filter on the command line
  // does not narrow it.
  compare();
  return 0;
}
