// What the nonce pool buys and costs: round-one nonce generation on one thread against a refill
// batch on the oneTBB pool, and the price of a dispense with and without the write-ahead record.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "src/nonce_pool/nonce_pool.h"

namespace tallowmar::nonce_pool {
namespace {

template <frost::Ciphersuite C>
const frost::KeyPackage<C>& member_key() {
  static const frost::KeyPackage<C> key = [] {
    auto dealt = frost::split<C>(C::Scalar::random(), /*max_signers=*/3, /*min_signers=*/2).value();
    return frost::key_package_from_secret_share<C>(dealt.shares.begin()->second).value();
  }();
  return key;
}

template <frost::Ciphersuite C>
constexpr CurveType kCurve = std::is_same_v<C, Secp256k1> ? CurveType::Secp256k1 : CurveType::Ed25519;

template <frost::Ciphersuite C>
std::size_t replenish(NoncePool& pool, std::string_view wallet) {
  if constexpr (std::is_same_v<C, Secp256k1>) return pool.replenish_secp256k1(wallet, member_key<C>());
  else return pool.replenish_ed25519(wallet, member_key<C>());
}
template <frost::Ciphersuite C>
bool pop(NoncePool& pool, std::string_view wallet) {
  if constexpr (std::is_same_v<C, Secp256k1>) return pool.pop_secp256k1_nonce(wallet).has_value();
  else return pool.pop_ed25519_nonce(wallet).has_value();
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nonce_pool_bench.XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// One batch (100) of round-one commits, one after another on this thread.
template <frost::Ciphersuite C>
void BM_GenerateOneThread(benchmark::State& state) {
  const auto& key = member_key<C>();
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      auto pair = frost::commit<C>(key.signing_share);
      benchmark::DoNotOptimize(pair.second);
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
}

// One refill batch of 100 on the oneTBB pool, as the 1-second tick runs it.
template <frost::Ciphersuite C>
void BM_RefillBatchTbb(benchmark::State& state) {
  NoncePool pool;
  pool.register_wallet("w", kCurve<C>);
  for (auto _ : state) {
    if (replenish<C>(pool, "w") != 100) {
      state.PauseTiming();
      pool = NoncePool();
      pool.register_wallet("w", kCurve<C>);
      state.ResumeTiming();
      benchmark::DoNotOptimize(replenish<C>(pool, "w"));
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
}

// Dispense: with a store this is one RocksDB write (no sync) plus the queue pop.
template <frost::Ciphersuite C>
void BM_Dispense(benchmark::State& state) {
  const bool with_store = state.range(0) != 0;
  TempDir dir;
  NoncePool pool = with_store ? NoncePool::new_with_storage(dir.path) : NoncePool();
  pool.register_wallet("w", kCurve<C>);
  for (auto _ : state) {
    if (!pop<C>(pool, "w")) {
      state.PauseTiming();
      while (replenish<C>(pool, "w") != 0) {
      }
      state.ResumeTiming();
      pop<C>(pool, "w");
    }
  }
  state.SetLabel(with_store ? "write-ahead RocksDB" : "in memory");
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_GenerateOneThread<Secp256k1>)->Name("generate_one_thread/secp256k1")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateOneThread<Ed25519>)->Name("generate_one_thread/ed25519")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefillBatchTbb<Secp256k1>)->Name("refill_batch_tbb/secp256k1")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RefillBatchTbb<Ed25519>)->Name("refill_batch_tbb/ed25519")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dispense<Secp256k1>)->Name("dispense/secp256k1")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dispense<Ed25519>)->Name("dispense/ed25519")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tallowmar::nonce_pool

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);  // the store's INFO line per benchmark run is noise here
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
