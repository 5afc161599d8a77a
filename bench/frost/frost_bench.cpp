// FROST costs per round and per whole signature, beside the single-signer floor measured in the
// same run: one libsecp256k1 BIP-340 Schnorr sign + verify and one libsodium Ed25519 sign + verify.
// The target is a whole 2-of-3 FROST signature (every member's rounds, aggregation and the final
// verification, on one core) within 4x its suite's floor.
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <sodium.h>

#include <map>
#include <optional>
#include <vector>

#include "libs/ec/ed25519_arith.h"
#include "libs/frost/dkg.h"
#include "libs/frost/json.h"
#include "libs/frost/keys.h"
#include "libs/frost/signing.h"

namespace {

using frost::Ed25519Sha512;
using frost::Secp256k1Sha256;

const std::vector<std::uint8_t> kMessage(32, 0x5a);

template <class C>
struct Fixture {
  frost::DealtKeys<C> dealt;
  std::map<frost::Identifier<C>, frost::KeyPackage<C>> keys;
  Fixture(std::uint16_t n, std::uint16_t t) : dealt(frost::split<C>(C::Scalar::random(), n, t).value()) {
    for (auto& [i, s] : dealt.shares) keys.emplace(i, frost::key_package_from_secret_share<C>(s).value());
  }
  std::vector<frost::Identifier<C>> first(std::uint16_t t) const {
    std::vector<frost::Identifier<C>> out;
    for (std::uint16_t i = 1; i <= t; ++i) out.push_back(frost::Identifier<C>::from_u16(i).value());
    return out;
  }
};

template <class C>
void Round1Commit(benchmark::State& state) {
  Fixture<C> f(3, 2);
  const auto& share = f.keys.begin()->second.signing_share;
  for (auto _ : state) benchmark::DoNotOptimize(frost::commit<C>(share));
}

// One prepared signing package for `t` signers, with the nonces still unused.
template <class C>
struct Prepared {
  frost::SigningPackage<C> package;
  std::map<frost::Identifier<C>, frost::SigningNonces<C>> nonces;
};
template <class C>
Prepared<C> prepare(const Fixture<C>& f, std::uint16_t t) {
  Prepared<C> p;
  std::map<frost::Identifier<C>, frost::SigningCommitments<C>> commitments;
  for (const auto& i : f.first(t)) {
    auto [n, c] = frost::commit<C>(f.keys.at(i).signing_share);
    p.nonces.emplace(i, std::move(n));
    commitments.emplace(i, c);
  }
  p.package = frost::make_signing_package<C>(std::move(commitments), kMessage);
  return p;
}

template <class C>
void Round2Sign(benchmark::State& state) {
  const auto t = static_cast<std::uint16_t>(state.range(0));
  Fixture<C> f(t, t);
  const auto me = frost::Identifier<C>::from_u16(1).value();
  for (auto _ : state) {
    state.PauseTiming();
    auto p = prepare(f, t);
    state.ResumeTiming();
    benchmark::DoNotOptimize(frost::sign<C>(p.package, std::move(p.nonces.at(me)), f.keys.at(me)));
  }
}

// Every member signs with its own copy of the package, built from the commitments as it would be
// on its own node, so no member profits from another's work. The first member's copy is p.package.
template <class C>
std::map<frost::Identifier<C>, frost::SignatureShare<C>> all_shares(const Fixture<C>& f, Prepared<C>& p) {
  std::map<frost::Identifier<C>, frost::SignatureShare<C>> shares;
  bool first = true;
  for (auto& [i, n] : p.nonces) {
    auto own = first ? p.package : frost::make_signing_package<C>(p.package.commitments, kMessage);
    first = false;
    shares.emplace(i, frost::sign<C>(own, std::move(n), f.keys.at(i)).value());
  }
  return shares;
}

// Args: t; whether every share is verified first; whether the aggregating member signed with the
// same package (it then reuses the group commitment from its own round two).
template <class C>
void Aggregate(benchmark::State& state) {
  const auto t = static_cast<std::uint16_t>(state.range(0));
  const bool check_shares = state.range(1) != 0;
  const bool own_package = state.range(2) != 0;
  Fixture<C> f(t, t);
  auto p = prepare(f, t);
  auto shares = all_shares(f, p);
  for (auto _ : state) {
    state.PauseTiming();
    auto pkg = own_package ? p.package : frost::make_signing_package<C>(p.package.commitments, kMessage);
    state.ResumeTiming();
    if (check_shares)
      for (const auto& [i, s] : shares)
        benchmark::DoNotOptimize(frost::verify_signature_share<C>(pkg, i, s, f.dealt.public_key_package));
    benchmark::DoNotOptimize(frost::aggregate<C>(pkg, shares, f.dealt.public_key_package));
  }
}

template <class C>
void Verify(benchmark::State& state) {
  Fixture<C> f(3, 2);
  auto p = prepare(f, 2);
  auto shares = all_shares(f, p);
  auto sig = frost::aggregate<C>(p.package, shares, f.dealt.public_key_package).value();
  for (auto _ : state) benchmark::DoNotOptimize(frost::verify_signature<C>(kMessage, sig, f.dealt.public_key_package.verifying_key));
}

// Everything a t-of-n signature costs the committee, summed on one core: t commits, t shares (each
// on the member's own package), one aggregation by the first signer and one verification.
template <class C>
void WholeSignature(benchmark::State& state) {
  const auto n = static_cast<std::uint16_t>(state.range(0));
  const auto t = static_cast<std::uint16_t>(state.range(1));
  Fixture<C> f(n, t);
  for (auto _ : state) {
    auto p = prepare(f, t);
    auto shares = all_shares(f, p);
    auto sig = frost::aggregate<C>(p.package, shares, f.dealt.public_key_package).value();
    if (!frost::verify_signature<C>(kMessage, sig, f.dealt.public_key_package.verifying_key)) state.SkipWithError("bad signature");
  }
}

// All five members' three parts, in one process.
template <class C>
void DkgFiveOfThree(benchmark::State& state) {
  using Id = frost::Identifier<C>;
  const std::uint16_t n = 5, t = 3;
  for (auto _ : state) {
    std::map<Id, frost::dkg::Round1SecretPackage<C>> s1;
    std::map<Id, frost::dkg::Round1Package<C>> r1;
    for (std::uint16_t i = 1; i <= n; ++i) {
      auto p = frost::dkg::part1<C>(Id::from_u16(i).value(), n, t).value();
      s1.emplace(Id::from_u16(i).value(), std::move(p.first));
      r1.emplace(Id::from_u16(i).value(), p.second);
    }
    std::map<Id, frost::dkg::Round2SecretPackage<C>> s2;
    std::map<Id, std::map<Id, frost::dkg::Round2Package<C>>> inbox;
    for (auto& [me, secret] : s1) {
      auto others = r1;
      others.erase(me);
      auto p = frost::dkg::part2<C>(std::move(secret), others).value();
      s2.emplace(me, std::move(p.first));
      for (auto& [to, pkg] : p.second) inbox[to].emplace(me, pkg);
    }
    for (auto& [me, secret] : s2) {
      auto others = r1;
      others.erase(me);
      benchmark::DoNotOptimize(frost::dkg::part3<C>(secret, others, inbox[me]).value());
    }
  }
}

// One member's part 3 in a committee of n with t = ⌈2n/3⌉: share checks and every verifying share.
template <class C>
void DkgPart3(benchmark::State& state) {
  using Id = frost::Identifier<C>;
  const auto n = static_cast<std::uint16_t>(state.range(0));
  const auto t = static_cast<std::uint16_t>((2 * n + 2) / 3);
  std::map<Id, frost::dkg::Round1SecretPackage<C>> s1;
  std::map<Id, frost::dkg::Round1Package<C>> r1;
  for (std::uint16_t i = 1; i <= n; ++i) {
    auto p = frost::dkg::part1<C>(Id::from_u16(i).value(), n, t).value();
    s1.emplace(Id::from_u16(i).value(), std::move(p.first));
    r1.emplace(Id::from_u16(i).value(), p.second);
  }
  const Id me = Id::from_u16(1).value();
  std::map<Id, frost::dkg::Round2Package<C>> inbox;
  std::optional<frost::dkg::Round2SecretPackage<C>> mine;
  for (auto& [who, secret] : s1) {
    // Only what reaches member 1 matters; the others' part 2 is the cheap evaluation alone.
    auto others = r1;
    others.erase(who);
    if (who == me) {
      mine.emplace(std::move(frost::dkg::part2<C>(std::move(secret), others).value().first));
      continue;
    }
    auto share = frost::detail::evaluate_polynomial<C>(secret.coefficients(), me.scalar());
    inbox.emplace(who, frost::dkg::Round2Package<C>{share});
  }
  auto others = r1;
  others.erase(me);
  for (auto _ : state) benchmark::DoNotOptimize(frost::dkg::part3<C>(*mine, others, inbox).value());
}

void Floor_Secp256k1Schnorr_SignVerify(benchmark::State& state) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  std::uint8_t sk[32], aux[32], sig[64];
  randombytes_buf(sk, 32);
  secp256k1_keypair kp;
  if (!secp256k1_keypair_create(ctx, &kp, sk)) state.SkipWithError("keypair");
  secp256k1_xonly_pubkey pk;
  if (!secp256k1_keypair_xonly_pub(ctx, &pk, nullptr, &kp)) state.SkipWithError("xonly");
  for (auto _ : state) {
    randombytes_buf(aux, 32);
    benchmark::DoNotOptimize(secp256k1_schnorrsig_sign32(ctx, sig, kMessage.data(), &kp, aux));
    if (!secp256k1_schnorrsig_verify(ctx, sig, kMessage.data(), kMessage.size(), &pk)) state.SkipWithError("verify");
  }
  secp256k1_context_destroy(ctx);
}

