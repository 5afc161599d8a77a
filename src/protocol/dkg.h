// What both key generations (FROST in dkg.cpp, threshold ECDSA in ecdsa.cpp) check of a start
// before it costs anything: the caps on starts, and the creator the wallet will be recorded with.
//
// Anyone on the network may publish a start that names this node, and each start it joins costs a
// run here (and a stored wallet, a nonce pool and a topic once it completes). So starts are capped:
// the committee a start names, the runs going here at once, and the starts one peer may have had
// joined within an hour. A start refused for a cap costs nothing more and is logged with the peer and
// the cap. This node's own starts come through its API, which limits its callers itself, so they
// count against no peer; they do take a running slot and obey the committee cap.
//
// Fresh peer ids cost nothing, so the per-peer budget alone does not stop one party from holding
// every slot. Strangers (peers that share no committee with this node and are not registered
// agents) together hold at most half of the running slots, and only they wait when the table of
// peers' budgets is full: the rest stays for the peers this node works with and for its own starts.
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
// Key generations of one family running here at once, and how many of them strangers' starts may
// hold.
inline constexpr std::size_t kMaxRunningDkgs = 8;
inline constexpr std::size_t kMaxStrangerDkgs = kMaxRunningDkgs / 2;
// Starts one peer may have joined here per window, of either family together.
inline constexpr std::size_t kMaxDkgStartsPerPeer = 30;
inline constexpr std::chrono::seconds kDkgStartWindow{3600};
// Peers whose starts within the window are remembered; past this, starts from further peers wait
// until old entries leave, so a flood of fresh peer ids costs bounded memory.
inline constexpr std::size_t kMaxDkgStartPeers = 4096;

// Who a start comes from: `peer` is whom it counts against (nobody for this node's own starts, or
// for one counted when it first came); `stranger` puts it in the strangers' share of the slots.
struct DkgStarter {
  std::optional<std::string> peer;
  bool stranger = true;
  static DkgStarter own() { return {std::nullopt, false}; }
};

// The runs of one family going on here, and how many of them strangers started.
struct RunningDkgs {
  std::size_t all = 0;
  std::size_t strangers = 0;
};

// The runs of a map whose values say whether a stranger started them.
template <class Runs>
RunningDkgs running_in(const Runs& runs) {
  RunningDkgs r{runs.size(), 0};
  for (const auto& [key, run] : runs) r.strangers += run.stranger ? 1 : 0;
  return r;
}

class DkgStartCaps {
 public:
  using Clock = std::chrono::steady_clock;

  // `what` names the starts in the refusals ("key generations"; the reshare joins reuse the caps).
  explicit DkgStartCaps(std::string what = "key generations") : what_(std::move(what)) {}

  // Why a start from `from` naming `committee_size` members, while `running` runs of its family go
  // on here, is refused; nothing when it may go ahead, and then it counts against the peer from
  // `now` on.
  std::optional<std::string> admit(const DkgStarter& from, std::size_t committee_size, RunningDkgs running,
                                   Clock::time_point now);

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
