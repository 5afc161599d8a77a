// End-to-end signing through a 2-of-3 committee of in-process agents on loopback: NodeCommand in at
// the coordinator, SigningComplete out on its event bus. The clock stops when the coordinator's own
// completion event arrives, not at the 2 s shared-state tick, so the figures are the agents' work
// and their gossip round trips.
//
//   SignLatency/Ed25519     one request at a time; p50 and p99 of request-to-signature (ms)
//   SignThroughput/Ed25519  bursts of 64 requests; completed signatures per second
//
// (secp256k1 wallets are made by threshold-ECDSA key generation, which the agent does not run yet.)
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/node/committee_rig.h"

namespace {

using namespace std::chrono_literals;
using tallowmar::node::testing::Committee;
namespace rest = tallowmar::api::rest;
using Clock = std::chrono::steady_clock;

struct Bench {
  std::unique_ptr<Committee> committee;
  std::string wallet;
  std::uint64_t next_request = 0;
};

Bench& bench() {
  static Bench b = [] {
    Bench out;
    out.committee = std::make_unique<Committee>(3, /*threads=*/3);  // one thread per agent
    if (!out.committee->fully_connected(30s)) throw std::runtime_error("committee did not connect");
    for (int attempt = 0; attempt < 3; ++attempt) {
      out.wallet = "bench-ed-" + std::to_string(attempt);
      rest::InitiateDkg dkg;
      dkg.wallet_id = out.wallet;
      dkg.participants = out.committee->peer_ids();
      dkg.curve = "ed25519";
      dkg.threshold = 2;
      out.committee->agent(0).commands->send(std::move(dkg));
      bool made = Committee::wait_until(
          [&] {
            for (std::size_t i = 0; i < 3; ++i) {
              auto ids = out.committee->read(i, [](rest::SharedState& s) { return s.wallet_ids; });
              if (std::find(ids.begin(), ids.end(), out.wallet) == ids.end()) return false;
            }
            return true;
          },
          30s);
      if (made) return out;
    }
    throw std::runtime_error("key generation did not complete");
  }();
  return b;
}

// Completion instants of `ids` from the coordinator's bus (polled; a poll costs a few µs).
std::map<std::string, Clock::time_point> await_completions(rest::EventReceiver& events, std::vector<std::string> ids,
                                                           std::chrono::seconds limit) {
  std::map<std::string, Clock::time_point> done;
  std::set<std::string> wanted(ids.begin(), ids.end());
  const auto end = Clock::now() + limit;
  while (done.size() < wanted.size() && Clock::now() < end) {
    auto item = events.try_recv();
    if (!item) {
      std::this_thread::sleep_for(20us);
      continue;
    }
    auto* bus = std::get_if<rest::BusItem>(&*item);
    if (!bus) continue;
    if (auto* c = std::get_if<rest::ev::SigningComplete>(&(*bus)->event); c && wanted.contains(c->request_id))
      done.emplace(c->request_id, Clock::now());
  }
  return done;
}

std::vector<std::uint8_t> message_for(std::uint64_t n) {
  std::string text = "bench message " + std::to_string(n);
  return {text.begin(), text.end()};
}

void SignLatency(benchmark::State& state) {
  auto& b = bench();
  auto& coordinator = b.committee->agent(1);
  std::vector<double> ms;
  for (auto _ : state) {
    const std::string id = "lat-" + std::to_string(b.next_request++);
    auto request = b.committee->sign_request(id, b.wallet, message_for(b.next_request));
    const auto sent = Clock::now();
    coordinator.commands->send(std::move(request));
    auto done = await_completions(*coordinator.events, {id}, 30s);
    if (done.empty()) {
      state.SkipWithError("a signature did not complete");
      break;
    }
    const std::chrono::duration<double> took = done.begin()->second - sent;
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000.0);
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(SignLatency)->Name("SignLatency/Ed25519")->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

void SignThroughput(benchmark::State& state) {
  auto& b = bench();
  auto& coordinator = b.committee->agent(1);
  const std::size_t burst = static_cast<std::size_t>(state.range(0));
  std::uint64_t signed_total = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<rest::RequestSignature> requests;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < burst; ++i) {
      ids.push_back("tput-" + std::to_string(b.next_request++));
      requests.push_back(b.committee->sign_request(ids.back(), b.wallet, message_for(b.next_request)));
    }
    const auto sent = Clock::now();
    for (auto& r : requests) coordinator.commands->send(std::move(r));
    auto done = await_completions(*coordinator.events, ids, 60s);
    const auto last = done.empty() ? Clock::now()
                                   : std::max_element(done.begin(), done.end(), [](auto& a, auto& c) {
                                       return a.second < c.second;
                                     })->second;
    const std::chrono::duration<double> took = last - sent;
    state.SetIterationTime(took.count());
    signed_total += done.size();
    seconds += took.count();
    if (done.size() < burst) {
      state.SkipWithError("not every signature of the burst completed");
      break;
    }
  }
  if (seconds > 0) state.counters["signatures_per_s"] = static_cast<double>(signed_total) / seconds;
}
BENCHMARK(SignThroughput)->Name("SignThroughput/Ed25519")->Arg(64)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);  // the agents' info lines would drown the table
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