void Floor_Ed25519_SignVerify(benchmark::State& state) {
  std::uint8_t pk[32], sk[64], sig[64];
  crypto_sign_keypair(pk, sk);
  for (auto _ : state) {
    crypto_sign_detached(sig, nullptr, kMessage.data(), kMessage.size(), sk);
    if (crypto_sign_verify_detached(sig, kMessage.data(), kMessage.size(), pk) != 0) state.SkipWithError("verify");
  }
}


// ---- Ed25519 point work: the previous path beside the current one ----

using EdPoint = ec::ed25519::Point;
using EdScalar = ec::ed25519::Scalar;

std::vector<EdPoint::Bytes> random_encodings(int n) {
  std::vector<EdPoint::Bytes> out;
  for (int i = 0; i < n; ++i) out.push_back(EdPoint::mul_base(EdScalar::random()).raw());
  return out;
}

// Received-point validation: libsodium's check (what from_bytes called) against from_bytes, on
// points of the subgroup (the costliest case for both: nothing is refused early).
void EdFromBytes_Libsodium(benchmark::State& state) {
  auto enc = random_encodings(64);
  std::size_t i = 0;
  for (auto _ : state)
    if (crypto_core_ed25519_is_valid_point(enc[i++ % enc.size()].data()) != 1) state.SkipWithError("point");
}
void EdFromBytes_Own(benchmark::State& state) {
  auto enc = random_encodings(64);
  std::size_t i = 0;
  for (auto _ : state)
    if (!EdPoint::from_bytes(enc[i++ % enc.size()])) state.SkipWithError("point");
}

