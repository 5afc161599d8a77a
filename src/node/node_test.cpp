// AgentConfig and AgentNode on their own, and the 2-second shared-state sync.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "libs/base/compact.h"
#include "src/network/networks/networks.h"
#include "src/network/topics/topics.h"
#include "src/node/agent_node.h"
#include "src/node/key_store_fixture.h"
#include "src/node/shared_sync.h"
#include "src/node/test_rig.h"

namespace tallowmar::node {
namespace {

namespace asio = boost::asio;
namespace net = network::p2p;
namespace rest = api::rest;
namespace topics = network::topics;

struct DetachedNode {
  asio::io_context io;
  AgentNode::Detached d;

  DetachedNode() : d(make(io)) {}
  // On the key store in `data_dir`, as `identity`.
  DetachedNode(const std::filesystem::path& data_dir, p2p::Identity identity)
      : d(make(io, AgentConfig::defaults().with_data_dir(data_dir), std::move(identity))) {}
  static AgentNode::Detached make(asio::io_context& io, AgentConfig config = AgentConfig::defaults(),
                                  p2p::Identity identity = p2p::Identity::generate()) {
    auto r = AgentNode::create_detached(io.get_executor(), std::move(config), std::move(identity));
    if (!r) throw std::runtime_error(r.error());
    return std::move(r).value();
  }
  AgentNode& node() { return *d.node; }
  std::vector<net::PublishRequest> published() {
    io.restart();
    io.poll();
    std::vector<net::PublishRequest> out;
    while (auto r = d.published.try_recv()) out.push_back(std::move(*r));
    return out;
  }
};

TEST(AgentConfig, DefaultsAreTheTestnetProfileAndBuildersReplaceWhatTheySay) {
  const auto& testnet = network::networks::testnet();
  auto c = AgentConfig::defaults();
  EXPECT_EQ(c.rpc_url, testnet.rpc_url);
  EXPECT_EQ(c.registry, testnet.registry);
  EXPECT_EQ(c.fee_collector, testnet.fee_collector);
  EXPECT_EQ(c.wallet_factory, testnet.wallet_factory);
  EXPECT_EQ(c.api_port, 8080);
  EXPECT_TRUE(c.program_registry.empty());
  ASSERT_TRUE(c.ws_broadcaster);
  EXPECT_EQ(c.network.listen_addresses, std::vector<std::string>{"/ip4/0.0.0.0/tcp/9000"});

  c.network.listen_addresses.push_back("/ip4/127.0.0.1/tcp/1");
  auto built = std::move(c).with_port(9100).with_bootstrap({"/dns4/b/tcp/1", "/dns4/a/tcp/2"}).with_data_dir("/tmp/d");
  EXPECT_EQ(built.network.listen_addresses, std::vector<std::string>{"/ip4/0.0.0.0/tcp/9100"});
  EXPECT_EQ(built.network.bootstrap_peers, (std::vector<std::string>{"/dns4/b/tcp/1", "/dns4/a/tcp/2"}));
  EXPECT_EQ(built.data_dir, std::filesystem::path("/tmp/d"));
  EXPECT_EQ(built.network.data_dir, std::filesystem::path("/tmp/d"));
}

// Only the exact text "ed25519" selects FROST; peers rely on every other text meaning ECDSA.
struct CurveCase {
  const char* curve;
  bool frost;
};
constexpr const char* kStartCreator = "0x00000000000000000000000000000000000000ab";
constexpr CurveCase kCurves[] = {
    {"ed25519", true}, {"Ed25519", false}, {"ED25519", false}, {"secp256k1", false}, {"", false}, {"ed25519 ", false},
};

TEST(AgentNode, CurveTextDecidesBetweenFrostAndEcdsaKeyGeneration) {
  for (const auto& row : kCurves) {
    SCOPED_TRACE(row.curve);
    DetachedNode n;
    n.published();
    const auto a = p2p::Identity::generate().peer_id();
    const auto b = p2p::Identity::generate().peer_id();
    EXPECT_FALSE(n.node().initiate_dkg("w1", {a, b}, 2, row.curve, std::string(kStartCreator)));
    auto out = n.published();
    ASSERT_FALSE(out.empty());
    const auto& first = out.front();
    const std::vector<std::string> members{a.to_base58(), b.to_base58()};
    if (row.frost) {
      EXPECT_EQ(first.topic, topics::kDkgTopic);
      auto m = base::compact::decode<topics::DkgMessage>(first.data);
      ASSERT_TRUE(m) << m.error();
      const auto& init = std::get<topics::DkgMessage::InitDkg>(m->body);
      EXPECT_EQ(init.curve, topics::CurveType::Ed25519);
      EXPECT_EQ(init.participants, members);
      EXPECT_EQ(init.creator, std::optional<std::string>(kStartCreator));
    } else {
      EXPECT_EQ(first.topic, topics::kEcdsaDkgTopic);
      auto m = base::compact::decode<topics::EcdsaDkgMessage>(first.data);
      ASSERT_TRUE(m) << m.error();
      const auto& init = std::get<topics::EcdsaDkgMessage::InitEcdsaDkg>(m->body);
      EXPECT_EQ(init.participants, members);
      EXPECT_EQ(init.threshold, 2);
    }
  }
}

TEST(AgentNode, DkgCommandDropsParticipantsThatAreNotPeerIds) {
  testing::LoopRig rig;
  const auto a = p2p::Identity::generate().peer_id();
  const auto b = p2p::Identity::generate().peer_id();
  rest::InitiateDkg cmd;
  cmd.wallet_id = "w-mixed";
  cmd.participants = {a.to_base58(), "not-a-peer-id", "", b.to_base58()};
  cmd.curve = "ed25519";
  cmd.threshold = 2;
  rig.take_published();
  rig.commands->send(std::move(cmd));
  rig.settle();
  std::optional<topics::DkgMessage::InitDkg> init;
  for (const auto& r : rig.take_published())
    if (r.topic == topics::kDkgTopic)
      if (auto m = base::compact::decode<topics::DkgMessage>(r.data))
        if (auto* i = std::get_if<topics::DkgMessage::InitDkg>(&m->body)) init = *i;
  ASSERT_TRUE(init);
  EXPECT_EQ(init->participants, (std::vector<std::string>{a.to_base58(), b.to_base58()}));
}

// A start the node refuses goes nowhere, and the node says why; each of these would have been
// published and refused by every member (or run with a creator no proof can match).
TEST(AgentNode, KeyGenerationStartsThisNodeRefusesAreNotPublished) {
  const auto a = p2p::Identity::generate().peer_id();
  const auto b = p2p::Identity::generate().peer_id();
  struct Case {
    const char* what;
    std::string wallet_id;
    std::vector<p2p::PeerId> participants;
    std::uint16_t threshold;
    std::optional<std::string> creator;
    protocol::StartRefusal kind;
    std::string refusal;
  };
  const Case cases[] = {
      {"a creator that is not an address", "w1", {a, b}, 2, std::string("0xabc"), protocol::StartRefusal::Invalid,
       "Cannot start the key generation of wallet w1: creator 0xabc is not an address (0x and 40 hex digits)"},
      {"a wallet id that is no identifier", "w 1", {a, b}, 2, std::nullopt, protocol::StartRefusal::Invalid,
       "Cannot start the key generation of wallet w 1: wallet id is not a valid identifier"},
      {"a threshold above the committee", "w1", {a, b}, 3, std::nullopt, protocol::StartRefusal::Invalid,
       "Cannot start the key generation of wallet w1: "},
  };
  for (const auto& c : cases) {
    for (const char* curve : {"ed25519", "secp256k1"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + curve);
      DetachedNode n;
      n.published();
      auto refused = n.node().initiate_dkg(c.wallet_id, c.participants, c.threshold, curve, c.creator);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->kind, c.kind);
      EXPECT_TRUE(refused->message.starts_with(c.refusal)) << refused->message;
      EXPECT_TRUE(n.published().empty());
    }
  }
}

// A request for a wallet this agent does not hold is never published (no member could be brought
// to an end by it: the members would wait for its selection and time out); it fails here at once.
// One for a wallet it holds goes out as given, with this agent as its coordinator.
TEST(AgentNode, SignRequestIsPublishedAsGivenAndMarksThisAgentCoordinator) {
  auto identity = p2p::Identity::generate();
  const std::string me = identity.peer_id().to_base58();
  const auto dir = std::filesystem::temp_directory_path() / ("tallowmar-node-sign-" + std::to_string(::getpid()));
  testing::write_key_store(dir, {{"w1", testing::dealt_secp_wallet({me, "~member-2", "~member-3"})}}, "secp256k1");
  DetachedNode n(dir, std::move(identity));
  n.published();

  n.node().request_signature("req-0", "w-elsewhere", {0x01}, std::string("0xowner"), std::string("0xsig0"), 41);
  EXPECT_TRUE(n.published().empty()) << "a request for a wallet not held here was published";
  auto failed = n.node().protocol().newly_finished_signing_results();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].request_id, "req-0");
  EXPECT_EQ(failed[0].status, "failed");
  EXPECT_EQ(failed[0].signature, std::optional<std::string>("FAILED:wallet w-elsewhere is not held by this agent"));

  auto id = n.node().request_signature("req-1", "w1", {0xde, 0xad}, std::string("0xowner"), std::string("0xsig"), 42);
  EXPECT_EQ(id, "req-1");
  EXPECT_TRUE(n.node().is_coordinator("req-1"));
  auto out = n.published();
  ASSERT_GE(out.size(), 1u);
  EXPECT_EQ(out[0].topic, topics::kSigningTopic);
  auto m = base::compact::decode<topics::SigningMessage>(out[0].data);
  ASSERT_TRUE(m) << m.error();
  const auto& r = std::get<topics::SigningMessage::SignRequest>(m->body);
  EXPECT_EQ(r.request_id, "req-1");
  EXPECT_EQ(r.wallet_id, "w1");
  EXPECT_EQ(r.message, (std::vector<std::uint8_t>{0xde, 0xad}));
  EXPECT_EQ(r.owner_address, std::optional<std::string>("0xowner"));
  EXPECT_EQ(r.auth_timestamp, std::optional<std::uint64_t>(42));
  EXPECT_FALSE(r.delegation_id);
  n.node().forget_request("req-1");
  EXPECT_FALSE(n.node().is_coordinator("req-1"));

  // A delegated request names its grant and delegate; the proof rides in the owner fields.
  n.node().request_signature("req-2", "w1", {0x01}, std::nullopt, std::string("0xdelegate-sig"), 43,
                             std::string("del_1"), std::string("0xd1"));
  out = n.published();
  ASSERT_GE(out.size(), 1u);  // the request, then this agent's own refusal of the grant it cannot check
  m = base::compact::decode<topics::SigningMessage>(out[0].data);
  ASSERT_TRUE(m) << m.error();
  const auto& d = std::get<topics::SigningMessage::SignRequest>(m->body);
  EXPECT_EQ(d.delegation_id, std::optional<std::string>("del_1"));
  EXPECT_EQ(d.delegate_address, std::optional<std::string>("0xd1"));
  EXPECT_EQ(d.owner_signature, std::optional<std::string>("0xdelegate-sig"));
  EXPECT_EQ(d.auth_timestamp, std::optional<std::uint64_t>(43));
  EXPECT_FALSE(d.owner_address);
  std::filesystem::remove_all(dir);
}

