// The check a member runs before it takes part in an automatic reshare of a wallet nobody owns:
// every removed member dead here for the full confirmation time, and one replacement per removed
// member, the first of the candidate pool (the registry's active agents; with registry use off,
// the connected peers) ranked for the new epoch.
#include "src/node/maintenance_steps.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <filesystem>
#include <array>
#include <map>

#include "libs/base/hex.h"
#include "libs/cggmp/key_share.h"
#include "libs/cggmp/testing.h"
#include "libs/frost/keys.h"
#include "src/crypto/bound_action.h"
#include "src/maintenance/health.h"
#include "src/maintenance/key_rotation.h"
#include "src/network/topics/topics.h"
#include "src/protocol/signing.h"
#include "src/node/key_store_fixture.h"
#include "src/storage/keystore.h"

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
  // The two spares as every member ranks them for epoch 1.
  std::vector<std::string> ranked() const { return maintenance::rank_replacements("w", 1, {spare, stranger}); }
  void connect(const p2p::PeerId& peer) {
    steps->on_connected(peer.to_base58());
    node->handle_network_event(net::PeerConnected{peer});
  }
  protocol::CommitteeOpStart start(std::vector<std::string> removed, std::vector<std::string> added) const {
    protocol::CommitteeOpStart s;
    s.kind = protocol::CommitteeOpKind::Reshare;
    s.wallet_id = "w";
    s.epoch = 1;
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
       "but the first ranked for epoch 1 here are"},
      {"two replacements for one removed", false,
       [](GateFixture& f) { return f.start({f.dead}, {f.spare, f.stranger}); }, none, "adds 2 members for 1 removed"},
      {"registry on, replacement not listed", true, [](GateFixture& f) { return f.start({f.dead}, {f.spare}); }, none,
       "but the first ranked for epoch 1 here are []"},
      {"registry on, replacement listed", true, [](GateFixture& f) { return f.start({f.dead}, {f.spare}); },
       [](GateFixture& f) { f.steps->set_registry_agents({f.spare}); }, ""},
      // Registered but not connected here: still the choice, the dealings are retried.
      {"registry on, two listed, the first ranked", true, [](GateFixture& f) { return f.start({f.dead}, {f.ranked()[0]}); },
       [](GateFixture& f) { f.steps->set_registry_agents({f.spare, f.stranger}); }, ""},
      {"registry on, two listed, the other one", true, [](GateFixture& f) { return f.start({f.dead}, {f.ranked()[1]}); },
       [](GateFixture& f) { f.steps->set_registry_agents({f.spare, f.stranger}); }, "but the first ranked"},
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

// Agents without a network, their publications carried by the test: members A and B of a 2-of-3
// secp256k1 wallet nobody owns (its third member D never runs) and two spares, each with its own
// key store, committee maintenance and node wallet, on one fake clock.
struct AutoReshareNet {
  struct NoOwner : protocol::OwnerLookup {
    base::Result<std::string> wallet_owner(const std::string&, std::chrono::milliseconds) override {
      return std::string(protocol::kNoOwner);
    }
  };
  struct Agent {
    std::unique_ptr<AgentNode> node;
    std::optional<async::Receiver<net::PublishRequest>> published;
    std::shared_ptr<const crypto::NodeWallet> wallet =
        std::make_shared<const crypto::NodeWallet>(crypto::NodeWallet::generate());
    std::optional<MaintenanceSteps> steps;
    std::string id;
  };
  boost::asio::io_context io;
  std::shared_ptr<maintenance::FakeClock> clock = std::make_shared<maintenance::FakeClock>();
  std::filesystem::path root = std::filesystem::temp_directory_path() / ("tallowmar-auto-" + std::to_string(::getpid()));
  std::array<Agent, 4> agents;  // the two members (coordinator first), then the two spares
  std::string dead;
  std::vector<std::string> committee;  // sorted

