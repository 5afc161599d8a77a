// What every protocol state machine here shares.
//
// A protocol is a pure, synchronous object: start() gives the first outgoing messages, and each
// on_message(sender, is_broadcast, payload) gives more, or the result once the last round is in.
// Nothing here does I/O or keeps time; the caller moves bytes and enforces deadlines. Every payload
// starts with two bytes, the protocol kind and the round number, so one transport field can carry
// them all and a message can never be taken for another round.
//
// Exactly one message per (round, sender) is kept. The same bytes again (gossip delivers twice) are
// ignored; different bytes for a round already held are equivocation and end the run with an
// error. Messages for later rounds wait in the book until their round comes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/result.h"

namespace cggmp {

struct Outgoing {
  std::optional<std::uint16_t> to;  // std::nullopt: broadcast to every party
  std::vector<std::uint8_t> payload;
  bool is_broadcast() const { return !to.has_value(); }
};

template <class T>
struct Step {
  std::vector<Outgoing> out;
  std::optional<T> done;  // set once, with the run's output
};

enum class ProtocolKind : std::uint8_t { kKeygen = 1, kAuxInfo = 2, kPresign = 3 };

// Round numbers, as they travel in a payload's header.
inline constexpr std::uint8_t kR1 = 1, kR2 = 2, kR3 = 3, kR4 = 4;

// Parties 0..n-1, for runs in which every party takes part in every round.
std::vector<std::uint16_t> all_parties(std::uint16_t n);
// How errors name a party of such a run: "party 2".
std::string party_name(std::uint16_t j);

// The received messages of one run, per round and sender.
class RoundBook {
 public:
  RoundBook(ProtocolKind kind, std::vector<std::uint16_t> parties, std::uint16_t self)
      : kind_(kind), parties_(std::move(parties)), self_(self) {}

  // Declares whether messages of `round` travel as broadcast (true) or point-to-point.
  void expect(std::uint8_t round, bool broadcast) { broadcast_[round] = broadcast; }

  // Checks the header and the sender and files the body. Returns the round number it filed.
  base::Result<std::uint8_t> file(std::uint16_t sender, bool is_broadcast, std::span<const std::uint8_t> payload);

  bool complete(std::uint8_t round) const;
  // The body from `sender` for `round`; the round must be complete.
  std::span<const std::uint8_t> body(std::uint8_t round, std::uint16_t sender) const;

  std::vector<std::uint8_t> header(std::uint8_t round) const {
    return {static_cast<std::uint8_t>(kind_), round};
  }
  const std::vector<std::uint16_t>& parties() const { return parties_; }
  std::uint16_t self() const { return self_; }

 private:
  ProtocolKind kind_;
  std::vector<std::uint16_t> parties_;
  std::uint16_t self_;
  std::map<std::uint8_t, bool> broadcast_;
  std::map<std::uint8_t, std::map<std::uint16_t, std::vector<std::uint8_t>>> got_;
};

// Builds a payload: header then body.
std::vector<std::uint8_t> make_payload(const RoundBook& book, std::uint8_t round, std::vector<std::uint8_t> body);

// The driving every state machine here shares, so that only its rounds differ. Each protocol keeps
// its book, the round it waits for (`next_round`, 0 before the start) and whether it has finished,
// and hands its own round logic to these.

// Runs `one_round(step)` for as long as the run is not over and the book holds the whole of the
// round it waits for: messages that came early are used as soon as their round comes. A round moves
// `next_round` on (or sets `finished`); its outgoing messages and result gather in one step.
template <class T, class OneRound>
base::Result<Step<T>> advance_rounds(const RoundBook& book, const std::uint8_t& next_round, const bool& finished,
                                     OneRound&& one_round) {
  Step<T> step;
  while (!finished && book.complete(next_round)) {
    base::Result<void> r = one_round(step);
    if (!r) return std::move(r).take_error();
  }
  return step;
}

// Sends the first round's message and whatever else is due at once: round 1 may already be
// complete from messages filed before the start.
template <class Advance>
base::Result<std::vector<Outgoing>> open_first_round(const RoundBook& book, std::uint8_t& next_round,
                                                     std::uint8_t first, std::vector<std::uint8_t> body,
                                                     Advance&& advance) {
  next_round = first;
  std::vector<Outgoing> out = std::vector<Outgoing>{{std::nullopt, make_payload(book, first, std::move(body))}};
  auto more = advance();
  if (!more) return std::move(more).take_error();
  for (auto& o : more.value().out) out.push_back(std::move(o));
  return out;
}

// Files one incoming message. A finished run ignores stragglers; before the start a message only
// waits in the book, since the first round's own message does not exist yet.
template <class T, class Advance>
base::Result<Step<T>> file_and_advance(RoundBook& book, std::uint8_t next_round, bool finished, std::uint16_t sender,
                                       bool is_broadcast, std::span<const std::uint8_t> payload, Advance&& advance) {
  if (finished) return Step<T>{};
  auto filed = book.file(sender, is_broadcast, payload);
  if (!filed) return std::move(filed).take_error();
  if (next_round == 0) return Step<T>{};
  return advance();
}

}  // namespace cggmp
