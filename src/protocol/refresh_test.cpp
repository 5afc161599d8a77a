// Refresh, reshare and recovery run by in-process committees: the group key and address stay, the
// epoch rises everywhere, any threshold of new shares signs (libsodium checks Ed25519), old shares
// do not combine with new ones, and every fault ends with nobody switched and the old shares
// still signing.
#include "src/protocol/refresh.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <set>

#include "libs/base/hex.h"
#include "libs/base/test_log.h"
#include "libs/frost/frost.h"
#include "libs/frost/test_util.h"
#include "src/crypto/auth.h"
#include "src/crypto/bound_action.h"
#include "src/crypto/secp.h"
#include "src/maintenance/key_rotation.h"
#include "src/protocol/test_harness.h"
#include "src/protocol/test_signing.h"

namespace tallowmar::protocol {
namespace {

using testing::Committee;
using testing::Delivery;
using testing::FakeOwner;
using testing::HeldOwner;
using testing::kWallet;
using testing::Owner;
namespace topics = network::topics;
namespace sig = network::topics::signing;
using RM = topics::RefreshMessage;

std::optional<RM> as_refresh(const Delivery& d) {
  if (d.topic != topics::kRefreshTopic && !topics::direct_topic_peer(d.topic)) return std::nullopt;
  auto m = base::compact::decode_exact<RM>(d.data);
  if (!m) return std::nullopt;
  return std::move(m).value();
}

// The message of that variant in the delivery, by value.
template <class M>
std::optional<M> variant(const std::optional<RM>& m) {
  if (!m) return std::nullopt;
  if (const auto* v = std::get_if<M>(&m->body)) return *v;
  return std::nullopt;
}

// A wallet on the first `members` nodes of a committee of `n`, made for `owner` (named on chain too)
// or, not `owned`, for nobody.
struct OpsNet {
  Committee c;
  CurveType curve;
  std::uint16_t t;
  std::size_t members;
  Owner owner;
  std::vector<std::shared_ptr<FakeOwner>> owners;
  std::optional<std::filesystem::path> data_root;

  OpsNet(std::size_t n, std::size_t m, std::uint16_t threshold, CurveType cv, std::uint64_t seed,
         std::optional<std::filesystem::path> root = std::nullopt, bool owned = true)
      : c(n, seed, root), curve(cv), t(threshold), members(m), data_root(root) {
    auto ids = c.ids();
    ids.resize(m);
    std::optional<std::string> creator;
    if (owned) creator = owner.address;
    c.init_dkg(0, topics::DkgMessage::InitDkg{kWallet, ids, t, curve, creator});
    c.run();
    for (std::size_t i = 0; i < n; ++i) {
      owners.push_back(std::make_shared<FakeOwner>());
      owners.back()->owner = owned ? owner.address : std::string(kNoOwner);
      wire(i);
    }
  }
  void wire(std::size_t i) {
    SigningDeps deps;
    deps.owner_lookup = owners[i];
    c.node(i).handler->configure_signing(std::move(deps));
  }
  void restart(std::size_t i) {
    c.start(i, data_root);
    wire(i);
  }

  ProtocolHandler& h(std::size_t i) { return *c.node(i).handler; }
  const storage::WalletKeys* keys(std::size_t i) {
    auto it = h(i).wallets().find(kWallet);
    return it == h(i).wallets().end() ? nullptr : &it->second;
  }
  std::string proof(const std::string& action, std::uint64_t ts = crypto::auth::unix_now()) {
    return owner.prove_action(kWallet, action, ts);
  }
  const std::string& id(std::size_t i) { return c.node(i).id; }
  std::vector<std::string> ids_of(const std::vector<std::size_t>& nodes) {
    std::vector<std::string> out;
    for (auto i : nodes) out.push_back(id(i));
    return out;
  }

  base::Result<std::uint64_t> refresh(std::size_t i, std::uint64_t ts = crypto::auth::unix_now()) {
    return h(i).initiate_refresh(kWallet, owner.address, proof("refresh", ts), ts);
  }
  // With the owner's proof over `action`; none: the bound reshare text of this very change.
  base::Result<std::uint64_t> reshare(std::size_t i, std::vector<std::string> removed, std::vector<std::string> added,
                                      std::optional<std::string> action = std::nullopt) {
    const auto text = action.value_or(crypto::auth::reshare_action(removed, added));
    return h(i).initiate_reshare(kWallet, removed, added, owner.address, proof(text), crypto::auth::unix_now());
  }
  // Publishes `m` as node `from` would.
  void inject(std::size_t from, RM m) {
    c.inject(from, std::string(topics::kRefreshTopic), base::compact::encode<WipedBytes>(m));
  }
  bool no_sessions(std::size_t i) { return h(i).committee_ops().sessions().empty(); }
  // The epoch of the wallet at every node that holds it, or nothing when they differ.
  std::optional<std::uint64_t> epoch_everywhere() {
    std::optional<std::uint64_t> e;
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (!keys(i)) continue;
      if (e && *e != keys(i)->epoch) return std::nullopt;
      e = keys(i)->epoch;
    }
    return e;
  }
  void tick_all(std::chrono::seconds ahead) {
    for (std::size_t i = 0; i < c.size(); ++i) h(i).committee_ops().tick(CommitteeClock::now() + ahead);
  }

  std::vector<std::uint8_t> group_key(std::size_t i) {
    const auto* k = keys(i);
    if (curve == CurveType::Ed25519) return Ed25519Suite::verifying_key_bytes(k->ed_public_key_package->verifying_key);
    return Secp256k1Suite::verifying_key_bytes(k->public_key_package.verifying_key);
  }

  // Signs with the key packages given (by node), as the FROST signer does; on Ed25519 libsodium
  // checks the signature too.
  template <class C>
  bool signs_with(const std::map<std::size_t, frost::KeyPackage<C>>& by_node, const frost::PublicKeyPackage<C>& group) {
    std::map<frost::Identifier<C>, frost::KeyPackage<C>> keys;
    std::vector<frost::Identifier<C>> signers;
    for (const auto& [_, kp] : by_node) {
      signers.push_back(kp.identifier);
      keys.emplace(kp.identifier, kp);
    }
    const std::vector<std::uint8_t> message{'m', 's', 'g'};
    auto s = frost::test::sign_with<C>(keys, group, signers, message);
    if (!s || !frost::verify_signature<C>(message, *s, group.verifying_key)) return false;
    if constexpr (std::is_same_v<C, frost::Ed25519Sha512>) {
      const auto bytes = s->to_bytes();
      const auto pk = group.verifying_key.to_bytes().value();
      return crypto_sign_verify_detached(bytes.data(), message.data(), message.size(), pk.data()) == 0;
    }
    return true;
  }
  template <class C>
  static const frost::KeyPackage<C>& kp(const storage::WalletKeys& k) {
    if constexpr (std::is_same_v<C, frost::Ed25519Sha512>) {
      return *k.ed_key_package;
    } else {
      return k.key_package;
    }
  }
  template <class C>
  static const frost::PublicKeyPackage<C>& pkp(const storage::WalletKeys& k) {
    if constexpr (std::is_same_v<C, frost::Ed25519Sha512>) {
      return *k.ed_public_key_package;
    } else {
      return k.public_key_package;
    }
  }
  // Every threshold subset of `holders` signs with their current keys.
  template <class C>
  bool every_subset_signs(const std::vector<std::size_t>& holders) {
    const auto& group = pkp<C>(*keys(holders[0]));
    for (const auto& subset : frost::test::subsets(static_cast<std::uint16_t>(holders.size()), keys(holders[0])->threshold)) {
      std::map<std::size_t, frost::KeyPackage<C>> by_node;
      for (auto k : subset) by_node.emplace(holders[k - 1], kp<C>(*keys(holders[k - 1])));
      if (!signs_with<C>(by_node, group)) return false;
    }
    return true;
  }
  bool every_subset_signs(const std::vector<std::size_t>& holders) {
    return curve == CurveType::Ed25519 ? every_subset_signs<frost::Ed25519Sha512>(holders)
                                       : every_subset_signs<frost::Secp256k1Sha256>(holders);
  }