// The multi-scalar product as it was: extended coordinates throughout, T computed on every
// doubling, a carry after every subtraction, width-5 tables of every point.
EdPoint::Bytes previous_multi_mul(std::span<const EdScalar> scalars, std::span<const EdPoint> points) {
  using namespace ec::ed25519::arith;
  const std::size_t n = points.size();
  std::vector<std::array<Ge, 8>> tables(n);
  std::vector<std::array<std::int8_t, 257>> nafs(n);
  static constexpr EdPoint::Bytes kOne = {1};
  Ge plain = ge_identity();
  int top = -1;
  for (std::size_t i = 0; i < n; ++i) {
    if (scalars[i].to_bytes() == kOne) {
      plain = ge_add(plain, ge_decode(points[i].raw()));
      nafs[i].fill(0);
      continue;
    }
    wnaf(nafs[i].data(), scalars[i].to_bytes());
    for (int b = 256; b > top; --b)
      if (nafs[i][b] != 0) {
        top = b;
        break;
      }
    Ge p = ge_decode(points[i].raw());
    Ge p2 = ge_double(p);
    tables[i][0] = p;
    for (int j = 1; j < 8; ++j) tables[i][j] = ge_add(tables[i][j - 1], p2);
  }
  Ge acc = ge_identity();
  for (int b = top; b >= 0; --b) {
    acc = ge_double(acc);
    for (std::size_t i = 0; i < n; ++i) {
      int d = nafs[i][b];
      if (d > 0) acc = ge_add(acc, tables[i][d / 2]);
      if (d < 0) acc = ge_add(acc, ge_neg(tables[i][(-d) / 2]));
    }
  }
  return ge_encode(ge_add(acc, plain));
}

