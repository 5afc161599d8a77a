// The command loop's frame in virtual time: which branches run when, burst catch-up, the random
// start, the batch limits, the outbox flush and the shutdown drain.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <thread>

#include "libs/base/compact.h"
#include "libs/base/test_log.h"
#include "src/network/topics/topics.h"
#include "src/node/loop_schedule.h"
#include "src/node/test_rig.h"

namespace tallowmar::node {
namespace {

using namespace std::chrono_literals;
using testing::LoopRig;
namespace rest = api::rest;
namespace topics = network::topics;
namespace net = network::p2p;

net::NetworkEvent listening_event() {
  auto addr = ::p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/1");
  return net::ListeningOn{std::move(addr).value()};
}

rest::NodeCommand sign_command(std::string id, std::optional<std::string> callback = std::nullopt) {
  rest::RequestSignature c;
  c.request_id = std::move(id);
  c.wallet_id = "unknown-wallet";
  c.message = {1, 2, 3};
  c.callback_url = std::move(callback);
  return c;
}

// When each branch first runs after the loop starts (the immediate first tick of eleven intervals
// is taken before the loop, so those run one period later).
struct FirstRun {
  Branch branch;
  std::chrono::seconds at;
};
constexpr FirstRun kFirstRuns[] = {
    {Branch::Sync, 0s},          {Branch::Upgrade, 0s},       {Branch::PolicySync, 0s},
    {Branch::Pools, 1s},         {Branch::Webhooks, 1s},      {Branch::GossipHeartbeat, 10s},
    {Branch::Health, 10s},       {Branch::Discovery, 30s},    {Branch::AutoReshare, 30s},
    {Branch::Connections, 30s},  {Branch::Rotation, 60s},     {Branch::Verification, 120s},
    {Branch::HeartbeatTx, 300s}, {Branch::Withdraw, 300s},
};

TEST(CommandLoop, EachIntervalFirstRunsAsItsFirstTickRuleSays) {
  LoopRig rig;
  // At once: exactly the three immediate ticks, one per pass.
  ASSERT_EQ(rig.passes.size(), 3u);
  rig.advance(301s);
  for (const auto& row : kFirstRuns) {
    auto first = rig.first_run(row.branch);
    ASSERT_TRUE(first) << static_cast<int>(row.branch);
    EXPECT_EQ(*first - rig.start, row.at) << "branch " << static_cast<int>(row.branch);
  }
  // Steady state: one run per period.
  EXPECT_EQ(rig.count(Branch::Pools), 301u);
  EXPECT_EQ(rig.count(Branch::Sync), 151u);        // 0, 2, ..., 300
  EXPECT_EQ(rig.count(Branch::GossipHeartbeat), 30u);
  EXPECT_EQ(rig.count(Branch::Upgrade), 2u);       // 0 and 300
  EXPECT_EQ(rig.count(Branch::HeartbeatTx), 1u);   // 300
  EXPECT_FALSE(rig.ended);
}

TEST(CommandLoop, MissedTicksAreDeliveredBackToBack) {
  LoopRig rig;
  rig.passes.clear();
  // A loop held up for 35 s: every missed tick runs, one per pass, before the clock moves on.
  rig.jump(35s);
  EXPECT_EQ(rig.count(Branch::Pools), 35u);
  EXPECT_EQ(rig.count(Branch::Webhooks), 35u);
  EXPECT_EQ(rig.count(Branch::Sync), 17u);  // 2, 4, ..., 34
  EXPECT_EQ(rig.count(Branch::GossipHeartbeat), 3u);
  EXPECT_EQ(rig.count(Branch::Discovery), 1u);
  for (const auto& p : rig.passes) EXPECT_EQ(p.at, rig.start + 35s);
  // Caught up: the next second brings one more of each 1 s tick, not a second burst.
  rig.passes.clear();
  rig.advance(1s);
  EXPECT_EQ(rig.count(Branch::Pools), 1u);
  EXPECT_EQ(rig.count(Branch::Webhooks), 1u);
}

TEST(CommandLoop, RandomStartLetsEveryReadyBranchGoFirst) {
  // pick_branch: the first ready branch from the start on, wrapping round.
  std::array<bool, kBranchCount> ready{};
  EXPECT_FALSE(pick_branch(ready, 3));
  ready[2] = ready[11] = true;
  EXPECT_EQ(pick_branch(ready, 0), 2u);
  EXPECT_EQ(pick_branch(ready, 3), 11u);
  EXPECT_EQ(pick_branch(ready, 12), 2u);  // wraps

  // In the loop: with a command, an event and every timer due at once, each of them is the first
  // to run for some seed; no branch is always polled first.
  std::set<Branch> firsts;
  for (std::uint64_t seed = 1; seed <= 200 && firsts.size() < kBranchCount - 1; ++seed) {
    LoopRig rig({.seed = seed, .registry_enabled = true, .node_wallet = nullptr});
    rig.commands->send(sign_command("r"));
    rig.events->send(listening_event());
    rig.passes.clear();
    rig.jump(300s);  // every interval has a tick due
    ASSERT_FALSE(rig.passes.empty());
    firsts.insert(rig.passes.front().branch);
  }
  // Every branch but the chain-report one (no job ran) went first at least once.
  EXPECT_EQ(firsts.size(), kBranchCount - 1);
}

TEST(CommandLoop, NetworkEventsAreTakenSixtyFivePerPass) {
  LoopRig rig;
  for (int i = 0; i < 100; ++i) rig.events->send(listening_event());
  rig.settle();
  EXPECT_EQ(rig.items_of(Branch::NetworkEvent), (std::vector<std::size_t>{65, 35}));
}

TEST(CommandLoop, CommandsAreTakenTwoHundredFiftySevenPerPass) {
  LoopRig rig;
  for (int i = 0; i < 300; ++i) rig.commands->send(sign_command("req-" + std::to_string(i)));
  rig.settle();
  EXPECT_EQ(rig.items_of(Branch::Command), (std::vector<std::size_t>{257, 43}));
  // Every one was carried out: each came to its end at the node, at once (the rig's node holds no
  // wallet, so none was published).
  EXPECT_EQ(rig.node->protocol().completed_signing_results().size(), 300u);
  std::size_t sign_requests = 0;
  for (const auto& r : rig.take_published()) sign_requests += r.topic == topics::kSigningTopic;
  EXPECT_EQ(sign_requests, 0u);
}

TEST(CommandLoop, CallbackIsRecordedBeforeTheRequestLeaves) {
  LoopRig rig;
  auto command = sign_command("with-callback", "https://example.org/hook");
  const rest::ClientKey caller{0xfe, 0x80, 1, 2, 3};
  std::get<rest::RequestSignature>(command).callback_client = caller;
  rig.commands->send(std::move(command));
  rig.settle();
  auto entry = rest::with_state(*rig.shared, [](rest::SharedState& s) { return s.callback_urls.at("with-callback"); });
  EXPECT_EQ(entry.url, "https://example.org/hook");
  EXPECT_FALSE(entry.from_loopback);
  EXPECT_EQ(entry.client, caller);  // its webhook waits in the caller's queue
}

TEST(CommandLoop, OutboxFlushSendsDirectMessagesOnlyOnThePeersDirectTopicNeverOnASharedOne) {
  LoopRig rig;
  const auto ready = p2p::Identity::generate().peer_id();
  const auto absent = p2p::Identity::generate().peer_id();
  auto& protocol = rig.node->protocol();
  const auto now = protocol::Clock::now();
  protocol.send_direct(ready.to_base58(), protocol::WipedBytes{9, 9, 9}, "req-d", now + 10s, now);
  // Real time: the handler's deadlines are steady-clock instants, not the loop's virtual ones.
  protocol.send_direct(absent.to_base58(), protocol::WipedBytes{7, 7}, "req-f", now + 300ms, now);
  std::vector<net::PublishRequest> published = rig.take_published();
  rig.events->send(net::DirectTopicSubscribed{ready});
  rig.settle();
  auto first = rig.take_published();
  // The share for the subscribed peer goes on its direct topic with a ticket; the other peer is
  // only asked for, nothing of its share leaves.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].topic, topics::direct_topic(ready.to_base58()));
  EXPECT_EQ(first[0].data, (protocol::WipedBytes{9, 9, 9}));
  EXPECT_NE(first[0].ticket, 0u);
  EXPECT_EQ(first[1].topic, topics::direct_topic(absent.to_base58()));
  EXPECT_TRUE(first[1].connect);
  EXPECT_TRUE(first[1].data.empty());

  // The network could not hand it over: it comes back and waits for the peer's subscription again.
  rig.events->send(net::DirectPublishResult{first[0].ticket, ready, std::string("no peers subscribed"), false});
  rig.settle();
  EXPECT_EQ(protocol.direct_messaging().outbox().size(), 2u);
  EXPECT_EQ(protocol.direct_in_flight(), 0u);
  rig.events->send(net::DirectTopicSubscribed{ready});
  std::this_thread::sleep_for(350ms);  // past the absent peer's deadline
  rig.advance(1s);                     // the pools tick flushes even without events
  rig.settle();
  auto second = rig.take_published();
  published.insert(published.end(), first.begin(), first.end());
  published.insert(published.end(), second.begin(), second.end());
  std::size_t resent = 0;
  for (const auto& r : second) resent += r.topic == topics::direct_topic(ready.to_base58()) && !r.data.empty();
  EXPECT_EQ(resent, 1u);
  // The absent peer's share failed at its deadline and was dropped, never re-routed.
  EXPECT_TRUE(protocol.direct_messaging().outbox().empty());
  for (const auto& r : published) {
    if (r.data.empty()) continue;
    EXPECT_TRUE(topics::direct_topic_peer(r.topic).has_value()) << r.topic;
    EXPECT_NE(r.data, (protocol::WipedBytes{7, 7})) << r.topic;
  }
}

TEST(CommandLoop, RecoveryWithoutAProofOrNodeWalletEndsItsPassWithoutABatch) {
  LoopRig rig;  // no node wallet: a loopback recovery cannot be authorised
  rest::Recover recover;
  recover.wallet_id = "w";
  recover.old_peer_id = "old";
  recover.new_peer_id = "new";
  rig.commands->send(std::move(recover));
  rig.commands->send(sign_command("queued-behind"));
  rig.settle();
  // The failed recovery was a pass of its own; the sign request came in the next one.
  EXPECT_EQ(rig.items_of(Branch::Command), (std::vector<std::size_t>{1, 1}));
}

// Every start that the node may refuse carries a reply, answered in the pass that runs it: the
// refusal with the status its route answers and the node's own text, or nothing for a start that
// went out. A refused key generation is not published.
TEST(CommandLoop, StartsAnswerTheNodesVerdictOnTheirReply) {
  const std::string other = p2p::Identity::generate().peer_id().to_base58();
  struct Case {
    const char* what;
    std::function<rest::NodeCommand(const std::string& me)> command;
    rest::Verdict verdict;
    bool publishes;
  };
  auto dkg = [&](std::optional<std::string> creator) {
    return [&other, creator](const std::string& me) -> rest::NodeCommand {
      rest::InitiateDkg c;
      c.wallet_id = "w-new";
      c.participants = {me, other};
      c.curve = "ed25519";
      c.threshold = 2;
      c.creator = creator;
      return c;
    };
  };
  const Case cases[] = {
      {"refresh of a wallet not held",
       [](const std::string&) -> rest::NodeCommand { return rest::Refresh{"w-none", "0xowner", "0xsig", 1, {}}; },
       rest::Refusal{404, "Cannot refresh: wallet w-none not found"}, false},
      {"reshare of a wallet not held",
       [&other](const std::string&) -> rest::NodeCommand {
         return rest::Reshare{"w-none", {other}, {}, "0xowner", "0xsig", 1, {}};
       },
       rest::Refusal{404, "Cannot reshare: wallet w-none not found"}, false},
      {"recovery with a proof, of a wallet not held",
       [&other](const std::string& me) -> rest::NodeCommand {
         return rest::Recover{"w-none", other, me, std::string("0xowner"), std::string("0xsig"), true, 1, {}};
       },
       rest::Refusal{404, "Cannot reshare: wallet w-none not found"}, false},
      {"recovery without a proof and no node wallet to make one",
       [&other](const std::string& me) -> rest::NodeCommand {
         return rest::Recover{"w-none", other, me, std::nullopt, std::nullopt, false, 0, {}};
       },
       rest::Refusal{500, "Failed to sign recovery auth: no node wallet"}, false},
      {"key generation with a creator that is not an address", dkg(std::string("0xabc")),
       rest::Refusal{400, "Cannot start the key generation of wallet w-new: creator 0xabc is not an address (0x and 40 "
                          "hex digits)"},
       false},
      {"key generation that starts", dkg(std::string("0x00000000000000000000000000000000000000ab")), std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopRig rig;
    rig.take_published();
    auto command = c.command(rig.node->local_peer_id().to_base58());
    auto [tx, rx] = async::oneshot<rest::Verdict>();
    std::visit(
        [&](auto& cmd) {
          if constexpr (requires { cmd.reply; }) cmd.reply.emplace(std::move(tx));
        },
        command);
    rig.commands->send(std::move(command));
    rig.settle();
    auto verdict = rx.try_recv();
    ASSERT_TRUE(verdict) << "the loop never answered";
    ASSERT_EQ(verdict->has_value(), c.verdict.has_value());
    if (c.verdict) {
      EXPECT_EQ((*verdict)->status, c.verdict->status);
      EXPECT_EQ((*verdict)->message, c.verdict->message);
    }
    std::size_t starts = 0;
    for (const auto& r : rig.take_published())
      starts += r.topic == topics::kDkgTopic || r.topic == topics::kRefreshTopic;
    EXPECT_EQ(starts > 0, c.publishes);
  }
}

TEST(CommandLoop, FinishedUpgradePollLandsInSharedStateAndOnTheBus) {
  LoopRig rig;
  auto events = rig.node->config().ws_broadcaster->subscribe();
  upgrade_monitor::ProposalAlert alert;
  alert.contract_name = "AgentRegistry";
  alert.proposal_type = upgrade_monitor::ProposalType::TreasuryChange;
  alert.executable_at = 1234;
  rig.reports->send(chain_ticks::UpgradePolled{{alert}, {alert}, {"FeeCollector"}});
  rig.settle();
  EXPECT_EQ(rig.count(Branch::ChainReport), 1u);
  auto [alerts, paused] = rest::with_state(*rig.shared, [](rest::SharedState& s) {
    return std::pair{s.upgrade_alerts, s.paused_contracts};
  });
  EXPECT_EQ(alerts, std::vector<upgrade_monitor::ProposalAlert>{alert});
  EXPECT_EQ(paused, std::vector<std::string>{"FeeCollector"});
  std::optional<rest::ev::UpgradeProposed> proposed;
  while (auto item = events.try_recv())
    if (auto* bus = std::get_if<rest::BusItem>(&*item))
      if (auto* u = std::get_if<rest::ev::UpgradeProposed>(&(*bus)->event)) proposed = *u;
  ASSERT_TRUE(proposed);
  EXPECT_EQ(proposed->proposal_type, "TREASURY ADDRESS CHANGE");
}

TEST(CommandLoop, FeeOutcomesFromTheChainJobsAreAnnouncedOnTheBus) {
  LoopRig rig;
  auto events = rig.node->config().ws_broadcaster->subscribe();
  rig.reports->send(chain_ticks::FeePaid{"w-paid", "0xabc", "30000000000000"});
  rig.reports->send(chain_ticks::FeeFailed{"w-failed", "sender has no balance for gas"});
  rig.settle();
  EXPECT_EQ(rig.count(Branch::ChainReport), 2u);
  std::vector<rest::ev::FeeCollected> paid;
  std::vector<rest::ev::FeeCollectionFailed> failed;
  while (auto item = events.try_recv())
    if (auto* bus = std::get_if<rest::BusItem>(&*item)) {
      if (auto* p = std::get_if<rest::ev::FeeCollected>(&(*bus)->event)) paid.push_back(*p);
      if (auto* f = std::get_if<rest::ev::FeeCollectionFailed>(&(*bus)->event)) failed.push_back(*f);
    }
  ASSERT_EQ(paid.size(), 1u);
  EXPECT_EQ(paid[0].wallet_id, "w-paid");
  EXPECT_EQ(paid[0].tx_hash, "0xabc");
  EXPECT_EQ(paid[0].fee_wei, "30000000000000");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].wallet_id, "w-failed");
  EXPECT_EQ(failed[0].reason, "sender has no balance for gas");
}

// The registry client logs a discovery's start, its outcome and every entry; the loop repeating
// them doubled each line, and turned a failure into "Discovered 0".
TEST(CommandLoop, DiscoveryIsLoggedOnceAndAFailureAsAFailure) {
  base::testing::LogCapture log({"", "tallowmar_agent", "network::registry"}, spdlog::level::info);
  chain_ticks::ChainSettings nowhere{.rpc_url = "http://127.0.0.1:1",  // nothing listens on port 1
                                     .registry = "0x" + std::string(39, '0') + "1",
                                     .own_peer_id = "12D3KooW" + std::string(44, 'Z')};
  {
    LoopRig rig({.chain = nowhere});
    rig.advance(30s);
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!log.contains("Registry discovery failed") && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
      rig.settle();
    }
    rig.settle();
  }
  EXPECT_EQ(log.count("Querying on-chain registry"), 1u) << log.dump();
  EXPECT_EQ(log.starting_with("warning ⚠️ Registry discovery failed").size(), 1u) << log.dump();
  EXPECT_EQ(log.count("Discovered"), 0u) << log.dump();