  // One signature through the handlers' own signing path, coordinated by `coordinator`.
  bool handler_signs(std::size_t coordinator, const std::string& request_id) {
    sig::SignRequest r;
    r.request_id = request_id;
    r.wallet_id = kWallet;
    r.message = Bytes{'p', 'a', 'y'};
    r.owner_address = owner.address;
    r.auth_timestamp = crypto::auth::unix_now();
    r.owner_signature = owner.prove(kWallet, r.message, *r.auth_timestamp);
    auto bytes = base::compact::encode<WipedBytes>(topics::SigningMessage{r});
    h(coordinator).publish(std::string(topics::kSigningTopic), WipedBytes(bytes));
    h(coordinator).handle_message(topics::kSigningTopic, std::nullopt, bytes);
    h(coordinator).mark_as_coordinator(request_id);
    h(coordinator).check_coordinator_threshold(request_id);
    c.run();
    const auto* s = h(coordinator).session_manager().get_signing(request_id);
    return s && s->round == sessions::SigningRound::Complete && s->signature;
  }
};

std::vector<std::size_t> indices(std::size_t n) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(i);
  return out;
}

struct OpCase {
  const char* name;
  std::size_t nodes, members;
  std::uint16_t t;
  std::vector<std::size_t> removed, added;  // node indices; both empty: a refresh
  std::string action;
};

class CommitteeOpsRun : public ::testing::TestWithParam<CurveType> {};
INSTANTIATE_TEST_SUITE_P(Curves, CommitteeOpsRun, ::testing::Values(CurveType::Secp256k1, CurveType::Ed25519),
                         [](const auto& info) { return std::string(topics::to_string(info.param)); });

TEST_P(CommitteeOpsRun, RefreshReshareAndRecoverKeepTheKeyAndMoveTheShares) {
  const std::vector<OpCase> cases = {
      {"refresh 2-of-3", 3, 3, 2, {}, {}, "refresh"},
      {"refresh 3-of-5", 5, 5, 3, {}, {}, "refresh"},
      {"reshare: remove one, add a fourth agent", 4, 3, 2, {2}, {3}, "reshare"},
      {"recover a member gone for good", 4, 3, 2, {1}, {3}, "recover"},
  };
  std::uint64_t seed = 11;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    OpsNet net(tc.nodes, tc.members, tc.t, GetParam(), seed++);
    const auto old_members = indices(tc.members);
    ASSERT_TRUE(net.keys(0));
    const auto key_before = net.group_key(0);
    const std::string address = net.h(0).wallet_metadata().at(kWallet).address;
    std::map<std::size_t, storage::WalletKeys> old_keys;
    for (auto i : old_members) old_keys.emplace(i, *net.keys(i));

    std::vector<std::size_t> new_members;
    for (auto i : old_members)
      if (std::find(tc.removed.begin(), tc.removed.end(), i) == tc.removed.end()) new_members.push_back(i);
    new_members.insert(new_members.end(), tc.added.begin(), tc.added.end());

    base::Result<std::uint64_t> epoch = base::Error{""};
    if (tc.removed.empty() && tc.added.empty()) {
      epoch = net.refresh(0);
    } else {
      std::vector<std::string> removed, added;
      for (auto i : tc.removed) removed.push_back(net.c.node(i).id);
      for (auto i : tc.added) added.push_back(net.c.node(i).id);
      epoch = net.reshare(0, removed, added,
                          tc.action == "recover" ? crypto::auth::recover_action(removed[0], added[0])
                                                 : crypto::auth::reshare_action(removed, added));
    }
    ASSERT_TRUE(epoch) << epoch.error();
    EXPECT_EQ(*epoch, 1u);
    net.c.run();

    std::vector<std::string> committee;
    for (auto i : new_members) committee.push_back(net.c.node(i).id);
    std::sort(committee.begin(), committee.end());
    for (auto i : new_members) {
      SCOPED_TRACE("member " + std::to_string(i));
      const auto* k = net.keys(i);
      ASSERT_TRUE(k);
      EXPECT_EQ(k->epoch, *epoch);
      EXPECT_EQ(k->participants, committee);
      EXPECT_EQ(net.group_key(i), key_before);
      const auto& meta = net.h(i).wallet_metadata().at(kWallet);
      EXPECT_EQ(meta.epoch, *epoch);
      EXPECT_EQ(meta.address, address);
      EXPECT_EQ(meta.committee, committee);
      const auto& events = net.c.node(i).events;
      EXPECT_EQ(std::count_if(events.begin(), events.end(),
                              [](const ProtocolEvent& e) { return std::holds_alternative<KeyRefreshed>(e); }),
                1);
      EXPECT_TRUE(net.h(i).committee_ops().sessions().empty());
    }
    for (auto i : tc.removed) {
      EXPECT_FALSE(net.keys(i)) << "removed member " << i << " still holds the wallet";
      EXPECT_FALSE(net.h(i).wallet_metadata().contains(kWallet));
    }
    EXPECT_TRUE(net.every_subset_signs(new_members));
    EXPECT_TRUE(net.handler_signs(new_members.back(), "after-" + std::to_string(seed)));

    // An old share in a new threshold set does not sign.
    auto mixed = [&]<class C>() {
      std::map<std::size_t, frost::KeyPackage<C>> by_node;
      const std::size_t stale = tc.removed.empty() ? new_members[0] : tc.removed[0];
      by_node.emplace(stale, OpsNet::kp<C>(old_keys.at(stale)));
      for (auto i : new_members) {
        if (by_node.size() == tc.t) break;
        if (i != stale && OpsNet::kp<C>(*net.keys(i)).identifier != OpsNet::kp<C>(old_keys.at(stale)).identifier)
          by_node.emplace(i, OpsNet::kp<C>(*net.keys(i)));
      }
      return net.signs_with<C>(by_node, OpsNet::pkp<C>(*net.keys(new_members[0])));
    };
    EXPECT_FALSE(GetParam() == CurveType::Ed25519 ? mixed.template operator()<frost::Ed25519Sha512>()
                                                  : mixed.template operator()<frost::Secp256k1Sha256>());
  }
}

// Each fault: nobody switches, every member keeps its old epoch, and the old shares still sign.
TEST_P(CommitteeOpsRun, FaultsLeaveTheOldSharesSigning) {
  struct Fault {
    const char* name;
    std::function<void(OpsNet&)> arm;
    std::function<void(OpsNet&)> act;  // starts the operation (default: a refresh by node 0)
    std::string expect_nack;           // a reason some member published, or empty
  };
  auto dealing_from = [](const Delivery& d, const OpsNet&, std::size_t from, std::size_t to) {
    auto share = variant<RM::ReshareShare>(as_refresh(d));
    return share && d.from == from && d.to == to ? share : std::nullopt;
  };
  const std::vector<Fault> faults = {
      {"a dealer sends one member a bad share",
       [&](OpsNet& net) {
         net.c.tamper = [&net, dealing_from](Delivery& d) {
           if (auto share = dealing_from(d, net, 1, 0)) {
             RM m{*share};
             auto& data = std::get<RM::ReshareShare>(m.body).share_data;
             const std::string text(data.begin(), data.end());
             const auto at = text.find("\"signing_share\":\"") + 17;
             data[at] = data[at] == '1' ? '2' : '1';
             d.data = base::compact::encode<WipedBytes>(m);
           }
           return true;
         };
       },
       nullptr, "bad-share:"},
      {"a dealer sends different commitments to different members",
       [&](OpsNet& net) {
         net.c.tamper = [&net, dealing_from](Delivery& d) {
           auto share = dealing_from(d, net, 1, 2);
           if (!share) return true;
           // A second dealing of the same share: it verifies at its receiver, but on another polynomial.
           const auto& keys = *net.keys(1);
           std::vector<std::string> sorted_ids = keys.participants;
           std::sort(sorted_ids.begin(), sorted_ids.end());
           RM m{*share};
           auto& data = std::get<RM::ReshareShare>(m.body).share_data;
           auto redeal = [&]<class C>(const frost::KeyPackage<C>& kp) {
             std::vector<frost::Identifier<C>> ids;
             for (std::uint16_t i = 1; i <= sorted_ids.size(); ++i) ids.push_back(frost::Identifier<C>::from_u16(i).value());
             auto shares = frost::redistribute::deal<C>(kp, ids, ids, keys.threshold).value();
             const auto to = std::find(sorted_ids.begin(), sorted_ids.end(), net.c.node(2).id) - sorted_ids.begin();
             auto json = frost::json::to_json<C>(shares[static_cast<std::size_t>(to)]);
             data.assign(json.expose().begin(), json.expose().end());
           };
           if (keys.curve == storage::CurveType::Ed25519) {
             redeal(*keys.ed_key_package);
           } else {
             redeal(keys.key_package);
           }
           d.data = base::compact::encode<WipedBytes>(m);
           return true;
         };
       },
       nullptr, ""},
      {"a member never acknowledges (and hears no acknowledgement)",
       [](OpsNet& net) {
         net.c.tamper = [](Delivery& d) { return !((d.from == 2 || d.to == 2) && variant<RM::Complete>(as_refresh(d)).has_value()); };
       },
       nullptr, ""},
      {"a forged start from a non-member",
       nullptr,
       [](OpsNet& net) {
         auto forged = RM{RM::InitRefresh{kWallet, 1, net.owner.address, net.proof("refresh"), crypto::auth::unix_now()}};
         net.c.inject(3, std::string(topics::kRefreshTopic), base::compact::encode<WipedBytes>(forged));
       },
       ""},
      {"a dealing that names another dealer than its sender",
       [&](OpsNet& net) {
         net.c.tamper = [&net, dealing_from](Delivery& d) {
           if (auto share = dealing_from(d, net, 1, 0)) {
             RM m{*share};
             std::get<RM::ReshareShare>(m.body).from_agent = net.c.node(2).id;
             d.data = base::compact::encode<WipedBytes>(m);
           }
           return true;
         };
       },
       nullptr, "timeout:missing-dealings:"},
  };
  std::uint64_t seed = 101;
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    OpsNet net(4, 3, 2, GetParam(), seed++);
    std::map<std::size_t, storage::WalletKeys> before;
    for (std::size_t i = 0; i < 3; ++i) before.emplace(i, *net.keys(i));
    if (f.arm) f.arm(net);
    if (f.act) {
      f.act(net);
    } else {
      ASSERT_TRUE(net.refresh(0));
    }
    net.c.run();
    net.tick_all(std::chrono::seconds(121));
    net.c.run();
    net.c.tamper = nullptr;
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE("member " + std::to_string(i));
      ASSERT_TRUE(net.keys(i));
      EXPECT_EQ(net.keys(i)->epoch, 0u);
      EXPECT_EQ(net.h(i).wallet_metadata().at(kWallet).epoch, 0u);
      EXPECT_TRUE(net.keys(i)->key_package.signing_share == before.at(i).key_package.signing_share);
    }
    EXPECT_FALSE(net.keys(3));
    EXPECT_TRUE(net.every_subset_signs({0, 1, 2}));
    EXPECT_TRUE(net.handler_signs(0, "after-fault"));
    if (!f.expect_nack.empty()) {
      bool seen = false;
      for (std::size_t i = 0; i < 3; ++i)
        for (const auto* d : net.c.sent_by(i))
          if (auto a = variant<RM::ReshareAborted>(as_refresh(*d)); a && a->reason.starts_with(f.expect_nack))
            seen = true;
      EXPECT_TRUE(seen) << "no member published a nack starting with " << f.expect_nack;
      // The initiator had answered its caller already: the refusal reaches it as an event.
      const auto& events = net.c.node(0).events;
      EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const ProtocolEvent& e) {
        auto* failed = std::get_if<KeyRefreshFailed>(&e);
        return failed && failed->wallet_id == kWallet && failed->reason.find(f.expect_nack) != std::string::npos;
      })) << "the initiator reported no KeyRefreshFailed naming " << f.expect_nack;
    }
  }
}

