/*
 * Decides, per client address, whether a request may pass at a given time. check turns the steady
 * clock into nanoseconds since construction and hands over to check_at, which picks one of 16
 * shards by the key's hash and does its lookup, decision and update under that shard's mutex.
 * make_room runs inside that same lock, when a newcomer meets a full shard.
 */
#include "src/api/rest/rate_limiter.h"

#include <algorithm>
#include <cstring>

namespace tallowmar::api::rest {

ClientRateLimiter::ClientRateLimiter(Quota quota, std::size_t max_keys)
    : quota_(quota),
      t_ns_(quota.interval.count()),
      tau_ns_(static_cast<std::int64_t>(quota.burst) * quota.interval.count()),
      max_keys_per_shard_(std::max<std::size_t>(1, max_keys / kShards)) {}

std::size_t ClientRateLimiter::KeyHash::operator()(const Key& k) const noexcept {
  // FNV-1a: the keys are addresses chosen by outside callers, but a shard holds a bounded number of
  // them, so a weak hash costs at worst a slower probe, never unbounded memory.
  std::uint64_t h = 1469598103934665603ull;
  for (auto b : k) h = (h ^ b) * 1099511628211ull;
  return static_cast<std::size_t>(h);
}

ClientKey client_key(const boost::asio::ip::address& a) {
  ClientKey k{};
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    k[10] = 0xff;
    k[11] = 0xff;
    std::memcpy(k.data() + 12, b.data(), 4);
  } else {
    auto b = a.to_v6().to_bytes();
    std::memcpy(k.data(), b.data(), 16);
  }
  return k;
}

bool ClientRateLimiter::check(const boost::asio::ip::address& client) {
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - epoch_).count();
  return check_at(client, now);
}

bool ClientRateLimiter::make_room(Shard& shard, std::int64_t now_ns) {
  std::erase_if(shard.tat, [&](const auto& e) { return e.second <= now_ns + t_ns_; });
  return shard.tat.size() < max_keys_per_shard_;
}

bool ClientRateLimiter::check_at(const boost::asio::ip::address& client, std::int64_t now_ns) {
  const Key key = client_key(client);
  Shard& shard = shards_[KeyHash{}(key) % kShards];
  std::lock_guard lock(shard.mutex);
  auto it = shard.tat.find(key);
  // With T = 6 s and B = 10, a new client at 0 starts from 6 s and stores 12 s. Its tenth request
  // sees 60 s and stores 66 s; the eleventh is refused because 66 - 60 is still ahead of 0.
  const std::int64_t tat = (it != shard.tat.end() && it->second > now_ns) ? it->second : now_ns + t_ns_;
  if (now_ns < tat - tau_ns_) return false;
  const std::int64_t next = tat + t_ns_;
  if (it != shard.tat.end()) {
    it->second = next;
  } else {
    // A known client updates its entry in place and never needs room, so the sweep over the shard
    // is paid for only by a newcomer that finds it full.
    if (shard.tat.size() >= max_keys_per_shard_ && !make_room(shard, now_ns)) return false;
    shard.tat.emplace(key, next);
  }
  return true;
}

std::size_t ClientRateLimiter::key_count() const {
  std::size_t n = 0;
  for (const auto& s : shards_) {
    std::lock_guard lock(s.mutex);
    n += s.tat.size();
  }
  return n;
}

}  // namespace tallowmar::api::rest
