#include <gtest/gtest.h>

#include <sodium.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <set>

#include "libs/base/hex.h"
#include "libs/base/test_log.h"
#include "libs/frost/frost.h"
#include "src/protocol/test_harness.h"
#include "src/storage/keystore.h"

namespace tallowmar::protocol {
namespace {

using testing::Committee;
using testing::Delivery;
namespace fs = std::filesystem;
namespace topics = network::topics;

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("tl_protocol_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// A start as this agent makes one: with a fresh run tag.
topics::DkgMessage::InitDkg make_init(const Committee& c, std::uint16_t t, CurveType curve,
                                      std::string wallet = "wallet-1") {
  Bytes run(topics::dkg::kDkgRunTagSize);
  randombytes_buf(run.data(), run.size());
  return topics::DkgMessage::InitDkg{std::move(wallet), c.ids(), t, curve,
                                     std::string("0x00000000000000000000000000000000000000aa"), {std::move(run)}};
}

// The group key's raw encoding and a check that t stored shares sign for it.
template <class C>
std::string sign_with_shares(const std::vector<const frost::KeyPackage<C>*>& keys, const frost::PublicKeyPackage<C>& pub) {
  std::map<frost::Identifier<C>, frost::SigningCommitments<C>> commitments;
  std::vector<std::pair<frost::Identifier<C>, frost::SigningNonces<C>>> nonces;
  for (const auto* k : keys) {
    auto [n, cm] = frost::commit<C>(k->signing_share);
    commitments.emplace(k->identifier, cm);
    nonces.emplace_back(k->identifier, std::move(n));
  }
  const std::vector<std::uint8_t> message{'h', 'i'};
  auto package = frost::make_signing_package<C>(commitments, message);
  std::map<frost::Identifier<C>, frost::SignatureShare<C>> shares;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto s = frost::sign<C>(package, std::move(nonces[i].second), *keys[i]);
    if (!s) return "sign: " + s.error();
    shares.emplace(keys[i]->identifier, *s);
  }
  auto sig = frost::aggregate<C>(package, shares, pub);
  if (!sig) return "aggregate: " + sig.error();
  auto ok = frost::verify_signature<C>(message, *sig, pub.verifying_key);
  return ok ? "" : "verify: " + ok.error();
}

// Every listed member holds the wallet with the same group key, its own identifier, and t of them
// sign a message that verifies under the group key.
void expect_wallet_complete(Committee& c, const std::vector<std::size_t>& members, const std::string& wallet,
                            CurveType curve, std::uint16_t t, std::optional<std::size_t> committee_size = {}) {
  const std::size_t n = committee_size.value_or(c.size());
  ASSERT_FALSE(members.empty());
  std::string group_key;
  std::vector<const storage::WalletKeys*> held;
  for (std::size_t i : members) {
    const auto& wallets = c.node(i).handler->wallets();
    auto it = wallets.find(wallet);
    ASSERT_NE(it, wallets.end()) << "member " << i << " has no wallet";
    const auto& keys = it->second;
    EXPECT_EQ(keys.threshold, t);
    EXPECT_EQ(keys.participants.size(), n);
    EXPECT_TRUE(std::is_sorted(keys.participants.begin(), keys.participants.end()));
    std::string key;
    if (curve == CurveType::Ed25519) {
      ASSERT_TRUE(keys.ed_key_package && keys.ed_public_key_package);
      EXPECT_EQ(Ed25519Suite::identifier_to_u16(keys.ed_key_package->identifier),
                Secp256k1Suite::identifier_to_u16(keys.our_frost_id));
      EXPECT_EQ(keys.key_package.identifier, keys.our_frost_id);  // the placeholder pair
      key = base::to_hex(Ed25519Suite::verifying_key_bytes(keys.ed_public_key_package->verifying_key));
    } else {
      EXPECT_FALSE(keys.ed_key_package);
      EXPECT_EQ(keys.key_package.identifier, keys.our_frost_id);
      key = base::to_hex(Secp256k1Suite::verifying_key_bytes(keys.public_key_package.verifying_key));
    }
    if (group_key.empty()) group_key = key;
    EXPECT_EQ(key, group_key) << "member " << i;
    const auto& meta = c.node(i).handler->wallet_metadata().at(wallet);
    EXPECT_EQ(meta.chain, topics::to_string(curve));
    EXPECT_EQ(meta.size, n);
    EXPECT_TRUE(c.node(i).handler->dkg_states().empty());
    EXPECT_EQ(c.node(i).handler->session_manager().active_counts().dkg, 0u);
    held.push_back(&keys);
  }
  if (held.size() < t) return;
  if (curve == CurveType::Ed25519) {
    std::vector<const frost::KeyPackage<frost::Ed25519Sha512>*> signers;
    for (std::size_t k = 0; k < t; ++k) signers.push_back(&*held[held.size() - 1 - k]->ed_key_package);
    EXPECT_EQ(sign_with_shares(signers, *held[0]->ed_public_key_package), "");
  } else {
    std::vector<const frost::KeyPackage<frost::Secp256k1Sha256>*> signers;
    for (std::size_t k = 0; k < t; ++k) signers.push_back(&held[held.size() - 1 - k]->key_package);
    EXPECT_EQ(sign_with_shares(signers, held[0]->public_key_package), "");
  }
}

// The node's process ends (its store is closed) and a new one starts from its data directory alone.
struct Restarted {
  base::Result<std::unique_ptr<ProtocolHandler>> handler;
  async::Receiver<PublishRequest> published;
};
Restarted restart(testing::Node& node) {
  node.handler.reset();
  auto [tx, rx] = async::unbounded_channel<PublishRequest>();
  return Restarted{ProtocolHandler::create_with_storage(node.identity.peer_id(), std::move(tx),
                                                        StorageConfig{.data_dir = node.data_dir}, nullptr),
                   std::move(rx)};
}

std::vector<std::size_t> all(const Committee& c) {
  std::vector<std::size_t> v(c.size());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = i;
  return v;
}

struct Shape {
  std::size_t n;
  std::uint16_t t;
  CurveType curve;
};

class DkgCommittee : public ::testing::TestWithParam<Shape> {};

TEST_P(DkgCommittee, CompletesWithOneGroupKeyThatSigns) {
  const auto [n, t, curve] = GetParam();
  Committee c(n, 1000 + n * 10 + static_cast<int>(curve));
  c.init_dkg(0, make_init(c, t, curve));
  c.run();
  expect_wallet_complete(c, all(c), "wallet-1", curve, t);
  for (std::size_t i = 0; i < n; ++i) {
    auto& node = c.node(i);
    // Round 2 went only to direct topics, one per other member.
    std::size_t direct = 0;
    for (std::size_t j = 0; j < n; ++j) direct += c.published_by(i, topics::direct_topic(c.node(j).id));
    EXPECT_EQ(direct, n - 1);
    ASSERT_EQ(node.registrar->calls.size(), 1u);
    EXPECT_EQ(node.registrar->calls[0].public_key.size(), 33u);
    EXPECT_EQ(node.registrar->calls[0].threshold, t);
    EXPECT_NE(std::find(node.subscriptions.begin(), node.subscriptions.end(), "tallowmar/signing/v1/wallet-1"),
              node.subscriptions.end());
    // The member announces the wallet once, when every other member's completion notice has named
    // its key: one WalletCreated with the real curve and raw key.
    std::size_t created = 0;
    for (const auto& e : node.events) {
      EXPECT_FALSE(std::holds_alternative<DkgFailed>(e));
      if (const auto* w = std::get_if<WalletCreated>(&e)) {
        ++created;
        EXPECT_EQ(w->curve, topics::to_string(curve));
        EXPECT_EQ(w->public_key.size(), curve == CurveType::Ed25519 ? 64u : 66u);
      }
    }
    EXPECT_EQ(created, 1u);
    EXPECT_EQ(node.handler->early_round1_wallets(), 0u);  // late copies of finished runs are not kept
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, DkgCommittee,
                         ::testing::Values(Shape{3, 2, CurveType::Secp256k1}, Shape{3, 2, CurveType::Ed25519},
                                           Shape{5, 3, CurveType::Secp256k1}, Shape{5, 3, CurveType::Ed25519}),
                         [](const auto& info) {
                           return "n" + std::to_string(info.param.n) + "t" + std::to_string(info.param.t) + "_" +
                                  std::string(topics::to_string(info.param.curve));
                         });

// How long after its start a member of an n-member run keeps a verified share without a certificate.
std::chrono::seconds last_certificate_deadline(std::size_t n) {
  return sessions::kDkgTimeout + kDkgCertificateGrace + (n - 1) * kDkgRelayStep;
}

bool is_round(const Delivery& d, std::size_t variant) {
  auto m = base::compact::decode<topics::DkgMessage>(d.data);
  return m && m->body.index() == variant;
}

// The cases that must end as the protocol's safety rules say, each on both curves.
class DkgCases : public ::testing::TestWithParam<CurveType> {};

TEST_P(DkgCases, RoundTwoSharesBeforeOwnRoundTwoStillFinalise) {
  Committee c(3, 7);
  // Hold back one member's round-1 package to node 0 until everything else has moved, so node 0
  // sees both round-2 shares before it can run its own round 2.
  const std::size_t late = 1;
  c.hold = [&](const Delivery& d) { return d.to == 0 && d.from == late && is_round(d, 1); };
  c.init_dkg(0, make_init(c, 2, GetParam()));
  c.run();
  expect_wallet_complete(c, all(c), "wallet-1", GetParam(), 2);
}

// No share of `from`'s ever went anywhere but the direct topic of the member it is for.
void expect_shares_only_on_their_direct_topics(const Committee& c, std::size_t from) {
  for (const Delivery* d : c.sent_by(from)) {
    auto m = base::compact::decode<topics::DkgMessage>(d->data);
    if (!m) continue;
    auto* r2 = std::get_if<topics::DkgMessage::Round2>(&m->body);
    if (!r2) continue;
    ASSERT_EQ(r2->packages.size(), 1u);
    EXPECT_EQ(d->topic, topics::direct_topic(r2->packages[0].first)) << "a share went out on " << d->topic;
  }
}

// A member whose subscription to its direct topic the sender has not seen yet gets its share once
// it is seen, and the run completes; until then the share waits and goes nowhere else.
TEST_P(DkgCases, RoundTwoShareWaitsForTheMembersDirectTopicAndGoesOnlyThere) {
  Committee c(3, 11);
  c.unsubscribe(0, 2);  // node 0 has not yet seen node 2 on its direct topic
  c.init_dkg(0, make_init(c, 2, GetParam()));
  c.run();
  EXPECT_FALSE(c.node(2).handler->wallets().contains("wallet-1"));
  EXPECT_EQ(c.published_by(0, topics::direct_topic(c.node(2).id)), 0u);
  EXPECT_EQ(c.node(0).handler->direct_messaging().outbox().size(), 1u);
  c.resubscribe(0, 2);
  c.run();
  expect_wallet_complete(c, all(c), "wallet-1", GetParam(), 2);
  EXPECT_EQ(c.published_by(0, topics::direct_topic(c.node(2).id)), 1u);
  EXPECT_EQ(c.published_by(0, topics::kDkgTopic), 4u);  // init, round 1, completion, certificate: no share
  EXPECT_TRUE(c.node(0).handler->direct_messaging().outbox().empty());
  EXPECT_EQ(c.node(0).handler->direct_in_flight(), 0u);
  for (std::size_t i = 0; i < c.size(); ++i) expect_shares_only_on_their_direct_topics(c, i);
}

// Two members that never see each other: at the deadline both runs fail with the reason (the log
// names the undelivered share), their shares are gone from the outbox, and none of them was ever
// put on a shared topic instead. The third member, which got every share, keeps its verified share
// while a certificate could still come, and fails at the last deadline for one: the two told it
// that they hold no key, and no certificate came.
TEST_P(DkgCases, MemberThatNeverBecomesReachableFailsTheRunAtItsDeadline) {
  base::testing::LogCapture log("tallowmar_agent::protocol");

  Committee c(3, 12);
  c.unsubscribe(0, 2);
  c.unsubscribe(2, 0);
  c.init_dkg(0, make_init(c, 2, GetParam()));
  c.run();
  ASSERT_TRUE(c.node(0).handler->dkg_states().contains("wallet-1"));
  // Still inside the deadline: the share waits, the run goes on.
  c.node(0).handler->tick(Clock::now() + sessions::kDkgTimeout - std::chrono::seconds(5));
  EXPECT_TRUE(c.node(0).handler->dkg_states().contains("wallet-1"));
  // Past it: the run fails on the undelivered share, its session ends, and the share is gone.
  for (std::size_t i : {0u, 2u}) {
    c.node(i).handler->tick(Clock::now() + sessions::kDkgTimeout + std::chrono::seconds(1));
    EXPECT_FALSE(c.node(i).handler->dkg_states().contains("wallet-1")) << i;
    EXPECT_EQ(c.node(i).handler->session_manager().get_dkg("wallet-1"), nullptr) << i;
    EXPECT_TRUE(c.node(i).handler->direct_messaging().outbox().empty()) << i;
    EXPECT_EQ(c.node(i).handler->direct_in_flight(), 0u) << i;
    EXPECT_FALSE(c.node(i).handler->wallets().contains("wallet-1")) << i;
  }
  const auto reasons = log.starting_with("error DKG for wallet wallet-1 failed: ");
  for (const auto& line : reasons) {
    EXPECT_NE(line.find("before its deadline"), std::string::npos) << line;
    const bool names_peer = line.find(c.node(0).id) != std::string::npos || line.find(c.node(2).id) != std::string::npos;
    EXPECT_TRUE(names_peer) << line;
  }
  EXPECT_EQ(reasons.size(), 2u) << log.dump();
  c.run();
  EXPECT_EQ(c.published_by(0, topics::direct_topic(c.node(2).id)), 0u);
  EXPECT_EQ(c.published_by(2, topics::direct_topic(c.node(0).id)), 0u);
  for (std::size_t i = 0; i < c.size(); ++i) {
    EXPECT_EQ(c.published_by(i, topics::kRefreshTopic), 0u);
    expect_shares_only_on_their_direct_topics(c, i);
  }
  EXPECT_EQ(c.published_by(0, topics::kDkgTopic), 3u);  // init, round 1 and its failure notice
  EXPECT_EQ(c.published_by(2, topics::kDkgTopic), 2u);  // round 1 and its failure notice
  EXPECT_FALSE(c.node(1).handler->wallets().contains("wallet-1"));
  ASSERT_TRUE(c.node(1).handler->dkg_states().contains("wallet-1"));
  c.node(1).handler->tick(Clock::now() + last_certificate_deadline(3) - std::chrono::seconds(1));
  EXPECT_TRUE(c.node(1).handler->dkg_states().contains("wallet-1"));
  c.node(1).handler->tick(Clock::now() + last_certificate_deadline(3) + std::chrono::seconds(1));
  c.run();
  EXPECT_FALSE(c.node(1).handler->wallets().contains("wallet-1"));
  EXPECT_TRUE(c.node(1).handler->dkg_states().empty());
  const auto third = log.starting_with("error DKG for wallet wallet-1 failed: member ");
  ASSERT_EQ(third.size(), 1u) << log.dump();
  EXPECT_NE(third[0].find("no certificate for group key"), std::string::npos) << third[0];
}

TEST_P(DkgCases, SecondInitIsRefusedDuringAndAfterTheRun) {
  Committee c(3, 8);
  c.init_dkg(0, make_init(c, 2, GetParam()));
  // A second init from another member reaches the initiator while its run is going: it must not
  // restart the run or replace the creator.
  auto second = make_init(c, 2, GetParam());
  second.creator = "0x00000000000000000000000000000000000000bb";
  c.node(0).handler->handle_message(topics::kDkgTopic, c.node(1).identity.peer_id(),
                                    base::compact::encode<WipedBytes>(topics::DkgMessage{second}));
  c.run();
  expect_wallet_complete(c, all(c), "wallet-1", GetParam(), 2);
  ASSERT_EQ(c.node(0).registrar->calls.size(), 1u);
  EXPECT_EQ(c.node(0).registrar->calls[0].creator, "0x00000000000000000000000000000000000000aa");
  EXPECT_EQ(c.published_by(0, topics::kDkgTopic), 4u);  // the init, round 1, completion notice, certificate
  const auto before = base::to_hex(c.node(0).handler->wallets().at("wallet-1").key_package.signing_share.to_bytes());
  c.init_dkg(2, make_init(c, 2, GetParam()));
  c.run();
  EXPECT_EQ(c.published_by(0, topics::kDkgTopic), 4u);  // nothing new
  EXPECT_EQ(base::to_hex(c.node(0).handler->wallets().at("wallet-1").key_package.signing_share.to_bytes()), before);
  expect_wallet_complete(c, all(c), "wallet-1", GetParam(), 2);
}

// Well-formed packages, so only the sender checks can keep them out.
template <class S>
std::pair<Bytes, WipedBytes> valid_packages(std::uint16_t position, std::uint16_t n, std::uint16_t t) {
  auto part1 = S::dkg_part1(*S::try_identifier_from_u16(position), n, t);
  const std::string r1 = frost::json::to_json(part1->second);
  frost::dkg::Round2Package<typename S::C> share{S::C::Scalar::random()};
  auto r2 = frost::json::to_json(share);
  return {Bytes(r1.begin(), r1.end()), WipedBytes(r2.expose().begin(), r2.expose().end())};
}

TEST_P(DkgCases, ForgedAndImpersonatedPackagesAreDropped) {
  // Node 3 is outside the committee of nodes 0..2.
  Committee c(4, 9);
  auto init = make_init(c, 2, GetParam());
  init.participants.pop_back();
  const std::string outsider = c.node(3).id;
  const std::string victim = c.node(1).id;
  c.init_dkg(0, init);
  const auto peer_map = frost_trait::build_peer_map(init.participants);
  const auto& ids = peer_map->ids;
  const std::uint16_t victim_pos = Secp256k1Suite::identifier_to_u16(ids.at(victim));
  auto [round1, round2] = GetParam() == CurveType::Ed25519 ? valid_packages<Ed25519Suite>(victim_pos, 3, 2)
                                                           : valid_packages<Secp256k1Suite>(victim_pos, 3, 2);
  auto deliver = [&](std::size_t from, const std::string& topic, const topics::DkgMessage& m) {
    c.node(0).handler->handle_message(topic, c.node(from).identity.peer_id(), base::compact::encode<WipedBytes>(m));
  };
  // A non-member in its own name; member 2 claiming to be member 1, in round 1 and in round 2.
  deliver(3, std::string(topics::kDkgTopic), topics::DkgMessage{topics::DkgMessage::Round1{"wallet-1", outsider, round1}});
  deliver(2, std::string(topics::kDkgTopic), topics::DkgMessage{topics::DkgMessage::Round1{"wallet-1", victim, round1}});
  topics::DkgMessage::Round2 r2{"wallet-1", victim, {}};
  r2.packages.emplace_back(c.node(0).id, round2);
  deliver(2, topics::direct_topic(c.node(0).id), topics::DkgMessage{r2});
  const auto& state = c.node(0).handler->dkg_states().at("wallet-1");
  EXPECT_EQ(state.secp.round1_packages.size() + state.ed25519.round1_packages.size(), 0u);
  EXPECT_EQ(state.secp.round2_packages.size() + state.ed25519.round2_packages.size(), 0u);
  c.run();
  expect_wallet_complete(c, {0, 1, 2}, "wallet-1", GetParam(), 2, 3);
  EXPECT_TRUE(c.node(3).handler->wallets().empty());
  EXPECT_EQ(c.node(3).handler->early_round1_wallets(), 0u);  // it saw the init: nothing to wait for

  // Completion notices: a non-member's is ignored, and so is a member's that names another key.
  auto created = [&] {
    return std::count_if(c.node(0).events.begin(), c.node(0).events.end(),
                         [](const auto& e) { return std::holds_alternative<WalletCreated>(e); });
  };
  const auto before = created();
  const std::string other_key = GetParam() == CurveType::Ed25519
      ? frost::json::verifying_key_to_json<frost::Ed25519Sha512>(frost::Ed25519Sha512::Point::generator())
      : frost::json::verifying_key_to_json<frost::Secp256k1Sha256>(frost::Secp256k1Sha256::Point::generator());
  const Bytes other(other_key.begin(), other_key.end());
  deliver(3, std::string(topics::kDkgTopic), topics::DkgMessage{topics::DkgMessage::Complete{"wallet-1", other}});
  deliver(2, std::string(topics::kDkgTopic), topics::DkgMessage{topics::DkgMessage::Complete{"wallet-1", other}});
  EXPECT_EQ(created(), before);
}

TEST_P(DkgCases, RoundOnePackagesBeforeTheInitAreReplayed) {
  Committee c(3, 13);
  // Node 2 sees the init last, after both other members' round-1 packages.
  c.hold = [&](const Delivery& d) { return d.to == 2 && is_round(d, 0); };
  c.init_dkg(0, make_init(c, 2, GetParam()));
  c.run();
  expect_wallet_complete(c, all(c), "wallet-1", GetParam(), 2);
}

// A run that one of its replayed round-1 packages ends leaves none of the others buffered: a retry
// of the same wallet id takes only its own packages and completes, blaming nobody.
TEST_P(DkgCases, RetryAfterAReplayedPackageEndedTheRunCompletes) {
  const CurveType curve = GetParam();
  Committee c(3, 16);
  const auto ids = frost_trait::build_peer_map(c.ids())->ids;
  auto& late = *c.node(2).handler;
  auto send_round1 = [&](std::size_t from) {
    const auto position = Secp256k1Suite::identifier_to_u16(ids.at(c.node(from).id));
    const Bytes package = curve == CurveType::Ed25519 ? valid_packages<Ed25519Suite>(position, 3, 2).first
                                                      : valid_packages<Secp256k1Suite>(position, 3, 2).first;
    late.handle_message(topics::kDkgTopic, c.node(from).identity.peer_id(),
                        base::compact::encode<WipedBytes>(
                            topics::DkgMessage{topics::DkgMessage::Round1{"wallet-1", c.node(from).id, package}}));
  };
  // Before node 2 sees the start: two different packages from member 1, then one from member 0.
  send_round1(1);
  send_round1(1);
  send_round1(0);
  ASSERT_EQ(late.early_round1_count("wallet-1"), 3u);
  late.handle_message(topics::kDkgTopic, c.node(0).identity.peer_id(),
                      base::compact::encode<WipedBytes>(topics::DkgMessage{make_init(c, 2, curve)}));
  // Member 1's second package ends the run, and member 0's goes with it.
  EXPECT_TRUE(late.dkg_states().empty());
  EXPECT_EQ(late.early_round1_count("wallet-1"), 0u);
  ASSERT_EQ(std::count_if(c.node(2).events.begin(), c.node(2).events.end(),
                          [](const auto& e) { return std::holds_alternative<DkgFailed>(e); }),
            1);
  // The others never ran it: what node 2 published for it goes nowhere.
  while (c.node(2).rx->try_recv()) {
  }
  auto retry = make_init(c, 2, curve);
  retry.creator = "0x00000000000000000000000000000000000000bb";  // a new start, not a copy of the first
  c.init_dkg(0, retry);
  c.run();
  expect_wallet_complete(c, all(c), "wallet-1", curve, 2);
  EXPECT_EQ(std::count_if(c.node(2).events.begin(), c.node(2).events.end(),
                          [](const auto& e) { return std::holds_alternative<DkgFailed>(e); }),
            1);
}

// Anyone may replay a member's signed messages of an earlier run of the wallet id once the seen
// caches forgot them. They carry that run's tag, so a retry drops them unread: nobody is blamed for
// them and the retry completes.
TEST_P(DkgCases, AnEarlierRunsMessagesReplayedIntoARetryAreDroppedUnread) {
  const CurveType curve = GetParam();
  base::testing::LogCapture log("tallowmar_agent::protocol");
  Committee c(3, 23);
  // The first run fails at every member: member 2's round-1 package reaches nobody.
  c.tamper = [](Delivery& d) { return !(d.from == 2 && is_round(d, 1)); };
  c.init_dkg(0, make_init(c, 2, curve));
  c.run();
  for (std::size_t i = 0; i < c.size(); ++i)
    c.node(i).handler->tick(Clock::now() + sessions::kDkgTimeout + std::chrono::seconds(1));
  c.run();
  for (std::size_t i = 0; i < c.size(); ++i) ASSERT_TRUE(c.node(i).handler->dkg_states().empty()) << i;
  std::vector<WipedBytes> replays;
  for (const auto* d : c.sent_by(1))
    if (is_round(*d, 1) || is_round(*d, 3)) replays.push_back(d->data);
  ASSERT_EQ(replays.size(), 2u);  // member 1's round-1 package and its failure notice
  const auto failed_before = log.starting_with("error DKG for wallet wallet-1 failed: ").size();

  c.tamper = nullptr;
  for (const auto& bytes : replays) c.inject(1, std::string(topics::kDkgTopic), WipedBytes(bytes));
  c.init_dkg(0, make_init(c, 2, curve));
  c.run();
  expect_wallet_complete(c, all(c), "wallet-1", curve, 2);
  EXPECT_EQ(log.starting_with("error DKG for wallet wallet-1 failed: ").size(), failed_before) << log.dump();
  EXPECT_FALSE(log.contains("sent two different round-1 packages")) << log.dump();
}

// A start of an agent of the version before run tags carries none, and neither does anything of
// its run: it completes as before.
TEST_P(DkgCases, AStartWithoutARunTagCompletesUntagged) {
  const CurveType curve = GetParam();
  Committee c(3, 24);
  auto init = make_init(c, 2, curve);
  init.run = {};
  c.init_dkg(0, init);
  c.run();
  expect_wallet_complete(c, all(c), "wallet-1", curve, 2);
  std::size_t seen = 0;
  for (const auto* d : c.sent_by(1)) {
    auto m = base::compact::decode<topics::DkgMessage>(d->data);
    ASSERT_TRUE(m);
    std::visit(
        [&](const auto& body) {
          using M = std::decay_t<decltype(body)>;
          if constexpr (std::is_same_v<M, topics::DkgMessage::Complete>) {
            EXPECT_TRUE(!body.proof.value || body.proof.value->run.empty());
          } else if constexpr (!std::is_same_v<M, topics::DkgMessage::InitDkg>) {
            EXPECT_FALSE(body.run.value);
          }
          ++seen;
        },
        m->body);
  }
  EXPECT_GE(seen, 3u);  // round 1, a round-2 share, the notice
}

TEST_P(DkgCases, NetworkTaskGoneBeforeRoundTwoAbandonsTheRun) {
  Committee c(3, 15);
  c.init_dkg(0, make_init(c, 2, GetParam()));
  c.deliver(1);  // node 0's init and round 1 are collected into the network
  c.node(0).rx.reset();
  c.run();
  EXPECT_TRUE(c.node(0).handler->dkg_states().empty());
  EXPECT_TRUE(c.node(0).handler->wallets().empty());
  EXPECT_EQ(c.node(0).handler->session_manager().active_counts().dkg, 0u);
}

TEST_P(DkgCases, RunPastItsDeadlineIsAbandoned) {
  Committee c(3, 14);
  c.init_dkg(0, make_init(c, 2, GetParam()));
  auto& h = *c.node(0).handler;
  ASSERT_EQ(h.dkg_states().size(), 1u);
  h.tick(Clock::now() + sessions::kDkgTimeout - std::chrono::seconds(5));
  EXPECT_EQ(h.dkg_states().size(), 1u);
  h.tick(Clock::now() + sessions::kDkgTimeout + std::chrono::seconds(1));
  EXPECT_TRUE(h.dkg_states().empty());
  EXPECT_EQ(h.session_manager().active_counts().dkg, 0u);
}

INSTANTIATE_TEST_SUITE_P(Curves, DkgCases, ::testing::Values(CurveType::Secp256k1, CurveType::Ed25519),
                         [](const auto& info) { return std::string(topics::to_string(info.param)); });

// ---- All or nothing: one corrupt member

// Member 2 is corrupt and member 1 the one it picks on; member 0 starts the run.
constexpr std::size_t kCorrupt = 2;
constexpr std::size_t kVictim = 1;

// `share` + 1: a share that no longer matches its sender's commitment.
template <class C>
std::string spoiled(std::string_view share) {
  auto p = frost::json::round2_package_from_json<C>(share);
  frost::dkg::Round2Package<C> q{p->signing_share + C::Scalar::one()};
  return std::string(frost::json::as_text(frost::json::to_json(q)));
}

// A second well-formed round-1 package in the corrupt member's name: another polynomial.
Bytes other_round1_package(const Committee& c, CurveType curve) {
  const auto ids = frost_trait::build_peer_map(c.ids())->ids;
  const std::uint16_t position = Secp256k1Suite::identifier_to_u16(ids.at(c.ids()[kCorrupt]));
  const auto n = static_cast<std::uint16_t>(c.size());
  return curve == CurveType::Ed25519 ? valid_packages<Ed25519Suite>(position, n, 2).first
                                     : valid_packages<Secp256k1Suite>(position, n, 2).first;
}

// Member `i` has derived its key and published its completion notice, and holds the wallet back
// until every other member's notice is in; the round-2 secret and the shares it took are wiped.
void expect_announced(Committee& c, std::size_t i) {
  const auto& states = c.node(i).handler->dkg_states();
  auto run = states.find("wallet-1");
  ASSERT_NE(run, states.end()) << "member " << i;
  const DkgState& state = run->second;
  EXPECT_TRUE(state.pending && state.announced) << "member " << i;
  EXPECT_FALSE(state.secp.round2_secret || state.ed25519.round2_secret) << "member " << i;
  EXPECT_TRUE(state.secp.round2_packages.empty() && state.ed25519.round2_packages.empty()) << "member " << i;
}

struct Corruption {
  const char* name;
  // What the corrupt member does, on the committee's network, once the run has been started.
  std::function<void(Committee&, CurveType)> act;
  // The member each other member names as the one that failed it (nothing: the run completes).
  // A member can only name what it saw: the one picked on names the corrupt member, a member left
  // waiting for the one picked on names that one.
  std::function<std::optional<std::size_t>(std::size_t member)> blamed;
  // The run completes, and this member (the one the corrupt member told two things) names it as
  // equivocating; no other member names anyone.
  std::optional<std::size_t> told_two_things{};
};

// The corrupt member's completion notices to `to`: the first becomes a failure notice, the rest
// (its relay of the certificate too) are lost, as if swallowed by copies it sent ahead on another
// topic. Its notices to the others go as they are.
std::function<bool(Delivery&)> notice_of_failure_to(std::size_t to) {
  return [to, sent = false](Delivery& d) mutable {
    if (d.from != kCorrupt || d.to != to || !is_round(d, 3)) return true;
    if (sent) return false;
    sent = true;
    auto m = base::compact::decode<topics::DkgMessage>(d.data);
    auto& complete = std::get<topics::DkgMessage::Complete>(m->body);
    complete.public_key.clear();
    complete.proof.value->signature.clear();
    d.data = base::compact::encode<WipedBytes>(*m);
    return true;
  };
}

const Corruption kCorruptions[] = {
    {"honest", [](Committee&, CurveType) {}, [](std::size_t) { return std::optional<std::size_t>(); }},
    {"withholds_its_share_from_one_member",
     [](Committee& c, CurveType) {
       c.tamper = [](Delivery& d) { return !(d.from == kCorrupt && d.to == kVictim && is_round(d, 2)); };
     },
     [](std::size_t i) { return std::optional<std::size_t>(i == kVictim ? kCorrupt : kVictim); }},
    {"sends_one_member_a_wrong_share",
     [](Committee& c, CurveType curve) {
       c.tamper = [curve](Delivery& d) {
         if (d.from != kCorrupt || d.to != kVictim || !is_round(d, 2)) return true;
         auto m = base::compact::decode<topics::DkgMessage>(d.data);
         auto& share = std::get<topics::DkgMessage::Round2>(m->body).packages.at(0).second;
         const std::string_view text(reinterpret_cast<const char*>(share.data()), share.size());
         const std::string forged = curve == CurveType::Ed25519 ? spoiled<frost::Ed25519Sha512>(text)
                                                                : spoiled<frost::Secp256k1Sha256>(text);
         share.assign(forged.begin(), forged.end());
         d.data = base::compact::encode<WipedBytes>(*m);
         return true;
       };
     },
     [](std::size_t i) { return std::optional<std::size_t>(i == kVictim ? kCorrupt : kVictim); }},
    {"sends_different_round1_packages_on_two_direct_topics",
     [](Committee& c, CurveType curve) {
       const Bytes other = other_round1_package(c, curve);
       const std::vector<std::string> ids = c.ids();
       c.tamper = [other, ids](Delivery& d) {
         if (d.from != kCorrupt || !is_round(d, 1) || d.topic != topics::kDkgTopic) return true;
         d.topic = topics::direct_topic(ids[d.to]);
         if (d.to == kVictim) {
           auto m = base::compact::decode<topics::DkgMessage>(d.data);
           std::get<topics::DkgMessage::Round1>(m->body).package = other;
           d.data = base::compact::encode<WipedBytes>(*m);
         }
         return true;
       };
     },
     [](std::size_t) { return std::optional<std::size_t>(kCorrupt); }},
    {"announces_its_completion_only_on_direct_topics",
     [](Committee& c, CurveType) {
       const std::vector<std::string> ids = c.ids();
       c.tamper = [ids](Delivery& d) {
         if (d.from == kCorrupt && is_round(d, 3)) d.topic = topics::direct_topic(ids[d.to]);
         return true;
       };
     },
     [](std::size_t) { return std::optional<std::size_t>(kCorrupt); }},
    {"publishes_two_different_round1_packages",
     [](Committee& c, CurveType curve) {
       topics::DkgMessage second{topics::DkgMessage::Round1{"wallet-1", c.node(kCorrupt).id, other_round1_package(c, curve)}};
       c.inject(kCorrupt, std::string(topics::kDkgTopic), base::compact::encode<WipedBytes>(second));
       // Every member sees both before any share or notice moves, as gossip would have it sooner or later.
       c.hold = [](const Delivery& d) { return is_round(d, 2) || is_round(d, 3); };
     },
     [](std::size_t) { return std::optional<std::size_t>(kCorrupt); }},
    // Too late to matter: every member has derived and announced its key before the second package
    // or share reaches it, so each keeps the wallet the others keep.
    {"publishes_a_second_round1_package_after_the_others_announced",
     [](Committee& c, CurveType curve) {
       const auto second = base::compact::encode<WipedBytes>(topics::DkgMessage{
           topics::DkgMessage::Round1{"wallet-1", c.node(kCorrupt).id, other_round1_package(c, curve)}});
       c.hold = [](const Delivery& d) { return is_round(d, 3); };
       c.tamper = [&c, second, done = false](Delivery& d) mutable {
         if (done || !is_round(d, 3)) return true;
         done = true;  // the first completion notice moves: every member has announced
         for (std::size_t i = 0; i < c.size(); ++i) {
           if (i == kCorrupt) continue;
           expect_announced(c, i);
           c.node(i).handler->handle_message(topics::kDkgTopic, c.node(kCorrupt).identity.peer_id(), second);
         }
         return true;
       };
     },
     [](std::size_t) { return std::optional<std::size_t>(); }},
    {"sends_a_second_round2_share_after_the_others_announced",
     [](Committee& c, CurveType curve) {
       c.hold = [](const Delivery& d) { return is_round(d, 3); };
       c.tamper = [&c, curve, done = false](Delivery& d) mutable {
         if (done || !is_round(d, 3)) return true;
         done = true;
         for (std::size_t i = 0; i < c.size(); ++i) {
           if (i == kCorrupt) continue;
           expect_announced(c, i);
           topics::DkgMessage::Round2 share{"wallet-1", c.node(kCorrupt).id, {}};
           share.packages.emplace_back(c.node(i).id, curve == CurveType::Ed25519
                                                         ? valid_packages<Ed25519Suite>(1, 3, 2).second
                                                         : valid_packages<Secp256k1Suite>(1, 3, 2).second);
           c.node(i).handler->handle_message(topics::direct_topic(c.node(i).id), c.node(kCorrupt).identity.peer_id(),
                                             base::compact::encode<WipedBytes>(topics::DkgMessage{share}));
         }
         return true;
       };
     },
     [](std::size_t) { return std::optional<std::size_t>(); }},
    // The split: one honest member gets the corrupt member's notice, the other its failure notice
    // and nothing more from it. The first holds a whole certificate and passes it on; the second
    // takes the corrupt member's signed word from it.
    {"announces_its_key_to_one_member_and_failure_to_the_other",
     [](Committee& c, CurveType) { c.tamper = notice_of_failure_to(kVictim); },
     [](std::size_t) { return std::optional<std::size_t>(); }, kVictim},
    {"announces_its_key_to_the_other_member_and_failure_to_the_starter",
     [](Committee& c, CurveType) { c.tamper = notice_of_failure_to(0); },
     [](std::size_t) { return std::optional<std::size_t>(); }, 0},
    // The same split with the key's notice to the other member unsigned (its signature spoiled): a
    // word that member could not pass on does not count, so nobody holds the wallet.
    {"announces_its_key_unsigned_to_one_member_and_failure_to_the_other",
     [](Committee& c, CurveType) {
       c.tamper = [to_victim = notice_of_failure_to(kVictim)](Delivery& d) mutable {
         if (d.from != kCorrupt || !is_round(d, 3)) return true;
         if (d.to == kVictim) return to_victim(d);
         auto m = base::compact::decode<topics::DkgMessage>(d.data);
         auto& proof = std::get<topics::DkgMessage::Complete>(m->body).proof.value;
         if (proof && !proof->signature.empty()) proof->signature[0] ^= 1;
         d.data = base::compact::encode<WipedBytes>(*m);
         return true;
       };
     },
     [](std::size_t) { return std::optional<std::size_t>(kCorrupt); }},
    // Its notice to one member comes only after that member's own deadline: the member kept its
    // share, and takes the notice (or the certificate the others pass on) when it comes.
    {"announces_its_key_to_one_member_after_that_members_deadline",
     [](Committee& c, CurveType) {
       c.tamper = [&c, held = false](Delivery& d) mutable {
         if (d.to != kVictim || d.from == kVictim || !is_round(d, 3)) return true;
         if (!held) {
           held = true;
           c.node(kVictim).handler->tick(Clock::now() + sessions::kDkgTimeout + std::chrono::seconds(1));
           EXPECT_TRUE(c.node(kVictim).handler->dkg_states().contains("wallet-1"));
         }
         return true;
       };
       c.hold = [](const Delivery& d) { return d.to == kVictim && is_round(d, 3); };
     },
     [](std::size_t) { return std::optional<std::size_t>(); }},
};

void PrintTo(const Corruption& c, std::ostream* os) { *os << c.name; }

class DkgCorruption : public ::testing::TestWithParam<std::tuple<Corruption, CurveType>> {};

// Whatever the corrupt member does, either every member holds the wallet or none does: a member that
// cannot have it fails the run everywhere (at once when it can tell, else at the deadline), and
// every honest member keeps nothing of it (no key in memory or in its store, no registration, no
// signing topic, no announcement) and reports the failure with the member it holds responsible.
TEST_P(DkgCorruption, EveryMemberHoldsTheWalletOrNoneDoes) {
  const auto& [corruption, curve] = GetParam();
  base::testing::LogCapture log("tallowmar_agent::protocol");
  TempDir dir;
  Committee c(3, 60, dir.path());
  c.init_dkg(0, make_init(c, 2, curve));
  corruption.act(c, curve);
  c.run();
  for (std::size_t i = 0; i < c.size(); ++i)
    c.node(i).handler->tick(Clock::now() + sessions::kDkgTimeout + std::chrono::seconds(1));
  c.run();
  // Past the last deadline for a certificate: a member still holding its share gives it up.
  for (std::size_t i = 0; i < c.size(); ++i)
    c.node(i).handler->tick(Clock::now() + last_certificate_deadline(c.size()) + std::chrono::seconds(1));
  c.run();

  if (!corruption.blamed(0)) {
    expect_wallet_complete(c, all(c), "wallet-1", curve, 2);
    EXPECT_FALSE(log.contains("DKG for wallet wallet-1 failed")) << log.dump();
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (i == kCorrupt) continue;
      std::vector<std::string> named;
      for (const auto& e : c.node(i).events)
        if (const auto* q = std::get_if<DkgEquivocation>(&e)) named.push_back(q->member);
      EXPECT_EQ(named, corruption.told_two_things == i ? std::vector<std::string>{c.node(kCorrupt).id}
                                                       : std::vector<std::string>{})
          << "member " << i << "\n" << log.dump();
      // Only a member holding the certificate registers the wallet, and each does.
      EXPECT_EQ(c.node(i).registrar->calls.size(), 1u) << "member " << i;
    }
    if (corruption.told_two_things) {
      EXPECT_TRUE(log.contains("member " + c.node(kCorrupt).id + " equivocated")) << log.dump();
    }
    return;
  }
  const auto failures = log.starting_with("error DKG for wallet wallet-1 failed: ");
  // One line per honest member (the corrupt member's own run is its own affair).
  EXPECT_GE(failures.size(), c.size() - 1) << log.dump();
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (i == kCorrupt) continue;
    SCOPED_TRACE("member " + std::to_string(i));
    auto& node = c.node(i);
    auto& h = *node.handler;
    EXPECT_FALSE(h.wallets().contains("wallet-1"));
    EXPECT_FALSE(h.wallet_metadata().contains("wallet-1"));
    EXPECT_TRUE(h.dkg_states().empty());
    EXPECT_EQ(h.session_manager().get_dkg("wallet-1"), nullptr);
    EXPECT_TRUE(h.direct_messaging().outbox().empty());
    EXPECT_TRUE(h.wallet_pool_statuses().empty());
    EXPECT_TRUE(node.registrar->calls.empty());
    EXPECT_EQ(std::count(node.subscriptions.begin(), node.subscriptions.end(), "tallowmar/signing/v1/wallet-1"), 0);
    std::vector<const DkgFailed*> failed;
    for (const auto& e : node.events) {
      EXPECT_FALSE(std::holds_alternative<WalletCreated>(e));
      if (const auto* f = std::get_if<DkgFailed>(&e)) failed.push_back(f);
    }
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]->wallet_id, "wallet-1");
    // The member it holds responsible first; after it, at most the member that one named.
    const std::string& culprit = c.node(*corruption.blamed(i)).id;
    ASSERT_FALSE(failed[0]->culprits.empty()) << failed[0]->reason;
    EXPECT_EQ(failed[0]->culprits.front(), culprit) << failed[0]->reason;
    for (const auto& named : failed[0]->culprits)
      EXPECT_TRUE(named == c.node(kCorrupt).id || named == c.node(kVictim).id) << failed[0]->reason;
    EXPECT_NE(failed[0]->reason.find(culprit), std::string::npos) << failed[0]->reason;
    EXPECT_TRUE(log.contains(failed[0]->reason)) << log.dump();
    // Nothing of the run in its key store either.
    auto [reloaded, rx] = restart(node);
    ASSERT_TRUE(reloaded) << reloaded.error();
    EXPECT_TRUE((*reloaded)->wallets().empty());
    EXPECT_TRUE((*reloaded)->wallet_metadata().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DkgCorruption,
                         ::testing::Combine(::testing::ValuesIn(kCorruptions),
                                            ::testing::Values(CurveType::Secp256k1, CurveType::Ed25519)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::string(topics::to_string(std::get<1>(info.param)));
                         });

TEST(DkgEarlyBuffer, BoundedPerWalletPerSourceAndInTime) {
  auto [tx, rx] = async::unbounded_channel<PublishRequest>();
  ProtocolHandler h(p2p::Identity::generate().peer_id(), std::move(tx));
  std::vector<p2p::Identity> peers;
  std::set<std::string> known;
  for (int i = 0; i < 60; ++i) known.insert(peers.emplace_back(p2p::Identity::generate()).peer_id().to_base58());
  h.set_known_peers(known);
  auto send = [&](const p2p::Identity& from, const std::string& wallet) {
    const auto id = from.peer_id();
    h.handle_message(topics::kDkgTopic, id,
                     base::compact::encode(topics::DkgMessage{
                         topics::DkgMessage::Round1{wallet, id.to_base58(), Bytes{'{', '}'}}}));
  };
  for (std::size_t i = 0; i < 21; ++i) send(peers[i], "crowded");
  EXPECT_EQ(h.early_round1_count("crowded"), kEarlyRound1PerWallet);
  // One source spreads over wallets: only a few are kept for it.
  for (int w = 0; w < 10; ++w) send(peers[59], "spread-" + std::to_string(w));
  EXPECT_EQ(h.early_round1_wallets(), 1 + kEarlyRound1PerSource);
  for (std::size_t i = 0; i < 55; ++i) send(peers[i], "w" + std::to_string(i));
  EXPECT_EQ(h.early_round1_wallets(), kEarlyRound1Wallets);
  h.tick(Clock::now() + kEarlyBufferLifetime + std::chrono::seconds(1));
  EXPECT_EQ(h.early_round1_wallets(), 0u);

  // Strangers, each within its own share, open at most half of the wallets; peers this node works
  // with still find the rest.
  for (int i = 0; i < 10; ++i) {
    const auto stranger = p2p::Identity::generate();
    for (int w = 0; w < 8; ++w) send(stranger, "s" + std::to_string(i) + "-" + std::to_string(w));
  }
  EXPECT_EQ(h.early_round1_wallets(), kEarlyRound1StrangerWallets);
  for (std::size_t i = 0; i < 55; ++i) send(peers[i], "m" + std::to_string(i));
  EXPECT_EQ(h.early_round1_wallets(), kEarlyRound1Wallets);
  EXPECT_EQ(h.early_round1_count("m0"), 1u);
}

TEST(DkgParameters, RefusedBeforeAnyRound) {
  struct Case {
    const char* name;
    std::function<void(topics::DkgMessage::InitDkg&)> edit;
  };
  const std::vector<Case> cases = {
      {"threshold above n", [](auto& i) { i.threshold = 4; }},
      {"threshold zero", [](auto& i) { i.threshold = 0; }},
      {"duplicate member", [](auto& i) { i.participants.push_back(i.participants[1]); }},
      {"unparsable member", [](auto& i) { i.participants.push_back("not-a-peer-id"); }},
      {"bad wallet id", [](auto& i) { i.wallet_id = "a/b"; }},
  };
  for (const auto& k : cases) {
    Committee c(3, 11);
    auto init = make_init(c, 2, CurveType::Secp256k1);
    k.edit(init);
    c.init_dkg(0, init);
    c.run();
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(c.node(i).handler->dkg_states().empty()) << k.name;
      EXPECT_EQ(c.published_by(i, topics::kDkgTopic), i == 0 ? 1u : 0u) << k.name;  // only the init itself
    }
  }
}