TEST(CommitteeOps, AuthorisationAndReplayAreCheckedBeforeAnythingMoves) {
  OpsNet net(4, 3, 2, CurveType::Secp256k1, 7);
  const std::string removed = net.c.node(2).id, added = net.c.node(3).id;

  // A wallet made without a creator is reshared by nobody's proof.
  OpsNet unowned(3, 3, 2, CurveType::Secp256k1, 9, std::nullopt, false);
  auto refused = unowned.reshare(0, {unowned.c.node(2).id}, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("wallet has no registered owner"), std::string::npos) << refused.error();
  // A proof for another action does not pass either.
  refused = net.reshare(0, {removed}, {added}, "refresh");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("auth"), std::string::npos) << refused.error();
  const auto sent = net.c.sent_by(0);  // one copy: begin and end of the same list
  EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [](const Delivery* d) {
    return variant<RM::InitReshare>(as_refresh(*d)).has_value();
  }));

  // The captured start of a good reshare, replayed with another committee, changes nothing.
  std::optional<RM::InitReshare> captured;
  net.c.tamper = [&](Delivery& d) {
    if (auto init = variant<RM::InitReshare>(as_refresh(d)); init && !captured) captured = *init;
    return true;
  };
  ASSERT_TRUE(net.reshare(0, {removed}, {added}));
  net.c.run();
  ASSERT_TRUE(captured);
  ASSERT_EQ(net.keys(0)->epoch, 1u);
  auto replay = *captured;
  replay.epoch = 2;
  replay.old_committee = net.keys(0)->participants;
  replay.new_committee = {net.keys(0)->participants[0], net.keys(0)->participants[1], removed};
  std::sort(replay.new_committee.begin(), replay.new_committee.end());
  replay.removed_members = {added};
  net.c.inject(1, std::string(topics::kRefreshTopic), base::compact::encode<WipedBytes>(RM{replay}));
  net.c.inject(1, std::string(topics::kRefreshTopic), base::compact::encode<WipedBytes>(RM{*captured}));
  net.c.run();
  for (std::size_t i : {0, 1, 3}) {
    EXPECT_EQ(net.keys(i)->epoch, 1u);
    EXPECT_TRUE(net.h(i).committee_ops().sessions().empty());
  }
  EXPECT_FALSE(net.keys(2));

  // A signer that is not the wallet's creator.
  const testing::Owner stranger(0x18);
  const auto ts = crypto::auth::unix_now();
  refused = net.h(0).initiate_reshare(kWallet, {net.id(1)}, {}, stranger.address,
                                      stranger.prove_action(kWallet, crypto::auth::reshare_action({net.id(1)}, {}), ts), ts);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("does not match the wallet's creator " + net.owner.address), std::string::npos)
      << refused.error();
}

TEST(CommitteeOps, AMemberRestartedAfterStagingBringsEveryoneAcross) {
  const auto root = std::filesystem::temp_directory_path() / ("refresh-restart-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  {
    OpsNet net(3, 3, 2, CurveType::Ed25519, 21, root);
    const auto key_before = net.group_key(0);
    // Member 2 stages and acknowledges, but no acknowledgement gets through to or from it, and it crashes.
    net.c.tamper = [](Delivery& d) { return !((d.from == 2 || d.to == 2) && variant<RM::Complete>(as_refresh(d)).has_value()); };
    ASSERT_TRUE(net.refresh(0));
    net.c.run();
    net.c.tamper = nullptr;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(net.keys(i)->epoch, 0u);
    ASSERT_NE(net.h(2).committee_ops().session(kWallet, 1), nullptr);
    EXPECT_EQ(net.h(2).committee_ops().session(kWallet, 1)->status, CommitteeOpStatus::Staged);
    net.c.node(2).handler.reset();  // the key store is closed before it reopens
    net.restart(2);
    EXPECT_EQ(net.keys(2)->epoch, 0u);  // the staged share is not active
    ASSERT_NE(net.h(2).committee_ops().session(kWallet, 1), nullptr);
    net.tick_all(std::chrono::seconds(91));  // everyone acknowledges again
    net.c.run();
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(net.keys(i)->epoch, 1u);
      EXPECT_EQ(net.group_key(i), key_before);
    }
    EXPECT_TRUE(net.every_subset_signs({0, 1, 2}));
    // And after another restart the switched share is the one that loads.
    net.c.node(1).handler.reset();
    net.restart(1);
    EXPECT_EQ(net.keys(1)->epoch, 1u);
    EXPECT_TRUE(net.h(1).committee_ops().sessions().empty());
    EXPECT_TRUE(net.every_subset_signs({0, 1, 2}));
  }
  std::filesystem::remove_all(root);
}

// A member that staged the new share but never heard the others' acknowledgements is still on the
// old epoch while they sign on the new one. It must not answer their requests: its old share, if
// the coordinator picked its commitment, would sink the signature.
TEST(CommitteeOps, AMemberStillOnItsStagedShareLeavesOthersRequestsToTheSwitchedMembers) {
  OpsNet net(3, 3, 2, CurveType::Ed25519, 23);
  net.c.tamper = [](Delivery& d) { return !(d.to == 2 && variant<RM::Complete>(as_refresh(d)).has_value()); };
  ASSERT_TRUE(net.refresh(0));
  net.c.run();
  net.c.tamper = nullptr;
  EXPECT_EQ(net.keys(0)->epoch, 1u);
  EXPECT_EQ(net.keys(1)->epoch, 1u);
  ASSERT_EQ(net.keys(2)->epoch, 0u);
  ASSERT_EQ(net.h(2).committee_ops().staged_epoch(kWallet), std::optional<std::uint64_t>{1});
  EXPECT_EQ(net.h(0).committee_ops().staged_epoch(kWallet), std::nullopt);

  auto commitments_from_2 = [&](const std::string& request_id) {
    std::size_t n = 0;
    for (const auto* d : net.c.sent_by(2)) {
      if (d->topic != topics::kSigningTopic) continue;
      auto m = base::compact::decode_exact<topics::SigningMessage>(d->data);
      if (!m) continue;
      if (const auto* c = std::get_if<sig::Commitment>(&m->body); c && c->request_id == request_id) ++n;
    }
    return n;
  };
  for (std::size_t coordinator : {0u, 1u}) {
    const std::string id = "while-2-is-staged-" + std::to_string(coordinator);
    EXPECT_TRUE(net.handler_signs(coordinator, id)) << id;
    EXPECT_EQ(commitments_from_2(id), 0u) << id;
  }
}

