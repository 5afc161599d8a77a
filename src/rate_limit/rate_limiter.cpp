#include "src/rate_limit/rate_limiter.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace tallowmar::rate_limit {
namespace {

std::shared_ptr<spdlog::logger> log() {
  if (auto named = spdlog::get("tallowmar_agent::rate_limit")) return named;
  return spdlog::default_logger();
}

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

Instant WalletBucket::last_activity(Instant now) const {
  if (!sign_times.empty()) return sign_times.back();
  if (!dkg_times.empty()) return dkg_times.back();
  if (!refresh_times.empty()) return refresh_times.back();
  return now;
}

ProtocolRateLimiter::ProtocolRateLimiter() : ProtocolRateLimiter([] { return Clock::now(); }) {}

ProtocolRateLimiter::ProtocolRateLimiter(NowFn now) : now_(std::move(now)) {}

std::optional<RateLimitExceeded> ProtocolRateLimiter::check_sign(std::string_view wallet_id) {
  if (++calls_since_cleanup_ >= cleanup_interval) maybe_cleanup();

  auto it = buckets_.find(std::string(wallet_id));
  if (it == buckets_.end()) it = buckets_.emplace(std::string(wallet_id), WalletBucket{}).first;
  WalletBucket& bucket = it->second;

  const Instant now = now_();
  bucket.prune(window, now);
  const auto count = static_cast<std::uint32_t>(bucket.sign_times.size());
  if (count < max_sign_per_window) {
    bucket.sign_times.push_back(now);
    log()->debug("Rate limit: wallet {} sign {}/{}", wallet_id, count + 1, max_sign_per_window);
    return std::nullopt;
  }

  std::chrono::nanoseconds retry_after = std::chrono::seconds(1);
  if (!bucket.sign_times.empty()) {
    retry_after = std::max(std::chrono::nanoseconds::zero(), window - (now - bucket.sign_times.front()));
  }
  log()->warn("Rate limit: wallet {} exceeded sign limit ({}/{})", wallet_id, count, max_sign_per_window);
  return RateLimitExceeded{"signing", retry_after, count, max_sign_per_window};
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

  const std::size_t evict = buckets_.size() - max_tracked_wallets;
  // Copy the ids first: erasing a bucket frees the key the pointer refers to.
  std::vector<std::string> victims;
  victims.reserve(evict);
  for (std::size_t i = 0; i < evict; ++i) victims.push_back(*by_activity[i].second);
  for (const auto& id : victims) buckets_.erase(id);
  log()->debug("Rate limiter cleanup: evicted {} wallets, {} remaining", evict, buckets_.size());
}

}  // namespace tallowmar::rate_limit