TEST(DkgPersistence, StoredKeysComeBackInANewProcess) {
  TempDir dir;
  std::string key_before;
  std::vector<std::string> ids;
  {
    Committee c(3, 12, dir.path());
    c.init_dkg(0, make_init(c, 2, CurveType::Ed25519, "wallet-ed"));
    c.run();
    c.init_dkg(1, make_init(c, 2, CurveType::Secp256k1, "wallet-k1"));
    c.run();
    expect_wallet_complete(c, all(c), "wallet-ed", CurveType::Ed25519, 2);
    expect_wallet_complete(c, all(c), "wallet-k1", CurveType::Secp256k1, 2);
    key_before = base::to_hex(
        Ed25519Suite::verifying_key_bytes(c.node(2).handler->wallets().at("wallet-ed").ed_public_key_package->verifying_key));
    for (std::size_t i = 0; i < 3; ++i) ids.push_back(c.node(i).id);
    // Restart node 2 from its data directory alone.
    auto [reloaded, rx] = restart(c.node(2));
    ASSERT_TRUE(reloaded) << reloaded.error();
    const auto& wallets = (*reloaded)->wallets();
    ASSERT_EQ(wallets.size(), 2u);
    EXPECT_EQ(base::to_hex(Ed25519Suite::verifying_key_bytes(wallets.at("wallet-ed").ed_public_key_package->verifying_key)),
              key_before);
    const auto& meta = (*reloaded)->wallet_metadata();
    ASSERT_EQ(meta.size(), 2u);
    EXPECT_EQ(meta.at("wallet-ed").address, "0x" + key_before);
    EXPECT_EQ(meta.at("wallet-k1").address.size(), 42u);
    EXPECT_EQ((*reloaded)->direct_messaging().committees().size(), 2u);
    // Both wallets are back in the nonce pool, each on its own curve, its queue refilled from empty.
    auto pools = (*reloaded)->wallet_pool_statuses();
    ASSERT_EQ(pools.size(), 2u);
    EXPECT_EQ(pools[0].wallet_id, "wallet-ed");
    EXPECT_EQ(pools[0].curve, "ed25519");
    EXPECT_EQ(pools[1].curve, "secp256k1");
    EXPECT_EQ(pools[0].available, 0u);
    EXPECT_TRUE((*reloaded)->nonce_pool().persistent());
    std::vector<std::string> subs;
    while (auto r = rx.try_recv()) subs.push_back(r->topic);
    std::sort(subs.begin(), subs.end());
    EXPECT_EQ(subs, (std::vector<std::string>{"tallowmar/signing/v1/wallet-ed", "tallowmar/signing/v1/wallet-k1"}));
    // A refresh-style second metadata write keeps the creation time.
    const auto created = meta.at("wallet-k1").created_at;
    (*reloaded)->persist_metadata("wallet-k1", "secp256k1", meta.at("wallet-k1").address, meta.at("wallet-k1").committee,
                                  2, 1);
    EXPECT_EQ((*reloaded)->wallet_metadata().at("wallet-k1").created_at, created);
    EXPECT_EQ((*reloaded)->wallet_metadata().at("wallet-k1").epoch, 1u);
  }
}

