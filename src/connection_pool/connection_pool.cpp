/*
 * Turns committee lists and connection events into a scored table of peers and into dial requests.
 * Registering a committee creates or extends entries and queues first dials, which the caller
 * collects separately from the redials the periodic check returns. Entries are keyed by the
 * member's text, so connection events must use that same text to reach them. Nothing here locks,
 * so calls must not overlap.
 */
#include "src/connection_pool/connection_pool.h"

#include <spdlog/spdlog.h>
#include <sodium.h>

#include <algorithm>
#include <array>

#include "libs/base/log_target.h"
#include "libs/base/secret.h"

namespace tallowmar::connection_pool {

namespace {

spdlog::logger* logger() { return base::log_target<"connection_pool">(); }

// A stand-in identity for a member text that is not a peer id, so the entry still exists.
p2p::PeerId random_peer_id() {
  base::init_sodium();
  std::array<std::uint8_t, p2p::PublicKey::kSize> raw{};
  randombytes_buf(raw.data(), raw.size());
  return p2p::PeerId::from_public_key(p2p::PublicKey{raw});
}

}  // namespace

// With no latency recorded, a connected peer that never failed, newly added for one wallet, scores
// 10 + 1 * 0.5 * 2 * 1 = 11; a new one never reached scores 10 + 0.5 * 0.5 * 0.1 * 1 = 10.025.
double score(const PriorityPeer& peer, Instant now) {
  const double contacts = static_cast<double>(peer.successes + peer.failures);
  const double reliability = contacts == 0 ? 0.5 : static_cast<double>(peer.successes) / contacts;
  const double latency = peer.latency > 0 ? 1000.0 / (peer.latency + 1.0) : 0.5;
  const double connection = peer.connected ? 2.0 : 0.1;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - peer.added_at);
  const double freshness = age.count() < 60 ? 1.0 : 0.5;
  return 10.0 * static_cast<double>(peer.wallets.size()) + reliability * latency * connection * freshness;
}

// Members initialise in declaration order, so `local_text_` is built from the stored id, not the
// moved-from parameter. Starting `last_check_` at `now` puts the first health check a full
// interval after construction.
ConnectionPool::ConnectionPool(p2p::PeerId local_peer_id, Instant now)
    : last_check_(now), local_peer_id_(std::move(local_peer_id)), local_text_(local_peer_id_.to_base58()) {}

void ConnectionPool::add_committee(const std::string& wallet_id, const std::vector<std::string>& members,
                                   Instant now) {
  std::vector<std::string> kept;
  kept.reserve(members.size());
  for (const std::string& m : members) {
    if (m != local_text_) kept.push_back(m);
  }
  committees_[wallet_id] = kept;

  for (const std::string& member : kept) {
    auto it = priority_peers_.find(member);
    if (it == priority_peers_.end()) {
      auto parsed = p2p::PeerId::parse(member);
      if (!parsed) logger()->warn("Connection pool: invalid peer ID: {}", member);
      p2p::PeerId id = parsed ? std::move(parsed).value() : random_peer_id();
      it = priority_peers_.emplace(member, PriorityPeer(std::move(id), now)).first;
      // The connect event came before this entry existed and could not be counted then, so the
      // success is credited here.
      if (connected_.contains(member)) {
        it->second.connected = true;
        ++it->second.successes;
      }
    }
    PriorityPeer& peer = it->second;
    peer.wallets.insert(wallet_id);
    if (!peer.connected) pending_dials_.push_back(DialRequest{member, peer.address});
  }

  // Runs after the loop so that every new member already has its wallet counted when scored.
  if (priority_peers_.size() > max_priority_peers) evict_surplus(now);

  logger()->info("Connection pool: added {} committee members for wallet {} ({} total priority peers)",
                 kept.size(), wallet_id, priority_peers_.size());
}

// Call only when the table is over the cap, otherwise the unsigned `surplus` wraps around. Erasing
// from a std::map leaves the other stored iterators valid.
void ConnectionPool::evict_surplus(Instant now) {
  std::vector<std::pair<double, std::map<std::string, PriorityPeer>::iterator>> ranked;
  ranked.reserve(priority_peers_.size());
  for (auto it = priority_peers_.begin(); it != priority_peers_.end(); ++it) {
    ranked.emplace_back(score(it->second, now), it);
  }
  // Stable: among equal scores the map's order decides, so eviction is deterministic.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::size_t surplus = priority_peers_.size() - max_priority_peers;
  for (std::size_t i = 0; i < surplus; ++i) priority_peers_.erase(ranked[i].second);
}

std::vector<DialRequest> ConnectionPool::tick(Instant now) {
  std::vector<DialRequest> requests;
  // Returns without touching `last_check_`, so frequent early calls cannot postpone the check: at
  // the default 30 s, a call at 29 s gives nothing and one at 30 s runs.
  if (now - last_check_ < check_interval) return requests;
  last_check_ = now;
  for (auto& [text, peer] : priority_peers_) {
    if (peer.connected) continue;
    if (peer.last_dial_at && now - *peer.last_dial_at < min_redial_interval) continue;
    // Reconnecting does not reset `attempts`, so a peer that keeps dropping still uses up its
    // allowance.
    if (peer.attempts >= max_redial_attempts) continue;
    peer.last_dial_at = now;
    ++peer.attempts;
    requests.push_back(DialRequest{text, peer.address});
    logger()->debug("Connection pool: scheduling redial for priority peer {} (attempt {})", text, peer.attempts);
  }
  if (!requests.empty()) {
    logger()->info("Connection pool: health check — redialing {} disconnected priority peers", requests.size());
  }
  return requests;
}

void ConnectionPool::on_peer_connected(const std::string& peer_id) {
  // Recorded before the lookup, so that peers without an entry are remembered for add_committee.
  connected_.insert(peer_id);
  auto it = priority_peers_.find(peer_id);
  if (it == priority_peers_.end()) return;
  it->second.connected = true;
  ++it->second.successes;
}

void ConnectionPool::on_peer_disconnected(const std::string& peer_id) {
  connected_.erase(peer_id);
  if (auto it = priority_peers_.find(peer_id); it != priority_peers_.end()) it->second.connected = false;
}

std::vector<DialRequest> ConnectionPool::take_pending_dials() {
  std::vector<DialRequest> out;
  out.swap(pending_dials_);
  return out;
}

}  // namespace tallowmar::connection_pool
