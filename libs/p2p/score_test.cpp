// Peer-score arithmetic with the committee network's parameters: each row is one of P1–P7 alone.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace p2p::gossipsub
