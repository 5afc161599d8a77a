// Peer-score arithmetic with the defaults of score.h (the committee network's, except that it
// turns P3 and P3b off): each row is one of P1–P7 alone.
#include <gtest/gtest.h>

#include "libs/p2p/message_id.h"
#include "libs/p2p/score.h"

namespace p2p::gossipsub {
namespace {

ScoreParams committee_params(std::chrono::seconds activation = std::chrono::seconds(5)) {
  ScoreParams p;
  TopicScoreParams t;
  t.mesh_message_deliveries_activation = activation;
  p.topics["t"] = t;
  return p;
}

TEST(PeerScore, TimeInMeshCapsAndQuietMeshPaysTheDeliveryDeficit) {
  PeerScore s(committee_params());
  auto p = Identity::generate().peer_id();
  s.add_peer(p, "10.0.0.1");
  s.graft(p, "t");
  auto later = PeerScore::Clock::now() + std::chrono::seconds(10);
  // P1 capped at 3600 quanta, weight 0.5: +1800. P3 after activation with no deliveries:
  // -(20²)·0.5 = -200.
  EXPECT_NEAR(s.score(p, later), 1800 - 200, 1e-6);
}

TEST(PeerScore, PruneFromAQuietMeshLeavesTheFailurePenaltyWhichDecays) {
  PeerScore s(committee_params(std::chrono::seconds(0)));
  auto p = Identity::generate().peer_id();
  s.add_peer(p, std::nullopt);
  s.graft(p, "t");
  s.prune(p, "t");
  EXPECT_NEAR(s.score(p), -200, 1e-6);  // P3b: 400 · -1 · 0.5
  s.refresh(PeerScore::Clock::now() + std::chrono::seconds(61));
  EXPECT_NEAR(s.score(p), -100, 1e-6);  // decay 0.5 per interval
}

TEST(PeerScore, InvalidMessagesCountSquared) {
  PeerScore s(committee_params());
  auto p = Identity::generate().peer_id();
  s.add_peer(p, std::nullopt);
  s.invalid_message(p, "t");
  s.invalid_message(p, "t");
  EXPECT_NEAR(s.score(p), -100 * 4 * 0.5, 1e-6);
}

// A forger reaches the graylist after a few wrong signatures on any topic: P4 (weight -100 at
// topic weight 0.5, squared) on a scored topic, P7 (-10, squared) on one without parameters.
TEST(PeerScore, InvalidMessagesGraylistOnEveryTopic) {
  struct Case {
    const char* topic;
    int graylisted_after;
    double score_then;
  };
  const Case cases[] = {{"t", 2, -100 * 0.5 * 4}, {"unscored", 4, -10 * 16}};
  const ScoreThresholds thresholds;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    PeerScore s(committee_params());
    auto p = Identity::generate().peer_id();
    s.add_peer(p, std::nullopt);
    for (int n = 1; n < c.graylisted_after; ++n) {
      s.invalid_message(p, c.topic);
      EXPECT_GE(s.score(p), thresholds.graylist_threshold) << n;
    }
    s.invalid_message(p, c.topic);
    EXPECT_NEAR(s.score(p), c.score_then, 1e-6);
    EXPECT_LT(s.score(p), thresholds.graylist_threshold);
  }
}

TEST(PeerScore, FirstDeliveriesAreCapped) {
  PeerScore s(committee_params());
  auto p = Identity::generate().peer_id();
  s.add_peer(p, std::nullopt);
  for (int i = 0; i < 80; ++i) s.first_delivery(p, "t");
  EXPECT_NEAR(s.score(p), 50 * 0.5, 1e-6);
}

TEST(PeerScore, IpColocationAboveTheThreshold) {
  PeerScore s(committee_params());
  std::vector<PeerId> peers;
  for (int i = 0; i < 5; ++i) {
    peers.push_back(Identity::generate().peer_id());
    s.add_peer(peers.back(), "127.0.0.1");
  }
  EXPECT_NEAR(s.score(peers[0]), -10 * 2 * 2, 1e-6);  // surplus 2 over a threshold of 3
  s.remove_peer(peers[4]);
  EXPECT_NEAR(s.score(peers[0]), -10, 1e-6);
}

TEST(PeerScore, BehaviourPenaltyAndApplicationScore) {
  auto params = committee_params();
  params.app_specific_score = [](const PeerId&) { return 1.5; };
  PeerScore s(params);
  auto p = Identity::generate().peer_id();
  s.add_peer(p, std::nullopt);
  s.behaviour_penalty(p, 2);
  EXPECT_NEAR(s.score(p), 15 - 40, 1e-6);
}

TEST(PeerScore, ANegativeScoreSurvivesAReconnect) {
  PeerScore s(committee_params());
  auto p = Identity::generate().peer_id();
  s.add_peer(p, std::nullopt);
  s.invalid_message(p, "t");
  s.remove_peer(p);
  s.add_peer(p, std::nullopt);
  EXPECT_LT(s.score(p), 0);
}

// A member that sat in quiet meshes (a few messages a minute, far below the delivery threshold)
// and then went away without a word, as a killed agent does, comes back with a score that lets it
// be grafted again at once under the committee's settings; with the mesh penalties on, its
// deficit would have followed it back as a failure penalty below the graylist. Invalid messages
// follow it back either way.
TEST(PeerScore, CommitteeSettingsLetAMemberBackFromQuietMeshesAtOnce) {
  const std::vector<std::string> topics{"quiet-1", "quiet-2", "quiet-3"};
  auto committee = committee_gossip_config(topics);
  ASSERT_TRUE(committee.score);
  ScoreParams with_mesh_penalties = *committee.score;
  for (auto& [t, tp] : with_mesh_penalties.topics) tp = TopicScoreParams{};
  struct Case {
    const char* what;
    const ScoreParams* params;
    bool invalid;
    bool graftable;  // score at least 0 on its return
  };
  const Case cases[] = {
      {"committee settings", &*committee.score, false, true},
      {"committee settings, after an invalid message", &*committee.score, true, false},
      {"with the mesh penalties", &with_mesh_penalties, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PeerScore s(*c.params);
    auto p = Identity::generate().peer_id();
    const auto t0 = PeerScore::Clock::now() - std::chrono::minutes(10);
    s.add_peer(p, "127.0.0.1");
    for (const auto& t : topics) s.graft(p, t, t0);
    s.first_delivery(p, "quiet-1", "m1", t0 + std::chrono::seconds(30));
    if (c.invalid) s.invalid_message(p, "quiet-2");
    // Gone: the mesh drops it first, then the peer record goes.
    for (const auto& t : topics) s.prune(p, t);
    s.remove_peer(p);
    s.add_peer(p, "127.0.0.1");
    EXPECT_EQ(s.score(p) >= 0, c.graftable) << s.score(p);
    if (!c.invalid && !c.graftable) EXPECT_LT(s.score(p), committee.thresholds.graylist_threshold);
  }
}

// P3 with near-first copies. Only P3 is weighted here, so a mesh peer's score is -0.5·deficit²
// once its activation (5 s) has passed; the threshold is 20, the window 10 ms, the cap 100.
TEST(PeerScore, NearFirstCopiesFromMeshPeersCountTowardsMeshDeliveries) {
  using namespace std::chrono_literals;
  auto params = committee_params();
  auto& tp = params.topics["t"];
  tp.time_in_mesh_weight = 0;
  tp.first_message_deliveries_weight = 0;
  params.topics["other"] = tp;
  const auto t0 = PeerScore::Clock::now();
  const auto late = t0 + 6s;  // past the activation
  struct Copy {
    int peer;      // 0 is the mesh peer under test; 1 delivers the first copies
    int message;
    std::chrono::microseconds after;  // since that message's first copy
  };
  struct Case {
    const char* name;
    int messages;
    std::vector<Copy> copies;
    bool in_mesh;
    double score;
  };
  std::vector<Copy> twenty_at_9ms, twenty_at_10ms, twenty_at_11ms, twice;
  for (int m = 0; m < 20; ++m) {
    twenty_at_9ms.push_back({0, m, 9ms});
    twenty_at_10ms.push_back({0, m, 10ms});
    twenty_at_11ms.push_back({0, m, 11ms});
    twice.push_back({0, 0, std::chrono::microseconds(100 * m)});
  }
  std::vector<Copy> first_deliverer_echoes;  // the first deliverer repeating itself counts nothing more
  for (int m = 0; m < 5; ++m) first_deliverer_echoes.push_back({1, m, 1ms});
  const std::vector<Case> cases = {
      {"no copies: full deficit", 20, {}, true, -0.5 * 400},
      {"twenty near-first copies meet the threshold", 20, twenty_at_9ms, true, 0},
      {"the window's edge still counts", 20, twenty_at_10ms, true, 0},
      {"past the window nothing counts", 20, twenty_at_11ms, true, -0.5 * 400},
      {"one message counts once per peer", 20, twice, true, -0.5 * 19 * 19},
      {"outside the mesh nothing counts", 20, twenty_at_9ms, false, 0},
      {"an unknown message counts nothing", 0, {{0, 0, 1ms}}, true, -0.5 * 400},
  };
  for (const auto& c : cases) {
    PeerScore s(params);
    PeerId peer[2] = {Identity::generate().peer_id(), Identity::generate().peer_id()};
    for (const auto& p : peer) s.add_peer(p, std::nullopt);
    if (c.in_mesh) s.graft(peer[0], "t", t0);
    // One timeline, in time order: message m's first copy at 20·m ms from peer 1, then the copies.
    struct Event {
      PeerScore::Clock::time_point at;
      bool first;
      int peer, message;
    };
    std::vector<Event> events;
    auto first_at = [&](int m) { return t0 + std::chrono::milliseconds(20 * m); };
    for (int m = 0; m < c.messages; ++m) events.push_back({first_at(m), true, 1, m});
    for (const auto& cp : c.copies) events.push_back({first_at(cp.message) + cp.after, false, cp.peer, cp.message});
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    for (const auto& e : events) {
      auto id = "id" + std::to_string(e.message);
      if (e.first) s.first_delivery(peer[e.peer], "t", id, e.at);
      else s.duplicate_delivery(peer[e.peer], id, e.at);
    }
    EXPECT_NEAR(s.score(peer[0], late), c.score, 1e-9) << c.name;
  }
}

TEST(PeerScore, MeshDeliveriesActivateCapAndDecay) {
  using namespace std::chrono_literals;
  auto params = committee_params();
  auto& tp = params.topics["t"];
  tp.time_in_mesh_weight = 0;
  tp.first_message_deliveries_weight = 0;
  PeerScore s(params);
  auto p = Identity::generate().peer_id();
  s.add_peer(p, std::nullopt);
  const auto t0 = PeerScore::Clock::now();
  s.graft(p, "t", t0);
  // No penalty until the peer has been in the mesh for the activation time.
  EXPECT_EQ(s.score(p, t0 + 4999ms), 0);
  EXPECT_NEAR(s.score(p, t0 + 5s), -200, 1e-9);
  // First deliveries count too, capped at 100: after 150 of them the counter is 100.
  for (int i = 0; i < 150; ++i) s.first_delivery(p, "t", "m" + std::to_string(i), t0 + 1ms * i);
  EXPECT_EQ(s.score(p, t0 + 6s), 0);
  // Decay 0.5 per interval: 100 → 50 → 25 → 12.5, below the threshold of 20 by 7.5.
  for (int k = 1; k <= 3; ++k) s.refresh(t0 + params.decay_interval * k + 1ms);
  EXPECT_NEAR(s.score(p, t0 + params.decay_interval * 3 + 2ms), -0.5 * 7.5 * 7.5, 1e-9);
  // Pruned with that deficit: it becomes the sticky failure penalty (P3b), and P3 itself stops.
  s.prune(p, "t", t0 + params.decay_interval * 3 + 2ms);
  EXPECT_NEAR(s.score(p, t0 + params.decay_interval * 3 + 3ms), -0.5 * 7.5 * 7.5, 1e-9);
}

}  // namespace
}  // namespace p2p::gossipsub
