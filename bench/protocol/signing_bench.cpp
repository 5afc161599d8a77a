// FROST threshold signing through the protocol handlers of an in-process committee (2-of-3 and
// 3-of-5, both curves): whole requests from the coordinator's submission to its verified signature,
// with every member's owner-proof check, commitment, selection, share verification, aggregation and
// wire encoding, and no network. Reported per request: signatures per second (items/s), the
// coordinator's latency from submission to its verified signature, and its round latencies, p50
// and p99 over the run (round 1: submission until it holds threshold commitments; round 2: from
// there until its verified signature). Beside them, in the
// same run: the nonce-pool refill of one wallet (one batch of 100 through replenish_nonce_pools),
// and the single-key sign + verify floor of each curve.
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_schnorrsig.h>
#include <sodium.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "src/protocol/signing.h"
#include "src/protocol/test_harness.h"
#include "src/protocol/test_signing.h"

namespace {

namespace protocol = tallowmar::protocol;
namespace topics = tallowmar::network::topics;
namespace sig = tallowmar::network::topics::signing;
using protocol::CurveType;
using protocol::testing::Committee;
using Clock = std::chrono::steady_clock;

struct Bench {
  Committee c;
  protocol::testing::Owner owner;
  std::vector<std::shared_ptr<protocol::testing::FakeOwner>> lookups;
  Clock::time_point submitted, round1_done, done;
  std::uint16_t t;

  Bench(std::size_t n, std::uint16_t threshold, CurveType curve) : c(n, 42), t(threshold) {
    c.duplicate_rate = 0;
    c.init_dkg(0, topics::DkgMessage::InitDkg{protocol::testing::kWallet, c.ids(), t, curve, std::nullopt});
    c.run();
    for (std::size_t i = 0; i < n; ++i) {
      auto lookup = std::make_shared<protocol::testing::FakeOwner>();
      lookup->owner = owner.address;
      c.node(i).handler->set_owner_lookup(lookup);
      lookups.push_back(lookup);
    }
    // Round 1 ends with the coordinator's threshold-th commitment, as the event bus would see it.
    // The end is read from its session instead (see sign_one): when another signer's final
    // signature reaches it first, it completes from that and sends no completion event.
    c.node(0).handler->set_signing_event_sink([this](const protocol::SigningEvent& e) {
      if (const auto* cr = std::get_if<protocol::CommitmentReceived>(&e); cr && cr->count == t) round1_done = Clock::now();
    });
    // The limiter's clock runs 2 ms ahead per check, so the per-wallet limit of 1000 requests a
    // second does not cap what is measured here.
    for (std::size_t i = 0; i < n; ++i)
      c.node(i).handler->set_rate_limiter(tallowmar::rate_limit::ProtocolRateLimiter([t0 = Clock::now(), k = 0]() mutable {
        return t0 + std::chrono::milliseconds(2 * ++k);
      }));
    refill();
  }

  void refill() {
    for (std::size_t i = 0; i < c.size(); ++i)
      while (c.node(i).handler->wallet_pool_statuses().at(0).available < 250) c.node(i).handler->replenish_nonce_pools();
  }

  bool sign_one(std::uint64_t k) {
    sig::SignRequest r;
    r.request_id = "bench-" + std::to_string(k);
    r.wallet_id = protocol::testing::kWallet;
    r.message = ::base::compact::Bytes{'b', 'e', 'n', 'c', 'h'};
    r.owner_address = owner.address;
    r.auth_timestamp = tallowmar::crypto::auth::unix_now();
    r.owner_signature = owner.prove(r.wallet_id, r.message, *r.auth_timestamp);
    auto bytes = ::base::compact::encode<protocol::WipedBytes>(topics::SigningMessage{r});
    auto& h = *c.node(0).handler;
    submitted = Clock::now();
    h.publish(std::string(topics::kSigningTopic), protocol::WipedBytes(bytes));
    h.handle_message(topics::kSigningTopic, std::nullopt, bytes);
    h.mark_as_coordinator(r.request_id);
    h.check_coordinator_threshold(r.request_id);
    // One delivery at a time until the coordinator's session holds its verified signature, however
    // it got there (its own aggregation or a received final signature); then the rest drains.
    auto signed_here = [&] {
      const auto* s = h.session_manager().get_signing(r.request_id);
      return s && s->signature;
    };
    bool got = signed_here();
    for (std::size_t step = 0; !got && step < kMaxSteps; ++step) {
      c.deliver(1);
      got = signed_here();
    }
    done = Clock::now();
    c.run();
    return got;
  }