TEST(CommitteeOps, EarlyDealingsAreBufferedAndLegacyRoundsIgnored) {
  OpsNet net(3, 3, 2, CurveType::Secp256k1, 31);
  // The start reaches member 2 only after every dealing has.
  net.c.hold = [](const Delivery& d) { return d.to == 2 && variant<RM::InitRefresh>(as_refresh(d)).has_value(); };
  ASSERT_TRUE(net.refresh(0));
  net.c.run();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(net.keys(i)->epoch, 1u);
  EXPECT_EQ(net.h(2).committee_ops().early_messages(), 0u);

  // A legacy RefreshRound from a member is never installed.
  const auto share_before = net.keys(0)->key_package.signing_share;
  net.c.inject(1, topics::direct_topic(net.c.node(0).id),
               base::compact::encode<WipedBytes>(RM{RM::RefreshRound{kWallet, net.c.node(1).id, 9, WipedBytes(10, 'x')}}));
  net.c.run();
  EXPECT_TRUE(net.keys(0)->key_package.signing_share == share_before);
  EXPECT_EQ(net.keys(0)->epoch, 1u);
}

TEST(CommitteeOps, OnePeerCannotTakeTheEarlyMessagePlacesOfAWallet) {
  OpsNet net(4, 3, 2, CurveType::Secp256k1, 51);
  auto ack = [](const std::string& wallet, std::uint64_t epoch) {
    return base::compact::encode<WipedBytes>(RM{RM::Complete{wallet, epoch, Bytes(32, static_cast<std::uint8_t>(epoch))}});
  };
  // A peer outside the committee acknowledges epochs no start has named: for this wallet, and then
  // for many others.
  for (std::uint64_t e = 1; e <= 100; ++e) net.c.inject(3, std::string(topics::kRefreshTopic), ack(kWallet, e));
  net.c.run();
  EXPECT_EQ(net.h(0).committee_ops().early_messages(), kEarlyCommitteeMessagesPerSender);
  for (int w = 0; w < 100; ++w)
    for (std::uint64_t e = 1; e <= kEarlyCommitteeMessagesPerSender; ++e)
      net.c.inject(3, std::string(topics::kRefreshTopic), ack("other-" + std::to_string(w), e));
  net.c.run();
  EXPECT_EQ(net.h(0).committee_ops().early_messages(), kEarlyCommitteeMessagesFromOneSender);

  // The members' own early messages still find their places: the start reaches member 0 only after
  // every dealing and acknowledgement has, and every member switches.
  net.c.hold = [](const Delivery& d) { return d.to == 0 && variant<RM::InitRefresh>(as_refresh(d)).has_value(); };
  ASSERT_TRUE(net.refresh(1));
  net.c.run();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(net.keys(i)->epoch, 1u) << "member " << i;
  EXPECT_TRUE(net.every_subset_signs({0, 1, 2}));
}

TEST(CommitteeOps, TheSwitchDropsTheWalletsPooledNoncesAndKeepsOtherWallets) {
  for (const auto curve : {CurveType::Secp256k1, CurveType::Ed25519}) {
    SCOPED_TRACE(std::string(topics::to_string(curve)));
    OpsNet net(3, 3, 2, curve, 61);
    const std::string other = "other-wallet";
    net.c.init_dkg(0, topics::DkgMessage::InitDkg{other, net.c.ids(), 2, curve,
                                                  std::string("0x00000000000000000000000000000000000000aa")});
    net.c.run();
    auto available = [&](std::size_t i, const std::string& wallet) -> std::optional<std::size_t> {
      for (const auto& row : net.h(i).wallet_pool_statuses())
        if (row.wallet_id == wallet) return row.available;
      return std::nullopt;
    };
    std::map<std::size_t, std::size_t> other_before;
    for (std::size_t i = 0; i < 3; ++i) {
      net.h(i).replenish_nonce_pools();
      ASSERT_GT(available(i, kWallet).value_or(0), 0u);
      ASSERT_GT(available(i, other).value_or(0), 0u);
      other_before.emplace(i, *available(i, other));
    }
    ASSERT_TRUE(net.refresh(0));
    net.c.run();
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE("member " + std::to_string(i));
      ASSERT_EQ(net.keys(i)->epoch, 1u);
      EXPECT_EQ(available(i, kWallet), std::optional<std::size_t>(0)) << "nonces made with the old share survived";
      EXPECT_EQ(available(i, other), std::optional<std::size_t>(other_before.at(i)));
      EXPECT_EQ(net.h(i).total_pooled_nonces(), other_before.at(i));
    }
    // The wallet stays registered: it refills, and signing with the new share works.
    for (std::size_t i = 0; i < 3; ++i) {
      net.h(i).replenish_nonce_pools();
      EXPECT_GT(available(i, kWallet).value_or(0), 0u);
    }
    EXPECT_TRUE(net.handler_signs(2, "after-switch"));
  }
}

// The owner's proof binds the change. Every member rebuilds the action text from the start it
// received, so a proof for one change authorises that change only: the initiator's own check and
// every other member's refuse the rest, and nothing is dealt.
TEST(CommitteeOps, AnOwnersProofAuthorisesTheChangeItNamesAndNoOther) {
  using crypto::auth::recover_action;
  using crypto::auth::reshare_action;
  struct Row {
    const char* name;
    std::vector<std::size_t> removed, added;            // the reshare started
    std::function<std::string(OpsNet&)> action;         // what the owner signed
    const char* refusal;                                // empty: accepted
  };
  const std::vector<Row> rows = {
      {"another replacement", {2}, {4}, [](OpsNet& n) { return reshare_action({n.id(2)}, {n.id(3)}); },
       "auth mismatch"},
      {"another member removed", {1}, {3}, [](OpsNet& n) { return reshare_action({n.id(2)}, {n.id(3)}); },
       "auth mismatch"},
      {"no replacement at all", {2}, {}, [](OpsNet& n) { return reshare_action({n.id(2)}, {n.id(3)}); },
       "auth mismatch"},
      {"a plain reshare", {2}, {3}, [](OpsNet&) { return std::string("reshare"); }, "plain action \"reshare\""},
      {"a plain recover", {2}, {3}, [](OpsNet&) { return std::string("recover"); }, "plain action \"recover\""},
      {"a recovery of another member", {2}, {3}, [](OpsNet& n) { return recover_action(n.id(1), n.id(3)); },
       "auth mismatch"},
      {"the recovery text of this change", {2}, {3}, [](OpsNet& n) { return recover_action(n.id(2), n.id(3)); }, ""},
      {"the reshare text of this change, listed in another order", {2}, {3, 4},
       [](OpsNet& n) { return reshare_action({n.id(2)}, {n.id(4), n.id(3), n.id(4)}); }, ""},
      {"a recovery text for a change of two", {2}, {3, 4}, [](OpsNet& n) { return recover_action(n.id(2), n.id(3)); },
       "auth mismatch"},
  };
  std::uint64_t seed = 301;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    OpsNet net(5, 3, 2, CurveType::Secp256k1, seed++);
    const auto text = r.action(net);
    const auto removed = net.ids_of(r.removed), added = net.ids_of(r.added);
    // At the initiator.
    auto started = net.reshare(0, removed, added, text);
    if (*r.refusal == '\0') {
      ASSERT_TRUE(started) << started.error();
      net.c.run();
      for (auto i : r.added) EXPECT_EQ(net.keys(i) ? net.keys(i)->epoch : 0u, 1u) << "node " << i;
      continue;
    }
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().find(r.refusal), std::string::npos) << started.error();
    // At every other member, from a member that publishes the start itself.
    std::vector<std::string> old_committee = net.keys(0)->participants, new_committee;
    std::sort(old_committee.begin(), old_committee.end());
    for (const auto& m : old_committee)
      if (std::find(removed.begin(), removed.end(), m) == removed.end()) new_committee.push_back(m);
    new_committee.insert(new_committee.end(), added.begin(), added.end());
    std::sort(new_committee.begin(), new_committee.end());
    auto sorted_removed = removed;
    std::sort(sorted_removed.begin(), sorted_removed.end());
    const auto ts = crypto::auth::unix_now();
    net.inject(1, RM{RM::InitReshare{kWallet, 1, old_committee, new_committee, sorted_removed, CurveType::Secp256k1, 2,
                                     net.owner.address, net.proof(text, ts), ts}});
    net.c.run();
    for (std::size_t i = 0; i < net.c.size(); ++i) {
      EXPECT_TRUE(net.no_sessions(i)) << "node " << i;
      for (const auto* d : net.c.sent_by(i)) EXPECT_FALSE(variant<RM::ReshareShare>(as_refresh(*d))) << "node " << i;
    }
    EXPECT_EQ(net.epoch_everywhere(), std::optional<std::uint64_t>(0));
  }
}

