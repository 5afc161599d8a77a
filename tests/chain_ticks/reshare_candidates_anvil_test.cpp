// With registry use on, an automatic reshare may only name replacements that the on-chain
// registry lists as active agents. anvil holds the registry: one spare registered and active, one
// registered and then deactivated, one never registered; all three are connected and alive. The
// node's maintenance (on a fake clock) proposes nothing until a discovery round against anvil has
// run, then only the active spare, and a member asked to confirm refuses the other two.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <algorithm>

#include "src/network/registry/abi.h"
#include "src/network/registry/settings.h"
#include "src/node/chain_ticks/chain_ticks.h"
#include "src/node/key_store_fixture.h"
#include "src/node/maintenance_steps.h"
#include "tests/chain/harness.h"

namespace {

namespace ct = tallowmar::node::chain_ticks;
namespace reg = tallowmar::network::registry;
namespace rest = tallowmar::api::rest;
namespace node = tallowmar::node;
namespace net = tallowmar::network::p2p;
using chain_test::kDevAddresses;
using namespace std::chrono_literals;

constexpr const char* kRegisterSelector = "3ffbd47f";    // registerAgent(string peerId, string multiaddr)
constexpr const char* kDeactivateSelector = "27ee999d";  // deactivate(string peerId)
constexpr const char* kRegistrationValue = "0x16345785D8A0000";

std::string loopback_addr(const std::string& peer_id) { return "/ip4/127.0.0.1/tcp/4001/p2p/" + peer_id; }

std::vector<rest::ev::ReshareTriggered> proposals(rest::EventReceiver& events) {
  std::vector<rest::ev::ReshareTriggered> out;
  while (auto item = events.try_recv()) {
    auto* bus = std::get_if<rest::BusItem>(&*item);
    if (!bus) continue;
    if (auto* t = std::get_if<rest::ev::ReshareTriggered>(&(*bus)->event)) out.push_back(*t);
  }
  return out;
}

TEST(ReshareCandidatesOnAnvil, OnlyActiveRegistryAgentsAreNamedOrConfirmedAsReplacements) {
  reg::testing::reset_settings();
  reg::set_chain_id(800800);
  chain_test::Anvil anvil;
  const std::string registry = anvil.deploy("AgentRegistry");

  // This node sorts first among the live members, so it coordinates.
  std::vector<p2p::Identity> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(p2p::Identity::generate());
  std::sort(ids.begin(), ids.end(),
            [](const auto& a, const auto& b) { return a.peer_id().to_base58() < b.peer_id().to_base58(); });
  const std::string me = ids[0].peer_id().to_base58();
  std::vector<p2p::PeerId> peers;
  for (int i = 1; i < 6; ++i) peers.push_back(ids[i].peer_id());
  const std::string member = peers[0].to_base58(), dead = peers[1].to_base58();
  const std::string listed = peers[2].to_base58(), deactivated = peers[3].to_base58(), unlisted = peers[4].to_base58();

  anvil.send_from(kDevAddresses[1], registry, reg::encode_two_strings(kRegisterSelector, listed, loopback_addr(listed)),
                  kRegistrationValue);
  anvil.send_from(kDevAddresses[2], registry,
                  reg::encode_two_strings(kRegisterSelector, deactivated, loopback_addr(deactivated)), kRegistrationValue);
  auto off = anvil.send_from(kDevAddresses[2], registry, reg::encode_one_string(kDeactivateSelector, deactivated));
  ASSERT_EQ(off["status"], "0x1") << off.dump();

  // The node holds a wallet of {me, member, dead}.
  const auto dir = std::filesystem::temp_directory_path() / ("tallowmar-candidates-" + std::to_string(::getpid()));
  node::testing::write_key_store(dir, {{"w", node::testing::dealt_secp_wallet({me, member, dead})}}, "secp256k1");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  boost::asio::io_context io;
  auto detached = node::AgentNode::create_detached(io.get_executor(), node::AgentConfig::defaults().with_data_dir(dir),
                                                   std::move(ids[0]));
  ASSERT_TRUE(detached) << detached.error();
  auto& agent = *detached->node;
  auto clock = std::make_shared<tallowmar::maintenance::FakeClock>();
  auto bus = std::make_shared<rest::WsBroadcaster>();
  auto events = bus->subscribe();
  auto steps = std::make_unique<node::MaintenanceSteps>(node::MaintenanceManagers::create(me, clock), agent,
                                                        rest::make_shared_state(), bus, nullptr, /*registry_enabled=*/true);
  auto& health = *steps->managers().health;

  // Everyone connects; the dead member drops off and stays silent past the confirmation time.
  for (const auto& p : peers) {
    steps->on_connected(p.to_base58());
    agent.handle_network_event(net::PeerConnected{p});
  }
  steps->on_disconnected(dead);
  agent.handle_network_event(net::PeerDisconnected{peers[1]});
  for (int t = 0; t < 12; ++t) {
    clock->advance(10s);
    for (const auto& p : {member, listed, deactivated, unlisted}) health.record_heartbeat(p, "");
    steps->health_step();
  }
  ASSERT_NE(health.health_of("w"), nullptr);
  ASSERT_EQ(health.health_of("w")->dead_members, std::vector<std::string>{dead});

  auto start = [&](const std::string& replacement) {
    tallowmar::protocol::CommitteeOpStart s;
    s.kind = tallowmar::protocol::CommitteeOpKind::Reshare;
    s.wallet_id = "w";
    s.epoch = 1;
    s.old_committee = {me, member, dead};
    s.removed = {dead};
    s.new_committee = {me, member, replacement};
    return s;
  };

  // No discovery round yet: no agent is known to be active, so nobody is named.
  steps->auto_reshare_step();
  EXPECT_TRUE(proposals(events).empty());
  EXPECT_TRUE(steps->confirm_unowned_reshare(start(listed)).has_value());

  // The loop's discovery job against anvil, and its report handed over as the loop does.
  auto [tx, rx] = async::unbounded_channel<ct::ChainReport>();
  ct::ChainJobs jobs(ct::ChainSettings{.rpc_url = anvil.url(), .registry = registry, .own_peer_id = me}, io.get_executor(), tx);
  ASSERT_TRUE(jobs.start_discovery());
  std::optional<ct::ChainReport> report;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        report = co_await rx.recv();
        io.stop();  // the node keeps timers of its own in this io_context
      },
      boost::asio::detached);
  io.run_for(60s);  // the limit only stops a hung run
  ASSERT_TRUE(report);
  ASSERT_TRUE(std::holds_alternative<ct::Discovered>(*report)) << report->index();
  const auto& found = std::get<ct::Discovered>(*report).dial;
  EXPECT_EQ(found, (std::vector<ct::DiscoveredPeer>{{listed, loopback_addr(listed)}}));
  steps->on_registry_discovered(found);

  // Now a proposal, naming the active spare only.
  steps->auto_reshare_step();
  const auto named = proposals(events);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].wallet_id, "w");
  EXPECT_EQ(named[0].removed_members, std::vector<std::string>{dead});
  EXPECT_EQ(named[0].new_members, std::vector<std::string>{listed});

  struct Row {
    std::string replacement;
    const char* refusal;  // empty: confirmed
  };
  // Only the active agent is in the pool every member ranks, so it is the only choice.
  for (const Row& r : {Row{listed, ""}, Row{deactivated, "but the first ranked for epoch 1 here are"},
                       Row{unlisted, "but the first ranked for epoch 1 here are"}}) {
    auto refused = steps->confirm_unowned_reshare(start(r.replacement));
    if (std::string(r.refusal).empty()) {
      EXPECT_FALSE(refused) << r.replacement << ": " << refused.value_or("");
    } else {
      ASSERT_TRUE(refused) << r.replacement;
      EXPECT_NE(refused->find(r.refusal), std::string::npos) << *refused;
    }
  }

  // A failed discovery round (empty) leaves no one eligible again.
  steps->on_registry_discovered({});
  EXPECT_TRUE(steps->confirm_unowned_reshare(start(listed)).has_value());

  steps.reset();
  detached.value().node.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
