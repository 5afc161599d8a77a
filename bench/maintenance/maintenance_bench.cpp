// What committee maintenance costs an agent that holds 1,000 wallets: one 10 s health tick (ageing
// every record and recomputing every committee), and one verification round over every wallet
// (each member's own share checks: a base multiplication, the package comparisons and the
// interpolation of the verifying shares), for 2-of-3 and 3-of-5 committees and both curves.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <string>
#include <thread>
#include <vector>

#include "libs/frost/keys.h"
#include "src/maintenance/health.h"
#include "src/maintenance/share_checks.h"

namespace tallowmar::maintenance {
namespace {

// Each iteration below covers this many wallets, so a reported time is for the whole set: divide
// by 1,000 for the cost of one wallet.
constexpr int kWallets = 1000;

// Committees drawn from 200 peers; this agent is in every one.
std::vector<storage::WalletRecord> held_wallets(int n, int t) {
  // Peer numbers are fixed by w and m, so repeated runs see the same committees. With n = 3,
  // wallet 0 gets self, peer-13 and peer-26, and wallet 100 gets peer-113 and peer-126. No
  // committee names a peer twice while 13 * (n - 1) stays below 200. The pattern repeats every 200
  // wallets, which puts each peer in 5 * (n - 1) of the 1,000 committees.
  std::vector<storage::WalletRecord> out;
  for (int w = 0; w < kWallets; ++w) {
    storage::WalletRecord r;
    r.wallet_id = "wallet-" + std::to_string(w);
    r.committee.push_back("self");
    for (int m = 1; m < n; ++m) r.committee.push_back("peer-" + std::to_string((w * 7 + m * 13) % 200));
    r.threshold = static_cast<std::uint16_t>(t);
    r.size = static_cast<std::uint16_t>(n);
    out.push_back(std::move(r));
  }
  return out;
}

void BM_HealthTick(benchmark::State& state) {
  // Keeps info lines out of the timing. The level is process-wide and is not put back, so it also
  // holds for the benchmarks that run after this one.
  spdlog::set_level(spdlog::level::warn);
  const auto wallets = held_wallets(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  auto clock = std::make_shared<FakeClock>();
  HealthMonitor monitor("self", clock);
  monitor.track(wallets);
  // The 200 peers end up in three groups: 20 disconnected (multiples of 10), 100 odd-numbered ones
  // that send heartbeats in the loop, and 80 even-numbered ones that stay connected but silent.
  for (int p = 0; p < 200; ++p) monitor.record_connected("peer-" + std::to_string(p));
  for (int p = 0; p < 200; p += 10) monitor.record_disconnect("peer-" + std::to_string(p));
  for (auto _ : state) {
    // Time moves only here, so a tick sees 10 s pass without waiting for it. The monitor lives
    // across iterations, so the silent peers' last contact gets 10 s older each time round. The
    // 100 heartbeats are inside the measured time.
    clock->advance(std::chrono::seconds(10));
    for (int p = 1; p < 200; p += 2) monitor.record_heartbeat("peer-" + std::to_string(p), "2.4.4");
    benchmark::DoNotOptimize(monitor.tick(wallets));
  }
  state.counters["wallets"] = kWallets;
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}
// Committee size comes first, then threshold: {3, 2} is a 2-of-3 committee.
BENCHMARK(BM_HealthTick)->Args({3, 2})->Args({5, 3})->Unit(benchmark::kMillisecond);

template <frost::Ciphersuite C>
std::vector<storage::WalletKeys> held_keys(std::uint16_t n, std::uint16_t t) {
  std::vector<storage::WalletKeys> out;
  // The secp256k1 package fields are filled for either curve. Ed25519 wallets all share this one
  // deal, while secp256k1 wallets use it for wallet 0 only.
  auto secp = frost::split<frost::Secp256k1Sha256>(frost::Secp256k1Sha256::Scalar::random(), n, t).value();
  auto secp_key = frost::key_package_from_secret_share<frost::Secp256k1Sha256>(secp.shares.begin()->second).value();
  for (int w = 0; w < kWallets; ++w) {
    storage::WalletKeys keys{.key_package = secp_key,
                             .public_key_package = secp.public_key_package,
                             .participants = {},
                             .threshold = t,
                             .our_frost_id = secp_key.identifier,
                             .epoch = 0};
    if constexpr (std::is_same_v<C, frost::Ed25519Sha512>) {
      auto dealt = frost::split<C>(C::Scalar::random(), n, t).value();
      keys.curve = storage::CurveType::Ed25519;
      keys.ed_key_package = frost::key_package_from_secret_share<C>(dealt.shares.begin()->second).value();
      keys.ed_public_key_package = dealt.public_key_package;
    } else if (w > 0) {
      // Every later secp256k1 wallet gets a deal from its own random secret, so a round doesn't
      // check the same share twice.
      auto dealt = frost::split<C>(C::Scalar::random(), n, t).value();
      keys.key_package = frost::key_package_from_secret_share<C>(dealt.shares.begin()->second).value();
      keys.public_key_package = dealt.public_key_package;
    }
    out.push_back(std::move(keys));
  }
  return out;
}

template <frost::Ciphersuite C>
void BM_VerificationRound(benchmark::State& state) {
  // Dealing the keys costs far more than a tick's setup and stays outside the timed loop.
  const auto keys = held_keys<C>(static_cast<std::uint16_t>(state.range(0)), static_cast<std::uint16_t>(state.range(1)));
  for (auto _ : state) {
    // Summing the failures uses each check's result, and a non-zero sum marks the run as an error
    // instead of reporting a time for failing checks.
    std::size_t failed = 0;
    for (const auto& k : keys) failed += check_wallet_keys(k).failures.size();
    if (failed != 0) state.SkipWithError("a sound share failed its checks");
  }
  state.counters["wallets"] = kWallets;
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}
BENCHMARK(BM_VerificationRound<frost::Secp256k1Sha256>)->Args({3, 2})->Args({5, 3})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerificationRound<frost::Ed25519Sha512>)->Args({3, 2})->Args({5, 3})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tallowmar::maintenance

BENCHMARK_MAIN();
