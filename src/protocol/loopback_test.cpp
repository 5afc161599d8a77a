// Three agents' network tasks and protocol handlers on loopback (127.0.0.1–3, free ports), wired
// the way the command loop wires them: gossip messages into handle_message, publish requests out
// through the bridge. Heartbeats, a key generation on each curve and a threshold signature on each
// run over real gossip, with round-two shares on the members' direct topics.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <filesystem>
#include <functional>
#include <set>

#include "libs/p2p/test_util.h"
#include "src/network/p2p/network.h"
#include "src/network/topics/topics.h"
#include "src/protocol/publish_bridge.h"
#include "src/protocol/signing.h"
#include "src/protocol/test_signing.h"

namespace tallowmar::protocol {
namespace {

namespace asio = boost::asio;
namespace net = network::p2p;
namespace topics = network::topics;
namespace sig = network::topics::signing;
using testing::Owner;

// The timer runs on the awaiting coroutine's own executor, so the wait suspends that coroutine and
// leaves the io_context free for the agents' network tasks. A blocking sleep here would stop the
// very traffic the tests wait for.
asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

// Polls cond every 20 ms and tests it before the clock, so a condition that already holds returns
// true without a sleep, and one that comes true during the last sleep still counts. A timeout
// returns false and records no failure; the caller decides what that means.
asio::awaitable<bool> wait_until(std::function<bool()> cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await sleep_ms(20);
  }
  co_return true;
}

// One agent as the test sees it. It lives behind a unique_ptr because the event coroutine keeps a
// raw pointer to it and its cancellation signals cannot be moved. It has to outlive its
// coroutines, which is why stop() runs before the vector of agents goes.
struct Agent {
  std::unique_ptr<ProtocolHandler> handler;
  std::shared_ptr<testing::FakeOwner> owner_lookup = std::make_shared<testing::FakeOwner>();
  std::vector<::p2p::Multiaddr> listening;
  std::set<std::string> heard_from;  // heartbeat senders
  std::vector<std::pair<std::string, Bytes>> gossip;  // every message delivered, topic and payload
  std::string id;
  // One signal for each coroutine: a slot holds a single handler, so two coroutines bound to the
  // same signal would leave the first with no way to be cancelled. stop_flush is bound in the
  // direct-message test alone; emitting it elsewhere does nothing.
  asio::cancellation_signal stop_task, stop_events, stop_bridge, stop_flush;
};

// Creates, starts and wires one agent on `ip`.
asio::awaitable<std::unique_ptr<Agent>> launch(std::string ip, std::vector<std::string> bootstrap,
                                               std::optional<std::filesystem::path> data_dir = std::nullopt) {
  auto ex = co_await asio::this_coro::executor;
  net::NetworkConfig cfg;
  // Port 0 lets the system choose a free port. The real one is known once a ListeningOn event has
  // filled agent->listening, so callers wait for that before they use dial_text.
  cfg.listen_addresses = {"/ip4/" + ip + "/tcp/0"};
  cfg.bootstrap_peers = std::move(bootstrap);
  cfg.data_dir = std::move(data_dir);  // the identity's home; the handler keeps nothing there
  // Peers come from the bootstrap list; multicast discovery would also hear other test runs.
  net::NetworkTuning tuning;
  tuning.mdns_enabled = false;
  auto created = net::P2PNetwork::create(ex, cfg, tuning);
  EXPECT_TRUE(created);
  // gtest's ASSERT macros return from the function, which a coroutine does not allow, so the
  // failure is recorded with EXPECT and signalled to the caller as a null agent.
  if (!created) co_return nullptr;
  auto c = std::move(created).value();
  auto agent = std::make_unique<Agent>();
  auto [tx, rx] = async::unbounded_channel<PublishRequest>();
  agent->handler = std::make_unique<ProtocolHandler>(c.network->local_peer_id(), std::move(tx));
  agent->id = agent->handler->local_id();
  agent->handler->set_owner_lookup(agent->owner_lookup);
  auto started = co_await c.network->start();
  EXPECT_TRUE(started) << (started ? "" : started.error().display());
  // run takes the network over for good, so whatever still needs c.network, such as the local id
  // and start(), has to come before this.
  asio::co_spawn(ex, net::P2PNetwork::run(std::move(c.network)),
                 asio::bind_cancellation_slot(agent->stop_task.slot(), asio::detached));
  // The command loop's two halves: network events into the handler, handler requests out.
  asio::co_spawn(ex,
                 [a = agent.get(), events = std::move(c.events)]() mutable -> asio::awaitable<void> {
                   while (auto e = co_await events.recv()) {
                     // A subscription or a publish result can change what the outbox may send, so
                     // a flush follows at once. A lost peer is passed to the handler too, but
                     // apply_direct_event returns false for it, and it then matches neither branch
                     // below.
                     if (apply_direct_event(*a->handler, *e)) {
                       a->handler->flush_direct_messages();
                     } else if (auto* g = std::get_if<net::GossipMessage>(&*e)) {
                       a->gossip.emplace_back(g->topic, g->data);
                       a->handler->handle_message(g->topic, g->source, g->data);
                       a->handler->flush_direct_messages();
                       for (auto& [peer, _] : a->handler->take_received_heartbeats()) a->heard_from.insert(peer);
                     } else if (auto* l = std::get_if<net::ListeningOn>(&*e)) {
                       a->listening.push_back(l->address);
                     }
                   }
                 },
                 asio::bind_cancellation_slot(agent->stop_events.slot(), asio::detached));
  asio::co_spawn(ex,
                 [from = std::move(rx), to = c.publish]() mutable -> asio::awaitable<void> {
                   while (auto r = co_await from.recv()) to.send(to_network(std::move(*r)));
                 },
                 asio::bind_cancellation_slot(agent->stop_bridge.slot(), asio::detached));
  co_return agent;
}

std::string dial_text(const Agent& a) { return a.listening.front().to_string() + "/p2p/" + a.id; }

// One copy goes out to the other agents, and the same bytes are handled here with no source peer,
// because they did not come in from the network.
void publish_and_handle(Agent& a, std::string_view topic, const WipedBytes& bytes) {
  a.handler->publish(std::string(topic), WipedBytes(bytes));
  a.handler->handle_message(topic, std::nullopt, bytes);
}

// Checks the signature outside the handlers, against the wallet's group key. Ed25519 goes through
// libsodium instead of the suite's own verifier. The size is tested before libsodium is called, so
// it is not handed a short buffer.
bool verifies(const storage::WalletKeys& keys, const Bytes& message, const Bytes& signature) {
  if (keys.curve == storage::CurveType::Ed25519) {
    auto pk = Ed25519Suite::verifying_key_bytes(keys.ed_public_key_package->verifying_key);
    return signature.size() == 64 &&
           crypto_sign_verify_detached(signature.data(), message.data(), message.size(), pk.data()) == 0;
  }
  auto s = Secp256k1Suite::Signature::from_bytes(signature);
  return signature.size() == 65 && s &&
         Secp256k1Suite::verify_signature(message, *s, keys.public_key_package.verifying_key);
}

void stop(asio::io_context& io, std::vector<std::unique_ptr<Agent>>& agents) {
  for (auto& a : agents) {
    if (!a) continue;
    a->stop_task.emit(asio::cancellation_type::terminal);
    a->stop_events.emit(asio::cancellation_type::terminal);
    a->stop_bridge.emit(asio::cancellation_type::terminal);
    a->stop_flush.emit(asio::cancellation_type::terminal);
  }
  // Cancelled coroutines still have to run to notice it. This gives them 200 ms to unwind while
  // the agents they point into are alive; otherwise the test would destroy the agents with
  // coroutines still suspended on them.
  io.run_for(std::chrono::milliseconds(200));
}

TEST(ProtocolLoopback, KeyGenerationAndSigningOverRealGossip) {
  ASSERT_GE(sodium_init(), 0);
  asio::io_context io;
  std::vector<std::unique_ptr<Agent>> agents;
  Owner owner;
  ::p2p::testing::run(io, [&]() -> asio::awaitable<void> {
    std::vector<std::string> bootstrap;
    for (int i = 0; i < 3; ++i) {
      auto a = co_await launch("127.0.0." + std::to_string(i + 1), bootstrap);
      if (!a) co_return;
      EXPECT_TRUE(co_await wait_until([&] { return !a->listening.empty(); }));
      bootstrap.push_back(dial_text(*a));
      agents.push_back(std::move(a));
    }
    // Heartbeats until every agent has heard both others: the gossip topics are joined all round.
    bool meshed = false;
    // Up to 200 rounds of 300 ms, about a minute. A fresh heartbeat goes out each round because
    // one published before the others have joined the topic may reach nobody. heard_from is a set
    // of senders, so a size of 2 means both other agents and not one heard twice.
    for (int round = 0; round < 200 && !meshed; ++round) {
      for (auto& a : agents) {
        const auto beat = a->handler->create_heartbeat();
        a->handler->publish(std::string(topics::kHeartbeatTopic), WipedBytes(beat.begin(), beat.end()));
      }
      co_await sleep_ms(300);
      meshed = std::all_of(agents.begin(), agents.end(), [](const auto& a) { return a->heard_from.size() >= 2; });
    }
    if (!meshed) {
      ADD_FAILURE() << "agents never heard each other's heartbeats";
      co_return;
    }
    co_await sleep_ms(500);  // the direct-topic subscriptions travel with the same announcements

    std::vector<std::string> ids;
    for (auto& a : agents) ids.push_back(a->id);
    for (CurveType curve : {CurveType::Ed25519, CurveType::Secp256k1}) {
      const std::string wallet = curve == CurveType::Ed25519 ? "loop-ed" : "loop-k1";
      SCOPED_TRACE(wallet);
      publish_and_handle(*agents[0], topics::kDkgTopic,
                         base::compact::encode<WipedBytes>(topics::DkgMessage{topics::DkgMessage::InitDkg{
                             wallet, ids, 2, curve, owner.address}}));
      // Agent 0 started a 2-of-3 run, itself included. The test goes on once all three agents list
      // the wallet, since the signing below relies on each of them holding a share.
      const bool generated = co_await wait_until([&] {
        for (auto& a : agents)
          if (!a->handler->wallets().contains(wallet)) return false;
        return true;
      });
      if (!generated) {
        ADD_FAILURE() << "key generation did not finish on every agent";
        co_return;
      }
      for (auto& a : agents) a->handler->replenish_nonce_pools();

      // Agent 1 takes the request from its API: publishes it, handles its own copy, coordinates.
      sig::SignRequest r;
      r.request_id = "loop-req-" + wallet;
      r.wallet_id = wallet;
      r.message = Bytes{'l', 'o', 'o', 'p'};
      r.owner_address = owner.address;
      r.auth_timestamp = crypto::auth::unix_now();
      // The proof is made over the wallet, the message and the timestamp, so it has to use the
      // same values the request carries; that is why auth_timestamp is set first.
      r.owner_signature = owner.prove(wallet, r.message, *r.auth_timestamp);
      Agent& coordinator = *agents[1];
      publish_and_handle(coordinator, topics::kSigningTopic, base::compact::encode<WipedBytes>(topics::SigningMessage{r}));
      coordinator.handler->mark_as_coordinator(r.request_id);
      coordinator.handler->check_coordinator_threshold(r.request_id);
      const bool signed_ok = co_await wait_until([&] {
        auto results = coordinator.handler->completed_signing_results();
        return results.contains(r.request_id);
      });
      if (!signed_ok) {
        ADD_FAILURE() << "no signing result on the coordinator";
        co_return;
      }
      const auto result = coordinator.handler->completed_signing_results().at(r.request_id);
      EXPECT_EQ(result.status, "complete") << result.signature.value_or("");
      const auto* session = coordinator.handler->session_manager().get_signing(r.request_id);
      if (!session || !session->signature) {
        ADD_FAILURE() << "the coordinator's session holds no signature";
        co_return;
      }
      EXPECT_TRUE(verifies(coordinator.handler->wallets().at(wallet), r.message, *session->signature));
      // Every agent ends with the same verified signature once the final one has travelled.
      const bool everywhere = co_await wait_until([&] {
        for (auto& a : agents) {
          const auto* s = a->handler->session_manager().get_signing(r.request_id);
          if (!s || !s->signature) return false;
        }
        return true;
      });
      EXPECT_TRUE(everywhere);
      for (auto& a : agents) {
        const auto* s = a->handler->session_manager().get_signing(r.request_id);
        if (s && s->signature) {
          EXPECT_EQ(*s->signature, *session->signature);
        }
      }
    }
  }(), std::chrono::seconds(180));
  stop(io, agents);
}

// The outbox against real network tasks: a direct message queued before its peer is even running
// waits, and goes once the peer has joined and subscribed; one for a peer that never appears fails
// at its deadline and is reported to the protocol, and neither ever touches a shared topic.
TEST(ProtocolLoopback, DirectMessagesWaitForTheirPeerAndFailAtTheirDeadline) {
  ASSERT_GE(sodium_init(), 0);
  asio::io_context io;
  std::vector<std::unique_ptr<Agent>> agents;
  const auto dir = std::filesystem::temp_directory_path() / ("tl-direct-" + std::to_string(::getpid()) + "-" +
                                                             std::to_string(randombytes_random()));
  // B's identity exists before B runs, so A can address it first.
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  // Creates the key pair in dir. launch gets the same dir for B further down and finds the pair
  // there, so the id taken here is the one B will run under.
  auto b_identity = net::load_or_generate_keypair(dir);
  ASSERT_TRUE(b_identity);
  const std::string b_id = b_identity.value().peer_id().to_base58();
  const std::string c_id = ::p2p::Identity::generate().peer_id().to_base58();  // never appears
  std::vector<direct_messaging::DirectSendFailure> failures;
  ::p2p::testing::run(io, [&]() -> asio::awaitable<void> {
    const std::vector<std::string> none;
    agents.push_back(co_await launch("127.0.0.81", none));
    if (!agents.back()) co_return;
    Agent* a = agents.back().get();
    EXPECT_TRUE(co_await wait_until([&] { return !a->listening.empty(); }));
    FamilyHandlers families;
    families.direct_failure = [&](const direct_messaging::DirectSendFailure& f) { failures.push_back(f); };
    a->handler->set_family_handlers(std::move(families));
    // The command loop's once-a-second flush, faster.
    auto ex = co_await asio::this_coro::executor;
    // The event loop in launch flushes only when an event comes in, and A alone on the network
    // sees few. Without this loop the short deadline could pass unnoticed.
    asio::co_spawn(ex,
                   [h = a->handler.get()]() -> asio::awaitable<void> {
                     for (;;) {
                       h->flush_direct_messages();
                       co_await sleep_ms(100);
                     }
                   },
                   asio::bind_cancellation_slot(a->stop_flush.slot(), asio::detached));
    // The two shares differ in their bytes, sb and sc, so the checks at the end can tell which
    // message reached B.
    const WipedBytes for_b = base::compact::encode<WipedBytes>(topics::DkgMessage{
        topics::DkgMessage::Round2{"w-direct", a->id, {{b_id, WipedBytes{'s', 'b'}}}}});
    const WipedBytes for_c = base::compact::encode<WipedBytes>(topics::DkgMessage{
        topics::DkgMessage::Round2{"w-direct", a->id, {{c_id, WipedBytes{'s', 'c'}}}}});
    const auto queued_at = Clock::now();
    // Both deadlines count from one instant. 15 s leaves B time to start and subscribe, while 1.5
    // s runs out for the absent peer but lies well past the 400 ms after which both messages must
    // still be queued.
    a->handler->send_direct(b_id, WipedBytes(for_b), "req-b", queued_at + std::chrono::seconds(15));
    a->handler->send_direct(c_id, WipedBytes(for_c), "req-c", queued_at + std::chrono::milliseconds(1500));
    co_await sleep_ms(400);
    EXPECT_EQ(a->handler->direct_messaging().outbox().size(), 2u);  // nobody to send to yet

    const std::vector<std::string> boot{dial_text(*a)};
    auto b = co_await launch("127.0.0.82", boot, dir);
    if (!b) co_return;
    agents.push_back(std::move(b));
    Agent& na = *agents[0];
    Agent& nb = *agents[1];
    const std::string b_topic = topics::direct_topic(b_id);
    EXPECT_TRUE(co_await wait_until(
        [&] {
          return std::any_of(nb.gossip.begin(), nb.gossip.end(), [&](const auto& g) { return g.first == b_topic; });
        },
        std::chrono::seconds(10)));
    EXPECT_TRUE(co_await wait_until([&] { return !failures.empty(); }, std::chrono::seconds(5)));
    const auto failed_after = Clock::now() - queued_at;
    EXPECT_GE(failed_after, std::chrono::milliseconds(1500));
    EXPECT_EQ(failures.size(), 1u);
    if (!failures.empty()) {
      EXPECT_EQ(failures[0].peer_id, c_id);
      EXPECT_EQ(failures[0].request_id, "req-c");
    }
    // One message was delivered and the other failed, so nothing may be left queued and no publish
    // may still wait for its result.
    EXPECT_TRUE(na.handler->direct_messaging().outbox().empty());
    EXPECT_EQ(na.handler->direct_in_flight(), 0u);
    for (const auto& [topic, data] : nb.gossip) {
      if (topic != b_topic) continue;
      EXPECT_EQ(Bytes(data.begin(), data.end()), Bytes(for_b.begin(), for_b.end()));
    }
    // Neither share went anywhere but B's own direct topic.
    for (const auto& [topic, data] : nb.gossip) {
      const bool share = Bytes(data.begin(), data.end()) == Bytes(for_b.begin(), for_b.end()) ||
                         Bytes(data.begin(), data.end()) == Bytes(for_c.begin(), for_c.end());
      if (share) {
        EXPECT_EQ(topic, b_topic);
      }
    }
  }(), std::chrono::seconds(40));
  stop(io, agents);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tallowmar::protocol