TEST(AgentNode, PeerSetFollowsConnectionEvents) {
  DetachedNode n;
  const auto a = p2p::Identity::generate().peer_id();
  n.node().handle_network_event(net::PeerConnected{a});
  n.node().handle_network_event(net::PeerConnected{a});
  EXPECT_EQ(n.node().connected_peers().size(), 1u);
  n.node().handle_network_event(net::PeerDisconnected{p2p::Identity::generate().peer_id()});
  EXPECT_EQ(n.node().connected_peers().size(), 1u);
  n.node().handle_network_event(net::PeerDisconnected{a});
  EXPECT_TRUE(n.node().connected_peers().empty());
}

TEST(AgentNode, NetworkCanBeTakenOnceAndNotStartedAfterwards) {
  asio::io_context io;
  auto config = AgentConfig::defaults();
  config.network.listen_addresses = {"/ip4/127.0.0.1/tcp/0"};
  auto node = AgentNode::create(io.get_executor(), std::move(config));
  ASSERT_TRUE(node) << node.error();
  ASSERT_NE((*node)->network(), nullptr);
  EXPECT_EQ((*node)->local_peer_id(), (*node)->network()->local_peer_id());
  auto first = (*node)->take_network();
  ASSERT_TRUE(first);
  EXPECT_EQ((*node)->network(), nullptr);
  auto second = (*node)->take_network();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "BUG: Network already taken — take_network() called twice");
  auto started = asio::co_spawn(io, (*node)->start(), asio::use_future);
  // The publish hand-over keeps the context busy for as long as the node lives.
  while (started.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  auto r = started.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Network already taken");
}