  static constexpr std::size_t kMaxSteps = 100000;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void Signing(benchmark::State& state, std::size_t n, std::uint16_t t, CurveType curve) {
  spdlog::set_level(spdlog::level::err);
  Bench b(n, t, curve);
  std::vector<double> round1_us, round2_us, total_us;
  std::uint64_t k = 0;
  for (auto _ : state) {
    if (!b.sign_one(k++)) {
      state.SkipWithError("no signature");
      break;
    }
    round1_us.push_back(std::chrono::duration<double, std::micro>(b.round1_done - b.submitted).count());
    round2_us.push_back(std::chrono::duration<double, std::micro>(b.done - b.round1_done).count());
    total_us.push_back(std::chrono::duration<double, std::micro>(b.done - b.submitted).count());
    if (k % 200 == 0) {
      state.PauseTiming();
      b.refill();
      // Finished sessions would otherwise pile up until their retention ends.
      for (std::size_t i = 0; i < n; ++i)
        b.c.node(i).handler->tick(Clock::now() + tallowmar::sessions::kFinishedSigningRetention + std::chrono::seconds(11));
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["p50_us"] = percentile(total_us, 0.50);
  state.counters["p99_us"] = percentile(total_us, 0.99);
  state.counters["round1_p50_us"] = percentile(round1_us, 0.50);
  state.counters["round1_p99_us"] = percentile(round1_us, 0.99);
  state.counters["round2_p50_us"] = percentile(round2_us, 0.50);
  state.counters["round2_p99_us"] = percentile(round2_us, 0.99);
}

void Signing_2of3_secp256k1(benchmark::State& s) { Signing(s, 3, 2, CurveType::Secp256k1); }
void Signing_2of3_ed25519(benchmark::State& s) { Signing(s, 3, 2, CurveType::Ed25519); }
void Signing_3of5_secp256k1(benchmark::State& s) { Signing(s, 5, 3, CurveType::Secp256k1); }
void Signing_3of5_ed25519(benchmark::State& s) { Signing(s, 5, 3, CurveType::Ed25519); }

// One tick's refill of one wallet: a batch of 100 nonce pairs on the worker pool.
void NonceRefill(benchmark::State& state, CurveType curve) {
  spdlog::set_level(spdlog::level::err);
  Committee c(3, 7);
  c.duplicate_rate = 0;
  c.init_dkg(0, topics::DkgMessage::InitDkg{"refill", c.ids(), 2, curve, std::nullopt});
  c.run();
  auto& h = *c.node(0).handler;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh, empty pool each round, so every refill adds a full batch.
    h.configure_signing([] {
      tallowmar::protocol::SigningDeps d;
      d.nonce_pool.emplace();
      return d;
    }());
    h.nonce_pool().register_wallet("refill", curve);
    state.ResumeTiming();
    h.replenish_nonce_pools();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 100);  // nonce pairs
}

void NonceRefill_batch100_secp256k1(benchmark::State& s) { NonceRefill(s, CurveType::Secp256k1); }
void NonceRefill_batch100_ed25519(benchmark::State& s) { NonceRefill(s, CurveType::Ed25519); }

const std::vector<std::uint8_t> kMessage{'b', 'e', 'n', 'c', 'h'};

void Floor_Secp256k1Schnorr_SignVerify(benchmark::State& state) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  std::uint8_t sk[32], aux[32], msg[32], out[64];
  randombytes_buf(sk, sizeof sk);
  randombytes_buf(msg, sizeof msg);
  secp256k1_keypair kp;
  secp256k1_xonly_pubkey pk;
  if (!secp256k1_keypair_create(ctx, &kp, sk) || !secp256k1_keypair_xonly_pub(ctx, &pk, nullptr, &kp))
    state.SkipWithError("key");
  for (auto _ : state) {
    randombytes_buf(aux, sizeof aux);
    benchmark::DoNotOptimize(secp256k1_schnorrsig_sign32(ctx, out, msg, &kp, aux));
    if (!secp256k1_schnorrsig_verify(ctx, out, msg, sizeof msg, &pk)) state.SkipWithError("verify");
  }
  secp256k1_context_destroy(ctx);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void Floor_Ed25519_SignVerify(benchmark::State& state) {
  std::uint8_t pk[32], sk[64], out[64];
  crypto_sign_keypair(pk, sk);
  for (auto _ : state) {
    crypto_sign_detached(out, nullptr, kMessage.data(), kMessage.size(), sk);
    if (crypto_sign_verify_detached(out, kMessage.data(), kMessage.size(), pk) != 0) state.SkipWithError("verify");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(Signing_2of3_secp256k1)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(Signing_2of3_ed25519)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(Signing_3of5_secp256k1)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(Signing_3of5_ed25519)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(NonceRefill_batch100_secp256k1)->Unit(benchmark::kMicrosecond);
BENCHMARK(NonceRefill_batch100_ed25519)->Unit(benchmark::kMicrosecond);
BENCHMARK(Floor_Secp256k1Schnorr_SignVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK(Floor_Ed25519_SignVerify)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