  AutoReshareNet() {
    using C = frost::Secp256k1Sha256;
    std::vector<p2p::Identity> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(p2p::Identity::generate());
    std::sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.peer_id().to_base58() < b.peer_id().to_base58(); });
    for (const auto& i : ids) committee.push_back(i.peer_id().to_base58());
    // The last sorted member is the dead one, so the coordinator of the two that stay is the first.
    dead = committee[2];
    auto dealt = frost::split<C>(C::Scalar::random(), 3, 2).value();
    ids.erase(ids.begin() + 2, ids.end());
    ids.push_back(p2p::Identity::generate());
    ids.push_back(p2p::Identity::generate());
    for (std::size_t i = 0; i < 4; ++i) {
      Agent& a = agents[i];
      a.id = ids[i].peer_id().to_base58();
      const auto dir = root / a.id;
      std::map<std::string, storage::WalletKeys> wallets;
      if (i < 2) {
        const auto& share = std::next(dealt.shares.begin(), static_cast<std::ptrdiff_t>(i))->second;
        auto key = frost::key_package_from_secret_share<C>(share).value();
        const auto fid = key.identifier;
        wallets.emplace("free", storage::WalletKeys{.key_package = std::move(key),
                                                    .public_key_package = dealt.public_key_package,
                                                    .participants = committee,
                                                    .threshold = 2,
                                                    .our_frost_id = fid,
                                                    .epoch = 0});
      }
      testing::write_key_store(dir, wallets, "secp256k1");
      NodeServices services;
      services.owner_lookup = std::make_shared<NoOwner>();
      auto detached = AgentNode::create_detached(io.get_executor(), AgentConfig::defaults().with_data_dir(dir),
                                                 std::move(ids[i]), std::nullopt, std::move(services));
      if (!detached) throw std::runtime_error(detached.error());
      a.node = std::move(detached->node);
      a.published.emplace(std::move(detached->published));
      a.steps.emplace(MaintenanceManagers::create(a.id, clock), *a.node, api::rest::make_shared_state(), nullptr, a.wallet,
                      false);
    }
    for (auto& a : agents)
      for (auto& b : agents)
        if (&a != &b) {
          a.steps->on_connected(b.id);
          a.node->handle_network_event(net::PeerConnected{b.node->local_peer_id()});
          a.node->protocol().on_direct_topic_subscribed(b.id);
        }
    // D is never heard; everyone else keeps talking, long enough for D to count as dead everywhere.
    for (int t = 0; t < 12; ++t) {
      clock->advance(seconds(10));
      for (auto& a : agents) {
        for (auto& b : agents)
          if (&a != &b) a.steps->managers().health->record_heartbeat(b.id, "");
        a.steps->health_step();
      }
    }
  }
  ~AutoReshareNet() {
    for (auto& a : agents) {
      a.steps.reset();
      a.node.reset();
    }
    std::filesystem::remove_all(root);
  }

  // Carries every publication until nothing moves: gossip to everyone else, a direct message to
  // the peer its topic names.
  void pump() {
    for (bool moved = true; moved;) {
      moved = false;
      io.poll();
      for (auto& from : agents) {
        from.node->protocol().flush_direct_messages();
        io.poll();
        while (auto r = from.published->try_recv()) {
          if (r->connect || r->data.empty()) continue;
          moved = true;
          if (r->ticket != 0) from.node->protocol().on_direct_publish_result(r->ticket, true, true, "");
          const auto peer = network::topics::direct_topic_peer(r->topic);
          for (auto& to : agents)
            if (&to != &from && (!peer || *peer == to.id))
              to.node->protocol().handle_message(r->topic, from.node->local_peer_id(), r->data);
        }
      }
    }
  }
  // What agent `from` would publish to start an automatic reshare replacing D with `replacement`.
  void propose(std::size_t from, const std::string& replacement, std::uint64_t epoch = 1) {
    std::vector<std::string> next{agents[0].id, agents[1].id, replacement};
    std::sort(next.begin(), next.end());
    auto auth = agents[from].wallet->sign_auth_message("free", crypto::auth::reshare_action({dead}, {replacement})).value();
    namespace topics = network::topics;
    const topics::RefreshMessage m{topics::RefreshMessage::InitReshare{"free", epoch, committee, next, {dead},
                                                                     topics::CurveType::Secp256k1, 2,
                                                                     agents[from].wallet->address(), auth.signature,
                                                                     auth.timestamp}};
    const auto bytes = base::compact::encode<base::compact::WipedBytes>(m);
    for (std::size_t i = 0; i < agents.size(); ++i)
      if (i != from)
        agents[i].node->protocol().handle_message(network::topics::kRefreshTopic, agents[from].node->local_peer_id(),
                                                  bytes);
    pump();
  }
  // No member joined and no wallet moved. A spare holds no epoch to rank by and learns whether the
  // wallet has an owner only from dealings, so it may have joined; nobody deals to it.
  bool untouched(const std::string& receiver = "") {
    for (auto& a : agents) {
      if (a.id == receiver || std::find(committee.begin(), committee.end(), a.id) == committee.end()) {
        if (a.node->protocol().wallets().contains("free")) return false;
        continue;
      }
      if (!a.node->protocol().committee_ops().sessions().empty()) return false;
      auto it = a.node->protocol().wallets().find("free");
      if (it != a.node->protocol().wallets().end() && it->second.epoch != 0) return false;
    }
    return true;
  }
};