// derive's R = D_1 + ρ_1·E_1 + D_2 + ρ_2·E_2 for two signers, over 64 sets of fresh commitments
// in turn, so that none is still among the points a product keeps from the last ones.
struct GroupCommitmentTerms {
  std::vector<EdScalar> k;
  std::vector<std::vector<EdPoint>> p;
  GroupCommitmentTerms() {
    for (int i = 0; i < 2; ++i) {
      k.push_back(EdScalar::one());
      k.push_back(EdScalar::random());
    }
    for (int set = 0; set < 64; ++set) {
      p.emplace_back();
      for (int i = 0; i < 4; ++i) p.back().push_back(EdPoint::mul_base(EdScalar::random()));
    }
  }
};
void EdGroupCommitment_Previous(benchmark::State& state) {
  GroupCommitmentTerms t;
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(previous_multi_mul(t.k, t.p[i++ % t.p.size()]));
}
void EdGroupCommitment_Current(benchmark::State& state) {
  GroupCommitmentTerms t;
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(EdPoint::multi_mul_var(t.k, t.p[i++ % t.p.size()]));
}

// The share equation z·G = D + ρ·E + (c·λ)·Y alone: libsodium's constant-time base
// multiplication and the previous product, both compressed and compared, against the one product
// compared with the identity. 64 sets of fresh commitments in turn, one verifying share Y: the
// member's, kept from its last check.
struct ShareEquation {
  std::vector<EdScalar> z;
  std::vector<EdScalar> k;
  std::vector<std::vector<EdPoint>> p;
  ShareEquation() {
    k = {EdScalar::one(), EdScalar::random(), EdScalar::random()};
    EdScalar y = EdScalar::random();
    for (int set = 0; set < 64; ++set) {
      EdScalar xd = EdScalar::random(), xe = EdScalar::random();
      p.push_back({EdPoint::mul_base(xd), EdPoint::mul_base(xe), EdPoint::mul_base(y)});
      z.push_back(xd + k[1] * xe + k[2] * y);
    }
  }
};
void EdShareEquation_Previous(benchmark::State& state) {
  ShareEquation e;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t set = i++ % e.p.size();
    if (!(EdPoint::mul_base(e.z[set]).raw() == previous_multi_mul(e.k, e.p[set]))) state.SkipWithError("share");
  }
}
void EdShareEquation_Current(benchmark::State& state) {
  ShareEquation e;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t set = i++ % e.p.size();
    if (!EdPoint::mul_base_equals_var(e.z[set], e.k, e.p[set])) state.SkipWithError("share");
  }
}

// frost::verify_signature_share on a package whose derived values are cached (as on the
// coordinator, which derived them when it signed).
void EdVerifySignatureShare(benchmark::State& state) {
  Fixture<Ed25519Sha512> f(3, 2);
  auto p = prepare(f, 2);
  auto shares = all_shares(f, p);
  const auto& [id, share] = *shares.begin();
  for (auto _ : state)
    if (!frost::verify_signature_share<Ed25519Sha512>(p.package, id, share, f.dealt.public_key_package))
      state.SkipWithError("share");
}

