/*
 * Stores the messages of one protocol run and tells when a round is full. A round must be declared
 * with expect() before file() takes messages for it. file() then sorts bodies by round and sender
 * into got_, which complete() counts and body() reads back. make_payload() writes the same two
 * header bytes that file() checks and strips.
 */
#include "libs/cggmp/round.h"

#include <algorithm>
#include <cassert>

namespace cggmp {

std::vector<std::uint16_t> all_parties(std::uint16_t n) {
  std::vector<std::uint16_t> v(n);
  for (std::uint16_t k = 0; k < n; ++k) v[k] = k;
  return v;
}

std::string party_name(std::uint16_t j) { return "party " + std::to_string(j); }

base::Result<std::uint8_t> RoundBook::file(std::uint16_t sender, bool is_broadcast,
                                           std::span<const std::uint8_t> payload) {
  if (payload.size() < 2) return base::Error{"message too short"};
  if (payload[0] != static_cast<std::uint8_t>(kind_)) return base::Error{"message of another protocol"};
  std::uint8_t round = payload[1];
  auto it = broadcast_.find(round);
  if (it == broadcast_.end()) return base::Error{"unknown round " + std::to_string(round)};
  if (it->second != is_broadcast)
    return base::Error{"round " + std::to_string(round) + " message arrived " +
                       (is_broadcast ? "as broadcast" : "point-to-point") + " but must not"};
  if (sender == self_ || std::find(parties_.begin(), parties_.end(), sender) == parties_.end())
    return base::Error{"message from party " + std::to_string(sender) + ", which is not a peer in this run"};
  auto body = payload.subspan(2);
  // Reached only once every check has passed, so a refused message leaves no entry in got_.
  auto& slot = got_[round];
  auto prev = slot.find(sender);
  if (prev != slot.end()) {
    if (std::equal(prev->second.begin(), prev->second.end(), body.begin(), body.end())) return round;
    return base::Error{"party " + std::to_string(sender) + " sent two different messages in round " +
                       std::to_string(round)};
  }
  slot.emplace(sender, std::vector<std::uint8_t>(body.begin(), body.end()));
  return round;
}

bool RoundBook::complete(std::uint8_t round) const {
  auto it = got_.find(round);
  std::size_t have = it == got_.end() ? 0 : it->second.size();
  // The extra one is this party itself, whose own messages file() refuses: a run of 3 is complete
  // at 2 bodies, a run of 1 at none.
  return have + 1 == parties_.size();
}

// The span points into got_, so it must not outlive the book; at() throws if that body was never
// filed.
std::span<const std::uint8_t> RoundBook::body(std::uint8_t round, std::uint16_t sender) const {
  const auto& v = got_.at(round).at(sender);
  return v;
}

std::vector<std::uint8_t> make_payload(const RoundBook& book, std::uint8_t round, std::vector<std::uint8_t> body) {
  auto out = book.header(round);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace cggmp