  // A discovery that found someone: the loop dials without saying so again.
  base::testing::LogCapture found({"", "tallowmar_agent"}, spdlog::level::info);
  LoopRig rig;
  const std::string peer = "12D3KooW" + std::string(44, 'A');
  rig.reports->send(chain_ticks::Discovered{{{peer, "/ip4/203.0.113.1/tcp/9000/p2p/" + peer}}});
  rig.settle();
  EXPECT_EQ(rig.count(Branch::ChainReport), 1u);
  EXPECT_EQ(found.count("Discovered"), 0u) << found.dump();
  EXPECT_EQ(found.count("203.0.113.1"), 1u) << found.dump();  // the dial itself is still logged
}

// The agents a discovery lists are handed to the handler as peers this node works with: strangers'
// heartbeats, however many, never take their records.
TEST(CommandLoop, RegisteredAgentsKeepTheirHeartbeatRecordsWhateverStrangersSend) {
  LoopRig rig;
  auto& protocol = rig.node->protocol();
  protocol.set_heartbeat_stranger_room(1);
  const auto agent = p2p::Identity::generate().peer_id();
  const auto text = agent.to_base58();
  rig.reports->send(chain_ticks::Discovered{{{text, "/ip4/203.0.113.1/tcp/9000/p2p/" + text}}});
  rig.settle();
  std::vector<p2p::PeerId> senders{agent};
  for (int k = 0; k < 3; ++k) senders.push_back(p2p::Identity::generate().peer_id());
  for (const auto& from : senders) {
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    auto hb = base::compact::encode(topics::HeartbeatMessage{from.to_base58(), now, 0, "2.4.4"});
    rig.events->send(net::GossipMessage{from, std::string(topics::kHeartbeatTopic), std::move(hb)});
  }
  rig.settle();
  EXPECT_TRUE(protocol.heartbeat_heard_at(text)) << "the registered agent";
  EXPECT_FALSE(protocol.heartbeat_heard_at(senders[1].to_base58())) << "the first stranger gave way";
  EXPECT_FALSE(protocol.heartbeat_heard_at(senders[2].to_base58()));
  EXPECT_TRUE(protocol.heartbeat_heard_at(senders[3].to_base58())) << "the newest stranger";
}

