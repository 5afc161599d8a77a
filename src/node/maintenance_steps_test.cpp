// The check a member runs before it takes part in an automatic reshare of a wallet nobody owns:
// every removed member dead here for the full confirmation time, and one replacement per removed
// member, the first of the candidate pool (the registry's active agents; with registry use off,
// the connected peers) ranked for the new epoch.
#include "src/node/maintenance_steps.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <filesystem>
#include <map>

#include "libs/base/hex.h"
#include "libs/cggmp/key_share.h"
#include "libs/cggmp/testing.h"
#include "libs/frost/keys.h"
#include "src/maintenance/health.h"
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