// An automatic reshare leaves its proposer no choice: from a member that is not the coordinator of
// the members that stay, or naming a replacement other than the first ranked, every member refuses
// it and nothing is dealt; the coordinator's own, from its maintenance step, is carried out.
TEST(AutoReshare, OnlyTheCoordinatorsProposalWithTheRankedReplacementIsCarriedOut) {
  AutoReshareNet net;
  ASSERT_EQ(maintenance::maintenance_coordinator(net.committee, {net.dead}), net.agents[0].id);
  const auto ranked = maintenance::rank_replacements("free", 1, {net.agents[2].id, net.agents[3].id});
  const std::string& chosen = ranked[0];
  const std::string& other = ranked[1];

  net.propose(1, chosen);
  EXPECT_TRUE(net.untouched()) << "a proposal from the member that does not coordinate";
  net.propose(0, other);
  EXPECT_TRUE(net.untouched()) << "a proposal naming the replacement ranked second";
  // The proposer does not pick the epoch: a later one (within the cap) for which its favourite
  // ranks first is refused by every member that holds the wallet.
  std::uint64_t steered = 0;
  for (std::uint64_t e = 2; e <= 16 && steered == 0; ++e)
    if (maintenance::rank_replacements("free", e, {net.agents[2].id, net.agents[3].id})[0] == other) steered = e;
  ASSERT_NE(steered, 0u) << "no epoch within the cap ranks the other spare first";
  net.propose(0, other, steered);
  EXPECT_TRUE(net.untouched(other)) << "a proposal at epoch " << steered << ", for which the other spare ranks first";

  net.agents[0].steps->auto_reshare_step();
  net.pump();
  std::vector<std::string> expected{net.agents[0].id, net.agents[1].id, chosen};
  std::sort(expected.begin(), expected.end());
  for (auto& a : net.agents) {
    SCOPED_TRACE(a.id == chosen ? "the chosen spare" : a.id == other ? "the other spare" : "a member");
    auto it = a.node->protocol().wallets().find("free");
    if (a.id == other) {
      EXPECT_EQ(it, a.node->protocol().wallets().end());
      continue;
    }
    ASSERT_NE(it, a.node->protocol().wallets().end());
    EXPECT_EQ(it->second.epoch, 1u);
    EXPECT_EQ(it->second.participants, expected);
  }
}

