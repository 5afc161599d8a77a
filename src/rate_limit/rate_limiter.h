// Per-wallet admission of sign requests in a sliding window.
//
// Every sign request an agent is asked to join passes check_sign() first, so one wallet cannot make
// this node start more than `max_sign_per_window` signing rounds per second, whoever sends them.
// The limiter keeps the instants of the admitted requests per wallet, forgets those older than the
// window on every check, and every `cleanup_interval` checks drops the buckets that went quiet and,
// beyond `max_tracked_wallets`, the least recently active ones, so a flood of made-up wallet ids
// cannot grow it without bound. It lives in memory only and has no lock: its one owner is the
// protocol handler on the command loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tallowmar::rate_limit {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
// Where the limiter reads "now"; tests hand in a clock they move by hand.
using NowFn = std::function<Instant()>;

// Why a sign request was refused; text() is what the caller logs.
struct RateLimitExceeded {
  std::string operation;  // "signing" or "key refresh"
  std::chrono::nanoseconds retry_after{};
  std::uint32_t current = 0;
  std::uint32_t limit = 0;

  // "Rate limit exceeded for signing on this wallet: 1000/1000 requests in window, retry after 1s"
  std::string text() const;
};

// Request instants of one wallet, oldest first. Only sign_times is filled today; the key-generation
// and refresh lists exist so that their instants count towards pruning and last activity.
struct WalletBucket {
  std::deque<Instant> sign_times;
  std::deque<Instant> dkg_times;
  std::deque<Instant> refresh_times;

  // Keeps only instants strictly later than now - window.
  void prune(std::chrono::nanoseconds window, Instant now);
  bool empty() const { return sign_times.empty() && dkg_times.empty() && refresh_times.empty(); }
  // The newest instant of the first non-empty list (sign, key generation, refresh), else `now`.
  Instant last_activity(Instant now) const;
};

class ProtocolRateLimiter {
 public:
  ProtocolRateLimiter();
  explicit ProtocolRateLimiter(NowFn now);

  // Admits (nullopt) and records the request, or refuses it without recording it.
  [[nodiscard]] std::optional<RateLimitExceeded> check_sign(std::string_view wallet_id);
  // The same for starting a key refresh or reshare of the wallet (max_refresh_per_window).
  [[nodiscard]] std::optional<RateLimitExceeded> check_refresh(std::string_view wallet_id);

  // Before a request of this agent's own: nothing while the wallet's window holds fewer than
  // own_sign_per_window requests; otherwise how many it holds and how long until it holds a tenth
  // of the limit fewer than that. The members count every request a moment after its coordinator
  // did, beside the other coordinators' requests, so a coordinator that takes its own up to the
  // limit itself sends some into members' full windows, where they are dropped and the request
  // waits for its deadline. Records nothing; check_sign still admits.
  struct Crowded {
    std::uint32_t count = 0;
    std::chrono::nanoseconds free_after{};
  };
  [[nodiscard]] std::optional<Crowded> own_sign_crowded(std::string_view wallet_id) const;

  // The periodic sweep; check_sign runs it on every cleanup_interval-th call.
  void maybe_cleanup();

  std::size_t tracked_wallets() const { return buckets_.size(); }
  bool is_tracked(std::string_view wallet_id) const { return buckets_.contains(std::string(wallet_id)); }

  const std::chrono::nanoseconds window = std::chrono::seconds(1);
  const std::size_t max_tracked_wallets = 10'000;
  const std::uint32_t max_sign_per_window = 1000;
  const std::uint32_t own_sign_per_window = max_sign_per_window - max_sign_per_window / 10;
  const std::uint32_t max_dkg_per_window = 3;      // no operation checks it yet
  const std::uint32_t max_refresh_per_window = 2;
  const std::uint32_t cleanup_interval = 100;

 private:
  std::optional<RateLimitExceeded> check(std::string_view wallet_id, std::deque<Instant> WalletBucket::*times,
                                         std::uint32_t limit, std::string_view name, std::string_view operation);

  NowFn now_;
  std::unordered_map<std::string, WalletBucket> buckets_;
  std::uint32_t calls_since_cleanup_ = 0;
};

}  // namespace tallowmar::rate_limit
