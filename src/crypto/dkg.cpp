/*
 * Turns each refusal reason into its text and decides whether a member list and threshold may
 * start a key generation. The check returns the first problem it meets, so the order of its tests
 * decides which text is shown when several apply.
 */
#include "src/crypto/dkg.h"

#include <set>
#include <string_view>

namespace tallowmar::crypto::dkg {
namespace {
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string to_string(const DkgError& error) {
  // std::visit needs a lambda for each alternative and one common return type, hence the
  // std::string around fixed texts. A new alternative in DkgError without a lambda here does not
  // compile.
  return std::visit(
      Overload{
          [](const InvalidParticipantCount& e) {
            return "Invalid participant count: need at least " + std::to_string(e.minimum) + ", got " +
                   std::to_string(e.actual);
          },
          [](const InvalidThreshold&) { return std::string{"Threshold must be <= participant count"}; },
          [](const MissingRound1Package&) { return std::string{"Missing round1 package from participant"}; },
          [](const InvalidCommitment&) { return std::string{"Invalid commitment from participant"}; },
          [](const Protocol& e) { return "DKG protocol error: " + e.message; },
          [](const ZeroThreshold&) { return std::string{"Threshold must be at least 1"}; },
          [](const NoParticipants&) { return std::string{"Participant list is empty"}; },
          [](const DuplicateParticipant&) { return std::string{"Participant list names a member more than once"}; },
      },
      error);
}

std::optional<DkgError> check_parameters(std::span<const std::string> participants, std::uint16_t threshold) {
  if (participants.empty()) return NoParticipants{};
  // The views point into the caller's strings, which outlive this set.
  std::set<std::string_view> seen;
  for (const auto& p : participants)
    if (!seen.insert(p).second) return DuplicateParticipant{};
  if (threshold == 0) return ZeroThreshold{};
  // A committee size that does not fit the wire's 16 bits is as wrong as a too-small one.
  const auto n = participants.size() > 0xffff ? std::uint16_t{0xffff} : static_cast<std::uint16_t>(participants.size());
  // Tested before the minimum size: one member with threshold 2 gets the threshold error, while
  // one member with threshold 1 gets "need at least 2, got 1".
  if (n < threshold) return InvalidThreshold{};
  if (n < 2) return InvalidParticipantCount{2, n};
  return std::nullopt;
}

}  // namespace tallowmar::crypto::dkg