// A key store whose writes fail, as on a full or failing disk.
class UnwritableStoreHandler : public ProtocolHandler {
 public:
  using ProtocolHandler::ProtocolHandler;
  base::Result<void> persist_wallet(const std::string& wallet_id, const storage::WalletKeys&) override {
    ++attempts;
    return base::Error{"Failed to write wallet to DB: IO error: No space left on device: " + wallet_id};
  }
  int attempts = 0;
};

TEST(DkgPersistence, KeyShareThatCannotBeStoredFailsTheKeyGeneration) {
  Committee c(3, 31);
  c.replace_handler<UnwritableStoreHandler>(2);
  c.init_dkg(0, make_init(c, 2, CurveType::Secp256k1, "wallet-lost"));
  c.run();
  auto& failing = c.node(2);
  EXPECT_EQ(static_cast<UnwritableStoreHandler&>(*failing.handler).attempts, 1);
  EXPECT_FALSE(failing.handler->wallets().contains("wallet-lost"));
  EXPECT_FALSE(failing.handler->wallet_metadata().contains("wallet-lost"));
  EXPECT_TRUE(failing.handler->dkg_states().empty());
  EXPECT_TRUE(failing.registrar->calls.empty());  // no on-chain registration
  EXPECT_TRUE(failing.handler->wallet_pool_statuses().empty());
  ASSERT_EQ(failing.events.size(), 2u);  // DkgStarted, then the failure with no member to blame
  const auto* failed = std::get_if<DkgFailed>(&failing.events.back());
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->culprits.empty());
  EXPECT_NE(failed->reason.find("No space left on device"), std::string::npos) << failed->reason;
  // Its store fails only once it holds the certificate (it stores last, like the others): its
  // completion notice is out, and its failure notice follows it, so that the others know.
  EXPECT_EQ(c.published_by(2, topics::kDkgTopic), 3u);  // round 1, the completion and the failure notice
  EXPECT_EQ(c.published_by(1, topics::kDkgTopic), 3u);  // round 1, the completion notice, the certificate
  // The members that stored their shares finish on the certificate and name the member that said
  // two things.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(c.node(i).handler->wallets().contains("wallet-lost")) << "member " << i;
    EXPECT_EQ(c.node(i).registrar->calls.size(), 1u);
    const auto named = std::find_if(c.node(i).events.begin(), c.node(i).events.end(), [](const auto& e) {
      return std::holds_alternative<DkgEquivocation>(e);
    });
    ASSERT_NE(named, c.node(i).events.end()) << "member " << i;
    EXPECT_EQ(std::get<DkgEquivocation>(*named).member, failing.id);
  }
}

