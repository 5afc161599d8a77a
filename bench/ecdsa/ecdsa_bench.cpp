// What the agent's own ECDSA layer adds on the signing road: one write-ahead hand-out from the
// presignature pool (a RocksDB put before the presignature leaves) against the in-memory form, and
// turning a combined (r, s) into the 65-byte recoverable signature (up to two key recoveries).
// The CGGMP21 rounds themselves are measured in bench/cggmp.
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "libs/ec/keccak.h"
#include "src/crypto/secp.h"
#include "src/ecdsa/presign_pool.h"
#include "src/ecdsa/signature.h"

namespace {

using namespace tallowmar;

void refill(ecdsa::PresignPool& pool, int n) {
  for (int i = 0; i < n; ++i) {
    (void)pool.push_presignature_with_session("w", "s" + std::to_string(i), base::SecretString(std::string(600, 'p')));
  }
}

void BM_PoolDispense(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const bool persistent = state.range(0) != 0;
  const auto dir = std::filesystem::temp_directory_path() / ("tl-presign-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    auto pool = persistent ? ecdsa::PresignPool::new_with_storage(dir) : ecdsa::PresignPool{};
    pool.register_wallet("w");
    constexpr int kBatch = 1000;
    refill(pool, kBatch);
    int left = kBatch;
    for (auto _ : state) {
      if (left == 0) {
        state.PauseTiming();
        refill(pool, kBatch);
        left = kBatch;
        state.ResumeTiming();
      }
      benchmark::DoNotOptimize(pool.pop_presignature("w"));
      --left;
    }
    state.SetItemsProcessed(state.iterations());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PoolDispense)->Arg(0)->Arg(1)->ArgNames({"rocksdb"});

void BM_FormatRecoverable(benchmark::State& state) {
  ecdsa::Bytes32 secret = ec::keccak256(std::string_view("bench key"));
  ecdsa::Bytes32 hash = ec::keccak256(std::string_view("bench message"));
  const auto* ctx = crypto::secp_context();
  secp256k1_pubkey pub;
  secp256k1_ec_pubkey_create(ctx, &pub, secret.data());
  std::array<std::uint8_t, 33> pk{};
  std::size_t len = pk.size();
  secp256k1_ec_pubkey_serialize(ctx, pk.data(), &len, &pub, SECP256K1_EC_COMPRESSED);
  secp256k1_ecdsa_recoverable_signature sig;
  secp256k1_ecdsa_sign_recoverable(ctx, &sig, hash.data(), secret.data(), nullptr, nullptr);
  std::array<std::uint8_t, 64> rs{};
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, rs.data(), &recid, &sig);
  ecdsa::Bytes32 r{}, s{};
  std::copy(rs.begin(), rs.begin() + 32, r.begin());
  std::copy(rs.begin() + 32, rs.end(), s.begin());
  for (auto _ : state) benchmark::DoNotOptimize(ecdsa::format_ecdsa_signature(r, s, hash, pk));
  state.SetLabel(recid == 0 ? "v=27 (one recovery)" : "v=28 (two recoveries)");
}
BENCHMARK(BM_FormatRecoverable);

}  // namespace

BENCHMARK_MAIN();