// A member that withholds its acknowledgement parks every refresh it takes part in. It delays
// them; it never uses up the epochs: twenty parked refreshes later, the owner's reshare that
// removes it switches everywhere and the new committee signs.
TEST(CommitteeOps, ParkedSessionsNeverBlockTheReshareThatRemovesTheMemberThatParksThem) {
  OpsNet net(4, 3, 2, CurveType::Ed25519, 401);
  // Each refresh a second of its own for the per-second admission limit.
  auto now = std::make_shared<rate_limit::Instant>(rate_limit::Instant::clock::now());
  for (std::size_t i = 0; i < net.c.size(); ++i) net.h(i).set_rate_limiter(rate_limit::ProtocolRateLimiter([now] { return *now; }));
  // Member 2 stages every share but neither acknowledges nor listens to acknowledgements, so it
  // never switches alone either.
  net.c.tamper = [](Delivery& d) { return !((d.from == 2 || d.to == 2) && variant<RM::Complete>(as_refresh(d)).has_value()); };
  net.c.duplicate_rate = 0;
  const auto base_ts = crypto::auth::unix_now() - 100;
  for (std::uint64_t k = 1; k <= 20; ++k) {
    SCOPED_TRACE("refresh " + std::to_string(k));
    *now += std::chrono::seconds(2);
    auto started = net.refresh(0, base_ts + k);  // a proof of its own each time
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, k);
    net.c.run();
    net.tick_all(std::chrono::seconds(121));  // past the commit deadline: parked
    net.c.run();
    const auto* session = net.h(0).committee_ops().session(kWallet, k);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(session->status, CommitteeOpStatus::Parked);
  }
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(net.keys(i)->epoch, 0u);
  net.c.tamper = nullptr;
  *now += std::chrono::seconds(2);
  auto started = net.reshare(0, {net.id(2)}, {net.id(3)});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, 21u);
  net.c.run();
  for (std::size_t i : {0u, 1u, 3u}) {
    ASSERT_TRUE(net.keys(i)) << "node " << i;
    EXPECT_EQ(net.keys(i)->epoch, 21u) << "node " << i;
    EXPECT_TRUE(net.no_sessions(i)) << "node " << i << ": the switch wipes the parked shares";
  }
  EXPECT_FALSE(net.keys(2));
  EXPECT_TRUE(net.every_subset_signs({0, 1, 3}));
}

// A member named for removal takes no part in the change, so its abort changes nothing: otherwise
// it could refuse every reshare that removes it, and no owner could ever replace it.
TEST(CommitteeOps, AMemberNamedForRemovalCannotAbortItsRemoval) {
  OpsNet net(4, 3, 2, CurveType::Ed25519, 451);
  auto started = net.reshare(0, {net.id(2)}, {net.id(3)});
  ASSERT_TRUE(started) << started.error();
  net.inject(2, RM{RM::ReshareAborted{kWallet, *started, "refused:not-leaving"}});
  net.c.run();
  for (std::size_t i : {0u, 1u, 3u}) {
    ASSERT_TRUE(net.keys(i)) << "node " << i;
    EXPECT_EQ(net.keys(i)->epoch, *started) << "node " << i;
  }
  EXPECT_TRUE(net.every_subset_signs({0, 1, 3}));
}

// A used proof is remembered until its own window closes: one dated ahead is not forgotten while it
// still verifies, however it is spelled.
TEST(CommitteeOps, AUsedProofIsRememberedForItsWholeWindow) {
  OpsNet net(3, 3, 2, CurveType::Secp256k1, 501);
  const std::uint64_t start = crypto::auth::unix_now();
  auto unix = std::make_shared<std::uint64_t>(start);
  for (std::size_t i = 0; i < 3; ++i) net.h(i).committee_ops().set_unix_clock([unix] { return *unix; });
  const std::uint64_t ts = start + 250;
  const auto proof = net.proof("refresh", ts);
  ASSERT_TRUE(net.h(0).initiate_refresh(kWallet, net.owner.address, proof, ts));
  net.c.run();
  ASSERT_EQ(net.epoch_everywhere(), std::optional<std::uint64_t>(1));

  // 301 s on: the proof still verifies (it is 51 s old), so it must still be known.
  *unix = start + 301;
  net.tick_all(std::chrono::seconds(301));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(net.h(i).committee_ops().used_proofs(), 1u) << "node " << i;
  auto now = std::make_shared<rate_limit::Instant>(rate_limit::Instant::clock::now());
  for (std::size_t i = 0; i < 3; ++i) net.h(i).set_rate_limiter(rate_limit::ProtocolRateLimiter([now] { return *now; }));
  // The same signature, also with v as 0/1 instead of 27/28 and without "0x", replayed by a member.
  std::string respelled = proof.substr(2);
  respelled.replace(128, 2, respelled.substr(128) == "1b" ? "00" : "01");
  for (const auto& spelling : {proof, respelled}) {
    *now += std::chrono::seconds(2);
    net.inject(1, RM{RM::InitRefresh{kWallet, 2, net.owner.address, spelling, ts}});
    net.c.run();
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(net.h(i).committee_ops().session(kWallet, 2), nullptr) << spelling;
  }
  // A fresh proof in the same place goes through: it was the memory that refused.
  *now += std::chrono::seconds(2);
  const std::uint64_t fresh = start + 260;
  ASSERT_TRUE(net.h(0).initiate_refresh(kWallet, net.owner.address, net.proof("refresh", fresh), fresh));
  net.c.run();
  EXPECT_EQ(net.epoch_everywhere(), std::optional<std::uint64_t>(2));
  // Past their windows they go.
  *unix = start + 600;
  net.tick_all(std::chrono::seconds(700));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(net.h(i).committee_ops().used_proofs(), 0u) << "node " << i;
}

// A wallet nobody owns: only its maintenance coordinator refreshes it, at most once an hour; any
// other member's refresh is refused at every member, whoever's proof it carries.
TEST(CommitteeOps, AWalletNobodyOwnsIsRefreshedByItsCoordinatorOnlyAndAtMostHourly) {
  OpsNet net(3, 3, 2, CurveType::Secp256k1, 601, std::nullopt, false);
  const auto coordinator_id = maintenance::maintenance_coordinator(net.c.ids());
  const std::size_t coordinator = *net.c.index_of(coordinator_id), other = (coordinator + 1) % 3;

  auto refused = net.refresh(other);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("only its maintenance coordinator " + coordinator_id + " may refresh it"),
            std::string::npos)
      << refused.error();
  const auto ts = crypto::auth::unix_now();
  net.inject(other, RM{RM::InitRefresh{kWallet, 1, net.owner.address, net.proof("refresh", ts), ts}});
  net.c.run();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(net.no_sessions(i)) << "node " << i;

  auto now = std::make_shared<rate_limit::Instant>(rate_limit::Instant::clock::now());
  for (std::size_t i = 0; i < 3; ++i) net.h(i).set_rate_limiter(rate_limit::ProtocolRateLimiter([now] { return *now; }));
  ASSERT_TRUE(net.refresh(coordinator, ts - 1));
  net.c.run();
  ASSERT_EQ(net.epoch_everywhere(), std::optional<std::uint64_t>(1));
  *now += std::chrono::seconds(2);
  refused = net.refresh(coordinator, ts - 2);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("at most one refresh every 3600 s"), std::string::npos) << refused.error();
  // The members count for themselves: the same start published anyway is refused there too.
  net.inject(coordinator, RM{RM::InitRefresh{kWallet, 2, net.owner.address, net.proof("refresh", ts - 3), ts - 3}});
  net.c.run();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(net.no_sessions(i)) << "node " << i;
  // A test setting may shorten the spacing.
  *now += std::chrono::seconds(2);
  for (std::size_t i = 0; i < 3; ++i) net.h(i).committee_ops().set_unowned_refresh_spacing(std::chrono::seconds(0));
  ASSERT_TRUE(net.refresh(coordinator, ts - 4));
  net.c.run();
  EXPECT_EQ(net.epoch_everywhere(), std::optional<std::uint64_t>(2));
}