TEST(DkgPersistence, UnopenableKeyStoreIsAnError) {
  TempDir dir;
  // A file where the key directory must be.
  { std::ofstream(dir.path() / "keys") << "x"; }
  auto [tx, rx] = async::unbounded_channel<PublishRequest>();
  auto h = ProtocolHandler::create_with_storage(p2p::Identity::generate().peer_id(), std::move(tx),
                                                StorageConfig{.data_dir = dir.path()}, nullptr);
  EXPECT_FALSE(h);
}

// ---- Caps on key-generation starts

struct CapCase {
  const char* why;
  std::size_t committee;
  RunningDkgs running;
  bool own_start;            // this node's own (no peer)
  std::size_t earlier;       // starts the same peer had admitted before
  std::chrono::seconds age;  // how long before this one they were
  const char* refusal;       // nullptr: admitted
  bool works_with = false;   // the peer shares a committee with this node or is a registered agent
};
constexpr auto kHalf = kMaxStrangerDkgs;
const CapCase kCapCases[] = {
    {"the largest committee", kMaxDkgCommittee, {}, false, 0, {}, nullptr},
    {"one member more", kMaxDkgCommittee + 1, {}, false, 0, {}, "the committee names 65 members (max 64)"},
    {"one slot left", 3, {kMaxRunningDkgs - 1, 0}, false, 0, {}, nullptr, true},
    {"every slot taken", 3, {kMaxRunningDkgs, 0}, false, 0, {}, "8 key generations already running here (max 8)", true},
    {"a stranger's last slot", 3, {kHalf, kHalf - 1}, false, 0, {}, nullptr},
    {"strangers hold their half", 3, {kHalf, kHalf}, false, 0, {},
     "4 key generations started by peers this node does not work with already running here (max 4 of 8; the rest "
     "are kept for committee members and registered agents)"},
    {"a member finds the other half", 3, {kMaxRunningDkgs - 1, kHalf}, false, 0, {}, nullptr, true},
    {"and so does this node's own start", 3, {kMaxRunningDkgs - 1, kHalf}, true, 0, {}, nullptr},
    {"but not past every slot", 3, {kMaxRunningDkgs, kHalf}, false, 0, {}, "8 key generations already running", true},
    {"the last start of the peer's hour", 3, {}, false, kMaxDkgStartsPerPeer - 1, {}, nullptr},
    {"one more within the hour", 3, {}, false, kMaxDkgStartsPerPeer, std::chrono::seconds(3599),
     "had 30 key generations started here within the last 3600 s (max 30 per peer)"},
    {"a member has the same budget an hour", 3, {}, false, kMaxDkgStartsPerPeer, std::chrono::seconds(3599), "(max 30 per peer)",
     true},
    {"an hour later the earlier ones no longer count", 3, {}, false, kMaxDkgStartsPerPeer, kDkgStartWindow, nullptr},
    {"this node's own start counts against no peer", 3, {}, true, kMaxDkgStartsPerPeer, {}, nullptr},
    {"this node's own start takes a slot all the same", 3, {kMaxRunningDkgs, 0}, true, 0, {}, "already running"},
    {"and names no more members than anyone's", kMaxDkgCommittee + 1, {}, true, 0, {}, "(max 64)"},
};
struct DkgStartCapsTable : ::testing::TestWithParam<CapCase> {};
TEST_P(DkgStartCapsTable, RefusesPastEachCap) {
  const auto& c = GetParam();
  DkgStartCaps caps;
  const auto t0 = DkgStartCaps::Clock::now();
  const DkgStarter peer{"peer-a", !c.works_with};
  for (std::size_t i = 0; i < c.earlier; ++i) ASSERT_FALSE(caps.admit(peer, 3, {}, t0)) << i;
  const auto refused = caps.admit(c.own_start ? DkgStarter::own() : peer, c.committee, c.running, t0 + c.age);
  if (!c.refusal) {
    EXPECT_FALSE(refused) << c.why << ": " << *refused;
  } else {
    ASSERT_TRUE(refused) << c.why;
    EXPECT_NE(refused->find(c.refusal), std::string::npos) << c.why << ": " << *refused;
  }
  // A refused start is not counted, an admitted one from a peer is.
  const std::size_t still = c.age >= kDkgStartWindow ? 0 : c.earlier;
  EXPECT_EQ(caps.counted("peer-a", t0 + c.age), still + (!refused && !c.own_start ? 1 : 0)) << c.why;
}
INSTANTIATE_TEST_SUITE_P(Table, DkgStartCapsTable, ::testing::ValuesIn(kCapCases));

