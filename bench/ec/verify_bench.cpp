// Ed25519 verification, libsodium's crypto_sign_verify_detached beside this library's, on 1 KiB
// messages: under one key (gossip from a committee peer, whose key the cache holds) and under a
// fresh key each time (more keys than the cache holds, each seen once per lap).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

#include "libs/ec/ed25519_verify.h"

namespace {

constexpr std::size_t kMessageBytes = 1024;

struct Signed {
  std::array<std::uint8_t, 64> sig;
  std::vector<std::uint8_t> msg;
  std::array<std::uint8_t, 32> pk;
};

std::vector<Signed> make_signed(std::size_t count, bool one_key) {
  std::uint8_t pk[32], sk[64];
  crypto_sign_keypair(pk, sk);
  std::vector<Signed> out(count);
  for (auto& s : out) {
    if (!one_key) crypto_sign_keypair(pk, sk);
    s.msg.resize(kMessageBytes);
    randombytes_buf(s.msg.data(), s.msg.size());
    crypto_sign_detached(s.sig.data(), nullptr, s.msg.data(), s.msg.size(), sk);
    std::memcpy(s.pk.data(), pk, 32);
  }
  return out;
}

const std::vector<Signed>& one_key() {
  static const auto v = make_signed(64, true);
  return v;
}
// 32 times the cache's capacity: a key comes round again long after it was pushed out.
const std::vector<Signed>& fresh_keys() {
  static const auto v = make_signed(32 * ec::ed25519::testing::kCacheCapacity, false);
  return v;
}

template <bool kOurs>
void run(benchmark::State& state, const std::vector<Signed>& set) {
  std::size_t i = 0;
  for (auto _ : state) {
    const Signed& s = set[i++ % set.size()];
    bool ok = kOurs ? ec::ed25519::verify_signature(s.sig, s.msg, s.pk)
                    : crypto_sign_verify_detached(s.sig.data(), s.msg.data(), s.msg.size(), s.pk.data()) == 0;
    if (!ok) state.SkipWithError("signature refused");
  }
}

void Libsodium_OneKey(benchmark::State& state) { run<false>(state, one_key()); }
void Ours_OneKey(benchmark::State& state) { run<true>(state, one_key()); }
void Libsodium_FreshKey(benchmark::State& state) { run<false>(state, fresh_keys()); }
void Ours_FreshKey(benchmark::State& state) { run<true>(state, fresh_keys()); }

BENCHMARK(Libsodium_OneKey)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ours_OneKey)->Unit(benchmark::kMicrosecond);
BENCHMARK(Libsodium_FreshKey)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ours_FreshKey)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
void Ours_BuildTable(benchmark::State& state) {
  const auto& set = one_key();
  for (auto _ : state) benchmark::DoNotOptimize(ec::ed25519::testing::verify_with_fresh_table(set[0].sig, set[0].msg, set[0].pk));
}
BENCHMARK(Ours_BuildTable)->Unit(benchmark::kMicrosecond);