// A 2-of-3 Ed25519 signature as the agents run it, summed on one core: each signer commits and
// reads every signer's commitment from its JSON form (two point decodings each), signs on its own
// package; the coordinator reads the shares, checks each, aggregates and verifies the signature.
void EdSigningRoundAsAgents(benchmark::State& state) {
  using C = Ed25519Sha512;
  Fixture<C> f(3, 2);
  const auto signers = f.first(2);
  for (auto _ : state) {
    std::map<frost::Identifier<C>, frost::SigningNonces<C>> nonces;
    std::map<frost::Identifier<C>, std::string> wire;
    for (const auto& i : signers) {
      auto [n, c] = frost::commit<C>(f.keys.at(i).signing_share);
      nonces.emplace(i, std::move(n));
      wire.emplace(i, frost::json::to_json(c));
    }
    std::map<frost::Identifier<C>, std::string> share_wire;
    std::optional<frost::SigningPackage<C>> coordinator_package;
    for (const auto& me : signers) {
      std::map<frost::Identifier<C>, frost::SigningCommitments<C>> received;
      for (const auto& [i, text] : wire) received.emplace(i, frost::json::signing_commitments_from_json<C>(text).value());
      auto pkg = frost::make_signing_package<C>(std::move(received), kMessage);
      auto s = frost::sign<C>(pkg, std::move(nonces.at(me)), f.keys.at(me)).value();
      share_wire.emplace(me, frost::json::to_json(s));
      if (!coordinator_package) coordinator_package = std::move(pkg);
    }
    std::map<frost::Identifier<C>, frost::SignatureShare<C>> shares;
    for (const auto& [i, text] : share_wire) {
      auto s = frost::json::signature_share_from_json<C>(text).value();
      if (!frost::verify_signature_share<C>(*coordinator_package, i, s, f.dealt.public_key_package)) state.SkipWithError("share");
      shares.emplace(i, s);
    }
    auto sig = frost::aggregate<C>(*coordinator_package, shares, f.dealt.public_key_package).value();
    if (!frost::verify_signature<C>(kMessage, sig, f.dealt.public_key_package.verifying_key)) state.SkipWithError("signature");
  }
}

}  // namespace

BENCHMARK(Floor_Secp256k1Schnorr_SignVerify);
BENCHMARK(Floor_Ed25519_SignVerify);
BENCHMARK(Round1Commit<Secp256k1Sha256>);
BENCHMARK(Round1Commit<Ed25519Sha512>);
BENCHMARK(Round2Sign<Secp256k1Sha256>)->Arg(2)->Arg(3)->Arg(5)->Arg(10)->Arg(20);
BENCHMARK(Round2Sign<Ed25519Sha512>)->Arg(2)->Arg(3)->Arg(5)->Arg(10)->Arg(20);
BENCHMARK(Aggregate<Secp256k1Sha256>)->ArgsProduct({{2, 3, 5, 10}, {0, 1}, {0, 1}});
BENCHMARK(Aggregate<Ed25519Sha512>)->ArgsProduct({{2, 3, 5, 10}, {0, 1}, {0, 1}});
BENCHMARK(Verify<Secp256k1Sha256>);
BENCHMARK(Verify<Ed25519Sha512>);
BENCHMARK(WholeSignature<Secp256k1Sha256>)->Args({3, 2})->Args({5, 3});
BENCHMARK(WholeSignature<Ed25519Sha512>)->Args({3, 2})->Args({5, 3});
BENCHMARK(DkgFiveOfThree<Secp256k1Sha256>)->Unit(benchmark::kMillisecond);
BENCHMARK(DkgFiveOfThree<Ed25519Sha512>)->Unit(benchmark::kMillisecond);
BENCHMARK(DkgPart3<Secp256k1Sha256>)->Arg(5)->Arg(10)->Arg(20)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(DkgPart3<Ed25519Sha512>)->Arg(5)->Arg(10)->Arg(20)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(EdFromBytes_Libsodium);
BENCHMARK(EdFromBytes_Own);
BENCHMARK(EdGroupCommitment_Previous);
BENCHMARK(EdGroupCommitment_Current);
BENCHMARK(EdShareEquation_Previous);
BENCHMARK(EdShareEquation_Current);
BENCHMARK(EdVerifySignatureShare);
BENCHMARK(EdSigningRoundAsAgents);
BENCHMARK_MAIN();
