// End-to-end signing of a 2-of-3 committee of three agent processes on loopback: signatures per
// second and request-to-signature latency (p50, p99), Ed25519 (FROST) and secp256k1 (threshold
// ECDSA).
//
// Times are the agent's own: each request's "Broadcast sign request {id}" line to its completion
// line in the log of the agent that took the request ("FROST SIGNING COMPLETE for request {id}",
// or for ECDSA its own combination or the final signature it received, whichever came first), so
// neither the 2 s shared-state sync nor this driver's HTTP polling is in the figures. Throughput is
// the batch size over the span from the first broadcast to the last completion. Run with
// --benchmark_repetitions for medians.
//
// The ECDSA committee generates its safe primes as production agents do and then waits until the
// presigning pool, filled by the agents' own timer (three sessions per run, 30 s back-off), holds a
// presignature for every request of the batch at both presigning parties; the fill rate it saw is
// reported as presignatures per minute per wallet (from the third stored presignature to the last,
// so the first 30 s wait after key generation is left out).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/committee.h"

namespace {
using namespace std::chrono_literals;

// Microseconds since the epoch of a log line's "2026-12-15T08:11:56.215021Z" stamp.
std::int64_t stamp_us(const std::string& line) {
  std::tm tm{};
  std::istringstream in(line.substr(0, 19));
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  std::int64_t s = static_cast<std::int64_t>(timegm(&tm));
  std::int64_t us = std::stoll(line.substr(20, 6));
  return s * 1'000'000 + us;
}

// request id -> time of the first line that contains `tag` followed by the id.
std::map<std::string, std::int64_t> times_of(const std::string& log, const std::string& tag) {
  std::map<std::string, std::int64_t> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    auto at = line.find(tag);
    if (at == std::string::npos || line.size() < 27) continue;
    std::string id = line.substr(at + tag.size(), 36);
    out.emplace(id, stamp_us(line));
  }
  return out;
}

void EndToEndEd25519(benchmark::State& state) {
  const auto batch = static_cast<std::size_t>(state.range(0));
  e2e::Committee committee;
  auto address = committee.create_wallet("bench-ed25519", "ed25519");
  if (!address) {
    state.SkipWithError("key generation failed");
    return;
  }
  std::vector<double> latencies_ms;
  double rate = 0;
  for (auto _ : state) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < batch; ++i) {
      auto r = e2e::http("POST", committee[0].api("/sign"),
                         nlohmann::json{{"wallet_id", "bench-ed25519"}, {"message", "0x" + std::to_string(1000 + i)}}.dump());
      auto doc = nlohmann::json::parse(r.body, nullptr, false);
      if (doc.is_object() && doc.contains("request_id")) ids.push_back(doc["request_id"].get<std::string>());
    }
    std::map<std::string, std::int64_t> start, done;
    harness::wait_until(
        [&] {
          const std::string log = committee[0].agent->output();
          done = times_of(log, "FROST SIGNING COMPLETE for request ");
          start = times_of(log, "Broadcast sign request ");
          return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return done.contains(id); });
        },
        120s);
    std::int64_t first = INT64_MAX, last = 0;
    for (const auto& id : ids) {
      auto s = start.find(id);
      auto d = done.find(id);
      if (s == start.end() || d == done.end()) continue;
      latencies_ms.push_back(static_cast<double>(d->second - s->second) / 1000.0);
      first = std::min(first, s->second);
      last = std::max(last, d->second);
    }
    if (last > first) rate = static_cast<double>(latencies_ms.size()) / (static_cast<double>(last - first) / 1e6);
  }
  if (latencies_ms.empty()) {
    state.SkipWithError("no signature completed");
    return;
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto pct = [&](double p) { return latencies_ms[static_cast<std::size_t>(p * static_cast<double>(latencies_ms.size() - 1))]; };
  state.counters["signatures_per_s"] = rate;
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["completed"] = static_cast<double>(latencies_ms.size());
}
BENCHMARK(EndToEndEd25519)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

std::size_t count_of(const std::string& text, const std::string& tag) {
  std::size_t n = 0;
  for (auto at = text.find(tag); at != std::string::npos; at = text.find(tag, at + tag.size())) ++n;
  return n;
}