// ---- the 2-second sync ----

struct SyncFixture : ::testing::Test {
  DetachedNode n;
  rest::SharedState state;
  SyncBook book;

  AgentNode& node() { return n.node(); }
  sessions::SessionManager& sessions() { return node().protocol().session_manager(); }
  void finish(const std::string& id, const std::string& wallet, bool ok) {
    sessions().start_signing(id, wallet, {1}, 2);
    if (ok) {
      sessions().complete_signing(id, {0xab, 0xcd});
    } else {
      sessions().fail_signing(id, "Signing timed out after 10s");
    }
  }
  std::vector<FeeDue> sync(SyncBook::Time now = std::chrono::steady_clock::now()) {
    return sync_shared_state(node(), state, book, now);
  }
  // Past the time a finished result is kept for whatever the load.
  static SyncBook::Time later() { return std::chrono::steady_clock::now() + kResultMinLifetime + std::chrono::seconds(1); }
};

TEST_F(SyncFixture, CompletedResultIsCountedOnceAndPaidOnlyByItsCoordinator) {
  node().protocol().persist_metadata("w1", "ethereum", "0x1", {"p1", "p2", "p3"}, 2, 0);
  node().request_signature("mine", "w1", {1}, std::nullopt, std::nullopt, std::nullopt);
  finish("mine", "w1", true);
  finish("theirs", "w1", true);
  state.chain_by_request["mine"] = "ethereum";

  auto fees = sync();
  ASSERT_EQ(fees.size(), 1u);
  EXPECT_EQ(fees[0].request_id, "mine");
  EXPECT_EQ(fees[0].committee, (std::vector<std::string>{"p1", "p2", "p3"}));
  EXPECT_EQ(state.total_signings, 2u);
  EXPECT_EQ(state.wallet_counts["w1"], 2u);
  EXPECT_EQ(state.chain_counts["ethereum"], 1u);
  EXPECT_FALSE(state.chain_by_request.contains("mine"));
  EXPECT_EQ(state.signing_results["mine"], (std::pair<std::string, std::string>{"w1", "abcd"}));
  EXPECT_FALSE(node().is_coordinator("mine"));

  // The same request reported again (a handler that re-reports) is rewritten, never recounted.
  finish("mine", "w1", true);
  EXPECT_TRUE(sync().empty());
  EXPECT_EQ(state.total_signings, 2u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(sync().empty());
  EXPECT_EQ(state.total_signings, 2u);
}

TEST_F(SyncFixture, FailedResultIsRecordedAsFailedAndNeverCountedOrPaid) {
  node().request_signature("bad", "w1", {1}, std::nullopt, std::nullopt, std::nullopt);
  finish("bad", "w1", false);
  state.chain_by_request["bad"] = "ethereum";
  EXPECT_TRUE(sync().empty());
  EXPECT_EQ(state.total_signings, 0u);
  EXPECT_TRUE(state.wallet_counts.empty());
  EXPECT_TRUE(state.chain_counts.empty());
  EXPECT_EQ(state.signing_results["bad"].second, "FAILED:Signing timed out after 10s");
  EXPECT_EQ(rest::read_sign_result(state.signing_results["bad"].second).status, rest::SignStatus::Failed);
}

// An ECDSA member without a presignature records a failure, then still combines when the others'
// partials arrive within the time-out: the completion replaces the failure, is counted and is paid.
TEST_F(SyncFixture, ACompletionAfterARecordedFailureReplacesItAndIsCountedAndPaid) {
  node().protocol().persist_metadata("w1", "ethereum", "0x1", {"p1", "p2"}, 2, 0);
  node().request_signature("late", "w1", {1}, std::nullopt, std::nullopt, std::nullopt);
  state.chain_by_request["late"] = "ethereum";
  sessions().start_signing("late", "w1", {1}, 2);
  sessions().fail_signing("late", "No pre-computed presignatures available.");
  EXPECT_TRUE(sync().empty());
  EXPECT_EQ(rest::read_sign_result(state.signing_results["late"].second).status, rest::SignStatus::Failed);
  EXPECT_EQ(state.total_signings, 0u);

  ASSERT_TRUE(sessions().complete_signing("late", {0xab, 0xcd}));
  auto fees = sync();
  ASSERT_EQ(fees.size(), 1u);
  EXPECT_EQ(fees[0].request_id, "late");
  EXPECT_EQ(state.signing_results["late"], (std::pair<std::string, std::string>{"w1", "abcd"}));
  EXPECT_EQ(state.total_signings, 1u);
  EXPECT_EQ(state.wallet_counts["w1"], 1u);
  EXPECT_EQ(state.chain_counts["ethereum"], 1u);
  EXPECT_TRUE(sync().empty());
  EXPECT_EQ(state.total_signings, 1u);
}

// The first sync after a start adds the stored wallets to the saved count: 3 + 10 -> 13.
TEST_F(SyncFixture, WalletsLoadedAtStartRaiseTheKeyGenerationCount) {
  for (auto id : {"a", "b", "c"}) node().protocol().persist_metadata(id, "ethereum", "0x", {"p"}, 1, 0);
  state.total_dkg = 10;  // from stats.json
  sync();
  EXPECT_EQ(state.total_dkg, 13u);
  EXPECT_EQ(state.wallets.size(), 3u);
  node().protocol().persist_metadata("d", "ethereum", "0x", {"p"}, 1, 0);
  sync();
  EXPECT_EQ(state.total_dkg, 14u);
  sync();
  EXPECT_EQ(state.total_dkg, 14u);
}

// What runs between two syncs when the held set changed brings the wallets' records too: the
// owner check of a wallet just made or joined finds the creator recorded here, never the factory's,
// and the key-generation count moves once.
TEST_F(SyncFixture, AHeldSetChangeBringsTheRecordsWithIt) {
  node().protocol().persist_metadata("w", "ethereum", "0x", {"p"}, 1, 0, std::string("0x00000000000000000000000000000000000000aa"));
  sync_held_wallets(node(), state);
  ASSERT_EQ(state.wallets.size(), 1u);
  EXPECT_EQ(state.wallets[0].creator, "0x00000000000000000000000000000000000000aa");
  EXPECT_EQ(state.total_dkg, 1u);
  sync();
  EXPECT_EQ(state.total_dkg, 1u);
}

TEST_F(SyncFixture, PruningKeepsPendingEntriesAndDropsTheOldestFinishedWithTheirCallbacks) {
  // 20 pending requests, then 1001 results in arrival order; every tenth still has a callback.
  for (int i = 0; i < 20; ++i) state.signing_results[fmt::format("pending-{}", i)] = {"w", ""};
  for (int i = 0; i < 1001; ++i) {
    const std::string id = fmt::format("r{:04}", i);
    state.signing_results[id] = {"w", ""};
    if (i % 10 == 0) state.callback_urls[id] = rest::CallbackEntry{"https://example.org/cb"};
    finish(id, "w", true);
    if (i % 100 == 99 && i < 900) sync();  // results arrive over several ticks, below the bound
  }
  sync(later());
  ASSERT_EQ(state.signing_results.size(), 500u);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(state.signing_results.contains(fmt::format("pending-{}", i)));
  // Delivered ones went first, oldest first; those still waiting for their webhook survive longer.
  EXPECT_TRUE(state.signing_results.contains("r1000"));
  EXPECT_TRUE(state.signing_results.contains("r0900"));  // waiting for its callback
  EXPECT_FALSE(state.signing_results.contains("r0001"));
  for (const auto& [id, entry] : state.callback_urls) EXPECT_TRUE(state.signing_results.contains(id)) << id;
}

// Results the handler still holds after a pruning tick must not come back on the next ones as if
// they had just arrived, pushing out what did: the newest results stay readable.
TEST_F(SyncFixture, LaterTicksKeepTheNewestResultsAfterAPrune) {
  // As the loop does: each pass records what just finished, the tick comes on top.
  auto arrive = [&] { sync_new_results(node(), state, book, node().protocol().newly_finished_signing_results()); };
  for (int i = 0; i < 1001; ++i) finish(fmt::format("r{:04}", i), "w", true);
  arrive();
  sync(later());
  ASSERT_EQ(state.signing_results.size(), 500u);
  EXPECT_TRUE(state.signing_results.contains("r1000"));
  const auto after_prune = state.signing_results;
  for (int i = 0; i < 3; ++i) sync(later());
  EXPECT_EQ(state.signing_results, after_prune);
  for (int i = 0; i < 600; ++i) finish(fmt::format("s{:04}", i), "w", true);
  arrive();
  sync(later());
  EXPECT_EQ(state.total_signings, 1601u);
  EXPECT_EQ(state.signing_results.size(), 500u);
  for (int i = 100; i < 600; i += 50) EXPECT_TRUE(state.signing_results.contains(fmt::format("s{:04}", i))) << i;
  EXPECT_TRUE(state.signing_results.contains("s0599"));
}

TEST_F(SyncFixture, CountedSetStaysBoundedWithoutEverRecountingAReportedResult) {
  for (int i = 0; i < 2500; ++i) finish(fmt::format("old{:04}", i), "w", true);
  sync();
  for (int i = 0; i < 2501; ++i) finish(fmt::format("new{:04}", i), "w", true);
  sync();
  // Over the bound, but every id is still reported by the handler: none may go, or it would be
  // counted (and paid) again on the next tick.
  EXPECT_EQ(state.counted_results.size(), 5001u);
  sync();
  EXPECT_EQ(state.total_signings, 5001u);
  // Once the handler has let the old sessions go, their ids leave the set, oldest first.
  node().protocol().tick(protocol::Clock::now() + sessions::kFinishedSigningRetention + std::chrono::seconds(1));
  for (int i = 0; i < 3; ++i) finish(fmt::format("later{}", i), "w", true);
  sync();
  EXPECT_EQ(state.total_signings, 5004u);
  EXPECT_LE(state.counted_results.size(), kKeptCountedResults);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(state.counted_results.contains(fmt::format("later{}", i)));
}

// The results of requests for wallets this agent does not hold (another committee's) fail at once
// and push out nothing younger than ten minutes: a signature made after 2,000 of them stays
// readable for all of that time.
TEST_F(SyncFixture, RequestsForAWalletHeldElsewhereFailAtOnceAndALaterSignatureStaysTenMinutes) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::now();
  auto arrive = [&](SyncBook::Time at) {
    sync_new_results(node(), state, book, node().protocol().newly_finished_signing_results(), at);
  };
  for (int i = 0; i < 2000; ++i) {
    const std::string id = fmt::format("elsewhere-{:04}", i);
    node().request_signature(id, "w-elsewhere", {1}, std::nullopt, std::nullopt, std::nullopt);
    state.add_pending(id, "w-elsewhere", t0);  // the API writes its entry after handing the request over
  }
  arrive(t0);
  ASSERT_EQ(state.signing_results.size(), 2000u);
  for (const auto& [id, entry] : state.signing_results) {
    const auto outcome = rest::read_sign_result(entry.second);
    ASSERT_EQ(outcome.status, rest::SignStatus::Failed) << id;
    ASSERT_EQ(outcome.text, "wallet w-elsewhere is not held by this agent") << id;
  }
  EXPECT_EQ(state.total_signings, 0u);

  finish("good", "w", true);
  arrive(t0 + 1s);
  for (auto at = t0 + 2s; at < t0 + 1s + kResultMinLifetime; at += 30s) {
    sync(at);
    ASSERT_EQ(state.signing_results["good"].second, "abcd") << "gone after " << (at - t0) / 1s << " s";
  }
  // Ten minutes on, the bound applies again, oldest first: the failures go before the signature.
  sync(t0 + 1s + kResultMinLifetime);
  EXPECT_EQ(state.signing_results.size(), kKeptSigningResults);
  EXPECT_EQ(state.signing_results["good"].second, "abcd");
}