// An owned wallet is refreshed only with its owner's proof: a stranger's is refused at every member.
TEST(CommitteeOps, AnOwnedWalletsRefreshNeedsTheOwner) {
  OpsNet net(3, 3, 2, CurveType::Secp256k1, 701);
  const testing::Owner stranger(0x17);
  const auto ts = crypto::auth::unix_now();
  auto refused = net.h(0).initiate_refresh(kWallet, stranger.address, stranger.prove_action(kWallet, "refresh", ts), ts);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("does not match the wallet's creator"), std::string::npos) << refused.error();
  net.inject(0, RM{RM::InitRefresh{kWallet, 1, stranger.address, stranger.prove_action(kWallet, "refresh", ts - 1), ts - 1}});
  net.c.run();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(net.no_sessions(i)) << "node " << i;
  EXPECT_EQ(net.epoch_everywhere(), std::optional<std::uint64_t>(0));
}

// The refresh rate limit counts only refreshes whose proof passed: a member that publishes a
// hundred refreshes with proofs the owner never made, in one window of the limit, leaves every
// member's room for the owner's own refresh, which then goes through.
TEST(CommitteeOps, RefreshesWithBadProofsDoNotSpendTheRateLimit) {
  OpsNet net(3, 3, 2, CurveType::Ed25519, 711);
  auto frozen = std::make_shared<rate_limit::Instant>(rate_limit::Instant::clock::now());
  for (std::size_t i = 0; i < 3; ++i)
    net.h(i).set_rate_limiter(rate_limit::ProtocolRateLimiter([frozen] { return *frozen; }));
  const testing::Owner stranger(0x17);
  const auto ts = crypto::auth::unix_now();
  for (std::uint64_t k = 0; k < 100; ++k) {
    // Distinct starts (the gossip replay filter drops exact copies): a stranger's proofs, and a
    // text whose r lies beyond the group order.
    const std::string proof = k % 2 ? stranger.prove_action(kWallet, "refresh", ts - k) : "0x" + std::string(130, 'f');
    net.inject(1, RM{RM::InitRefresh{kWallet, 1 + k % kMaxEpochStep, net.owner.address, proof, ts - k}});
  }
  net.c.run();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(net.no_sessions(i)) << "node " << i;
  ASSERT_TRUE(net.refresh(0, ts));
  net.c.run();
  EXPECT_EQ(net.epoch_everywhere(), std::optional<std::uint64_t>(1));
}

// An automatic reshare of a wallet nobody owns comes from the coordinator of the members that stay.
TEST(CommitteeOps, AnAutomaticReshareFromAnotherProposerIsRefused) {
  OpsNet net(4, 3, 2, CurveType::Secp256k1, 801, std::nullopt, false);
  for (std::size_t i = 0; i < 4; ++i)
    net.h(i).committee_ops().set_unowned_reshare_check([](const CommitteeOpStart&) { return std::nullopt; });
  auto members = net.ids_of({0, 1, 2});
  std::sort(members.begin(), members.end());
  const std::size_t removed = *net.c.index_of(members[0]);
  const std::size_t proposer = *net.c.index_of(members[1]), other = *net.c.index_of(members[2]);
  auto refused = net.reshare(other, {net.id(removed)}, {net.id(3)});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("only the maintenance coordinator of the members that stay, " + net.id(proposer)),
            std::string::npos)
      << refused.error();
  ASSERT_TRUE(net.reshare(proposer, {net.id(removed)}, {net.id(3)}));
  net.c.run();
  for (std::size_t i : {proposer, other, std::size_t{3}}) EXPECT_EQ(net.keys(i)->epoch, 1u) << "node " << i;
  // The replacement records the wallet as made without a creator, as the others do.
  const auto& joined = net.h(3).wallet_metadata().at(kWallet);
  EXPECT_FALSE(joined.creator);
  EXPECT_FALSE(joined.creator_unknown);
  EXPECT_EQ(net.h(3).recorded_owner(kWallet), std::optional<std::string>(std::string(kNoOwner)));
}

// Whatever the wallet factory names, the creator's record decides: a stranger the factory names is
// refused at every member and the creator's proof goes through. A member that joins records the
// signer of the creator's proof as the creator, and answers to it from then on.
TEST(CommitteeOps, TheCreatorsRecordDecidesAndAJoiningMemberRecordsTheCreator) {
  OpsNet net(4, 3, 2, CurveType::Ed25519, 901);
  const testing::Owner stranger(0x19);
  for (auto& o : net.owners) o->owner = stranger.address;
  auto now = std::make_shared<rate_limit::Instant>(rate_limit::Instant::clock::now());
  for (std::size_t i = 0; i < 4; ++i) net.h(i).set_rate_limiter(rate_limit::ProtocolRateLimiter([now] { return *now; }));
  auto ts = crypto::auth::unix_now();
  auto refused = net.h(0).initiate_refresh(kWallet, stranger.address, stranger.prove_action(kWallet, "refresh", ts), ts);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("does not match the wallet's creator " + net.owner.address), std::string::npos)
      << refused.error();
  net.inject(1, RM{RM::InitRefresh{kWallet, 1, stranger.address, stranger.prove_action(kWallet, "refresh", ts - 1), ts - 1}});
  net.c.run();
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(net.no_sessions(i)) << "node " << i;
  *now += std::chrono::minutes(10);
  ASSERT_TRUE(net.refresh(0));
  net.c.run();
  ASSERT_EQ(net.epoch_everywhere(), std::optional<std::uint64_t>(1));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(net.owners[i]->calls, 0) << "node " << i << " asked the factory";

  // A member that joins takes the owner its dealers name, and keeps it as the creator.
  for (auto& o : net.owners) o->owner = net.owner.address;
  ASSERT_TRUE(net.reshare(0, {net.id(2)}, {net.id(3)}));
  net.c.run();
  ASSERT_TRUE(net.keys(3));
  EXPECT_EQ(net.keys(3)->epoch, 2u);
  const auto& joined = net.h(3).wallet_metadata().at(kWallet);
  EXPECT_EQ(joined.creator, std::optional<std::string>(net.owner.address));
  EXPECT_FALSE(joined.creator_unknown);
  // From then on the factory naming the stranger changes nothing there either.
  for (auto& o : net.owners) o->owner = stranger.address;
  EXPECT_EQ(net.h(3).recorded_owner(kWallet), std::optional<std::string>(net.owner.address));
  ts = crypto::auth::unix_now();
  refused = net.h(3).initiate_refresh(kWallet, stranger.address, stranger.prove_action(kWallet, "refresh", ts), ts);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("does not match the wallet's creator"), std::string::npos) << refused.error();
  *now += std::chrono::minutes(10);
  ASSERT_TRUE(net.refresh(3, ts - 7));  // not the first refresh's proof again
  net.c.run();
  EXPECT_EQ(net.epoch_everywhere(), std::optional<std::uint64_t>(3));
  EXPECT_TRUE(net.handler_signs(3, "after-join"));
}

// What a dealing names as the wallet's owner, rewritten in flight: nothing inside: a dealer of an
// older version.
void set_dealing_owner(Delivery& d, std::optional<std::optional<std::string>> owner) {
  auto m = base::compact::decode_exact<RM>(d.data);
  if (!m) return;
  auto* share = std::get_if<RM::ReshareShare>(&m->body);
  if (!share) return;
  share->owner.value = std::move(owner);
  d.data = base::compact::encode<WipedBytes>(*m);
}

