// Admission of signing requests on the agent that takes them, and what became of the ones it took.
//
// Past its capacity the committee finishes no more requests a second for being given more: what it
// gets beyond that only waits (in the command queue, the gossip queues, the sessions) until the
// signing deadline fails it, and while it waits it delays everything behind it, so goodput falls
// as the offered rate rises. The API therefore takes a sign request only while the work already
// waiting on this agent is being finished in time, and refuses the rest at once, with 503 and
// Retry-After, before any proof is checked or any unit of the committee is spent on it.
//
// The bound is on requests in flight (taken by this API, no outcome yet) and it is learnt, not set.
// Every interval of 100 ms in which requests ended, the latency within which nine in ten of them
// ended is compared with a target. Not the lowest (CoDel's measure of a standing queue): the
// committee does not serve in arrival order, and past its capacity new requests can still end
// quickly while older ones starve to the deadline; nor the slowest, which one lost commitment
// would set. A good interval in which the limit was in use (half of it or more in flight) raises
// the limit by a few requests, a bad one cuts it by a fifth, at most once per round trip (the
// intervals right after a cut still end requests taken before it): additive increase and
// multiplicative decrease, which settles where the latency stays at the target however fast or
// slow the machine is, and lets the three agents' limits share one committee instead of one of them
// taking it. The target is the time a client can be promised (half a second, far inside the
// deadline) unless the machine is slower than that even when idle: then twice its idle latency
// (the fastest request that ended with few others in flight, in the last half-minute), never over
// a quarter of the deadline.
//
// Those few requests an interval are slow to follow a committee that is fast and busy, and such a
// committee can still stop for a moment (a loop held by one long piece of work, a burst of gossip):
// while it stops, requests keep arriving, and a limit learnt on short latencies would refuse them
// though every one would still end in time. So an interval in which nine in ten ended within a
// quarter of the target also raises the limit to what this agent ended in half a target over the
// last second: a queue that drains within half the target at the rate the committee is finishing
// now (Little's law), whatever the machine's speed. An interval in which nothing ended changes
// nothing, so the limit is still there while the committee stops; once nine in ten take longer
// than a quarter of the target, only the few requests an interval raise it again.
//
// The limit learns from the requests that complete. A failure frees its place but teaches nothing
// unless it took longer than the target (a deadline that passed is the clearest sign of overload):
// a request that a wallet's own limits refuse fails within milliseconds, and counted as a quick end
// it would raise the limit while every such request fails.
//
// A wallet at its own limits (its sign requests a second, its unfinished sessions) refuses the
// requests of every member that coordinates for it, so its refusal of one of ours is reported here
// (wallet_busy) and the wallet's next requests are refused at once for a moment, with the reason,
// instead of being taken only to fail.
//
// The limit learns only from requests that end. When none end at all (a member gone, a stalled
// loop), the age of the oldest unanswered request tells: once nothing has ended for half the
// deadline while a few requests wait, new ones are refused with the queue-age form until one ends.
// An entry that never ends (which would keep that refusal up) is let go after the deadline and a
// grace, and counts as a bad interval.
//
// It also keeps the outcome of every request it took, for a while. The shared state's result table
// holds every result the node hears of (the other members' requests too) and is cut to its newest
// few hundred, which under load is well under a second's worth: a client that polls for its own
// request would find nothing. The outcomes of this agent's own requests stay ten minutes (at most
// kKeptAnswers of them), so every request answered 200 can be asked about.
//
// One client (a TCP peer address, as the rate limits key it) may take the whole limit while nobody
// else is refused. Once another was refused in the last second, a client past its even share of the
// limit (shared by every client holding places or refused lately) is refused unless the places
// the refused ones were refused, up to their shares, would still be left free: a client that stays
// within its rate limit cannot starve the rest, and one alone, or beside clients that get what
// they ask for, keeps the whole limit.
//
// Not thread-safe: it lives in the shared state and is used under its lock.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace tallowmar::api::rest {

struct SharedState;
struct SharedStateCell;
struct Response;

inline constexpr std::size_t kMinAdmissionLimit = 16;    // a floor far above any one-at-a-time client
inline constexpr std::size_t kMaxAdmissionLimit = 1024;  // the committee's own cap of sessions per wallet
inline constexpr std::size_t kInitialAdmissionLimit = 64;
inline constexpr std::size_t kKeptAnswers = 100'000;

// Why a request was not taken: the text for the client and the seconds it should wait.
struct AdmissionRefusal {
  std::string message;
  std::uint32_t retry_after_secs = 1;
  bool wallet = false;  // the wallet's own limits, not this agent's capacity
};

class SigningAdmission {
 public:
  using Clock = std::chrono::steady_clock;
  using Client = boost::asio::ip::address;

