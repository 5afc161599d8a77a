// The key generations this agent starts for its API clients, counted per client.
//
// Each start the API takes costs the agent two things that are not the client's alone: a running
// slot here (kKeygenRunningSlots per family, the node's own cap) and one of the starts every peer
// takes from this agent within an hour (kKeygenStartsPerHour; a peer refuses this agent's starts
// past that, whoever asked for them). The rate limit of /dkg/initiate lets one client spend both
// within minutes, after which every other client's key generations are refused at the peers for
// the rest of the hour. So each client gets a share of each, and a start past the client's share,
// or past what the agent has left in all, is refused at once with the figures; nothing already
// taken is given up for it.
//
// A start holds its running slot until its wallet is held here or the run's time limit has passed
// (a failed run frees its slot only then: the API hears nothing of failures), and counts against
// the hour for the hour. Both families count against the hour together, as the peers count them.
// Bounded: at most kKeygenStartsPerHour starts are remembered in all. Safe to share between threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "src/api/rest/rate_limiter.h"

namespace tallowmar::api::rest {

// The node's figures (src/protocol/dkg.h, src/sessions, src/protocol/ecdsa.h), which the API must
// not exceed.
inline constexpr std::size_t kKeygenRunningSlots = 8;   // per family, running here at once
inline constexpr std::size_t kKeygenStartsPerHour = 30;  // of this agent's, at each peer
inline constexpr std::chrono::seconds kKeygenStartWindow{3600};
inline constexpr std::chrono::seconds kFrostKeygenLimit{30};
inline constexpr std::chrono::seconds kEcdsaKeygenLimit{900};
// One client's share of each: a quarter, so that no fewer than four clients can take all of it.
inline constexpr std::size_t kKeygenRunningShare = kKeygenRunningSlots / 4;
inline constexpr std::size_t kKeygenHourlyShare = kKeygenStartsPerHour / 4;

class KeygenShares {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Family { Frost, Ecdsa };

  struct Refusal {
    unsigned status = 429;  // 429: the client's own share; 503: what the agent has in all
    std::string message;
    std::uint32_t retry_after_secs = 1;
  };

  // Takes a start of `family` for `wallet_id` by `client` at `now`, or says why not. `held` tells
  // whether a wallet is held here by now (its run is over).
  std::optional<Refusal> admit(const ClientKey& client, Family family, const std::string& wallet_id,
                               Clock::time_point now, const std::function<bool(const std::string&)>& held);
  // Gives back a start admit() took that was not carried out after all.
  void release(const ClientKey& client, const std::string& wallet_id);

  std::size_t remembered() const;

 private:
  struct Start {
    ClientKey client;
    Family family;
    std::string wallet_id;
    Clock::time_point at;
  };
  static Clock::duration run_limit(Family family);

  mutable std::mutex mutex_;
  std::deque<Start> starts_;  // oldest first, none older than the window
};

}  // namespace tallowmar::api::rest
