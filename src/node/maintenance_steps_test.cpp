// The check a member runs before it takes part in an automatic reshare of a wallet nobody owns:
// every removed member dead here for the full confirmation time, every replacement connected here
// and, with registry use on, listed as an active agent.
#include "src/node/maintenance_steps.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace tallowmar::node {
namespace {

using std::chrono::seconds;
namespace net = network::p2p;

struct GateFixture {
  boost::asio::io_context io;
  std::shared_ptr<maintenance::FakeClock> clock = std::make_shared<maintenance::FakeClock>();
  std::unique_ptr<AgentNode> node;
  std::optional<MaintenanceSteps> steps;
  std::string me, member, dead, spare, stranger;

  explicit GateFixture(bool registry_enabled) {
    auto detached = AgentNode::create_detached(io.get_executor(), AgentConfig::defaults(), p2p::Identity::generate());
    if (!detached) throw std::runtime_error(detached.error());
    node = std::move(detached->node);
    me = node->local_peer_id().to_base58();
    steps.emplace(MaintenanceManagers::create(me, clock), *node, api::rest::make_shared_state(), nullptr, nullptr,
                  registry_enabled);
    std::vector<p2p::PeerId> peers;
    for (int i = 0; i < 4; ++i) peers.push_back(p2p::Identity::generate().peer_id());
    member = peers[0].to_base58();
    dead = peers[1].to_base58();
    spare = peers[2].to_base58();
    stranger = peers[3].to_base58();
    for (int i = 0; i < 3; ++i) connect(peers[i]);
    storage::WalletRecord w;
    w.wallet_id = "w";
    w.committee = {me, member, dead};
    w.threshold = 2;
    w.size = 3;
    // The dead member drops off and stays silent; the others keep talking.
    net::NetworkEvent gone = net::PeerDisconnected{peers[1]};
    steps->on_disconnected(dead);
    node->handle_network_event(std::move(gone));
    for (int t = 0; t < 10; ++t) {
      clock->advance(seconds(10));
      health().track({w});
      health().record_heartbeat(member, "");
      health().record_heartbeat(spare, "");
      health().tick({w});
    }
  }
  maintenance::HealthMonitor& health() { return *steps->managers().health; }
  void connect(const p2p::PeerId& peer) {
    steps->on_connected(peer.to_base58());
    node->handle_network_event(net::PeerConnected{peer});
  }
  protocol::CommitteeOpStart start(std::vector<std::string> removed, std::vector<std::string> added) const {
    protocol::CommitteeOpStart s;
    s.kind = protocol::CommitteeOpKind::Reshare;
    s.wallet_id = "w";
    s.old_committee = {me, member, dead};
    s.removed = std::move(removed);
    s.new_committee = {me, member};
    for (auto& a : added) s.new_committee.push_back(std::move(a));
    return s;
  }
};

TEST(UnownedReshareGate, EachMemberConfirmsTheRemovalAndTheReplacementsItself) {
  struct Row {
    const char* name;
    bool registry;
    std::function<protocol::CommitteeOpStart(GateFixture&)> start;
    std::function<void(GateFixture&)> arrange;
    const char* refusal;  // empty: confirmed
  };
  const auto none = [](GateFixture&) {};
  const Row rows[] = {
      {"dead member replaced by a connected spare", false, [](GateFixture& f) { return f.start({f.dead}, {f.spare}); },
       none, ""},
      {"nobody removed", false, [](GateFixture& f) { return f.start({}, {f.spare}); }, none, "removes no member"},
      {"a live member removed", false, [](GateFixture& f) { return f.start({f.member}, {f.spare}); }, none,
       "is alive here"},
      {"this agent removed", false, [](GateFixture& f) { return f.start({f.me}, {f.spare}); }, none,
       "this agent is named for removal"},
      {"replacement not connected here", false, [](GateFixture& f) { return f.start({f.dead}, {f.stranger}); }, none,
       "is not connected here"},
      {"registry on, replacement not listed", true, [](GateFixture& f) { return f.start({f.dead}, {f.spare}); }, none,
       "not an active agent in the registry"},
      {"registry on, replacement listed", true, [](GateFixture& f) { return f.start({f.dead}, {f.spare}); },
       [](GateFixture& f) { f.steps->set_registry_agents({f.spare}); }, ""},
  };
  for (const auto& r : rows) {
    GateFixture f(r.registry);
    r.arrange(f);
    auto refused = f.steps->confirm_unowned_reshare(r.start(f));
    if (std::string(r.refusal).empty()) {
      EXPECT_FALSE(refused) << r.name << ": " << refused.value_or("");
    } else {
      ASSERT_TRUE(refused) << r.name;
      EXPECT_NE(refused->find(r.refusal), std::string::npos) << r.name << ": " << *refused;
    }
  }
}

TEST(UnownedReshareGate, ADeathSeenForLessThanTheConfirmationTimeIsNotEnough) {
  GateFixture f(false);
  // The dead member was heard again 80 s ago, then went silent.
  f.health().record_heartbeat(f.dead, "");
  for (int t = 0; t < 8; ++t) {
    f.clock->advance(seconds(10));
    storage::WalletRecord w;
    w.wallet_id = "w";
    w.committee = {f.me, f.member, f.dead};
    w.threshold = 2;
    w.size = 3;
    f.health().tick({w});
  }
  auto refused = f.steps->confirm_unowned_reshare(f.start({f.dead}, {f.spare}));
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("less than 90 s"), std::string::npos) << *refused;
}

}  // namespace
}  // namespace tallowmar::node