// ---- the drain ----

// A callback receiver that takes the connection and never answers, and a grace far longer than
// any test: the loop's end must not wait for it on the thread that runs the loop (before, the
// dispatcher's destructor held it for the whole grace, and the chain jobs' after it).
TEST(CommandLoop, TheLoopsEndDoesNotWaitOutTheWebhookGraceOnItsThread) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);  // the kernel takes the connection; nobody reads it
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  webhooks::WebhookPolicy policy;
  policy.own_api_port = 1;
  policy.timeout = std::chrono::hours(1);
  policy.shutdown_grace = std::chrono::hours(1);
  auto dispatcher = std::make_unique<webhooks::Dispatcher>(std::move(policy), 1);
  dispatcher->submit(webhooks::Delivery{.request_id = "r",
                                        .url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/cb",
                                        .from_loopback = true,
                                        .wallet_id = "w",
                                        .result = "abcd"});
  base::testing::LogCapture log("node::webhooks");
  LoopRig rig({.chain = chain_ticks::ChainSettings{.rpc_url = "http://127.0.0.1:1"}, .webhooks = std::move(dispatcher)});
  rig.commands->send(rest::Shutdown{});
  rig.settle();  // held here for the grace, before
  EXPECT_TRUE(rig.ended);
  EXPECT_FALSE(rig.error);
  // Refusing the connection ends the delivery, and with it the dispatcher's grace on its thread.
  ::close(listener);
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!log.contains("Webhook callback failed") && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(log.contains("Webhook callback failed")) << log.dump();
  std::this_thread::sleep_for(100ms);  // the dispatcher's last steps after that line
}