TEST_F(SyncFixture, ResultsYoungerThanTenMinutesGoOnlyBeyondTheHardBound) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::now();
  struct Case {
    const char* what;
    std::size_t results;
    std::chrono::seconds age;  // of every result at the sync
    std::size_t kept;
  };
  const Case cases[] = {
      {"within the bound", kMaxSigningResults, 0s, kMaxSigningResults},
      {"over the bound, all young", kMaxSigningResults + 1, 599s, kMaxSigningResults + 1},
      {"over the bound, all ten minutes old", kMaxSigningResults + 1, 600s, kKeptSigningResults},
      {"over the hard bound, all young", kHardMaxSigningResults + 5, 0s, kHardMaxSigningResults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state = {};
    book = {};
    std::vector<protocol::SigningResult> results;
    for (std::size_t i = 0; i < c.results; ++i)
      results.push_back({fmt::format("{}-{:05}", c.results, i), "w", "complete", std::string("ab")});
    sync_new_results(node(), state, book, std::move(results), t0);
    sync(t0 + c.age);
    EXPECT_EQ(state.signing_results.size(), c.kept);
    // Whatever went, the newest stayed.
    EXPECT_TRUE(state.signing_results.contains(fmt::format("{}-{:05}", c.results, c.results - 1)));
  }
}

