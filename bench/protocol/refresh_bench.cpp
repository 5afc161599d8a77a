// Wall time of a whole key refresh (and of a reshare replacing one member) of a FROST wallet in the
// in-process committee, from the initiator's call to every member's switch: dealing, the direct
// hand-over, every receiver's checks and combination, the staged record, the acknowledgements and
// the switch, with the owner-proof check at every member; no network and no key store. And that
// check alone: a member's check of the owner's proof of a reshare, bound to the change and plain.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "src/crypto/auth.h"
#include "src/crypto/bound_action.h"
#include "src/crypto/wallet.h"
#include "src/network/registry/settings.h"
#include "src/protocol/refresh.h"
#include "src/protocol/test_harness.h"
#include "src/protocol/test_signing.h"

namespace {

namespace protocol = tallowmar::protocol;
namespace topics = tallowmar::network::topics;
using protocol::CurveType;
using protocol::testing::Committee;

// n members hold the wallet; with `reshare` one more node stands by to replace the last of them.
void run(benchmark::State& state, CurveType curve, std::size_t n, std::uint16_t t, bool reshare) {
  spdlog::set_level(spdlog::level::err);
  std::uint64_t seed = 1;
  const std::string wallet = "bench-wallet";
  for (auto _ : state) {
    state.PauseTiming();
    Committee c(n + (reshare ? 1 : 0), seed++);
    c.duplicate_rate = 0;
    auto ids = c.ids();
    ids.resize(n);
    c.init_dkg(0, topics::DkgMessage::InitDkg{wallet, ids, t, curve, std::nullopt});
    c.run();
    protocol::testing::Owner owner;
    for (std::size_t i = 0; i < c.size(); ++i) {
      auto lookup = std::make_shared<protocol::testing::FakeOwner>();
      lookup->owner = owner.address;
      c.node(i).handler->set_owner_lookup(lookup);
    }
    const auto ts = tallowmar::crypto::auth::unix_now();
    const std::string proof = owner.prove_action(
        wallet, reshare ? tallowmar::crypto::auth::reshare_action({ids[n - 1]}, {c.node(n).id}) : "refresh", ts);
    state.ResumeTiming();
    auto started = reshare ? c.node(0).handler->initiate_reshare(wallet, {ids[n - 1]}, {c.node(n).id}, owner.address,
                                                                 proof, ts)
                           : c.node(0).handler->initiate_refresh(wallet, owner.address, proof, ts);
    c.run();
    state.PauseTiming();
    const auto& keys = c.node(reshare ? n : 1).handler->wallets();
    if (!started || !keys.contains(wallet) || keys.at(wallet).epoch != 1)
      state.SkipWithError("the operation did not complete");
    state.ResumeTiming();
  }
}

void BM_Refresh_n3_t2_secp256k1(benchmark::State& s) { run(s, CurveType::Secp256k1, 3, 2, false); }
void BM_Refresh_n3_t2_ed25519(benchmark::State& s) { run(s, CurveType::Ed25519, 3, 2, false); }
void BM_Refresh_n5_t3_secp256k1(benchmark::State& s) { run(s, CurveType::Secp256k1, 5, 3, false); }
void BM_Refresh_n5_t3_ed25519(benchmark::State& s) { run(s, CurveType::Ed25519, 5, 3, false); }
void BM_Refresh_n10_t6_secp256k1(benchmark::State& s) { run(s, CurveType::Secp256k1, 10, 6, false); }
void BM_Refresh_n10_t6_ed25519(benchmark::State& s) { run(s, CurveType::Ed25519, 10, 6, false); }
void BM_Reshare_n3_t2_secp256k1(benchmark::State& s) { run(s, CurveType::Secp256k1, 3, 2, true); }
void BM_Reshare_n3_t2_ed25519(benchmark::State& s) { run(s, CurveType::Ed25519, 3, 2, true); }
void BM_Reshare_n5_t3_secp256k1(benchmark::State& s) { run(s, CurveType::Secp256k1, 5, 3, true); }
void BM_Reshare_n5_t3_ed25519(benchmark::State& s) { run(s, CurveType::Ed25519, 5, 3, true); }
void BM_Reshare_n10_t6_secp256k1(benchmark::State& s) { run(s, CurveType::Secp256k1, 10, 6, true); }
void BM_Reshare_n10_t6_ed25519(benchmark::State& s) { run(s, CurveType::Ed25519, 10, 6, true); }
BENCHMARK(BM_Refresh_n3_t2_secp256k1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Refresh_n3_t2_ed25519)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Refresh_n5_t3_secp256k1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Refresh_n5_t3_ed25519)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Refresh_n10_t6_secp256k1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Refresh_n10_t6_ed25519)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reshare_n3_t2_secp256k1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reshare_n3_t2_ed25519)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reshare_n5_t3_secp256k1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reshare_n5_t3_ed25519)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reshare_n10_t6_secp256k1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reshare_n10_t6_ed25519)->Unit(benchmark::kMillisecond);

