/*
 * Keeps counters of each peer's behaviour and turns them into one number on demand. Grafts,
 * prunes, deliveries and offences only change counters; score() reads them and applies the
 * weights, and refresh() shrinks them over time and drops expired records. First deliveries are
 * also remembered for a short while, so that a later copy can be credited to the mesh peer that
 * sent it. Those records point into the parameter map, so its topics must stay in place after
 * construction. Decay and expiry happen only when refresh() is called.
 */
#include "libs/p2p/score.h"

#include <algorithm>

namespace p2p::gossipsub {

PeerScore::PeerScore(ScoreParams params) : params_(std::move(params)) {
  // One queue holds the deliveries of all topics, so it must keep them for the longest window:
  // with topics at 10 ms and 50 ms, 50 ms.
  for (const auto& [t, tp] : params_.topics)
    widest_window_ = std::max<Clock::duration>(widest_window_, tp.mesh_message_deliveries_window);
}

// Null means the topic is not scored, and callers then skip it or charge the peer elsewhere.
const TopicScoreParams* PeerScore::topic_params(const std::string& t) const {
  auto it = params_.topics.find(t);
  return it == params_.topics.end() ? nullptr : &it->second;
}

void PeerScore::add_peer(const PeerId& p, std::optional<std::string> ip) {
  auto& s = peers_[p];
  // A repeated call for a connected peer with a known address stops here, or the address would be
  // counted twice. A peer added without an address can still gain one later.
  if (s.connected && s.ip) return;
  s.connected = true;
  s.ip = std::move(ip);
  if (s.ip) ++ip_count_[*s.ip];
}

void PeerScore::remove_peer(const PeerId& p) {
  auto it = peers_.find(p);
  if (it == peers_.end()) return;
  // Entries are erased at zero, so the map holds only addresses in use. This runs before score()
  // below, so the leaving peer's colocation penalty plays no part in whether its record is kept.
  if (it->second.ip && --ip_count_[*it->second.ip] <= 0) ip_count_.erase(*it->second.ip);
  it->second.ip.reset();
  // A peer that leaves with a negative score keeps it for retain_score, so reconnecting does not
  // wash it clean; a positive one is forgotten.
  if (score(p) > 0) {
    peers_.erase(it);
    return;
  }
  it->second.connected = false;
  it->second.expire = Clock::now() + params_.retain_score;
  for (auto& [t, ts] : it->second.topics) ts.in_mesh = false;
}

// Restarts the mesh clock, so the peer gets a fresh activation period before a deficit counts. Its
// delivery counters carry over from earlier.
void PeerScore::graft(const PeerId& p, const std::string& topic, Clock::time_point now) {
  if (!topic_params(topic)) return;
  auto& ts = peers_[p].topics[topic];
  ts.in_mesh = true;
  ts.graft_time = now;
  ts.mesh_active = false;
}

// Returns a positive square, which the negative weights turn into a penalty: 12.5 deliveries
// against a threshold of 20 give 7.5² = 56.25.
double PeerScore::deficit_penalty(const TopicStats& s, const TopicScoreParams& tp) const {
  if (!s.mesh_active || s.mesh_deliveries >= tp.mesh_message_deliveries_threshold) return 0;
  double d = tp.mesh_message_deliveries_threshold - s.mesh_deliveries;
  return d * d;
}

void PeerScore::prune(const PeerId& p, const std::string& topic, Clock::time_point now) {
  auto* tp = topic_params(topic);
  if (!tp) return;
  auto& ts = peers_[p].topics[topic];
  // refresh() sets this flag only on a decay pass, so a peer pruned between passes needs the check
  // here, or its deficit would go uncharged.
  if (ts.in_mesh && now - ts.graft_time >= tp->mesh_message_deliveries_activation) ts.mesh_active = true;
  // Must come before the flags are cleared, since the deficit is zero for an inactive peer. For
  // the same reason a second prune adds nothing.
  ts.mesh_failure_penalty += deficit_penalty(ts, *tp);
  ts.in_mesh = false;
  ts.mesh_active = false;
}

// Looks entries up without creating them, so copies from unknown peers or from outside the mesh
// leave no trace.
void PeerScore::mesh_delivery(const PeerId& p, const std::string& topic) {
  auto* tp = topic_params(topic);
  auto it = peers_.find(p);
  if (!tp || it == peers_.end()) return;
  auto t = it->second.topics.find(topic);
  if (t == it->second.topics.end() || !t->second.in_mesh) return;
  t->second.mesh_deliveries = std::min(tp->mesh_message_deliveries_cap, t->second.mesh_deliveries + 1);
}

// Stops at the first entry young enough, which relies on deliveries being pushed in time order. An
// entry exactly as old as the window stays, matching the inclusive check in duplicate_delivery().
void PeerScore::forget_old_deliveries(Clock::time_point now) {
  while (!deliveries_.empty() && now - deliveries_.front_time() > widest_window_) deliveries_.pop_front();
}

void PeerScore::first_delivery(const PeerId& p, const std::string& topic, std::string_view id,
                               Clock::time_point now) {
  first_delivery(p, topic, id.empty() ? HashedId{} : HashedId::of(id), now);
}

void PeerScore::first_delivery(const PeerId& p, const std::string& topic, HashedId id, Clock::time_point now) {
  const auto params = params_.topics.find(topic);
  if (params == params_.topics.end()) return;
  const TopicScoreParams* tp = &params->second;
  auto& ts = peers_[p].topics[topic];
  ts.first_deliveries = std::min(tp->first_message_deliveries_cap, ts.first_deliveries + 1);
  // mesh_delivery's, on the entry at hand.
  if (ts.in_mesh) ts.mesh_deliveries = std::min(tp->mesh_message_deliveries_cap, ts.mesh_deliveries + 1);
  if (id.bytes.empty()) return;
  forget_old_deliveries(now);
  // An id still on record keeps its first arrival time; a new entry would reopen the window for
  // late copies.
  if (deliveries_.contains(id)) return;
  // The sender goes into the set at once, so its own repeats earn nothing more.
  deliveries_.push(id, now, Delivery{now, &*params, {p}});
}

void PeerScore::duplicate_delivery(const PeerId& p, std::string_view id, Clock::time_point now) {
  duplicate_delivery(p, HashedId::of(id), now);
}

void PeerScore::duplicate_delivery(const PeerId& p, HashedId id, Clock::time_point now) {
  forget_old_deliveries(now);
  auto s = deliveries_.find(id);
  if (s == deliveries_.kNone) return;
  auto& d = deliveries_[s];
  // The topic's own window may be narrower than the one the queue is kept for, so a record found
  // here can still be too old.
  if (now - d.first > d.topic->second.mesh_message_deliveries_window) return;
  if (!d.peers.insert(p).second) return;
  mesh_delivery(p, d.topic->first);
}

void PeerScore::invalid_message(const PeerId& p, const std::string& topic) {
  // A wrong signature costs its sender on every topic: where the topic has no parameters of its
  // own it is misbehaviour (P7), which graylists a forger after a few as P4 does on scored topics.
  if (!topic_params(topic)) {
    behaviour_penalty(p);
    return;
  }
  peers_[p].topics[topic].invalid_deliveries += 1;
}

void PeerScore::behaviour_penalty(const PeerId& p, double count) { peers_[p].behaviour_penalty += count; }

void PeerScore::refresh(Clock::time_point now) {
  // Expiry runs on every call, ahead of the interval check that limits decay.
  for (auto it = peers_.begin(); it != peers_.end();)
    it = (!it->second.connected && it->second.expire <= now) ? peers_.erase(it) : std::next(it);
  if (now - last_decay_ < params_.decay_interval) return;
  // However late the call, counters decay once: after three intervals without a call, a factor of
  // 0.5 halves them and does not divide them by eight.
  last_decay_ = now;
  auto decay = [&](double& v, double f) {
    v *= f;
    // Multiplying alone would never reach zero. With a factor of 0.5 and a limit of 0.01, a count
    // of 1 is cleared on the seventh pass, at about 0.0078.
    if (std::abs(v) < params_.decay_to_zero) v = 0;
  };
  for (auto& [p, s] : peers_) {
    for (auto& [t, ts] : s.topics) {
      auto* tp = topic_params(t);
      if (!tp) continue;
      decay(ts.first_deliveries, tp->first_message_deliveries_decay);
      decay(ts.mesh_deliveries, tp->mesh_message_deliveries_decay);
      decay(ts.mesh_failure_penalty, tp->mesh_failure_penalty_decay);
      decay(ts.invalid_deliveries, tp->invalid_message_deliveries_decay);
      if (ts.in_mesh && now - ts.graft_time >= tp->mesh_message_deliveries_activation) ts.mesh_active = true;
    }
    decay(s.behaviour_penalty, params_.behaviour_penalty_decay);
  }
}

double PeerScore::score(const PeerId& p, Clock::time_point now) const {
  auto it = peers_.find(p);
  if (it == peers_.end()) return 0;
  const auto& s = it->second;
  double topics = 0;
  for (const auto& [t, ts] : s.topics) {
    auto* tp = topic_params(t);
    if (!tp) continue;
    double sc = 0;
    if (ts.in_mesh) {
      // Time in the mesh counted in quanta: 10 s at 1 ms each is 10000, which the cap cuts to
      // 3600.
      double q = std::chrono::duration<double>(now - ts.graft_time) / tp->time_in_mesh_quantum;
      sc += tp->time_in_mesh_weight * std::min(q, tp->time_in_mesh_cap);
    }
    sc += tp->first_message_deliveries_weight * ts.first_deliveries;
    // This method is const, so activation as of now is worked out on a copy, without waiting for
    // refresh() to record it.
    TopicStats active = ts;
    if (ts.in_mesh && now - ts.graft_time >= tp->mesh_message_deliveries_activation) active.mesh_active = true;
    sc += tp->mesh_message_deliveries_weight * deficit_penalty(active, *tp);
    sc += tp->mesh_failure_penalty_weight * ts.mesh_failure_penalty;
    sc += tp->invalid_message_deliveries_weight * ts.invalid_deliveries * ts.invalid_deliveries;
    topics += tp->topic_weight * sc;
  }
  // The cap limits only credit from topics. Negative sums pass unchanged, and the terms below are
  // added after it.
  double total = std::min(topics, params_.topic_score_cap);
  if (params_.app_specific_score) total += params_.app_specific_weight * params_.app_specific_score(p);
  if (s.ip) {
    auto c = ip_count_.find(*s.ip);
    if (c != ip_count_.end() && c->second > params_.ip_colocation_factor_threshold) {
      // Only peers above the threshold count, squared: five on one address with a threshold of 3
      // give 2² = 4, times the weight, for each of them.
      double surplus = c->second - params_.ip_colocation_factor_threshold;
      total += params_.ip_colocation_factor_weight * surplus * surplus;
    }
  }
  if (s.behaviour_penalty > params_.behaviour_penalty_threshold) {
    double excess = s.behaviour_penalty - params_.behaviour_penalty_threshold;
    total += params_.behaviour_penalty_weight * excess * excess;
  }
  return total;
}

}  // namespace p2p::gossipsub