// The members take a refresh of an owned wallet from its owner only, so the rotation schedule
// leaves it to the owner the first time it comes due, instead of failing there every hour; a
// wallet nobody owns is rotated by its coordinator.
TEST(RotationStep, AnOwnedWalletIsLeftToItsOwnerAndAnUnownedOneIsRefreshed) {
  struct Owners : protocol::OwnerLookup {
    base::Result<std::string> wallet_owner(const std::string& wallet_id, std::chrono::milliseconds) override {
      return wallet_id == "owned" ? std::string("0x00000000000000000000000000000000000000ab")
                                  : std::string(protocol::kNoOwner);
    }
  };
  auto identity = p2p::Identity::generate();
  const std::string me = identity.peer_id().to_base58();
  const auto dir = std::filesystem::temp_directory_path() / ("tallowmar-rotation-" + std::to_string(::getpid()));
  // This agent sorts first in both committees, so it coordinates both.
  testing::write_key_store(dir, {{"owned", testing::dealt_secp_wallet({me, "~member-2", "~member-3"})},
                                 {"unowned", testing::dealt_secp_wallet({me, "~member-2", "~member-3"})}},
                           "secp256k1", {{"owned", "0x00000000000000000000000000000000000000ab"}});
  {
    boost::asio::io_context io;
    NodeServices services;
    services.owner_lookup = std::make_shared<Owners>();
    auto detached = AgentNode::create_detached(io.get_executor(), AgentConfig::defaults().with_data_dir(dir),
                                               std::move(identity), std::nullopt, std::move(services));
    ASSERT_TRUE(detached) << detached.error();
    auto clock = std::make_shared<maintenance::FakeClock>();
    auto shared = api::rest::make_shared_state();
    auto wallet = std::make_shared<const crypto::NodeWallet>(crypto::NodeWallet::generate());
    {
      MaintenanceSteps steps(MaintenanceManagers::create(me, clock), *detached->node, shared, nullptr, wallet, false);
      steps.rotation_step();  // registers both
      clock->advance(maintenance::KeyRotationManager::kRotationInterval);
      steps.rotation_step();  // both due
      const auto& ops = detached->node->protocol().committee_ops();
      EXPECT_EQ(ops.session("owned", 1), nullptr) << "the node signed a refresh of an owned wallet";
      EXPECT_NE(ops.session("unowned", 1), nullptr) << "the coordinator did not refresh the unowned wallet";
      std::map<std::string, maintenance::WalletRotationStatus> rows;
      api::rest::with_state(*shared, [&](api::rest::SharedState& s) {
        for (const auto& r : s.rotation_status) rows.emplace(r.wallet_id, r);
      });
      EXPECT_EQ(rows.at("owned").status, maintenance::kOwnedNotRotated);
      EXPECT_EQ(rows.at("owned").failed_attempts, 0u);
      EXPECT_EQ(rows.at("unowned").status, "rotating");
      clock->advance(maintenance::KeyRotationManager::kRotationInterval * 2);
      steps.rotation_step();
      EXPECT_EQ(ops.session("owned", 1), nullptr);
    }
    detached.value().node.reset();
  }
  std::filesystem::remove_all(dir);
}

// A wallet stored before creators were kept takes its owner from the wallet factory. The rotation
// step never waits for that answer on the loop: the first due check asks off the loop and moves on,
// and the check after the answer came acts on it. A failed lookup is reported once (a failed
// rotation) and asked again when the rotation is next due.
TEST(RotationStep, AnOwnerFromTheChainIsAskedWithoutWaitingAndUsedWhenItComes) {
  struct Deferred : protocol::OwnerLookup {
    std::vector<std::pair<std::string, OwnerDone>> asked;
    base::Result<std::string> wallet_owner(const std::string& wallet_id, std::chrono::milliseconds) override {
      ADD_FAILURE() << "the loop waited for the owner of " << wallet_id;
      return base::Error{"waited"};
    }
    void wallet_owner_then(const std::string& wallet_id, std::chrono::milliseconds, OwnerDone done) override {
      asked.emplace_back(wallet_id, std::move(done));
    }
    void answer(base::Result<std::string> owner) {
      auto pending = std::exchange(asked, {});
      for (auto& [id, done] : pending) done(owner);
    }
  };
  auto identity = p2p::Identity::generate();
  const std::string me = identity.peer_id().to_base58();
  const auto dir = std::filesystem::temp_directory_path() / ("tallowmar-rotation-wait-" + std::to_string(::getpid()));
  testing::write_key_store(dir, {{"old", testing::dealt_secp_wallet({me, "~member-2", "~member-3"})}}, "secp256k1");
  {
    auto store = storage::KeyStore::open(dir / "keys", std::nullopt);
    ASSERT_TRUE(store) << store.error();
    auto records = (*store)->load_all_metadata();
    ASSERT_EQ(records.size(), 1u);
    records[0].creator_unknown = true;  // as an agent stored it before creators were kept
    ASSERT_TRUE((*store)->save_metadata(records[0]));
  }
  {
    boost::asio::io_context io;
    auto lookup = std::make_shared<Deferred>();
    NodeServices services;
    services.owner_lookup = lookup;
    auto detached = AgentNode::create_detached(io.get_executor(), AgentConfig::defaults().with_data_dir(dir),
                                               std::move(identity), std::nullopt, std::move(services));
    ASSERT_TRUE(detached) << detached.error();
    auto clock = std::make_shared<maintenance::FakeClock>();
    auto wallet = std::make_shared<const crypto::NodeWallet>(crypto::NodeWallet::generate());
    {
      MaintenanceSteps steps(MaintenanceManagers::create(me, clock), *detached->node, api::rest::make_shared_state(),
                             nullptr, wallet, false);
      const auto& ops = detached->node->protocol().committee_ops();
      steps.rotation_step();
      clock->advance(maintenance::KeyRotationManager::kRotationInterval);
      steps.rotation_step();  // due: asked, not waited for
      ASSERT_EQ(lookup->asked.size(), 1u);
      EXPECT_EQ(lookup->asked[0].first, "old");
      EXPECT_EQ(ops.session("old", 1), nullptr);
      steps.rotation_step();  // still due, still out: asked once only
      EXPECT_EQ(lookup->asked.size(), 1u);
      const auto* state = steps.managers().rotation->state("old");
      ASSERT_NE(state, nullptr);
      EXPECT_EQ(state->failed_attempts, 0u) << "waiting for the chain is no failure";

      lookup->answer(base::Error{"RPC request failed: refused"});
      steps.rotation_step();  // the failure is reported, nothing started
      EXPECT_EQ(ops.session("old", 1), nullptr);
      EXPECT_EQ(state->failed_attempts, 1u);
      clock->advance(maintenance::KeyRotationManager::kFailureCooldown);
      steps.rotation_step();  // after the rotation's cooldown, asked again: the failed answer is not kept
      ASSERT_EQ(lookup->asked.size(), 1u);

      lookup->answer(std::string(protocol::kNoOwner));
      steps.rotation_step();  // nobody owns it: its coordinator starts a refresh,
      EXPECT_EQ(state->failed_attempts, 1u);
      // which, like every start, checks the owner again (no owner is never cached) and waits parked
      ASSERT_EQ(lookup->asked.size(), 1u);
      lookup->answer(std::string(protocol::kNoOwner));
      EXPECT_NE(ops.session("old", 1), nullptr);
    }
    detached.value().node.reset();
  }
  std::filesystem::remove_all(dir);
}