// A member that joins with dealers of an older version, which name no owner, asks the factory for
// it off the loop, as they did: its dealings wait, and when the answer comes the member stages (or
// refuses with the lookup's text, and nothing of the wallet stays).
TEST(CommitteeOps, AJoiningMemberWithOlderDealersWaitsForTheOwnerWithoutHoldingTheLoop) {
  struct Case {
    const char* name;
    bool answered;  // the owner comes; else the lookup times out
  };
  for (const Case tc : {Case{"the owner comes", true}, Case{"the lookup times out", false}}) {
    SCOPED_TRACE(tc.name);
    OpsNet net(4, 3, 2, CurveType::Secp256k1, 960);
    auto held = std::make_shared<HeldOwner>();
    SigningDeps deps;
    deps.owner_lookup = held;
    net.h(3).configure_signing(std::move(deps));
    net.c.tamper = [](Delivery& d) {
      if (d.to == 3) set_dealing_owner(d, std::nullopt);
      return true;
    };
    ASSERT_TRUE(net.reshare(0, {net.id(2)}, {net.id(3)}));
    net.c.run();
    EXPECT_EQ(held->asked_for(kWallet), 1u);
    const auto* waiting = net.h(3).committee_ops().session(kWallet, 1);
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(waiting->status, CommitteeOpStatus::Collecting);
    EXPECT_FALSE(net.keys(3));

    if (tc.answered) {
      held->answer(kWallet, net.owner.address);
    } else {
      held->answer(kWallet, base::Error{"owner lookup timed out"});
    }
    net.c.run();
    EXPECT_EQ(held->waited, 0) << "the join waited for the chain";
    if (!tc.answered) {
      const auto* failed = net.h(3).committee_ops().session(kWallet, 1);
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(failed->status, CommitteeOpStatus::Failed);
      EXPECT_FALSE(failed->staged);
      EXPECT_FALSE(net.keys(3));
      EXPECT_FALSE(net.h(3).wallet_metadata().contains(kWallet));
      continue;
    }
    ASSERT_TRUE(net.keys(3));
    EXPECT_EQ(net.epoch_everywhere(), std::optional<std::uint64_t>(1));
    EXPECT_EQ(net.h(3).wallet_metadata().at(kWallet).creator, std::optional<std::string>(net.owner.address));
    EXPECT_TRUE(net.handler_signs(3, "after-join"));
  }
}

// A member that joins takes the wallet's owner from its dealers, whatever the wallet factory says:
// every dealer names the owner it checked the proof against, the joiner takes it only when every
// dealing it uses names the same and at least the threshold of them do, checks the proof against
// it and records it as the creator. Only dealers of an older version leave it to the factory.
TEST(CommitteeOps, AJoiningMemberTakesTheOwnerItsDealersNameAlike) {
  using Named = std::optional<std::optional<std::string>>;  // outer nothing: an older dealer
  const testing::Owner registrar(0x31), stranger(0x32);
  enum class Factory { Creator, Registrar, NoRecord };
  struct Row {
    const char* name;
    bool owned;
    Factory factory;
    // What each of the two dealers names (nothing: as dealt); index 0 is the initiator.
    std::function<std::optional<Named>(std::size_t dealer)> rewrite;
    std::optional<std::optional<std::string>> creator;  // recorded by the joiner; nothing: it refuses
    const char* refusal;                                // in the joiner's abort notice
    bool asks_factory;
  };
  const std::string creator = testing::Owner().address;
  auto as_dealt = [](std::size_t) { return std::optional<Named>(); };
  auto older = [](std::size_t) { return std::optional<Named>(Named()); };
  auto one_older = [](std::size_t d) { return d == 1 ? std::optional<Named>(Named()) : std::optional<Named>(); };
  auto one_names = [](std::optional<std::string> o) {
    return [o](std::size_t d) { return d == 1 ? std::optional<Named>(Named(o)) : std::optional<Named>(); };
  };
  auto both_name = [](std::optional<std::string> o) {
    return [o](std::size_t) { return std::optional<Named>(Named(o)); };
  };
  const std::vector<Row> rows = {
      {"a registrar's record in the factory", true, Factory::Registrar, as_dealt, creator, nullptr, false},
      {"no record in the factory", true, Factory::NoRecord, as_dealt, creator, nullptr, false},
      {"a wallet without an owner, and a registrar's record", false, Factory::Registrar, as_dealt,
       std::optional<std::string>(), nullptr, false},
      {"one dealer names another owner", true, Factory::Creator, one_names(stranger.address), std::nullopt,
       "owner-disagreement", false},
      {"one dealer says the owned wallet has none", true, Factory::NoRecord, one_names(std::nullopt), std::nullopt,
       "owner-disagreement", false},
      {"both dealers name an owner the proof is not from", true, Factory::Creator, both_name(stranger.address),
       std::nullopt, "unauthorised:owner-mismatch", false},
      {"both dealers say the owned wallet has none", true, Factory::NoRecord, both_name(std::nullopt), std::nullopt,
       "unauthorised:unowned", false},
      {"a dealer names no address", true, Factory::Creator, one_names("0x1234"), std::nullopt, "bad-owner", false},
      {"older dealers, the factory names the creator", true, Factory::Creator, older, creator, nullptr, true},
      {"older dealers, a registrar's record", true, Factory::Registrar, older, std::nullopt,
       "unauthorised:owner-mismatch", true},
      {"one older dealer, the factory agrees with the other", true, Factory::Creator, one_older, creator, nullptr, true},
      {"one older dealer, a registrar's record against the other", true, Factory::Registrar, one_older, std::nullopt,
       "owner-conflict", true},
      {"one older dealer, no record against the other", true, Factory::NoRecord, one_older, std::nullopt,
       "owner-conflict", true},
  };
  std::uint64_t seed = 1201;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    OpsNet net(4, 3, 2, CurveType::Secp256k1, seed++, std::nullopt, r.owned);
    ASSERT_EQ(net.owner.address, creator);
    for (auto& o : net.owners)
      o->owner = r.factory == Factory::Creator     ? creator
                 : r.factory == Factory::Registrar ? registrar.address
                                                   : std::string(kNoOwner);
    // A wallet nobody owns moves only by its automatic reshare: from the coordinator of the members
    // that stay, confirmed at each member. None is under way for an owned one.
    if (!r.owned)
      for (std::size_t i = 0; i < 4; ++i)
        net.h(i).committee_ops().set_unowned_reshare_check([](const CommitteeOpStart&) { return std::nullopt; });
    auto members = net.ids_of({0, 1, 2});
    std::sort(members.begin(), members.end());
    const std::size_t removed = *net.c.index_of(members[0]);
    const std::vector<std::size_t> dealers{*net.c.index_of(members[1]), *net.c.index_of(members[2])};
    // Every dealing the joiner gets, with what it names as it arrives.
    std::map<std::size_t, Named> named;
    net.c.tamper = [&](Delivery& d) {
      if (d.to != 3) return true;
      for (std::size_t k = 0; k < dealers.size(); ++k) {
        if (d.from != dealers[k]) continue;
        if (auto rewritten = r.rewrite(k)) set_dealing_owner(d, *rewritten);
        if (auto share = variant<RM::ReshareShare>(as_refresh(d))) named[k] = share->owner.value;
      }
      return true;
    };
    auto started = net.reshare(dealers[0], {net.id(removed)}, {net.id(3)});
    ASSERT_TRUE(started) << started.error();
    net.c.run();

    if (!r.rewrite(0) && !r.rewrite(1)) {
      // As dealt: each dealer names the owner it checked, or explicitly nobody.
      const Named want(r.owned ? std::optional<std::string>(creator) : std::optional<std::string>());
      for (std::size_t k = 0; k < dealers.size(); ++k) EXPECT_EQ(named[k], want) << "dealer " << k;
    }
    EXPECT_EQ(net.owners[3]->calls > 0, r.asks_factory) << net.owners[3]->calls << " lookups";
    std::optional<RM::ReshareAborted> abort;
    for (const auto* d : net.c.sent_by(3))
      if (auto a = variant<RM::ReshareAborted>(as_refresh(*d))) abort = a;
    if (!r.creator) {
      ASSERT_TRUE(abort) << "the joiner did not refuse";
      EXPECT_NE(abort->reason.find(r.refusal), std::string::npos) << abort->reason;
      EXPECT_FALSE(net.keys(3));
      EXPECT_FALSE(net.h(3).wallet_metadata().contains(kWallet));
      for (auto i : dealers) EXPECT_EQ(net.keys(i)->epoch, 0u) << "node " << i;
      EXPECT_TRUE(net.every_subset_signs({0, 1, 2}));
      continue;
    }
    EXPECT_FALSE(abort) << abort->reason;
    ASSERT_TRUE(net.keys(3));
    EXPECT_EQ(net.keys(3)->epoch, 1u);
    const auto& joined = net.h(3).wallet_metadata().at(kWallet);
    EXPECT_EQ(joined.creator, *r.creator);
    EXPECT_FALSE(joined.creator_unknown);
    EXPECT_EQ(net.h(3).recorded_owner(kWallet), std::optional<std::string>(r.creator->value_or(std::string(kNoOwner))));
    if (r.owned) {
      EXPECT_TRUE(net.handler_signs(3, "after-join"));
      // The joiner now answers to the creator, not to whoever the factory names.
      const auto ts = crypto::auth::unix_now();
      auto refused = net.h(3).initiate_refresh(kWallet, registrar.address,
                                               registrar.prove_action(kWallet, "refresh", ts), ts);
      ASSERT_FALSE(refused);
      EXPECT_NE(refused.error().find("does not match the wallet's creator " + creator), std::string::npos)
          << refused.error();
    }
  }
}

