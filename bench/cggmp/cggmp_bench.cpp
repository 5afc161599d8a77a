// Costs of the threshold-ECDSA library: safe primes, Paillier against the bare mpz_powm floor, each
// proof, and whole protocol runs in the in-process simulator (all parties in this one process, so
// per-party cost is the reported time divided by the party count).
//
//   build/bench/cggmp/cggmp_bench --benchmark_filter=Paillier
//   build/bench/cggmp/cggmp_bench --benchmark_filter=SafePrime   # ~1 min
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>

#include "libs/cggmp/aux_info.h"
#include "libs/cggmp/fixed_base.h"
#include "libs/cggmp/keygen.h"
#include "libs/cggmp/params.h"
#include "libs/cggmp/presign.h"
#include "libs/cggmp/primes.h"
#include "libs/cggmp/signing.h"
#include "libs/cggmp/simulator.h"
#include "libs/cggmp/testing.h"
#include "libs/cggmp/zk.h"

namespace cggmp {
namespace {

// Returns the party indices 0 to n-1, so range(3) gives {0, 1, 2} and range(0) an empty list. The
// protocol runs pass it to the simulator as the list of parties, and presign() also takes it as
// the signer set.
std::vector<std::uint16_t> range(std::uint16_t n) {
  std::vector<std::uint16_t> v(n);
  for (std::uint16_t k = 0; k < n; ++k) v[k] = k;
  return v;
}

// Builds the keys of all the fixture parties on the first call and keeps them for the rest of the
// process, so no benchmark has to search for primes to get a key. The vector is not changed after
// that, so the returned reference stays valid. An index of testing::kFixtureParties or more throws
// from at().
const PaillierSecret& key(std::size_t k) {
  static std::vector<PaillierSecret> keys = [] {
    std::vector<PaillierSecret> v;
    for (std::size_t i = 0; i < testing::kFixtureParties; ++i) {
      auto [p, q] = testing::fixture_primes(i);
      v.emplace_back(p, q);
    }
    return v;
  }();
  return keys.at(k);
}

// Keeps the public ring-Pedersen parameters by party index, made from the key of the same index;
// the first call therefore also builds the keys. The secret half of generate_ring_pedersen's
// result is dropped here, so a benchmark that has to prove something about the parameters
// generates its own pair.
const RingPedersen& ring(std::size_t k) {
  static std::vector<RingPedersen> rps = [] {
    std::vector<RingPedersen> v;
    for (std::size_t i = 0; i < testing::kFixtureParties; ++i) v.push_back(generate_ring_pedersen(key(i)).first);
    return v;
  }();
  return rps.at(k);
}

// Takes its own copy of the samples because it sorts them. The samples must not be empty, since
// size() - 1 would wrap around.
double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  // The position is rounded down and nothing is interpolated: for 30 samples and q = 0.95 it is
  // 0.95 * 29 = 27.55, so index 27, the third largest sample.
  return v[static_cast<std::size_t>(q * (v.size() - 1))];
}

// ------------------------------------------------------------------ safe primes

void BM_SafePrime1536(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(generate_safe_prime(kPaillierPrimeBits));
}
// The search time varies from prime to prime, so each repetition times exactly one prime and the
// statistics run over 30 separate samples. More iterations per repetition would average the slow
// searches away and hide the tail that p95 and max are there to show.
BENCHMARK(BM_SafePrime1536)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(30)
    ->ComputeStatistics("p95", [](const std::vector<double>& v) { return percentile(v, 0.95); })
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ReportAggregatesOnly(true);

// Both primes of one party, on two threads, as key generation does it.
void BM_PaillierPrimePair(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(generate_paillier_primes());
}
// Wall time is the figure that matters because the two searches run side by side: the pair is
// ready when the slower one ends.
BENCHMARK(BM_PaillierPrimePair)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(10)->UseRealTime()
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->ReportAggregatesOnly(true);

// ------------------------------------------------------------------ Paillier vs the floor

void BM_Floor_MpzPowm_N2_expN(benchmark::State& state) {
  // Computes r^N mod N^2, the exponentiation that dominates a Paillier encryption, with nothing
  // around it. The distance between this and BM_PaillierEncrypt is what the library adds.
  const auto& pk = key(0).pub();
  Int r = random_unit(pk.n), out;
  for (auto _ : state) {
    mpz_powm(out.get_mpz_t(), r.get_mpz_t(), pk.n.get_mpz_t(), pk.nn.get_mpz_t());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Floor_MpzPowm_N2_expN)->Unit(benchmark::kMillisecond);

void BM_PaillierEncrypt(benchmark::State& state) {
  const auto& pk = key(0).pub();
  Int m = random_pm_bits(256), r = random_unit(pk.n);
  for (auto _ : state) benchmark::DoNotOptimize(pk.encrypt(m, r));
}
BENCHMARK(BM_PaillierEncrypt)->Unit(benchmark::kMillisecond);

// Encrypts the same kind of input as BM_PaillierEncrypt but through the secret key's own encrypt,
// so the two times show what the holder of the key gains over a peer who has just the public half.
void BM_PaillierEncryptCrt(benchmark::State& state) {
  const auto& sk = key(0);
  Int m = random_pm_bits(256), r = random_unit(sk.pub().n);
  for (auto _ : state) benchmark::DoNotOptimize(sk.encrypt(m, r));
}
BENCHMARK(BM_PaillierEncryptCrt)->Unit(benchmark::kMillisecond);

void BM_PaillierDecrypt(benchmark::State& state) {
  const auto& sk = key(0);
  // The ciphertext is made once, before the loop, so that decryption alone is timed.
  Int c = sk.pub().encrypt(random_pm_bits(1500)).first;
  for (auto _ : state) benchmark::DoNotOptimize(sk.decrypt(c));
}
BENCHMARK(BM_PaillierDecrypt)->Unit(benchmark::kMillisecond);

void BM_PaillierMulSecret256(benchmark::State& state) {
  const auto& pk = key(0).pub();
  // Multiplying under encryption: c holds 5, so the result holds 5 * k. The size of k, 256 bits
  // here, is the exponent size and drives the cost.
  Int c = pk.encrypt(Int(5)).first, k = random_bits(256);
  for (auto _ : state) benchmark::DoNotOptimize(pk.mul(k, c));
}
BENCHMARK(BM_PaillierMulSecret256)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------------ one public base, many exponents

// What a Πprm verifier computes: t^z_i mod N for 128 public z_i < N, by mpz_powm and by a table of t's
// powers (rows, cols of the comb; the table is built inside the loop, once per 128 exponents).
std::vector<Int> prm_like_exponents(const Int& n) {
  std::vector<Int> z(kRepetitions);
  for (auto& x : z) x = random_below(n);
  return z;
}

void BM_SameBase128_Powm(benchmark::State& state) {
  const auto& rp = ring(0);
  // Drawn ahead of the loop, so the random numbers are not part of the time.
  const auto z = prm_like_exponents(rp.n);
  // One iteration covers the whole batch of exponents, here and in the table variant, so the two
  // times compare directly; divide by the batch size for one power.
  for (auto _ : state)
    for (const auto& e : z) benchmark::DoNotOptimize(powm(rp.t, e, rp.n));
}
BENCHMARK(BM_SameBase128_Powm)->Unit(benchmark::kMillisecond);

void BM_SameBase128_Table(benchmark::State& state) {
  const auto& rp = ring(0);
  const auto z = prm_like_exponents(rp.n);
  const auto rows = static_cast<unsigned>(state.range(0));
  const auto cols = static_cast<unsigned>(state.range(1));
  // Declared outside the loop because each table dies with its iteration, while the counter is set
  // afterwards.
  std::size_t bytes = 0;
  for (auto _ : state) {
    FixedBasePowm table(rp.t, rp.n, bit_length(rp.n), rows, cols);
    for (const auto& e : z) benchmark::DoNotOptimize(table.pow(e));
    bytes = table.table_bytes();
  }
  state.counters["table_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SameBase128_Table)->Args({6, 2})->Args({8, 4})->Args({10, 4})->Args({12, 2})->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------------ proofs (prover 0, verifier 1)

ProofContext ctx() {
  // Each call yields the same context, which the proofs need: a prover and a verifier that
  // disagree on it would not derive the same challenge. Being static, the bytes also outlive every
  // context handed out.
  static const std::vector<std::uint8_t> rid(32, 1);
  return ProofContext{"bench", 0, 1, rid};
}

// Gives the size of a proof on the wire by encoding it into a scratch Writer; it works for any
// type with an encode(Writer&) member.
template <class P>
std::size_t encoded_size(const P& p) {
  Writer w;
  p.encode(w);
  return w.size();
}

void BM_ProveEnc(benchmark::State& state) {
  Int k = random_bits(256);
  // The proof's witness is k together with rho, the randomness of this very encryption, so K and
  // rho have to come from the same call. The prover uses its own key 0 and the ring-Pedersen
  // parameters of the verifier, party 1.
  auto [K, rho] = key(0).encrypt(k);
  zk::EncProof p;
  for (auto _ : state) p = zk::enc_prove(ctx(), ring(1), key(0), K, k, rho);
  state.counters["bytes"] = static_cast<double>(encoded_size(p));
}
BENCHMARK(BM_ProveEnc)->Unit(benchmark::kMillisecond);

void BM_VerifyEnc(benchmark::State& state) {
  Int k = random_bits(256);
  auto [K, rho] = key(0).encrypt(k);
  auto p = zk::enc_prove(ctx(), ring(1), key(0), K, k, rho);
  for (auto _ : state) benchmark::DoNotOptimize(zk::enc_verify(ctx(), ring(1), key(0).pub(), K, p));
}
BENCHMARK(BM_VerifyEnc)->Unit(benchmark::kMillisecond);

void BM_ProveVerifyLogStar(benchmark::State& state) {
  Int x = random_bits(256);
  auto [C, rho] = key(0).encrypt(x);
  // The statement ties two forms of one secret together: C encrypts x and X is x times the
  // generator. Both must be built from the same x or the proof would not verify.
  Point X = mul_base(x);
  zk::LogStarProof p;
  for (auto _ : state) {
    p = zk::log_star_prove(ctx(), ring(1), key(0), C, X, Point::generator(), x, rho);
    benchmark::DoNotOptimize(zk::log_star_verify(ctx(), ring(1), key(0).pub(), C, X, Point::generator(), p));
  }
  state.counters["bytes"] = static_cast<double>(encoded_size(p));
}
BENCHMARK(BM_ProveVerifyLogStar)->Unit(benchmark::kMillisecond);

void BM_ProveVerifyAffG(benchmark::State& state) {
  const auto& pj = key(1).pub();
  const auto& pi = key(0).pub();
  Int C = pj.encrypt(random_bits(256)).first, x = random_bits(256), y = random_pm_bits(1280);
  auto [ey, rho] = pj.encrypt(y);
  // D is computed under the verifier's key pj: if C holds c, D holds c * x + y. With c = 3, x = 4
  // and y = -5 that is 7. The proof shows that D was formed this way, with the x behind X and the
  // y behind Y.
  Int D = pj.add(pj.mul(x, C), ey);
  // The same y once more, now under the prover's own key and with separate randomness. The prover
  // therefore needs both rho, from the encryption under pj, and rho_y.
  auto [Y, rho_y] = key(0).encrypt(y);
  Point X = mul_base(x);
  zk::AffGStatement st{pj, pi, C, D, Y, X};
  zk::AffGProof p;
  for (auto _ : state) {
    p = zk::aff_g_prove(ctx(), ring(1), st, key(0), x, y, rho, rho_y);
    benchmark::DoNotOptimize(zk::aff_g_verify(ctx(), ring(1), st, p));
  }
  state.counters["bytes"] = static_cast<double>(encoded_size(p));
}
BENCHMARK(BM_ProveVerifyAffG)->Unit(benchmark::kMillisecond);

void BM_ProveVerifyMod(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto p = zk::mod_prove(ctx(), key(0));
    benchmark::DoNotOptimize(zk::mod_verify(ctx(), key(0).pub().n, p.value()));
    // The proof lives only inside the iteration, so its size is taken here, within the timed part.
    bytes = encoded_size(p.value());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ProveVerifyMod)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProveVerifyPrm(benchmark::State& state) {
  // A fresh pair rather than ring(0), because the prover needs lambda, the secret that links the
  // two public bases, and ring() does not keep it.
  auto [rp, lambda] = generate_ring_pedersen(key(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto p = zk::prm_prove(ctx(), rp, key(0), lambda);
    benchmark::DoNotOptimize(zk::prm_verify(ctx(), rp, p));
    bytes = encoded_size(p);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ProveVerifyPrm)->Unit(benchmark::kMillisecond)->UseRealTime();

// Verification alone: what each receiver of aux-info pays per peer.
void BM_VerifyPrm(benchmark::State& state) {
  auto [rp, lambda] = generate_ring_pedersen(key(0));
  const auto p = zk::prm_prove(ctx(), rp, key(0), lambda);
  for (auto _ : state) {
    auto ok = zk::prm_verify(ctx(), rp, p);
    // A failed check marks the run as an error, so that the time of a rejected proof is not
    // reported as the cost of verifying.
    if (!ok) state.SkipWithError(ok.error().c_str());
  }
}
BENCHMARK(BM_VerifyPrm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProveVerifyFac(benchmark::State& state) {
  zk::FacProof p;
  for (auto _ : state) {
    p = zk::fac_prove(ctx(), ring(1), key(0));
    benchmark::DoNotOptimize(zk::fac_verify(ctx(), ring(1), key(0).pub().n, p));
  }
  state.counters["bytes"] = static_cast<double>(encoded_size(p));
}
BENCHMARK(BM_ProveVerifyFac)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------------ whole protocols (simulator)

void BM_Keygen(benchmark::State& state) {
  auto t = static_cast<std::uint16_t>(state.range(0));
  auto n = static_cast<std::uint16_t>(state.range(1));
  for (auto _ : state) {
    // The parties are built anew for every run, inside the timed loop, so the time includes their
    // creation. All of them must be given the same session name, t and n.
    std::vector<Keygen> ps;
    for (std::uint16_t i = 0; i < n; ++i) ps.push_back(Keygen::create("bench-keygen", i, t, n).value());
    auto r = testing::run<CoreKeyShare>(ps, range(n));
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.counters["parties"] = n;
}
// The arguments are the threshold and then the party count: {2, 3} is 2 of 3. Process CPU time is
// measured so that work done on other threads is counted too.
BENCHMARK(BM_Keygen)->Args({2, 3})->Args({3, 5})->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// Runs the aux-info protocol for n parties on ready-made fixture primes. BM_AuxInfo therefore
// leaves out the prime search, which BM_PaillierPrimePair measures separately.
std::vector<AuxInfo> run_aux(std::uint16_t n) {
  std::vector<AuxInfoGen> ps;
  for (std::uint16_t i = 0; i < n; ++i) {
    auto [p, q] = testing::fixture_primes(i);
    ps.push_back(AuxInfoGen::create("bench-aux", i, n, p, q).value());
  }
  return testing::run<AuxInfo>(ps, range(n)).value();
}

void BM_AuxInfo(benchmark::State& state) {
  auto n = static_cast<std::uint16_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(run_aux(n));
  state.counters["parties"] = n;
}
BENCHMARK(BM_AuxInfo)->Arg(3)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(2);

// Runs key generation and aux-info separately and joins their results by index, so element i of
// both must belong to party i. Each half is moved into the finished share.
std::vector<KeyShare> make_shares(std::uint16_t t, std::uint16_t n) {
  std::vector<Keygen> kg;
  for (std::uint16_t i = 0; i < n; ++i) kg.push_back(Keygen::create("bench-keygen", i, t, n).value());
  auto cores = testing::run<CoreKeyShare>(kg, range(n)).value();
  auto aux = run_aux(n);
  std::vector<KeyShare> out;
  for (std::uint16_t i = 0; i < n; ++i) out.push_back(combine_key_share(std::move(cores[i]), std::move(aux[i])).value());
  return out;
}

// Makes the shares for each (t, n) once and lets the presigning and signing benchmarks reuse them.
// An empty entry means not made yet. The returned reference survives later insertions because
// std::map does not move its elements. There is no lock; the callers here run on a single thread.
const std::vector<KeyShare>& shares(std::uint16_t t, std::uint16_t n) {
  static std::map<std::pair<int, int>, std::vector<KeyShare>> cache;
  auto& s = cache[{t, n}];
  if (s.empty()) s = make_shares(t, n);
  return s;
}

// Runs one presigning among the first t parties and returns one presignature per signer. Every
// signer is given the same signer list, and the shares are just read, so they serve for any number
// of runs.
std::vector<Presignature> presign(const std::vector<KeyShare>& ks, std::uint16_t t) {
  auto signers = range(t);
  std::vector<Presign> ps;
  for (auto s : signers) ps.push_back(Presign::create("bench-presign", ks[s], signers).value());
  return testing::run<Presignature>(ps, signers).value();
}

void BM_Presign(benchmark::State& state) {
  auto t = static_cast<std::uint16_t>(state.range(0));
  auto n = static_cast<std::uint16_t>(state.range(1));
  // Fetched before the loop, so a first call that has to create the shares is not timed.
  const auto& ks = shares(t, n);
  for (auto _ : state) benchmark::DoNotOptimize(presign(ks, t));
  state.counters["signers"] = t;
}
BENCHMARK(BM_Presign)->Args({2, 3})->Args({3, 5})->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_OnlineSign(benchmark::State& state) {
  auto t = static_cast<std::uint16_t>(state.range(0));
  auto n = static_cast<std::uint16_t>(state.range(1));
  const auto& ks = shares(t, n);
  const Point y = ks[0].core.shared_public_key;
  std::array<std::uint8_t, 32> hash;
  randombytes_buf(hash.data(), hash.size());
  std::vector<std::vector<Presignature>> stock;
  for (int k = 0; k < 4; ++k) stock.push_back(presign(ks, t));
  // Each iteration rebuilds a presignature from stored JSON and signs the same hash with it; reusing
  // a presignature for the same message gives the same signature and reveals nothing, which is the
  // only reason a benchmark may do it.
  std::vector<std::vector<std::string>> texts;
  for (auto& s : stock) {
    std::vector<std::string> v;
    // The string is copied out of the view within this statement, while the temporary that owns
    // the JSON text is still alive.
    for (auto& p : s) v.emplace_back(presignature_to_json(p).view());
    texts.push_back(std::move(v));
  }
  std::size_t at = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Presignature> ps;
    // Takes all t presignatures from one presigning run, since parts of different runs do not fit
    // together. The index cycles through the four stored runs: iterations 0 to 3 use runs 0 to 3,
    // and iteration 4 starts again at run 0. Parsing happens while the clock is paused.
    for (auto& txt : texts[at++ % texts.size()]) ps.push_back(presignature_from_json(txt).value());
    state.ResumeTiming();
    std::vector<PartialSignature> partials;
    // issue_partial consumes its presignature, which is why ps has to be rebuilt each time. The
    // timed part covers the partials of all t signers plus one combine, so it is more than a
    // single signer's work.
    for (auto& p : ps) partials.push_back(issue_partial(std::move(p), hash));
    auto sig = combine(partials, y, hash);
    if (!sig) state.SkipWithError(sig.error().c_str());
  }
}
BENCHMARK(BM_OnlineSign)->Args({2, 3})->Args({3, 5})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace cggmp

BENCHMARK_MAIN();