TEST(UnownedReshareGate, ADeathSeenForLessThanTheConfirmationTimeIsNotEnough) {
  GateFixture f(false);
  // The dead member was heard again 70 s ago, then went silent: dead here, but not for long enough
  // (a member confirms a removal at 75 s, a heartbeat period before the proposer may propose it).
  f.health().record_heartbeat(f.dead, "");
  for (int t = 0; t < 7; ++t) {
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
  EXPECT_NE(refused->find("less than 75 s"), std::string::npos) << *refused;
}

}  // namespace
}  // namespace tallowmar::node

namespace tallowmar::node {
namespace {

// A 2-of-3 secp256k1 FROST wallet as its first member holds it.
storage::WalletKeys stored_wallet(const std::string& me) { return testing::dealt_secp_wallet({me, "member-2", "member-3"}); }

struct VerifiedStore {
  std::map<std::string, std::string> status;  // wallet -> its verification status text
  std::size_t alerts = 0;
};

// Writes `wallets` into a fresh key store of this agent, starts a node on it and runs the
// verification step through one whole round: registration, the round opened an interval later,
// judged when it ends.
VerifiedStore verify_stored(p2p::Identity identity, const std::map<std::string, storage::WalletKeys>& wallets,
                            const char* chain) {
  VerifiedStore out;
  const auto dir = std::filesystem::temp_directory_path() / ("tallowmar-verify-" + std::to_string(::getpid()));
  const std::string me = identity.peer_id().to_base58();
  testing::write_key_store(dir, wallets, chain);
  if (::testing::Test::HasFatalFailure()) return out;
  {
    boost::asio::io_context io;
    auto detached =
        AgentNode::create_detached(io.get_executor(), AgentConfig::defaults().with_data_dir(dir), std::move(identity));
    EXPECT_TRUE(detached) << detached.error();
    if (!detached) return out;
    EXPECT_EQ(detached->node->protocol().wallets().size(), wallets.size());
    auto clock = std::make_shared<maintenance::FakeClock>();
    auto shared = api::rest::make_shared_state();
    {
      MaintenanceSteps steps(MaintenanceManagers::create(me, clock), *detached->node, shared, nullptr, nullptr, false);
      steps.verification_step();  // registers every wallet
      clock->advance(maintenance::ShareVerificationManager::kVerificationInterval);
      steps.verification_step();  // opens their rounds
      clock->advance(maintenance::ShareVerificationManager::kRoundTimeout);
      steps.verification_step();  // judges them
      out.alerts = steps.managers().verification->alerts().size();
    }
    api::rest::with_state(*shared, [&](api::rest::SharedState& s) {
      for (const auto& v : s.verification_status) out.status[v.wallet_id] = v.status;
    });
    detached.value().node.reset();
  }
  std::filesystem::remove_all(dir);
  return out;
}

TEST(ShareVerificationStep, ReportsTheWalletWhoseStoredShareNoLongerMatchesAndNotTheSoundOne) {
  auto identity = p2p::Identity::generate();
  const std::string me = identity.peer_id().to_base58();
  auto sound = stored_wallet(me);
  auto corrupt = stored_wallet(me);
  // A share that is consistent in itself (the store's loader checks that much) but no longer
  // the one the committee's public key package holds for this member.
  corrupt.key_package.signing_share = corrupt.key_package.signing_share + frost::Secp256k1Sha256::Scalar::one();
  corrupt.key_package.verifying_share = frost::Secp256k1Sha256::Point::mul_base(corrupt.key_package.signing_share);
  const auto seen = verify_stored(std::move(identity), {{"sound", sound}, {"corrupt", corrupt}}, "secp256k1");
  EXPECT_EQ(seen.alerts, 1u);
  EXPECT_EQ(seen.status.at("sound"), "healthy (1x verified)");
  EXPECT_EQ(seen.status.at("corrupt"), "corruption_detected (1x): own verifying share differs from the public key package's");
}

// A 2-of-3 threshold-ECDSA wallet as its first party holds it: a dealt key share (polynomial
// shares at 1, 2, 3 and their public points) with the checked-in Paillier primes, stored the way
// key generation stores it. `x_offset` is added to the stored secret share afterwards.
storage::WalletKeys stored_ecdsa_wallet(const std::string& me, std::uint64_t x_offset) {
  using cggmp::Point;
  using cggmp::Scalar;
  const std::uint16_t n = 3, t = 2;
  const std::vector<Scalar> poly{Scalar::random(), Scalar::random()};
  cggmp::CoreKeyShare core;
  core.i = 0;
  core.t = t;
  core.n = n;
  core.shared_public_key = Point::mul_base(poly[0]);
  for (std::uint16_t j = 0; j < n; ++j)
    core.public_shares.push_back(Point::mul_base(cggmp::eval_poly(poly, Scalar::from_u64(j + 1u))));
  core.x = cggmp::eval_poly(poly, Scalar::one());
  cggmp::AuxInfo aux;
  aux.i = 0;
  for (std::uint16_t j = 0; j < n; ++j) {
    auto [p, q] = cggmp::testing::fixture_primes(j);
    if (j == 0) {
      aux.p = p;
      aux.q = q;
    }
    aux.parties.push_back(cggmp::generate_ring_pedersen(cggmp::PaillierSecret(p, q)).first);
  }
  auto share = cggmp::combine_key_share(std::move(core), std::move(aux));
  EXPECT_TRUE(share) << share.error();
  if (x_offset != 0) share->core.x = share->core.x + Scalar::from_u64(x_offset);

  storage::WalletKeys keys = stored_wallet(me);
  keys.use_ecdsa = true;
  keys.our_party_index = 0;
  keys.ecdsa_key_material.emplace();
  auto& material = *keys.ecdsa_key_material;
  material.key_share_json = std::string(cggmp::key_share_to_json(*share).view());
  material.group_public_key = base::from_hex(cggmp::point_hex(share->core.shared_public_key)).value();
  material.party_index = 0;
  material.n_parties = n;
  material.threshold = t;
  return keys;
}

TEST(ShareVerificationStep, ReportsTheEcdsaWalletWhoseStoredShareNoLongerMatchesItsPublicShare) {
  auto identity = p2p::Identity::generate();
  const std::string me = identity.peer_id().to_base58();
  const auto seen = verify_stored(std::move(identity),
                                  {{"ecdsa-sound", stored_ecdsa_wallet(me, 0)}, {"ecdsa-corrupt", stored_ecdsa_wallet(me, 1)}},
                                  "secp256k1");
  EXPECT_EQ(seen.alerts, 1u);
  EXPECT_EQ(seen.status.at("ecdsa-sound"), "healthy (1x verified)");
  EXPECT_EQ(seen.status.at("ecdsa-corrupt"),
            "corruption_detected (1x): threshold-ECDSA key share is unsound: secret share does not match its public share");
}

}  // namespace
}  // namespace tallowmar::node
