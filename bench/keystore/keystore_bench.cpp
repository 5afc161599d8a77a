// Key-store and node-wallet costs: the Argon2id derivation every unlock pays (time and peak memory),
// AES-256-GCM sealing and opening at record sizes, a synced wallet save next to an unsynced put of the
// same bytes, and start-up's two scans (open + load_all + load_all_metadata) for 10 to 10,000 wallets.
#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "libs/base/hex.h"
#include "src/crypto/test_support.h"
#include "libs/frost/keys.h"
#include "src/crypto/auth.h"
#include "src/crypto/primitives.h"
#include "src/crypto/recover_oracle.h"
#include "src/crypto/wallet.h"
#include "src/storage/keystore.h"

#include <spdlog/spdlog.h>

namespace {
namespace fs = std::filesystem;
using namespace tallowmar;
using Secp = frost::Secp256k1Sha256;

using crypto::testing::TempDir;

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_Argon2idDerivation(benchmark::State& state) {
  std::array<std::uint8_t, 32> salt{};
  const std::string password = "correct horse battery staple";
  const long before = peak_rss_kib();
  for (auto _ : state) {
    auto key = crypto::derive_aes_key_argon2id(base::as_bytes(password), salt);
    benchmark::DoNotOptimize(key);
  }
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
}
BENCHMARK(BM_Argon2idDerivation)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_GcmSeal(benchmark::State& state) {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 12> nonce{};
  std::vector<std::uint8_t> plain(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::aes256gcm_seal(key, nonce, plain));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_GcmSeal)->Arg(2 << 10)->Arg(10 << 10)->Arg(50 << 10);

void BM_GcmOpen(benchmark::State& state) {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 12> nonce{};
  std::vector<std::uint8_t> plain(static_cast<std::size_t>(state.range(0)), 0x5a);
  auto sealed = crypto::aes256gcm_seal(key, nonce, plain).value();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::aes256gcm_open(key, nonce, sealed));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_GcmOpen)->Arg(2 << 10)->Arg(10 << 10)->Arg(50 << 10);

// A key store record opened into a fresh locked buffer each time, and into one reused scratch buffer
// (what the start-up scans do).
void BM_RecordOpen(benchmark::State& state) {
  TempDir tmp;
  auto ks = std::move(storage::KeyStore::open(tmp.path / "keys", std::nullopt)).value();
  std::vector<std::uint8_t> plain(static_cast<std::size_t>(state.range(1)), 0x5a);
  auto rec = ks->encrypt(plain).value();
  base::SecretBytes scratch(4096);
  for (auto _ : state) {
    if (state.range(0) == 0) benchmark::DoNotOptimize(ks->decrypt(rec));
    else benchmark::DoNotOptimize(ks->decrypt_into(rec, scratch));
  }
  state.SetLabel(state.range(0) == 0 ? "fresh buffer" : "reused scratch");
}
BENCHMARK(BM_RecordOpen)->Args({0, 2 << 10})->Args({1, 2 << 10})->Args({0, 20 << 10})->Args({1, 20 << 10});

storage::WalletKeys make_keys(std::size_t ecdsa_share_bytes) {
  static auto dealt = frost::split<Secp>(Secp::Scalar::random(), 5, 3).value();
  auto key = frost::key_package_from_secret_share<Secp>(dealt.shares.begin()->second).value();
  std::optional<storage::DkgResult> ecdsa;
  // CGGMP21 key shares run to tens of KB of JSON; a filler of that size stands in for one.
  if (ecdsa_share_bytes > 0)
    ecdsa = storage::DkgResult{std::string(ecdsa_share_bytes, 'k'), std::vector<std::uint8_t>(33, 2), 0, 5, 3};
  auto id = key.identifier;
  return storage::WalletKeys{storage::CurveType::Secp256k1, ecdsa.has_value(), std::move(key), dealt.public_key_package,
                             std::nullopt, std::nullopt, std::move(ecdsa), std::nullopt,
                             {"p1", "p2", "p3", "p4", "p5"}, 3, id, 1};
}

void BM_SaveWalletSynced(benchmark::State& state) {
  TempDir tmp;
  auto ks = std::move(storage::KeyStore::open(tmp.path / "keys", std::nullopt)).value();
  const auto keys = make_keys(static_cast<std::size_t>(state.range(0)));
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ks->save_wallet("w" + std::to_string(i++), keys));
}
BENCHMARK(BM_SaveWalletSynced)->Arg(0)->Arg(20 << 10)->Unit(benchmark::kMicrosecond);