// A pending entry that nothing will finish (its request never opened a session here) fails at the
// signing deadline; one whose session is still held waits for that session's own outcome.
TEST_F(SyncFixture, PendingEntriesNothingWillFinishFailAtTheSigningDeadline) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::now();
  state.add_pending("lost", "w", t0);
  state.add_pending("slow", "w", t0);
  sessions().start_signing("slow", "w", {1}, 2);
  sync(t0 + kPendingDeadline - 1s);
  EXPECT_EQ(state.signing_results["lost"].second, "");
  sync(t0 + kPendingDeadline);
  EXPECT_EQ(state.signing_results["lost"].second, kPendingExpiredText);
  EXPECT_EQ(rest::read_sign_result(state.signing_results["lost"].second).status, rest::SignStatus::Failed);
  EXPECT_EQ(state.signing_results["slow"].second, "");
  sessions().fail_signing("slow", "Signing timed out after 10s");
  sync(t0 + kPendingDeadline + 1s);
  EXPECT_EQ(state.signing_results["slow"].second, "FAILED:Signing timed out after 10s");
  sync(t0 + 3 * kPendingDeadline);  // an outcome already there is never replaced by the deadline's
  EXPECT_EQ(state.signing_results["slow"].second, "FAILED:Signing timed out after 10s");
  EXPECT_TRUE(state.pending_order.empty());
}

TEST_F(SyncFixture, FiguresMirrorTheNode) {
  const auto a = p2p::Identity::generate().peer_id();
  node().handle_network_event(net::PeerConnected{a});
  sessions().start_signing("active", "w", {1}, 2);
  sync();
  EXPECT_EQ(state.connected_peers, 1u);
  EXPECT_EQ(state.connected_peer_ids, std::vector<std::string>{a.to_base58()});
  EXPECT_EQ(state.active_signing_sessions, 1u);
  EXPECT_EQ(state.active_dkg_sessions, 0u);
  EXPECT_FALSE(state.signing_results.contains("active"));
}

}  // namespace
}  // namespace tallowmar::node