TEST(DkgStartCaps, FreshPeerIdsCostBoundedMemory) {
  DkgStartCaps caps;
  const auto t0 = DkgStartCaps::Clock::now();
  auto stranger = [](std::string id) { return DkgStarter{std::move(id), true}; };
  for (std::size_t i = 0; i < kMaxDkgStartPeers; ++i)
    ASSERT_FALSE(caps.admit(stranger("p" + std::to_string(i)), 3, {}, t0));
  auto refused = caps.admit(stranger("one-more"), 3, {}, t0 + std::chrono::seconds(10));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "4096 peers had key generations started here within the last 3600 s (max 4096)");
  EXPECT_FALSE(caps.admit(stranger("p7"), 3, {}, t0 + std::chrono::seconds(10))) << "a known peer keeps its own budget";
  EXPECT_FALSE(caps.admit({"member", false}, 3, {}, t0 + std::chrono::seconds(10)))
      << "a peer this node works with is never kept out by strangers";
  EXPECT_FALSE(caps.admit(stranger("one-more"), 3, {}, t0 + kDkgStartWindow)) << "the old entries leave after the window";
}

// A start from a peer outside the committee it names is refused by every member before it costs
// anything: no run, no slot, nothing counted against anyone.
TEST(DkgStarts, AStartFromOutsideTheCommitteeIsRefused) {
  base::testing::LogCapture log("tallowmar_agent::protocol");
  Committee c(3, 40);
  const auto outsider = p2p::Identity::generate();
  const std::string outsider_id = outsider.peer_id().to_base58();
  auto bytes = base::compact::encode<WipedBytes>(topics::DkgMessage{make_init(c, 2, CurveType::Ed25519, "from-outside")});
  for (std::size_t i = 0; i < c.size(); ++i) c.node(i).handler->handle_message(topics::kDkgTopic, outsider.peer_id(), bytes);
  c.run();
  for (std::size_t i = 0; i < c.size(); ++i) {
    EXPECT_TRUE(c.node(i).handler->dkg_states().empty()) << i;
    EXPECT_EQ(c.node(i).handler->session_manager().active_counts().dkg, 0u) << i;
    EXPECT_EQ(c.published_by(i, topics::kDkgTopic), 0u) << i;  // no round-1 package
  }
  EXPECT_EQ(log.count("Refusing DKG init for wallet from-outside from " + outsider_id +
                      ": not a member of the committee it names"),
            c.size())
      << log.dump();
  // A member's start for the same committee goes ahead.
  c.init_dkg(1, make_init(c, 2, CurveType::Ed25519, "from-outside"));
  c.run();
  expect_wallet_complete(c, all(c), "from-outside", CurveType::Ed25519, 2);
}

