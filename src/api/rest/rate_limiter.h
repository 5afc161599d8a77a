// Per-client rate limiting of the API: the generic cell rate algorithm keyed by the caller's IP.
//
// Per key the limiter keeps one theoretical arrival time (TAT, nanoseconds on a monotonic clock).
// With interval T and burst B, a request at `now` passes when now >= TAT - B*T and then sets
// TAT = max(TAT, now) + T. A stored TAT at or before `now` counts as absent, so an idle client and
// a new one get the same burst B (a past TAT would otherwise grant B + 1). An entry whose budget is
// full again (TAT at most one interval ahead) can be dropped without granting anything: a newcomer
// gets no more. That is what bounds the key maps: a full shard drops such idle entries, and when
// none is idle it refuses the newcomer rather than drop a client that is still spending its
// budget, which would let a caller that rotates its addresses reset its own.
//
// The key is the TCP peer address without the port; no forwarding header is read, so clients
// behind one proxy share its budget.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tallowmar::api::rest {

// A client address as the API's per-client tables key it (these limiters, the shares of the used
// owner proofs): 16 bytes, an IPv4 address mapped into IPv6 (::ffff:a.b.c.d), so both spellings of
// one address are one client.
using ClientKey = std::array<std::uint8_t, 16>;
ClientKey client_key(const boost::asio::ip::address& address);

struct Quota {
  std::uint32_t burst = 1;
  std::chrono::nanoseconds interval{1};
  // Steady-state requests per minute as a whole number, as /ratelimit reports it: rounded down, so
  // it never promises more than is admitted, but at least 1 — a quota slower than one a minute
  // still admits a request after an idle spell, and 0 would read as "none at all".
  std::uint64_t per_minute() const {
    const auto whole = std::chrono::nanoseconds(std::chrono::minutes(1)).count() / interval.count();
    return static_cast<std::uint64_t>(std::max<std::int64_t>(whole, 1));
  }
};

class ClientRateLimiter {
 public:
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kDefaultMaxKeys = 65536;

  explicit ClientRateLimiter(Quota quota, std::size_t max_keys = kDefaultMaxKeys);

  // Takes one unit for `client`; false when the client's budget is spent (nothing is taken then).
  bool check(const boost::asio::ip::address& client);
  // The same at an explicit time (nanoseconds since the limiter was created), for tests.
  bool check_at(const boost::asio::ip::address& client, std::int64_t now_ns);

  const Quota& quota() const { return quota_; }
  std::size_t key_count() const;

 private:
  using Key = ClientKey;
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<Key, std::int64_t, KeyHash> tat;
  };
  // Drops the shard's idle entries; false when that leaves it still full.
  bool make_room(Shard& shard, std::int64_t now_ns);

  Quota quota_;
  std::int64_t t_ns_;
  std::int64_t tau_ns_;
  std::size_t max_keys_per_shard_;
  std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
  std::array<Shard, kShards> shards_;
};

using LimiterHandle = std::shared_ptr<ClientRateLimiter>;

// The seven quotas of the API.
namespace quotas {
inline const Quota kDkg{10, std::chrono::seconds(6)};
inline const Quota kSign{1000, std::chrono::milliseconds(1)};
inline const Quota kRefresh{5, std::chrono::seconds(12)};
inline const Quota kReshare{5, std::chrono::seconds(12)};
inline const Quota kDelegationWrite{10, std::chrono::seconds(6)};
inline const Quota kDelegationRead{50, std::chrono::milliseconds(1200)};
inline const Quota kAtomic{10, std::chrono::seconds(6)};
// The cross-chain engines: settlement intents, and the routes through which strangers could fill
// the engines' memory (witness requests).
inline const Quota kSettlement{50, std::chrono::milliseconds(1200)};
inline const Quota kEngineWrite{20, std::chrono::seconds(3)};
// Every other write route that takes an owner proof (the universal-account and solvency writes).
inline const Quota kProofWrite{10, std::chrono::seconds(6)};
}  // namespace quotas

}  // namespace tallowmar::api::rest