// What every member does with the owner's proof of a reshare it received: the action text rebuilt
// from the start (bound) or taken as it stands (plain, as before), then one signer recovery (the
// typed-data form, matching the claimed owner first) and the comparison. Each iteration takes
// another of 4096 proofs, more than the recovered-signer memo holds, so every one is recovered.
void owner_proof_check(benchmark::State& state, bool bound) {
  namespace auth = tallowmar::crypto::auth;
  namespace registry = tallowmar::network::registry;
  spdlog::set_level(spdlog::level::err);
  const auto owner = tallowmar::crypto::NodeWallet::generate();
  const std::string wallet = "bench-wallet";
  protocol::CommitteeOpStart start;
  start.kind = protocol::CommitteeOpKind::Reshare;
  start.wallet_id = wallet;
  start.old_committee = {"12D3KooWA1", "12D3KooWB2", "12D3KooWC3"};
  start.removed = {"12D3KooWC3"};
  start.new_committee = {"12D3KooWA1", "12D3KooWB2", "12D3KooWD4"};
  start.owner_address = owner.address();
  const std::string signed_text = bound ? protocol::owner_actions(start).front() : "reshare";
  const std::uint64_t now = auth::unix_now();
  // Distinct (wallet, timestamp) pairs, each timestamp inside the window: 4096 distinct digests.
  struct Proof {
    std::string wallet_id;
    std::uint64_t ts;
    std::string signature;
  };
  std::vector<Proof> proofs;
  for (std::uint64_t k = 0; k < 4096; ++k) {
    const std::string wallet_k = wallet + "-" + std::to_string(k / 500);
    const std::uint64_t ts = now + 200 - k % 500;
    auto sig = owner.sign_auth_message_at(wallet_k, signed_text, ts, registry::chain_id(), registry::wallet_factory());
    if (!sig) return state.SkipWithError(sig.error().c_str());
    proofs.push_back({wallet_k, ts, sig->signature});
  }
  std::size_t next = 0;
  for (auto _ : state) {
    const auto& p = proofs[next++ % proofs.size()];
    const std::string action = bound ? protocol::owner_actions(start).front() : std::string("reshare");
    auto recovered = auth::recover_owner_both_formats_at(p.wallet_id, action, p.signature, p.ts, now, registry::chain_id(),
                                                        registry::wallet_factory(), start.owner_address);
    if (!recovered || !recovered->resolve(start.owner_address, p.wallet_id, action))
      return state.SkipWithError("no signer");
  }
}
// The rebuilding of the texts alone, the part of the check that is new.
void BM_MemberOwnerProof_BoundTextOnly(benchmark::State& state) {
  protocol::CommitteeOpStart start;
  start.kind = protocol::CommitteeOpKind::Reshare;
  start.old_committee = {"12D3KooWA1", "12D3KooWB2", "12D3KooWC3"};
  start.removed = {"12D3KooWC3"};
  start.new_committee = {"12D3KooWA1", "12D3KooWB2", "12D3KooWD4"};
  for (auto _ : state) benchmark::DoNotOptimize(protocol::owner_actions(start));
}
BENCHMARK(BM_MemberOwnerProof_BoundTextOnly)->Unit(benchmark::kMicrosecond);
void BM_MemberOwnerProof_BoundReshare(benchmark::State& s) { owner_proof_check(s, true); }
void BM_MemberOwnerProof_PlainReshare(benchmark::State& s) { owner_proof_check(s, false); }
BENCHMARK(BM_MemberOwnerProof_BoundReshare)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemberOwnerProof_PlainReshare)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