// An outsider's start for the wallet id of a real run changes nothing anywhere: no member reports a
// start, and a member that has the real run's round-1 packages buffered while its start is still on
// the way keeps them, whether or not the outsider's committee names it, and completes the run.
TEST(DkgStarts, AStartFromOutsideTheCommitteeDisturbsNoRealRun) {
  Committee c(3, 43);
  // Node 2's copy of the real start is late.
  std::optional<WipedBytes> late_start;
  c.tamper = [&](Delivery& d) {
    if (d.to != 2 || !is_round(d, 0)) return true;
    if (!late_start) late_start = d.data;
    return false;
  };
  c.init_dkg(0, make_init(c, 2, CurveType::Secp256k1));
  c.run();
  ASSERT_TRUE(late_start);
  ASSERT_EQ(c.node(2).handler->early_round1_count("wallet-1"), 2u);
  auto starts = [&](std::size_t i) {
    return std::count_if(c.node(i).events.begin(), c.node(i).events.end(),
                         [](const auto& e) { return std::holds_alternative<DkgStarted>(e); });
  };
  const std::array<std::ptrdiff_t, 3> before{starts(0), starts(1), starts(2)};
  EXPECT_EQ(before[2], 0);
  const auto outsider = p2p::Identity::generate();
  auto foreign = make_init(c, 2, CurveType::Secp256k1);
  foreign.participants.back() = p2p::Identity::generate().peer_id().to_base58();  // without node 2
  for (const auto& init : {make_init(c, 2, CurveType::Ed25519), foreign}) {
    auto bytes = base::compact::encode<WipedBytes>(topics::DkgMessage{init});
    for (std::size_t i = 0; i < c.size(); ++i) c.node(i).handler->handle_message(topics::kDkgTopic, outsider.peer_id(), bytes);
  }
  for (std::size_t i = 0; i < c.size(); ++i) EXPECT_EQ(starts(i), before[i]) << "member " << i;
  EXPECT_EQ(c.node(2).handler->early_round1_count("wallet-1"), 2u);
  c.tamper = nullptr;
  c.node(2).handler->handle_message(topics::kDkgTopic, c.node(0).identity.peer_id(), *late_start);
  c.run();
  expect_wallet_complete(c, all(c), "wallet-1", CurveType::Secp256k1, 2);
}

