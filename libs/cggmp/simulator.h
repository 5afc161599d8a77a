// An in-process network for the protocol state machines: every outgoing message is queued, the
// queue is shuffled before each delivery, and each party gets its messages with the right
// broadcast flag. The tests' main tool; also used by the benchmarks.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "libs/cggmp/round.h"

namespace cggmp::testing {

struct InFlight {
  std::uint16_t from;
  std::uint16_t to;
  bool broadcast;
  std::vector<std::uint8_t> payload;
};

// Runs parties (indexed by `ids`) to completion. `P` has start() and on_message(); T is its output.
// `tamper`, if set, may rewrite or drop (return false) any message before delivery.
template <class T, class P>
base::Result<std::vector<T>> run(std::vector<P>& parties, const std::vector<std::uint16_t>& ids,
                                 std::uint64_t seed = 1,
                                 std::function<bool(InFlight&)> tamper = {}) {
  std::mt19937_64 rng(seed);  // message order only; no secret comes from it
  std::vector<InFlight> queue;
  auto post = [&](std::uint16_t from, std::vector<Outgoing> out) {
    for (auto& o : out) {
      if (o.is_broadcast()) {
        for (auto to : ids)
          if (to != from) queue.push_back({from, to, true, o.payload});
      } else {
        queue.push_back({from, *o.to, false, std::move(o.payload)});
      }
    }
  };
  for (std::size_t k = 0; k < parties.size(); ++k) {
    auto out = parties[k].start();
    if (!out) return base::Error{"party " + std::to_string(ids[k]) + " start: " + out.error()};
    post(ids[k], std::move(out).value());
  }
  std::vector<std::optional<T>> results(parties.size());
  while (!queue.empty()) {
    std::uniform_int_distribution<std::size_t> pick(0, queue.size() - 1);
    std::size_t at = pick(rng);
    InFlight msg = std::move(queue[at]);
    queue[at] = std::move(queue.back());
    queue.pop_back();
    if (tamper && !tamper(msg)) continue;
    std::size_t k = std::find(ids.begin(), ids.end(), msg.to) - ids.begin();
    auto step = parties[k].on_message(msg.from, msg.broadcast, msg.payload);
    if (!step) return base::Error{"party " + std::to_string(msg.to) + ": " + step.error()};
    post(msg.to, std::move(step.value().out));
    if (step.value().done) results[k] = std::move(step.value().done);
  }
  std::vector<T> out;
  for (std::size_t k = 0; k < results.size(); ++k) {
    if (!results[k]) return base::Error{"party " + std::to_string(ids[k]) + " did not finish"};
    out.push_back(std::move(*results[k]));
  }
  return out;
}

}  // namespace cggmp::testing