TEST(CommandLoop, ShutdownWithNothingActiveEndsAtOnceAndRefusesWhatFollows) {
  LoopRig rig;
  rig.commands->send(sign_command("before"));
  rig.commands->send(rest::Shutdown{});
  rig.commands->send(sign_command("after"));
  rig.settle();
  ASSERT_TRUE(rig.ended);
  EXPECT_FALSE(rig.error);
  EXPECT_EQ(rig.drained, (std::pair<std::size_t, std::size_t>{0, 0}));
  EXPECT_TRUE(rest::with_state(*rig.shared, [](rest::SharedState& s) { return s.shutting_down; }));
  // The command queued behind the shutdown was not carried out, and new sends are refused.
  // (The node's results reach the shared state in the pass that ran the command.)
  std::vector<std::string> requested;
  rest::with_state(*rig.shared, [&](rest::SharedState& st) {
    for (const auto& [id, entry] : st.signing_results) requested.push_back(id);
  });
  EXPECT_EQ(requested, (std::vector<std::string>{"before"}));
  EXPECT_FALSE(rig.commands->send(sign_command("late")));
}

TEST(CommandLoop, DrainGivesUpAfterFifteenSeconds) {
  LoopRig rig;
  rig.node->protocol().session_manager().start_signing("stuck", "w", {1}, 2);
  rig.commands->send(rest::Shutdown{});
  rig.settle();
  ASSERT_FALSE(rig.ended);
  rig.passes.clear();
  rig.advance(15s);
  EXPECT_FALSE(rig.ended);  // 15 s exactly is not yet past the limit
  rig.advance(500ms);
  ASSERT_TRUE(rig.ended);
  EXPECT_EQ(rig.drained, (std::pair<std::size_t, std::size_t>{0, 1}));
  // No timer ran while draining.
  EXPECT_TRUE(rig.passes.empty());
}