// One member publishes far more starts than its share, each a real committee of the three: every
// other member joins its first 30 and no more and says why for the rest, and another member's start
// still goes through. The starter's own runs past the 30 find no one to run with and end at their
// deadline; runs that never complete hold slots, so only 8 wait at once.
TEST(DkgStarts, AMemberGetsItsShareOfKeyGenerationsAndNoMore) {
  base::testing::LogCapture log("tallowmar_agent::protocol");
  Committee c(3, 41);
  const std::string starter = c.node(0).id;
  const std::size_t sent = kMaxDkgStartsPerPeer + 6;
  for (std::size_t k = 0; k < sent; ++k) {
    c.init_dkg(0, make_init(c, 2, CurveType::Ed25519, "flood-" + std::to_string(k)));
    c.run();
  }
  for (std::size_t i = 0; i < c.size(); ++i)
    EXPECT_EQ(c.node(i).handler->wallets().size(), kMaxDkgStartsPerPeer) << "member " << i;
  EXPECT_TRUE(c.node(1).handler->dkg_states().empty());
  EXPECT_EQ(c.node(0).handler->dkg_states().size(), sent - kMaxDkgStartsPerPeer);
  const std::string refusal = "Refusing DKG init for wallet flood-" + std::to_string(kMaxDkgStartsPerPeer) + " from " +
                              starter + ": peer " + starter + " had 30 key generations started here";
  EXPECT_EQ(log.count(refusal), c.size() - 1) << log.dump();
  for (std::size_t i = 0; i < c.size(); ++i)
    c.node(i).handler->tick(Clock::now() + sessions::kDkgTimeout + std::chrono::seconds(1));
  c.run();
  EXPECT_TRUE(c.node(0).handler->dkg_states().empty());
  EXPECT_EQ(c.node(0).handler->wallets().size(), kMaxDkgStartsPerPeer);
  c.init_dkg(1, make_init(c, 2, CurveType::Ed25519, "members-own"));
  c.run();
  expect_wallet_complete(c, all(c), "members-own", CurveType::Ed25519, 2);

  // Starts that name members who never answer hold their slots until their deadline. Strangers'
  // starts hold half of the slots at most; a peer this node works with finds the rest.
  Committee alone(1, 42);
  const std::array ghosts{p2p::Identity::generate(), p2p::Identity::generate()};
  const std::vector<std::string> committee{alone.node(0).id, ghosts[0].peer_id().to_base58(),
                                           ghosts[1].peer_id().to_base58()};
  auto start = [&](const p2p::Identity& from, std::size_t k) {
    topics::DkgMessage::InitDkg init{"stuck-" + std::to_string(k), committee, 2, CurveType::Secp256k1, std::nullopt};
    alone.node(0).handler->handle_message(topics::kDkgTopic, from.peer_id(),
                                          base::compact::encode<WipedBytes>(topics::DkgMessage{init}));
  };
  std::size_t k = 0;
  for (; k <= kMaxStrangerDkgs; ++k) start(ghosts[k % 2], k);  // within each one's own share: only the slots count
  EXPECT_EQ(alone.node(0).handler->dkg_states().size(), kMaxStrangerDkgs);
  EXPECT_EQ(log.count("Refusing DKG init for wallet stuck-4 from "), 1u) << log.dump();
  EXPECT_EQ(log.count("4 key generations started by peers this node does not work with already running here"), 1u);
  alone.node(0).handler->set_known_peers({ghosts[0].peer_id().to_base58()});
  for (; k <= kMaxRunningDkgs + 1; ++k) start(ghosts[0], k);
  EXPECT_EQ(alone.node(0).handler->dkg_states().size(), kMaxRunningDkgs);
  EXPECT_FALSE(alone.node(0).handler->dkg_states().contains("stuck-9"));
  EXPECT_EQ(log.count("Refusing DKG init for wallet stuck-9 from "), 1u) << log.dump();
  EXPECT_EQ(log.count("8 key generations already running here (max 8)"), 1u);
}