// The same encrypted bytes written without a sync, for the cost the sync adds.
void BM_PutUnsynced(benchmark::State& state) {
  TempDir tmp;
  auto ks = std::move(storage::KeyStore::open(tmp.path / "keys", std::nullopt)).value();
  const auto json = storage::to_json(storage::KeyStore::serialize_wallet_keys(make_keys(static_cast<std::size_t>(state.range(0)))).value());
  int i = 0;
  for (auto _ : state) {
    auto value = base::compact::encode(ks->encrypt(base::as_bytes(json)).value());
    ks->db().Put(rocksdb::WriteOptions{}, "wallet:w" + std::to_string(i++),
                 rocksdb::Slice{reinterpret_cast<const char*>(value.data()), value.size()});
  }
}
BENCHMARK(BM_PutUnsynced)->Arg(0)->Arg(20 << 10)->Unit(benchmark::kMicrosecond);

// Start-up: open the store and run both scans over N wallets (each with its metadata record).
void BM_OpenAndLoadAll(benchmark::State& state) {
  TempDir tmp;
  const auto n = static_cast<int>(state.range(0));
  {
    auto ks = std::move(storage::KeyStore::open(tmp.path / "keys", std::nullopt)).value();
    const auto json = storage::to_json(storage::KeyStore::serialize_wallet_keys(make_keys(0)).value());
    for (int i = 0; i < n; ++i) {
      const std::string id = "wallet-" + std::to_string(i);
      auto v = base::compact::encode(ks->encrypt(base::as_bytes(json)).value());
      ks->db().Put(rocksdb::WriteOptions{}, "wallet:" + id, rocksdb::Slice{reinterpret_cast<const char*>(v.data()), v.size()});
      // Unsynced puts of the real envelopes: filling 10,000 wallets with synced saves would time the disk.
      const auto meta = storage::to_json(storage::WalletRecord{id, "ethereum", "0xabc", {"p1", "p2", "p3"}, 2, 3, 1, 1, 1});
      auto m = base::compact::encode(ks->encrypt(base::as_bytes(meta)).value());
      ks->db().Put(rocksdb::WriteOptions{}, "meta:" + id, rocksdb::Slice{reinterpret_cast<const char*>(m.data()), m.size()});
    }
  }
  spdlog::set_level(spdlog::level::warn);  // one info line per record would time the console
  for (auto _ : state) {
    auto ks = std::move(storage::KeyStore::open(tmp.path / "keys", std::nullopt)).value();
    auto all = ks->load_all();
    auto meta = ks->load_all_metadata();
    if (static_cast<int>(all.size()) != n || static_cast<int>(meta.size()) != n) state.SkipWithError("records lost");
  }
  spdlog::set_level(spdlog::level::info);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_OpenAndLoadAll)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// An owner-proof check: both recoveries, plus the digests.
void BM_RecoverOwnerBothFormats(benchmark::State& state) {
  auto w = crypto::NodeWallet::generate();
  const std::string factory = "0x5e17a3f0c2b8d94e61a7c03b9f28d4e7a1c6b0f3";
  auto sig = w.sign_auth_message_at("wallet-1", "dkg", 1700000000, 800800, factory).value();
  for (auto _ : state) {
    auto r = crypto::auth::recover_owner_both_formats_at("wallet-1", "dkg", sig.signature, 1700000000, 1700000000, 800800,
                                                         factory);
    benchmark::DoNotOptimize(r->resolve(w.address(), "wallet-1", "dkg"));
  }
}
BENCHMARK(BM_RecoverOwnerBothFormats)->Unit(benchmark::kMicrosecond);

// One proof's recovery without the memo of recent ones: recovery then libsecp256k1's verification
// (Arg 0, the old check) against recovery with the upper-half test on s (Arg 1).
void BM_RecoverOneProof(benchmark::State& state) {
  auto w = crypto::NodeWallet::generate();
  const std::string factory = "0x5e17a3f0c2b8d94e61a7c03b9f28d4e7a1c6b0f3";
  auto sig = w.sign_auth_message_at("wallet-1", "dkg", 1700000000, 800800, factory).value();
  const auto bytes = base::from_hex(sig.signature, true).value();
  const auto digest = crypto::auth::typed_data_digest(800800, factory, "wallet-1", "dkg", 1700000000);
  const bool low_s = state.range(0) == 1;
  for (auto _ : state) {
    auto r = low_s ? crypto::auth::recover_low_s(digest, bytes) : crypto::testing::recover_then_verify(digest, bytes);
    if (!r || *r != w.address()) state.SkipWithError("wrong signer");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RecoverOneProof)->ArgName("low_s")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_TypedDataDigest(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(crypto::auth::typed_data_digest(800800, "0x5e17a3f0c2b8d94e61a7c03b9f28d4e7a1c6b0f3",
                                                             "wallet-1", "dkg", 1700000000));
}
BENCHMARK(BM_TypedDataDigest);

}  // namespace

BENCHMARK_MAIN();
