// Why a FROST key generation is refused.
//
// The parameter check runs when a key generation is announced, before any state exists for the
// wallet. Besides the two conditions the protocol always checked (threshold above the committee
// size, fewer than two members), it refuses a zero threshold and an empty or repeated member list,
// each with its own text, since any of them would set up a key nobody can sign with as agreed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace tallowmar::crypto::dkg {

struct InvalidParticipantCount {
  std::uint16_t minimum;
  std::uint16_t actual;
};
struct InvalidThreshold {};
struct MissingRound1Package {};
struct InvalidCommitment {};
struct Protocol {
  std::string message;
};
struct ZeroThreshold {};
struct NoParticipants {};
struct DuplicateParticipant {};

using DkgError = std::variant<InvalidParticipantCount, InvalidThreshold, MissingRound1Package, InvalidCommitment,
                              Protocol, ZeroThreshold, NoParticipants, DuplicateParticipant>;

// The display text, which is also the log text.
std::string to_string(const DkgError& error);

// none when a key generation with these members and this threshold may be set up.
std::optional<DkgError> check_parameters(std::span<const std::string> participants, std::uint16_t threshold);

}  // namespace tallowmar::crypto::dkg