// ---- The creator a start names

// Every member records the creator (in lower case) with the wallet and stores it; after a restart
// the record still has it, the wallet answers to it while the chain names no owner, and the
// registration is handed to the registrar again with what the first one carried.
TEST(DkgCreator, RecordedStoredAndRegisteredAgainAfterARestart) {
  TempDir dir;
  Committee c(3, 51, dir.path());
  auto init = make_init(c, 2, CurveType::Ed25519, "made-for");
  init.creator = "0x00000000000000000000000000000000000000AA";
  const std::string creator = "0x00000000000000000000000000000000000000aa";
  const std::string other = "0x00000000000000000000000000000000000000bb";
  c.init_dkg(0, init);
  c.run();
  expect_wallet_complete(c, all(c), "made-for", CurveType::Ed25519, 2);
  for (std::size_t i = 0; i < c.size(); ++i) {
    const auto& h = *c.node(i).handler;
    EXPECT_EQ(h.wallet_metadata().at("made-for").creator, creator) << i;
    EXPECT_EQ(h.recorded_owner("made-for"), creator);
    EXPECT_EQ(h.wallet_owner("made-for", [&] { return base::Result<std::string>(other); })->address, creator)
        << "the factory naming another owner changes nothing";
    EXPECT_EQ(h.wallet_owner("unknown", [] { return base::Result<std::string>(std::string(storage::kNoOwner)); })->address,
              storage::kNoOwner);
  }
  ASSERT_EQ(c.node(2).registrar->calls.size(), 1u);
  const WalletRegistration first = c.node(2).registrar->calls[0];

  auto [reloaded, rx] = restart(c.node(2));
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_EQ((*reloaded)->wallet_metadata().at("made-for").creator, creator);
  EXPECT_EQ((*reloaded)->recorded_owner("made-for"), creator);
  auto registrar = std::make_shared<testing::RecordingRegistrar>();
  (*reloaded)->set_registrar(registrar);
  (*reloaded)->resume_wallet_registrations();
  ASSERT_EQ(registrar->calls.size(), 1u);
  const auto& again = registrar->calls[0];
  EXPECT_EQ(again.wallet_id, "made-for");
  EXPECT_EQ(again.public_key, first.public_key);
  EXPECT_EQ(again.committee, first.committee);
  EXPECT_EQ(again.threshold, first.threshold);
  EXPECT_EQ(again.creator, creator);
  // A later metadata write (a reshare's) keeps the creator.
  const auto& meta = (*reloaded)->wallet_metadata().at("made-for");
  (*reloaded)->persist_metadata("made-for", meta.chain, meta.address, meta.committee, 2, 1);
  EXPECT_EQ((*reloaded)->wallet_metadata().at("made-for").creator, creator);
}

// A creator text that is no address would make a wallet whose owner no proof can match: refused by
// every member before anything runs. An empty one is a start without a creator.
TEST(DkgCreator, ACreatorThatIsNoAddressRefusesTheStart) {
  base::testing::LogCapture log("tallowmar_agent::protocol");
  Committee c(3, 52);
  auto bad = make_init(c, 2, CurveType::Secp256k1, "bad-creator");
  bad.creator = "0x1234";
  c.init_dkg(0, bad);
  c.run();
  for (std::size_t i = 0; i < c.size(); ++i) {
    EXPECT_FALSE(c.node(i).handler->wallets().contains("bad-creator"));
    EXPECT_TRUE(c.node(i).handler->dkg_states().empty());
  }
  EXPECT_EQ(log.count("Failed to create DKG for bad-creator: creator 0x1234 is not an address"), c.size()) << log.dump();
  auto empty = make_init(c, 2, CurveType::Secp256k1, "no-creator");
  empty.creator = "";
  c.init_dkg(0, empty);
  c.run();
  expect_wallet_complete(c, all(c), "no-creator", CurveType::Secp256k1, 2);
  EXPECT_FALSE(c.node(1).handler->wallet_metadata().at("no-creator").creator);
  EXPECT_TRUE(c.node(1).registrar->calls.empty());
}

// A wallet made without a creator has no owner on purpose and its stored record says so, so after
// a restart it still has none, whatever the wallet factory names. A record stored before creators
// were kept reads as then (the factory's owner), and the start-up warns of it, once for the wallet.
TEST(DkgCreator, WithoutACreatorNobodyOwnsItAndOldRecordsAreNamedAtStartUp) {
  TempDir dir;
  Committee c(3, 53, dir.path());
  auto init = make_init(c, 2, CurveType::Ed25519, "made-without");
  init.creator.reset();
  c.init_dkg(0, init);
  c.run();
  expect_wallet_complete(c, all(c), "made-without", CurveType::Ed25519, 2);
  const std::string registrar = "0x00000000000000000000000000000000000000bb";
  auto factory_names = [&] { return base::Result<std::string>(registrar); };
  auto [reloaded, rx] = restart(c.node(2));
  ASSERT_TRUE(reloaded) << reloaded.error();
  const auto meta = (*reloaded)->wallet_metadata().at("made-without");
  EXPECT_FALSE(meta.creator);
  EXPECT_FALSE(meta.creator_unknown);
  EXPECT_EQ((*reloaded)->recorded_owner("made-without"), std::string(storage::kNoOwner));
  EXPECT_EQ((*reloaded)->wallet_owner("made-without", factory_names)->address, storage::kNoOwner);

  // The same record as an agent wrote it before creators were kept.
  reloaded->reset();
  {
    auto store = storage::KeyStore::open(c.node(2).data_dir / "keys", std::nullopt);
    ASSERT_TRUE(store) << store.error();
    auto old = meta;
    old.creator_unknown = true;
    ASSERT_TRUE((*store)->save_metadata(old));
  }
  base::testing::LogCapture log("tallowmar_agent::protocol");
  auto [again, rx2] = restart(c.node(2));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE((*again)->wallet_metadata().at("made-without").creator_unknown);
  EXPECT_FALSE((*again)->recorded_owner("made-without"));
  EXPECT_EQ((*again)->wallet_owner("made-without", factory_names)->address, registrar);
  EXPECT_EQ(log.count("Wallet made-without was stored before creators were kept: its owner is taken from the wallet "
                      "factory"),
            1u)
      << log.dump();
}

}  // namespace
}  // namespace tallowmar::protocol