// A member that joined and was restarted before its switch keeps the owner its dealers named with
// its staged share, so it switches to the wallet as its creator's.
TEST(CommitteeOps, AJoinedShareRestartedBeforeItsSwitchKeepsItsOwner) {
  const auto root = std::filesystem::temp_directory_path() / ("refresh-join-owner-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  {
    OpsNet net(4, 3, 2, CurveType::Secp256k1, 1301, root);
    for (auto& o : net.owners) o->owner = std::string(kNoOwner);  // no record in the factory
    // The joiner stages and acknowledges, but no acknowledgement gets through to or from it.
    net.c.tamper = [](Delivery& d) { return !((d.from == 3 || d.to == 3) && variant<RM::Complete>(as_refresh(d)).has_value()); };
    ASSERT_TRUE(net.reshare(0, {net.id(2)}, {net.id(3)}));
    net.c.run();
    ASSERT_NE(net.h(3).committee_ops().session(kWallet, 1), nullptr);
    EXPECT_EQ(net.h(3).committee_ops().session(kWallet, 1)->status, CommitteeOpStatus::Staged);
    net.c.node(3).handler.reset();
    net.restart(3);
    EXPECT_FALSE(net.keys(3));
    net.c.tamper = nullptr;
    net.tick_all(std::chrono::seconds(91));  // everyone acknowledges again
    net.c.run();
    ASSERT_TRUE(net.keys(3));
    EXPECT_EQ(net.keys(3)->epoch, 1u);
    EXPECT_EQ(net.h(3).wallet_metadata().at(kWallet).creator, std::optional<std::string>(net.owner.address));
  }
  std::filesystem::remove_all(root);
}

// A member that joins has no committee of its own to check a start against, so any peer can name
// it the new member of a reshare of a committee it made up. Such joins take one of the places for
// joins pending here and count against the peer that started them, as key-generation starts do;
// strangers' joins hold half of the places at most. The newcomer past any bound is refused, and
// nothing already joined is given up for it.
TEST(CommitteeOps, JoinsOfMadeUpCommitteesAreCappedPerInitiatorAndInAll) {
  base::testing::LogCapture logs("tallowmar_agent::protocol");
  OpsNet net(4, 3, 2, CurveType::Secp256k1, 1001);
  const testing::Owner forger(0x21);
  net.owners[3]->owner = forger.address;  // whatever wallet it is asked about, the factory names the forger
  CommitteeOps& ops = net.h(3).committee_ops();
  int made = 0;
  // A reshare of a wallet nobody holds, started by node `from` with a committee of itself and node
  // 2, adding node 3; true when node 3 joined it.
  auto made_up = [&](std::size_t from) {
    const std::string wallet_id = "made-up-" + std::to_string(made++);
    auto old_committee = net.ids_of({from, 2});
    std::sort(old_committee.begin(), old_committee.end());
    auto new_committee = net.ids_of({from, 2, 3});
    std::sort(new_committee.begin(), new_committee.end());
    const auto ts = crypto::auth::unix_now();
    const auto proof = forger.prove_action(wallet_id, crypto::auth::reshare_action({}, {net.id(3)}), ts);
    net.inject(from, RM{RM::InitReshare{wallet_id, 1, old_committee, new_committee, {}, CurveType::Secp256k1, 2,
                                        forger.address, proof, ts}});
    net.c.run();
    return ops.session(wallet_id, 1) != nullptr;
  };
  auto fail_pending = [&] {  // no dealings come: every pending join times out
    ops.tick(CommitteeClock::now() + kDealingsDeadline + std::chrono::seconds(1));
    EXPECT_EQ(ops.pending_joins(), 0u);
  };
  struct Step {
    const char* what;
    bool fail_first;      // every join pending before this step times out first
    std::size_t from;
    bool works_with;      // from this step on, node 3 works with `from` (a committee member, a registered agent)
    std::size_t starts;
    std::size_t joined;   // of those starts
    std::size_t pending;  // afterwards
    const char* refusal;  // logged for the refused ones
  };
  const std::string peer0 = net.id(0);
  const std::string per_peer =
      "peer " + peer0 + " had 30 reshare joins started here within the last 3600 s (max 30 per peer)";
  const std::string strangers_full =
      "4 reshare joins started by peers this node does not work with already running here (max 4 of 8";
  std::set<std::string> works_with;
  const Step steps[] = {
      {"strangers' half of the places taken by one peer", false, 0, false, 5, 4, 4, strangers_full.c_str()},
      {"another stranger finds no place either", false, 1, false, 1, 0, 4, strangers_full.c_str()},
      {"a peer this node works with finds the other half", false, 1, true, 5, 4, 8,
       "8 reshare joins already running here (max 8)"},
      {"places freed by joins that failed", true, 0, false, 4, 4, 4, nullptr},
      {"the first peer becomes one this node works with", true, 0, true, 8, 8, 8, nullptr},
      {"again", true, 0, true, 8, 8, 8, nullptr},
      {"the peer's hour runs out at its 30th", true, 0, true, 7, 6, 6, per_peer.c_str()},
      {"another peer still joins", false, 1, true, 1, 1, 7, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.fail_first) fail_pending();
    if (step.works_with) {
      works_with.insert(net.id(step.from));
      net.h(3).set_known_peers(works_with);
    }
    std::size_t joined = 0;
    for (std::size_t k = 0; k < step.starts; ++k) joined += made_up(step.from) ? 1 : 0;
    EXPECT_EQ(joined, step.joined);
    EXPECT_EQ(ops.pending_joins(), step.pending);
    if (step.refusal) {
      EXPECT_TRUE(logs.contains(step.refusal)) << step.refusal;
    }
  }
  // The members refused each made-up start: none of them holds the wallets it names.
  for (std::size_t i : {0u, 1u, 2u}) EXPECT_TRUE(net.no_sessions(i)) << "node " << i;
}

// A member that joins keeps a new share that never switches only for kJoinedShareLifetime, its
// staged record with it (a restart meanwhile brings it back); then both are wiped, and the wallet's
// old members go on signing with their old shares.
TEST(CommitteeOps, AJoinedShareThatNeverSwitchesLeavesNothingStored) {
  const auto root = std::filesystem::temp_directory_path() / ("refresh-join-expiry-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  {
    OpsNet net(4, 3, 2, CurveType::Ed25519, 1003, root);
    // No acknowledgement reaches the joining member or leaves it: it stages, and nobody switches.
    net.c.tamper = [](Delivery& d) { return !((d.from == 3 || d.to == 3) && variant<RM::Complete>(as_refresh(d)).has_value()); };
    const auto before_join = CommitteeClock::now();  // the share's age counts from its join, after this
    ASSERT_TRUE(net.reshare(0, {net.id(2)}, {net.id(3)}));
    net.c.run();
    auto staged = [&] { return net.h(3).committee_ops().session(kWallet, 1); };
    ASSERT_NE(staged(), nullptr);
    EXPECT_EQ(staged()->status, CommitteeOpStatus::Staged);
    EXPECT_FALSE(net.keys(3));
    EXPECT_EQ(net.h(3).committee_ops().pending_joins(), 1u);

    net.h(3).committee_ops().tick(before_join + kJoinedShareLifetime - std::chrono::seconds(1));
    ASSERT_NE(staged(), nullptr);
    EXPECT_EQ(staged()->status, CommitteeOpStatus::Parked);
    net.c.node(3).handler.reset();
    net.restart(3);
    ASSERT_NE(staged(), nullptr) << "the staged record is kept until the share expires";

    net.h(3).committee_ops().tick(CommitteeClock::now() + kJoinedShareLifetime);
    EXPECT_EQ(staged(), nullptr);
    EXPECT_EQ(net.h(3).committee_ops().pending_joins(), 0u);
    net.c.node(3).handler.reset();
    net.restart(3);
    EXPECT_TRUE(net.no_sessions(3)) << "a staged record outlived the share";
    EXPECT_FALSE(net.keys(3));
    EXPECT_TRUE(net.h(3).wallet_metadata().empty());

    // The members that hold the wallet keep their parked shares, and the old ones sign.
    for (std::size_t i : {0u, 1u, 2u}) EXPECT_EQ(net.keys(i)->epoch, 0u) << "node " << i;
    EXPECT_TRUE(net.every_subset_signs({0, 1, 2}));
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tallowmar::protocol
