// Gossipsub v1.1 peer scoring: per-topic P1 (time in mesh), P2 (first deliveries), P3 (mesh
// delivery deficit), P3b (mesh failure penalty), P4 (invalid messages), and global P5 (application),
// P6 (IP colocation), P7 (behaviour penalty), decayed every decay_interval. An invalid message on a
// topic without parameters counts as a behaviour penalty, so forging costs on every topic.
//
// P3 counts a mesh peer's first deliveries and its near-first ones: a copy of a message that
// arrives within the topic's mesh_message_deliveries_window after the first copy was received (and
// validated; validation here is synchronous). Each peer counts once per message. Copies later than
// that could be mere echoes of what we forwarded, so they count nothing.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "libs/p2p/id_table.h"
#include "libs/p2p/identity.h"

namespace p2p::gossipsub {

struct TopicScoreParams {
  double topic_weight = 0.5;
  double time_in_mesh_weight = 1.0;
  std::chrono::milliseconds time_in_mesh_quantum{1};
  double time_in_mesh_cap = 3600;
  double first_message_deliveries_weight = 1.0, first_message_deliveries_decay = 0.9,
         first_message_deliveries_cap = 50;
  double mesh_message_deliveries_weight = -1.0, mesh_message_deliveries_decay = 0.5,
         mesh_message_deliveries_cap = 100, mesh_message_deliveries_threshold = 20;
  std::chrono::milliseconds mesh_message_deliveries_window{10};
  std::chrono::seconds mesh_message_deliveries_activation{5};
  double mesh_failure_penalty_weight = -1.0, mesh_failure_penalty_decay = 0.5;
  double invalid_message_deliveries_weight = -100, invalid_message_deliveries_decay = 0.5;
};

struct ScoreParams {
  std::map<std::string, TopicScoreParams> topics;
  double topic_score_cap = 3600;
  double app_specific_weight = 10;
  std::function<double(const PeerId&)> app_specific_score;  // default 0
  double ip_colocation_factor_weight = -10;
  double ip_colocation_factor_threshold = 3;
  double behaviour_penalty_weight = -10, behaviour_penalty_threshold = 0, behaviour_penalty_decay = 0.2;
  std::chrono::seconds decay_interval{60};
  double decay_to_zero = 0.01;
  std::chrono::seconds retain_score{3600};
};

struct ScoreThresholds {
  double gossip_threshold = -10;
  double publish_threshold = -50;
  double graylist_threshold = -100;
  double accept_px_threshold = 10;
  double opportunistic_graft_threshold = 20;
};

class PeerScore {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PeerScore(ScoreParams params);
  // Recent deliveries point into params_; a move keeps the map's nodes where they are, a copy would not.
  PeerScore(const PeerScore&) = delete;
  PeerScore& operator=(const PeerScore&) = delete;
  PeerScore(PeerScore&&) = default;
  PeerScore& operator=(PeerScore&&) = default;

  void add_peer(const PeerId& p, std::optional<std::string> ip);
  void remove_peer(const PeerId& p);
  void graft(const PeerId& p, const std::string& topic, Clock::time_point now = Clock::now());
  void prune(const PeerId& p, const std::string& topic, Clock::time_point now = Clock::now());
  // The first valid copy of message `id` came from `p`. With an id, later copies can be judged by
  // duplicate_delivery.
  void first_delivery(const PeerId& p, const std::string& topic, std::string_view id = {},
                      Clock::time_point now = Clock::now());
  // The same, with the id's hash already worked out.
  void first_delivery(const PeerId& p, const std::string& topic, HashedId id, Clock::time_point now = Clock::now());
  // Another copy of a message already received. It counts towards P3 when it came within the
  // first copy's topic window from a mesh peer that had not delivered it yet. The topic is the
  // first copy's (a duplicate's own topic field is not authenticated).
  void duplicate_delivery(const PeerId& p, std::string_view id, Clock::time_point now = Clock::now());
  void duplicate_delivery(const PeerId& p, HashedId id, Clock::time_point now = Clock::now());
  // A message from `p` that failed validation: P4 on a topic with parameters, P7 on any other.
  void invalid_message(const PeerId& p, const std::string& topic);
  void behaviour_penalty(const PeerId& p, double count = 1);
  // Decays counters once per decay_interval; call from the heartbeat.
  void refresh(Clock::time_point now = Clock::now());
  double score(const PeerId& p, Clock::time_point now = Clock::now()) const;

 private:
  struct TopicStats {
    bool in_mesh = false;
    Clock::time_point graft_time{};
    bool mesh_active = false;
    double first_deliveries = 0, mesh_deliveries = 0, mesh_failure_penalty = 0, invalid_deliveries = 0;
  };
  struct Stats {
    std::map<std::string, TopicStats> topics;
    std::optional<std::string> ip;
    double behaviour_penalty = 0;
    bool connected = true;
    Clock::time_point expire{};
  };
  // The first copy of a recent message: when and in which topic it came (its entry in
  // params_.topics, so that nothing is copied or looked up again), and who delivered it.
  struct Delivery {
    Clock::time_point first;
    const std::pair<const std::string, TopicScoreParams>* topic = nullptr;
    std::set<PeerId> peers;
  };
  const TopicScoreParams* topic_params(const std::string& t) const;
  double deficit_penalty(const TopicStats& s, const TopicScoreParams& tp) const;
  void mesh_delivery(const PeerId& p, const std::string& topic);
  void forget_old_deliveries(Clock::time_point now);

  ScoreParams params_;
  std::map<PeerId, Stats> peers_;
  std::map<std::string, int> ip_count_;
  // Kept only as long as the widest near-first window, so their number is bounded by the message
  // rate times that window.
  IdQueue<Delivery> deliveries_;
  Clock::duration widest_window_{};
  Clock::time_point last_decay_ = Clock::now();
};

}  // namespace p2p::gossipsub
