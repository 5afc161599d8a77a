// What both key generations (FROST in dkg.cpp, threshold ECDSA in ecdsa.cpp) check of a start
// before it costs anything: the caps on starts, and the creator the wallet will be recorded with.
//
// Anyone on the network may publish a start that names this node, and each start it joins costs a
// run here (and a stored wallet, a nonce pool and a topic once it completes). So starts are capped:
// the committee a start names, the runs going here at once, and the starts one peer may have had
// joined within an hour. A start refused for a cap costs nothing more and is logged with the peer and
// the cap. This node's own starts come through its API, which limits its callers itself, so they
// count against no peer; they do take a running slot and obey the committee cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "libs/base/result.h"

namespace tallowmar::protocol {

// Far above any committee in use, far below what would make a run's packages a burden.
inline constexpr std::size_t kMaxDkgCommittee = 64;
// Key generations of one family running here at once.
inline constexpr std::size_t kMaxRunningDkgs = 8;
// Starts one peer may have joined here per window, of either family together.
inline constexpr std::size_t kMaxDkgStartsPerPeer = 30;
inline constexpr std::chrono::seconds kDkgStartWindow{3600};
// Peers whose starts within the window are remembered; past this, starts from further peers wait
// until old entries leave, so a flood of fresh peer ids costs bounded memory.
inline constexpr std::size_t kMaxDkgStartPeers = 4096;

class DkgStartCaps {
 public:
  using Clock = std::chrono::steady_clock;

  // `what` names the starts in the refusals ("key generations"; the reshare joins reuse the caps).
  explicit DkgStartCaps(std::string what = "key generations") : what_(std::move(what)) {}

  // Why a start from `peer` (nothing: this node's own) naming `committee_size` members, while
  // `running` runs of its family go on here, is refused; nothing when it may go ahead, and then it
  // counts against the peer from `now` on.
  std::optional<std::string> admit(const std::optional<std::string>& peer, std::size_t committee_size,
                                   std::size_t running, Clock::time_point now);

  // Starts of `peer` still counted at `now`.
  std::size_t counted(const std::string& peer, Clock::time_point now) const;

 private:
  void forget_expired(Clock::time_point now);

  std::string what_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> starts_;
};

// The creator a start carries, as the wallet records it: nothing when absent, empty or the zero
// address (a start without a creator), else the address in lower case. An error for any other text: a wallet whose
// owner no proof could ever match must not be made.
base::Result<std::optional<std::string>> start_creator(const std::optional<std::string>& creator);

}  // namespace tallowmar::protocol