TEST(CommandLoop, DrainEndsAtTheCheckAfterTheLastSessionFinished) {
  LoopRig rig;
  auto& sessions = rig.node->protocol().session_manager();
  sessions.start_signing("in-flight", "w", {1}, 2);
  rig.commands->send(rest::Shutdown{});
  rig.advance(3s);
  ASSERT_FALSE(rig.ended);
  sessions.complete_signing("in-flight", {0xaa});
  rig.advance(500ms);
  ASSERT_TRUE(rig.ended);
  EXPECT_EQ(rig.drained, (std::pair<std::size_t, std::size_t>{0, 0}));
}

TEST(CommandLoop, NetworkEventsStillReachTheNodeWhileDraining) {
  LoopRig rig;
  rig.node->protocol().session_manager().start_signing("in-flight", "w", {1}, 2);
  rig.commands->send(rest::Shutdown{});
  rig.settle();
  const auto peer = p2p::Identity::generate().peer_id();
  rig.events->send(net::PeerConnected{peer});
  rig.settle();  // no time passes: the event, not the 500 ms wait, woke the drain
  EXPECT_TRUE(rig.node->connected_peers().contains(peer));
}

TEST(CommandLoop, ClosedChannelsDisableOnlyTheirBranches) {
  LoopRig rig;
  rig.commands.reset();  // every API sender gone
  rig.events.reset();    // the network task gone
  rig.passes.clear();
  rig.advance(10s);
  EXPECT_FALSE(rig.ended);
  EXPECT_EQ(rig.count(Branch::Pools), 10u);
  EXPECT_EQ(rig.count(Branch::Command), 0u);
}

}  // namespace
}  // namespace tallowmar::node
