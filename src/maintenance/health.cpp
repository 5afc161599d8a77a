/*
 * Keeps a liveness record per peer and turns the records into a status for each held wallet and,
 * where members are lost, into reshare proposals. Connection events and heartbeats refresh or
 * lower the records; tick prunes and ages them, then recomputes committee health.
 * check_and_trigger_reshare works from the health of the last tick, so a wallet that tick has not
 * seen gets no proposal. Cooldown and pending marks carry over between checks. The monitor takes
 * no lock, so callers must serialize their calls.
 */
#include "src/maintenance/health.h"

#include <algorithm>
#include <array>

#include "libs/ec/hash.h"
#include "src/maintenance/key_rotation.h"
#include "src/maintenance/log.h"

namespace tallowmar::maintenance {

// The NUL bytes keep the fields apart: without them wallet "w" at epoch 12 and wallet "w1" at
// epoch 2 would both start with w12. Members compute this ranking separately, so agents that build
// different bytes arrive at different replacements.
std::string replacement_rank_input(std::string_view wallet_id, std::uint64_t epoch, std::string_view peer_id) {
  std::string out(wallet_id);
  out += '\0';
  out += std::to_string(epoch);
  out += '\0';
  out += peer_id;
  return out;
}

std::vector<std::string> rank_replacements(std::string_view wallet_id, std::uint64_t epoch,
                                           std::vector<std::string> candidates) {
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::vector<std::pair<std::array<std::uint8_t, 32>, std::string>> ranked;
  ranked.reserve(candidates.size());
  for (auto& c : candidates) {
    const auto input = replacement_rank_input(wallet_id, epoch, c);
    ranked.emplace_back(ec::sha256({ec::as_bytes(input)}), std::move(c));
  }
  // Pairs compare by digest first and by peer id only if two digests are equal, so the caller's
  // order has no influence.
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::string> out;
  out.reserve(ranked.size());
  for (auto& [_, c] : ranked) out.push_back(std::move(c));
  return out;
}

std::string_view to_string(CommitteeHealthStatus status) {
  switch (status) {
    case CommitteeHealthStatus::Healthy: return "healthy";
    case CommitteeHealthStatus::Degraded: return "degraded";
    case CommitteeHealthStatus::AtRisk: return "at_risk";
    case CommitteeHealthStatus::Critical: return "critical";
    case CommitteeHealthStatus::Dead: return "dead";
  }
  return "unknown";
}

HealthMonitor::HealthMonitor(std::string local_peer_id, std::shared_ptr<const Clock> clock)
    : local_peer_id_(std::move(local_peer_id)), clock_(clock ? std::move(clock) : system_clock()) {}

double HealthMonitor::score_for(std::uint32_t missed) {
  switch (missed) {
    case 0: return 1.0;
    case 1: return 0.7;
    case 2: return 0.3;
    default: return 0.0;
  }
}

void HealthMonitor::record_heartbeat(const std::string& peer_id, const std::string& version) {
  auto it = peers_.find(peer_id);
  if (it == peers_.end()) {
    // A new record needs this agent's own id, a committee member or a connected peer, so track or
    // record_connected has to come before a peer's first heartbeat.
    if (peer_id != local_peer_id_ && !is_member(peer_id) && !connected_.contains(peer_id)) return;
    PeerHealth fresh;
    fresh.peer_id = peer_id;
    it = peers_.emplace(peer_id, std::move(fresh)).first;
  }
  auto& p = it->second;
  p.last_seen = clock_->now();
  p.missed_heartbeats = 0;
  p.score = 1.0;
  p.alive = true;
  if (!version.empty()) p.version = version;
}

void HealthMonitor::record_connected(const std::string& peer_id) {
  // Inserted first, because record_heartbeat refuses a new peer that is neither a member nor
  // connected.
  connected_.insert(peer_id);
  record_heartbeat(peer_id, "");
}

// A disconnection counts as one miss but leaves last_seen alone: three in a row mark the peer dead
// at once, while dead_confirmed still measures from the last sign of life.
void HealthMonitor::record_disconnect(const std::string& peer_id) {
  connected_.erase(peer_id);
  auto it = peers_.find(peer_id);
  if (it == peers_.end()) return;
  auto& p = it->second;
  const std::uint32_t before = p.missed_heartbeats;
  if (p.missed_heartbeats < UINT32_MAX) ++p.missed_heartbeats;
  p.score = score_for(before == UINT32_MAX ? before : before + 1);
  p.alive = p.missed_heartbeats < kDeadAfterMissed;
}

void HealthMonitor::track(const std::vector<storage::WalletRecord>& wallets) {
  members_.clear();
  for (const auto& w : wallets) members_.insert(w.committee.begin(), w.committee.end());
}

std::vector<std::string> HealthMonitor::tick(const std::vector<storage::WalletRecord>& wallets,
                                             const std::set<std::string>& reshares) {
  if (tick_count_ < UINT32_MAX) ++tick_count_;
  const auto now = clock_->now();

  track(wallets);
  // A peer that is neither a member nor connected keeps its record until it has been dead long
  // enough to have confirmed a removal and waited out a cooldown (a replacement has to confirm
  // that a member it only knew as a connection is dead); then it goes.
  for (auto it = peers_.begin(); it != peers_.end();) {
    const auto& [id, p] = *it;
    // Both periods run from last_seen, so the record goes at the first tick from 90 + 300 = 390 s
    // on. The alive flag read here is the one from before this tick's ageing.
    if (id != local_peer_id_ && !is_member(id) && !connected_.contains(id) && !p.alive &&
        now - p.last_seen >= kDeadConfirmation + kReshareCooldown) {
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }

  for (auto& [id, p] : peers_) {
    if (id == local_peer_id_) {
      p.missed_heartbeats = 0;
      p.score = 1.0;
      p.alive = true;
      p.last_seen = now;
      continue;
    }
    const auto elapsed = now > p.last_seen ? now - p.last_seen : Clock::duration::zero();
    // A tick adds at most one miss, when the silence exceeds 15 s times one more than the misses
    // so far: with ticks every 10 s, the first at 20 s (over 15), the second at 40 s (over 30),
    // the third at 50 s (over 45). A miss from a disconnection raises the bar in the same way.
    if (elapsed > kHeartbeatPeriod && elapsed > (static_cast<std::int64_t>(p.missed_heartbeats) + 1) * kHeartbeatPeriod &&
        p.missed_heartbeats < UINT32_MAX)
      ++p.missed_heartbeats;
    p.score = score_for(p.missed_heartbeats);
    p.alive = p.missed_heartbeats < kDeadAfterMissed;
  }

  std::set<std::string> given;
  std::vector<std::string> changed;
  for (const auto& w : wallets) {
    given.insert(w.wallet_id);
    CommitteeHealth h;
    h.wallet_id = w.wallet_id;
    h.total_members = w.size;
    h.threshold = w.threshold;
    h.reshare_in_progress = reshares.contains(w.wallet_id);
    std::uint16_t alive = 0;
    for (const auto& m : w.committee) {
      if (m == local_peer_id_) {
        log()->debug("Committee {}: self ({}) counted as alive", safe(w.wallet_id), safe(m));
        ++alive;
        continue;
      }
      auto p = peers_.find(m);
      if (p == peers_.end()) {
        // With no record nothing is known yet. Counting the member as alive, and not as degraded,
        // keeps a freshly started monitor from reporting its committees as dead.
        if (tick_count_ <= kUnheardGraceTicks) {
          ++alive;
        } else {
          h.dead_members.push_back(m);
        }
      } else if (p->second.alive) {
        ++alive;
        if (p->second.missed_heartbeats > 0) h.degraded_members.push_back(m);
      } else {
        h.dead_members.push_back(m);
      }
    }
    h.alive_count = alive;
    h.dead_count = static_cast<std::uint16_t>(h.dead_members.size());
    h.degraded_count = static_cast<std::uint16_t>(h.degraded_members.size());
    // The margin is how far above the threshold still counts as at risk. For 3 of 5 it is 1, so 4
    // alive is AtRisk. For 3 of 10 the raw 6 is cut to 3, so 6 alive is AtRisk but 9 alive only
    // Degraded. A threshold equal to the size gives -1, raised to 0.
    const int raw_margin = static_cast<int>(w.size) - static_cast<int>(w.threshold) - 1;
    const int margin = std::clamp(raw_margin, 0, static_cast<int>(kAtRiskMargin));
    const int a = alive;
    const int t = w.threshold;
    // Tested first, because a full committee whose size equals its threshold would otherwise come
    // out as Critical.
    if (h.dead_members.empty() && h.degraded_members.empty()) {
      h.status = CommitteeHealthStatus::Healthy;
    } else if (a < t) {
      h.status = CommitteeHealthStatus::Dead;
    } else if (a == t) {
      h.status = CommitteeHealthStatus::Critical;
    } else if (a <= t + margin) {
      h.status = CommitteeHealthStatus::AtRisk;
    } else {
      h.status = CommitteeHealthStatus::Degraded;
    }
    auto last = last_status_.find(w.wallet_id);
    if (last == last_status_.end() || last->second != h.status) {
      last_status_.insert_or_assign(w.wallet_id, h.status);
      changed.push_back(w.wallet_id);
    }
    committee_health_.insert_or_assign(w.wallet_id, std::move(h));
  }
  // Wallets no longer held (moved away by a reshare) leave every per-wallet table.
  std::erase_if(committee_health_, [&](const auto& kv) { return !given.contains(kv.first); });
  std::erase_if(last_status_, [&](const auto& kv) { return !given.contains(kv.first); });
  // A cooldown outlives its wallet until it has run out, so a wallet that leaves and comes back
  // within 300 s is not proposed early.
  std::erase_if(last_auto_reshare_, [&](const auto& kv) {
    return !given.contains(kv.first) && now - kv.second >= kReshareCooldown;
  });
  std::erase_if(pending_auto_reshares_, [&](const auto& id) { return !given.contains(id); });
  return changed;
}

void HealthMonitor::clear_pending(const std::set<std::string>& active_reshares) {
  std::erase_if(pending_auto_reshares_, [&](const auto& id) { return !active_reshares.contains(id); });
}

// Three quick disconnections make a peer dead, but it is confirmed only once dead_for has also
// passed since last_seen. A peer never heard of has no last_seen, so the tick count stands in for
// time.
bool HealthMonitor::dead_confirmed(const std::string& peer_id, Clock::time_point now, Clock::duration dead_for) const {
  if (peer_id == local_peer_id_) return false;
  auto p = peers_.find(peer_id);
  if (p == peers_.end()) return tick_count_ >= kUnheardConfirmedTicks;
  return !p->second.alive && now - p->second.last_seen >= dead_for;
}

bool HealthMonitor::is_live(const std::string& peer_id) const {
  if (peer_id == local_peer_id_) return true;
  auto p = peers_.find(peer_id);
  return p != peers_.end() && p->second.alive;
}

// Reports the first member that fails, in the given order; an empty list is confirmed. The time
// asked for is 90 - 15 = 75 s.
std::optional<std::string> HealthMonitor::confirm_removed_dead(const std::vector<std::string>& removed) const {
  const auto now = clock_->now();
  for (const auto& r : removed) {
    if (r == local_peer_id_) return "this agent is named for removal but is alive";
    if (!dead_confirmed(r, now, kDeadConfirmation - kRemovalConfirmationSlack)) {
      auto p = peers_.find(r);
      if (p == peers_.end())
        return "member " + r + " has not been watched long enough to be confirmed dead";
      if (p->second.alive) return "member " + r + " is alive here";
      return "member " + r + " has been dead here for less than " +
             std::to_string((kDeadConfirmation - kRemovalConfirmationSlack).count()) + " s";
    }
  }
  return std::nullopt;
}

std::vector<ReshareRequest> HealthMonitor::check_and_trigger_reshare(const std::vector<storage::WalletRecord>& wallets,
                                                                     const std::vector<std::string>& candidate_pool,
                                                                     const std::set<std::string>& active_reshares) {
  const auto now = clock_->now();
  std::vector<ReshareRequest> out;
  for (const auto& w : wallets) {
    if (out.size() >= kMaxResharesPerCheck) break;
    const auto& id = w.wallet_id;
    if (active_reshares.contains(id)) {
      log()->debug("Auto-reshare: skipping {} — reshare already in progress (protocol)", safe(id));
      continue;
    }
    if (pending_auto_reshares_.contains(id)) {
      log()->debug("Auto-reshare: skipping {} — auto-reshare pending", safe(id));
      continue;
    }
    if (auto last = last_auto_reshare_.find(id); last != last_auto_reshare_.end() && now - last->second < kReshareCooldown) {
      log()->debug("Auto-reshare: skipping {} — cooldown ({:.0f}s remaining)", safe(id),
                   secs_between(now, last->second + kReshareCooldown));
      continue;
    }
    auto hit = committee_health_.find(id);
    if (hit == committee_health_.end()) continue;
    const auto& h = hit->second;
    if (h.status != CommitteeHealthStatus::AtRisk && h.status != CommitteeHealthStatus::Critical) continue;
    // A committee whose threshold equals its size is Critical with one degraded member and no dead
    // one; there is nobody to replace then.
    if (h.alive_count < h.threshold || h.dead_members.empty()) continue;
    // The health dates from the last tick but the peer records are read now, so a member heard
    // again in between stops the proposal. One unconfirmed member holds up the others too.
    const bool confirmed = std::all_of(h.dead_members.begin(), h.dead_members.end(),
                                       [&](const auto& m) { return dead_confirmed(m, now, kDeadConfirmation); });
    if (!confirmed) {
      log()->debug("Auto-reshare: skipping {} — dead members not confirmed dead long enough", safe(id));
      continue;
    }
    const std::string coordinator = maintenance_coordinator(w.committee, h.dead_members);
    if (coordinator.empty()) continue;
    if (coordinator != local_peer_id_) {
      log()->debug("Auto-reshare: skipping {} — not coordinator (coordinator={}...)", safe(id), short_id(coordinator));
      continue;
    }
    std::vector<std::string> candidates;
    for (const auto& c : candidate_pool) {
      // Current members cannot replace anyone, and a repeated id must not count as two candidates.
      if (std::find(w.committee.begin(), w.committee.end(), c) != w.committee.end()) continue;
      if (std::find(candidates.begin(), candidates.end(), c) != candidates.end()) continue;
      candidates.push_back(c);
    }
    if (candidates.size() < h.dead_count) {
      log()->info("Auto-reshare: wallet {} needs {} replacements but only {} candidates available", safe(id), h.dead_count,
                  candidates.size());
      continue;
    }
    log()->info("Auto-reshare triggered for wallet {} — {} dead agents detected (coordinator=self)", safe(id),
                h.dead_members.size());
    out.push_back(ReshareRequest{id, h.dead_members, std::move(candidates), h.dead_count});
  }
  // The pending mark blocks the wallet until clear_pending finds no reshare running for it; the
  // cooldown, counted from this proposal, then still spaces out the next attempt.
  for (const auto& r : out) {
    last_auto_reshare_.insert_or_assign(r.wallet_id, now);
    pending_auto_reshares_.insert(r.wallet_id);
  }
  return out;
}

// The pointer leads into the map: tick overwrites the entry in place and erases it once the wallet
// is no longer given, so do not keep it across ticks.
const CommitteeHealth* HealthMonitor::health_of(const std::string& wallet_id) const {
  auto it = committee_health_.find(wallet_id);
  return it == committee_health_.end() ? nullptr : &it->second;
}

const PeerHealth* HealthMonitor::peer(const std::string& peer_id) const {
  auto it = peers_.find(peer_id);
  return it == peers_.end() ? nullptr : &it->second;
}

}  // namespace tallowmar::maintenance
