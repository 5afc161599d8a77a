/*
 * Decides whether a sign or refresh request of a wallet fits into its sliding window, and how long
 * to wait when it does not. check_sign() and check_refresh() both go through check(), which prunes
 * the wallet's bucket, counts one of its lists and appends the current instant only on admission.
 * own_sign_crowded() reads the same sign list without pruning or recording. The lists must stay in
 * time order, because pruning, waiting times and the binary search rely on the oldest instant
 * being first.
 */
#include "src/rate_limit/rate_limiter.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "libs/base/log_target.h"

namespace tallowmar::rate_limit {
namespace {

spdlog::logger* log() { return base::log_target<"tallowmar_agent::rate_limit">(); }

// The bound is inclusive: with a one-second window, a request made at t0 no longer counts at
// exactly t0 + 1s.
void prune_list(std::deque<Instant>& times, Instant cutoff) {
  // Instants are appended from a monotonic clock, so the stale ones are all at the front.
  while (!times.empty() && times.front() <= cutoff) times.pop_front();
}

}  // namespace

std::string RateLimitExceeded::text() const {
  const double seconds = std::chrono::duration<double>(retry_after).count();
  return fmt::format("Rate limit exceeded for {} on this wallet: {}/{} requests in window, retry after {:.0f}s",
                     operation, current, limit, seconds);
}

void WalletBucket::prune(std::chrono::nanoseconds window, Instant now) {
  const Instant cutoff = now - window;
  prune_list(sign_times, cutoff);
  prune_list(dkg_times, cutoff);
  prune_list(refresh_times, cutoff);
}

// maybe_cleanup() asks only after it has erased the empty buckets, so its eviction order does not
// meet the `now` fallback.
Instant WalletBucket::last_activity(Instant now) const {
  if (!sign_times.empty()) return sign_times.back();
  if (!dkg_times.empty()) return dkg_times.back();
  if (!refresh_times.empty()) return refresh_times.back();
  return now;
}

ProtocolRateLimiter::ProtocolRateLimiter() : ProtocolRateLimiter([] { return Clock::now(); }) {}

ProtocolRateLimiter::ProtocolRateLimiter(NowFn now) : now_(std::move(now)) {}

std::optional<RateLimitExceeded> ProtocolRateLimiter::check_sign(std::string_view wallet_id) {
  return check(wallet_id, &WalletBucket::sign_times, max_sign_per_window, "sign", "signing");
}

std::optional<RateLimitExceeded> ProtocolRateLimiter::check_refresh(std::string_view wallet_id) {
  return check(wallet_id, &WalletBucket::refresh_times, max_refresh_per_window, "refresh", "key refresh");
}

// `times` picks the list to count, so signing and refreshes of one wallet fill separate limits,
// while both advance the same cleanup counter.
std::optional<RateLimitExceeded> ProtocolRateLimiter::check(std::string_view wallet_id,
                                                            std::deque<Instant> WalletBucket::*times,
                                                            std::uint32_t limit, std::string_view name,
                                                            std::string_view operation) {
  // The sweep may erase this very wallet's bucket, so it has to come before the lookup; run later,
  // it could leave `it` and `bucket` dangling.
  if (++calls_since_cleanup_ >= cleanup_interval) maybe_cleanup();

  auto it = buckets_.find(std::string(wallet_id));
  if (it == buckets_.end()) it = buckets_.emplace(std::string(wallet_id), WalletBucket{}).first;
  WalletBucket& bucket = it->second;
  auto& list = bucket.*times;

  const Instant now = now_();
  bucket.prune(window, now);
  const auto count = static_cast<std::uint32_t>(list.size());
  if (count < limit) {
    list.push_back(now);
    log()->debug("Rate limit: wallet {} {} {}/{}", wallet_id, name, count + 1, limit);
    return std::nullopt;
  }

  // Stands only for a limit of zero, where a request is refused although the list is empty.
  std::chrono::nanoseconds retry_after = std::chrono::seconds(1);
  if (!list.empty()) {
    // The next slot opens when the oldest counted request leaves: asked 600 ms after it, the wait
    // is 1s - 600 ms = 400 ms.
    retry_after = std::max(std::chrono::nanoseconds::zero(), window - (now - list.front()));
  }
  log()->warn("Rate limit: wallet {} exceeded {} limit ({}/{})", wallet_id, name, count, limit);
  return RateLimitExceeded{std::string(operation), retry_after, count, limit};
}

std::optional<ProtocolRateLimiter::Crowded> ProtocolRateLimiter::own_sign_crowded(std::string_view wallet_id) const {
  auto it = buckets_.find(std::string(wallet_id));
  if (it == buckets_.end()) return std::nullopt;
  const auto& times = it->second.sign_times;
  const Instant now = now_();
  // Oldest first: the ones still in the window are a suffix.
  const auto first = std::partition_point(times.begin(), times.end(), [&](Instant t) { return t <= now - window; });
  const auto count = static_cast<std::uint32_t>(times.end() - first);
  if (count < own_sign_per_window) return std::nullopt;
  const std::uint32_t roomy = own_sign_per_window - max_sign_per_window / 10;
  // With 950 in the window and `roomy` at 800, index 149 is the 150th oldest; once it leaves, 800
  // remain. The index cannot go below zero, as count is at least 900 here.
  const Instant leaves = *(first + (count - roomy - 1));  // the last to leave before `roomy` remain
  return Crowded{count, std::max(std::chrono::nanoseconds::zero(), window - (now - leaves))};
}

void ProtocolRateLimiter::maybe_cleanup() {
  calls_since_cleanup_ = 0;
  if (buckets_.empty()) return;

  const Instant now = now_();
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    it->second.prune(window, now);
    it = it->second.empty() ? buckets_.erase(it) : std::next(it);
  }
  if (buckets_.size() <= max_tracked_wallets) return;

  std::vector<std::pair<Instant, const std::string*>> by_activity;
  by_activity.reserve(buckets_.size());
  for (const auto& [id, bucket] : buckets_) by_activity.emplace_back(bucket.last_activity(now), &id);
  std::stable_sort(by_activity.begin(), by_activity.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  // Eviction also forgets the wallet's counted requests, so its next one starts from zero. With
  // 10,001 wallets left after the sweep, one goes.
  const std::size_t evict = buckets_.size() - max_tracked_wallets;
  // Copy the ids first: erasing a bucket frees the key the pointer refers to.
  std::vector<std::string> victims;
  victims.reserve(evict);
  for (std::size_t i = 0; i < evict; ++i) victims.push_back(*by_activity[i].second);
  for (const auto& id : victims) buckets_.erase(id);
  log()->debug("Rate limiter cleanup: evicted {} wallets, {} remaining", evict, buckets_.size());
}

}  // namespace tallowmar::rate_limit