// Log stamps of every line containing `tag`, in order.
std::vector<std::int64_t> stamps_of(const std::string& log, const std::string& tag) {
  std::vector<std::int64_t> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (line.find(tag) != std::string::npos && line.size() >= 27) out.push_back(stamp_us(line));
  return out;
}

void EndToEndEcdsa(benchmark::State& state) {
  const auto batch = static_cast<std::size_t>(state.range(0));
  const std::string wallet = "bench-ecdsa";
  e2e::Committee committee;
  auto address = committee.create_wallet(wallet, "secp256k1", 600s);
  if (!address) {
    state.SkipWithError("key generation failed");
    return;
  }
  // Party indices follow the sorted peer ids; parties 0 and 1 presign, party 2 never holds any.
  auto ids = committee.peer_ids();
  auto sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  auto member = [&](std::size_t party) {
    return static_cast<std::size_t>(std::find(ids.begin(), ids.end(), sorted[party]) - ids.begin());
  };
  const std::size_t p0 = member(0), p1 = member(1), taker = member(2);
  const std::string stored = "complete for wallet " + wallet + " — adding to pool";
  if (!harness::wait_until(
          [&] {
            return count_of(committee[p0].agent->output(), stored) >= batch &&
                   count_of(committee[p1].agent->output(), stored) >= batch;
          },
          std::chrono::seconds(60 + 20 * batch))) {
    state.SkipWithError("the presignature pool did not fill");
    return;
  }
  const auto fills = stamps_of(committee[p0].agent->output(), stored);
  const double fill_per_min =
      fills.size() > 3 ? 60e6 * static_cast<double>(fills.size() - 3) / static_cast<double>(fills.back() - fills[2]) : 0;

  std::vector<double> latencies_ms;
  double rate = 0;
  for (auto _ : state) {
    std::vector<std::string> requests;
    for (std::size_t i = 0; i < batch; ++i) {
      char digest[65];
      std::snprintf(digest, sizeof digest, "%064zx", 0xec0000 + i);  // 32 bytes: signed as they are
      auto r = e2e::http("POST", committee[taker].api("/sign"),
                         nlohmann::json{{"wallet_id", wallet}, {"message", std::string("0x") + digest}}.dump());
      auto doc = nlohmann::json::parse(r.body, nullptr, false);
      if (doc.is_object() && doc.contains("request_id")) requests.push_back(doc["request_id"].get<std::string>());
    }
    std::map<std::string, std::int64_t> start, combined, received;
    harness::wait_until(
        [&] {
          const std::string log = committee[taker].agent->output();
          start = times_of(log, "Broadcast sign request ");
          combined = times_of(log, "ECDSA signing complete for ");
          received = times_of(log, "Received ECDSA final signature for ");
          return std::all_of(requests.begin(), requests.end(),
                             [&](const std::string& id) { return combined.contains(id) || received.contains(id); });
        },
        120s);
    std::int64_t first = INT64_MAX, last = 0;
    for (const auto& id : requests) {
      auto s = start.find(id);
      if (s == start.end()) continue;
      std::int64_t done = INT64_MAX;
      if (auto c = combined.find(id); c != combined.end()) done = c->second;
      if (auto f = received.find(id); f != received.end()) done = std::min(done, f->second);
      if (done == INT64_MAX) continue;
      latencies_ms.push_back(static_cast<double>(done - s->second) / 1000.0);
      first = std::min(first, s->second);
      last = std::max(last, done);
    }
    if (last > first) rate = static_cast<double>(latencies_ms.size()) / (static_cast<double>(last - first) / 1e6);
  }
  if (latencies_ms.empty()) {
    state.SkipWithError("no signature completed");
    return;
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto pct = [&](double p) { return latencies_ms[static_cast<std::size_t>(p * static_cast<double>(latencies_ms.size() - 1))]; };
  state.counters["signatures_per_s"] = rate;
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["completed"] = static_cast<double>(latencies_ms.size());
  state.counters["presigs_per_min_wallet"] = fill_per_min;
}
BENCHMARK(EndToEndEcdsa)->Arg(15)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