  // The refusal for `places` more requests of `client` now, or nothing when they may be taken.
  // Reserves nothing; a refusal marks the client as waiting for a while.
  // A request for a wallet that reported itself busy is refused as well.
  std::optional<AdmissionRefusal> check(Clock::time_point now, std::size_t places = 1, const Client& client = {},
                                        std::span<const std::string> wallets = {});
  // `wallet_id` refused one of this agent's requests for capacity: its requests are refused here
  // until `until`, for `reason`.
  void wallet_busy(const std::string& wallet_id, Clock::time_point until, std::string reason);
  // Holds places for requests that passed check() and are still being checked; each place ends with
  // admitted() or release() for the same client.
  void hold(std::size_t places, const Client& client = {});
  void release(std::size_t places, const Client& client = {});
  // The request was taken (answered 200): in flight from `now` until ended().
  void admitted(const std::string& request_id, Clock::time_point now, const Client& client = {});
  // A result for `request_id` reached the shared state ("" pending, "FAILED:..." or a signature).
  // Ends the request when it was one of ours in flight, and keeps its outcome; a later result for
  // one already kept (a failure a completion replaces) replaces the kept one.
  void ended(const std::string& request_id, const std::string& wallet_id, const std::string& result,
             Clock::time_point now);
  // The kept outcome of one of ours: (wallet, result).
  const std::pair<std::string, std::string>* answered(const std::string& request_id) const;

  std::size_t in_flight() const { return in_flight_.size() + held_; }
  // Places `client` holds or has in flight.
  std::size_t in_flight_of(const Client& client) const;
  std::size_t limit() const { return static_cast<std::size_t>(limit_); }
  Clock::duration target() const;

 private:
  void close_interval(Clock::time_point now);
  void let_go_abandoned(Clock::time_point now);
  void forget_old_answers(Clock::time_point now);
  void forget_old_ends(Clock::time_point now);
  // Requests this agent ends in half a target at the rate it ended them lately.
  double drains_in_half_a_target(Clock::time_point now);

  std::optional<AdmissionRefusal> wallet_refusal(Clock::time_point now, std::span<const std::string> wallets);
  std::optional<AdmissionRefusal> over_share(Clock::time_point now, std::size_t places, const Client& client);
  void forget_place(const Client& client, bool held);

  double limit_ = kInitialAdmissionLimit;
  std::size_t held_ = 0;
  struct Taken {
    Clock::time_point at;
    Client client;
  };
  std::unordered_map<std::string, Taken> in_flight_;  // request id -> taken at, by
  // Places per client that holds or has some in flight (no entry at zero), and the clients refused
  // lately (at most kMaxWaitingClients of them).
  struct Places {
    std::size_t in_flight = 0;
    std::size_t held = 0;
  };
  std::unordered_map<Client, Places> clients_;
  struct Waiting {
    Clock::time_point at;  // last refused
    std::size_t owed;      // places refused since it was last a second without a refusal
  };
  std::unordered_map<Client, Waiting> waiting_;
  std::deque<std::pair<Clock::time_point, std::string>> taken_order_;  // may name ids that ended since
  std::optional<Clock::time_point> last_end_;
  std::optional<Clock::time_point> last_decrease_;
  std::deque<Clock::time_point> recent_ends_;  // of our requests, the last second's
  struct Busy {
    Clock::time_point until;
    std::string reason;
  };
  // The wallets that refused our requests lately (only wallets this agent serves report, and each
  // entry goes once it is over).
  std::unordered_map<std::string, Busy> busy_wallets_;

  // The interval being measured.
  Clock::time_point interval_start_{};
  std::vector<Clock::duration> interval_latencies_;
  std::size_t interval_peak_ = 0;  // most in flight during it
  bool interval_abandoned_ = false;
  // Lowest interval latencies of this window and the one before (windows of kFloorWindow).
  Clock::time_point window_start_{};
  std::optional<Clock::duration> floor_now_, floor_before_;

  struct Answer {
    std::pair<std::string, std::string> outcome;
    Clock::time_point at;
  };
  std::unordered_map<std::string, Answer> answers_;
  std::deque<std::pair<Clock::time_point, std::string>> answer_order_;
};

// --- the API's side, under the shared state's lock ---

// A place held for one request (or for every operation of an atomic manifest) while it is checked;
// given back when dropped unless taken. Not copyable; safe across the handler's waits.
class AdmissionHold {
 public:
  AdmissionHold(SharedStateCell& cell, std::size_t places, const SigningAdmission::Client& client)
      : cell_(&cell), places_(places), client_(client) {}
  AdmissionHold(AdmissionHold&& o) noexcept
      : cell_(o.cell_), places_(std::exchange(o.places_, 0)), client_(o.client_) {}
  AdmissionHold(const AdmissionHold&) = delete;
  AdmissionHold& operator=(const AdmissionHold&) = delete;
  ~AdmissionHold();
  // Turns one place into the in-flight entry of `request_id`; call under the lock (`state` is the
  // cell's), as the request's pending result entry is made.
  void take(SharedState& state, const std::string& request_id);

 private:
  SharedStateCell* cell_;
  std::size_t places_;
  SigningAdmission::Client client_;
};

// Holds `places` places when all of them may be taken now; otherwise the refusal.
// `wallets`: those the requests are for (any of them busy refuses them all).
std::variant<AdmissionHold, AdmissionRefusal> hold_signing_places(SharedStateCell& cell, std::size_t places = 1,
                                                                  const SigningAdmission::Client& client = {},
                                                                  std::span<const std::string> wallets = {});

// The refusal as the API answers it: 503, {"error": message}, Retry-After.
Response capacity_response(const AdmissionRefusal& refusal);

// The result of `request_id` as GET /sign/:request_id reads it: the shared state's table first,
// then the kept outcomes of this agent's own requests. (wallet, result), or nothing.
std::optional<std::pair<std::string, std::string>> find_sign_result(const SharedState& state,
                                                                    const std::string& request_id);

}  // namespace tallowmar::api::rest
