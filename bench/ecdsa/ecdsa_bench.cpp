// Threshold ECDSA as the agent runs it, and what its own layer adds on the signing road.
//
// Committee figures come from a 2-of-3 committee of real protocol handlers on the in-process gossip
// (src/protocol/ecdsa_test_harness.h), each run computing on its own pools: key generation with the
// checked-in Paillier primes (the safe-prime search is timed in bench/cggmp), one presigning trigger
// run (three sessions at once), the online round of one request, and a burst of requests against a
// warm pool. Every figure is wall time across the committee, so the three agents share this
// machine's cores as they would not in production. Micro figures: one write-ahead hand-out from
// the presignature pool (a RocksDB put before the presignature leaves) against the in-memory form,
// and turning a combined (r, s) into the 65-byte recoverable signature (up to two key recoveries).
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
#include "src/protocol/ecdsa_test_harness.h"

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
  if (secp256k1_ec_pubkey_create(ctx, &pub, secret.data()) != 1) {
    state.SkipWithError("the bench key is not a valid secp256k1 secret key");
    return;
  }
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

using protocol::testing::EcdsaNet;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void BM_CommitteeDkg(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  std::uint64_t seed = 1;
  for (auto _ : state) {
    EcdsaNet net(3, seed++);
    const auto t = Clock::now();
    net.create_wallet(2);
    state.SetIterationTime(seconds_since(t));
  }
  state.SetLabel("2-of-3, keygen + aux info + combined share, fixture primes");
}
BENCHMARK(BM_CommitteeDkg)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);

// One committee with a wallet, shared by the benchmarks below; made on first use.
EcdsaNet& wallet_committee() {
  static EcdsaNet* net = [] {
    spdlog::set_level(spdlog::level::warn);
    auto* n = new EcdsaNet(3, 42);
    n->create_wallet(2);
    return n;
  }();
  return *net;
}

void BM_CommitteePresignRun(benchmark::State& state) {
  auto& net = wallet_committee();
  double total = 0;
  for (auto _ : state) {
    const auto t = Clock::now();
    net.replenish();
    const double took = seconds_since(t);
    total += took;
    state.SetIterationTime(took);
  }
  const double per_run = total / static_cast<double>(state.iterations());
  state.counters["presigs_per_min_compute"] = 3.0 * 60.0 / per_run;
  state.counters["presigs_per_min_policy"] = 3.0 * 60.0 / (30.0 + per_run);  // 30 s back-off per run
  state.SetLabel("one trigger run: 3 sessions of parties [0, 1] at once");
}
BENCHMARK(BM_CommitteePresignRun)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void ensure_presignatures(EcdsaNet& net, std::size_t want) {
  const std::size_t p0 = net.node_of_party(0);
  while (net.pool(p0).available.size() < want) net.replenish();
}

void BM_OnlineSignLatency(benchmark::State& state) {
  auto& net = wallet_committee();
  ensure_presignatures(net, 10);
  const std::size_t at = net.node_of_party(2);  // the member without presignatures takes the request
  int k = 0;
  for (auto _ : state) {
    const std::string id = "bench-sign-" + std::to_string(k++);
    auto request = net.request(id, protocol::Bytes(32, static_cast<std::uint8_t>(k)));
    const auto t = Clock::now();
    net.submit(at, request);
    net.pump_until([&] { return net.complete_everywhere(id); }, "the signature");
    state.SetIterationTime(seconds_since(t));
  }
  state.SetLabel("request at one member until all three hold the 65-byte signature");
}
BENCHMARK(BM_OnlineSignLatency)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SignThroughputWarmPool(benchmark::State& state) {
  auto& net = wallet_committee();
  const auto burst = static_cast<std::size_t>(state.range(0));
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ensure_presignatures(net, burst);
    std::vector<protocol::testing::sig::SignRequest> requests;
    for (std::size_t i = 0; i < burst; ++i) {
      requests.push_back(net.request("bench-burst-" + std::to_string(round) + "-" + std::to_string(i),
                                     protocol::Bytes(32, static_cast<std::uint8_t>(i))));
    }
    ++round;
    state.ResumeTiming();
    const auto t = Clock::now();
    for (std::size_t i = 0; i < requests.size(); ++i) net.submit(i % 3, requests[i]);
    net.pump_until(
        [&] {
          for (const auto& r : requests)
            if (!net.complete_everywhere(r.request_id)) return false;
          return true;
        },
        "the burst");
    state.SetIterationTime(seconds_since(t));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(burst));
  state.SetLabel("signatures/s of the committee, requests spread over the three members");
}
BENCHMARK(BM_SignThroughputWarmPool)->Arg(30)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
