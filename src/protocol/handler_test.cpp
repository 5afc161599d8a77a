#include "src/protocol/handler.h"

#include <gtest/gtest.h>

#include <thread>

#include "libs/base/test_log.h"
#include "src/network/topics/topics.h"

namespace tallowmar::protocol {
namespace {

namespace topics = network::topics;

struct Fixture {
  p2p::Identity self = p2p::Identity::generate();
  p2p::Identity peer_a = p2p::Identity::generate();
  p2p::Identity peer_b = p2p::Identity::generate();
  std::optional<async::Receiver<PublishRequest>> rx;
  std::unique_ptr<ProtocolHandler> h;
  std::vector<std::vector<std::uint8_t>> signing, refresh;
  std::size_t refresh_with_source = 0;
  std::vector<direct_messaging::DirectSendFailure> direct_failures;

  Fixture() {
    auto [tx, r] = async::unbounded_channel<PublishRequest>();
    rx.emplace(std::move(r));
    h = std::make_unique<ProtocolHandler>(self.peer_id(), std::move(tx));
    FamilyHandlers f;
    f.signing = [this](std::span<const std::uint8_t> d, const auto&) { signing.emplace_back(d.begin(), d.end()); };
    f.refresh = [this](std::span<const std::uint8_t> d, const std::optional<p2p::PeerId>& s) {
      refresh.emplace_back(d.begin(), d.end());
      refresh_with_source += s.has_value();
    };
    f.direct_failure = [this](const direct_messaging::DirectSendFailure& x) { direct_failures.push_back(x); };
    h->set_family_handlers(std::move(f));
  }
};

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::vector<std::uint8_t> heartbeat(const std::string& peer_id, std::optional<std::uint64_t> timestamp = {}) {
  return base::compact::encode(topics::HeartbeatMessage{peer_id, timestamp.value_or(now_ms()), 0, "2.4.4"});
}

TEST(ProtocolDispatch, ReplaysFromOnePeerAreDroppedAcrossTopics) {
  Fixture f;
  const std::vector<std::uint8_t> payload{9, 9, 9};
  f.h->handle_message(topics::kSigningTopic, f.peer_a.peer_id(), payload);
  f.h->handle_message(topics::kRefreshTopic, f.peer_a.peer_id(), payload);  // same bytes, other topic
  f.h->handle_message(topics::kSigningTopic, f.peer_b.peer_id(), payload);  // other author
  EXPECT_EQ(f.signing.size(), 2u);
  EXPECT_TRUE(f.refresh.empty());
  // Without a source nothing is recorded: both copies are routed.
  f.h->handle_message(topics::kSigningTopic, std::nullopt, payload);
  f.h->handle_message(topics::kSigningTopic, std::nullopt, payload);
  EXPECT_EQ(f.signing.size(), 4u);
  EXPECT_EQ(f.h->replay_filter().size(), 2u);
}

TEST(ProtocolDispatch, OwnMessagesAreDroppedBeforeTheReplayFilter) {
  Fixture f;
  f.h->handle_message(topics::kSigningTopic, f.self.peer_id(), std::vector<std::uint8_t>{1});
  EXPECT_TRUE(f.signing.empty());
  EXPECT_EQ(f.h->replay_filter().size(), 0u);
}

TEST(ProtocolDispatch, TopicsAndDirectPayloads) {
  Fixture f;
  const std::vector<std::uint8_t> x{1, 2};
  for (auto t : {std::string("tallowmar/signing/v1/wallet"), std::string(topics::kCommitteeTopic),
                 std::string(topics::kEcdsaDkgTopic) + "/x", std::string("nope")}) {
    f.h->handle_message(t, std::nullopt, x);
  }
  EXPECT_TRUE(f.signing.empty());
  EXPECT_TRUE(f.refresh.empty());
  const auto direct = topics::direct_topic(f.self.peer_id().to_base58());
  // An empty direct payload is refresh's, with the source passed on.
  f.h->handle_message(direct, f.peer_a.peer_id(), std::vector<std::uint8_t>{});
  ASSERT_EQ(f.refresh.size(), 1u);
  EXPECT_TRUE(f.refresh[0].empty());
  EXPECT_EQ(f.refresh_with_source, 1u);
  // A tagged payload that does not decode goes nowhere.
  f.h->handle_message(direct, f.peer_a.peer_id(), std::vector<std::uint8_t>{topics::kEcdsaDkgTag, 7});
  EXPECT_EQ(f.refresh.size(), 1u);
}

TEST(ProtocolHeartbeat, AcceptedOnlyFromTheAuthorItNames) {
  Fixture f;
  const auto a = f.peer_a.peer_id().to_base58();
  f.h->handle_message(topics::kHeartbeatTopic, f.peer_b.peer_id(), heartbeat(a));  // spoofed
  auto with_tail = heartbeat(a);
  with_tail.push_back(0xAA);  // bytes after the record are ignored
  f.h->handle_message(topics::kHeartbeatTopic, f.peer_a.peer_id(), with_tail);
  f.h->handle_message(topics::kHeartbeatTopic, std::nullopt, heartbeat(a));  // "local" is not a
  auto got = f.h->take_received_heartbeats();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{a, "2.4.4"}));
  EXPECT_TRUE(f.h->take_received_heartbeats().empty());
}

// Whatever a peer's clock says, its heartbeats count as long as each is newer than its last: the
// sender's own time binds freshness (a replay is never newer), not liveness.
TEST(ProtocolHeartbeat, CountedWhenNewerThanThePeersLastWhateverItsClock) {
  Fixture f;
  const auto a = f.peer_a.peer_id().to_base58();
  const auto b = f.peer_b.peer_id().to_base58();
  const std::uint64_t t = now_ms();
  struct Case {
    const char* what;
    const p2p::Identity* from;
    std::int64_t offset_ms;  // timestamp relative to t
    bool counted;
  };
  const Case cases[] = {
      {"120 s behind, the first from a", &f.peer_a, -120'000, true},
      {"the same time again", &f.peer_a, -120'000, false},
      {"older than the last", &f.peer_a, -125'000, false},
      {"one millisecond newer", &f.peer_a, -119'999, true},
      {"another peer's, an hour ahead", &f.peer_b, 3'600'000, true},
      {"current", &f.peer_a, 0, true},
      {"the other peer's current one, older than its last", &f.peer_b, 0, false},
      {"zero", &f.peer_a, -static_cast<std::int64_t>(t), false},
  };
  std::uint8_t tail = 0;
  for (const auto& c : cases) {
    const auto& id = c.from == &f.peer_a ? a : b;
    auto bytes = heartbeat(id, static_cast<std::uint64_t>(static_cast<std::int64_t>(t) + c.offset_ms));
    bytes.push_back(++tail);  // distinct bytes, so the replay filter does not decide it
    f.h->handle_message(topics::kHeartbeatTopic, c.from->peer_id(), bytes);
    EXPECT_EQ(f.h->take_received_heartbeats().size(), c.counted ? 1u : 0u) << c.what;
  }
}

// Five minutes of a peer whose clock runs 120 s behind ours, on clocks the test moves: every
// heartbeat counts and keeps it live, the skew is reported once per while, not every 10 s. Once
// it falls silent, replaying its old heartbeats does not bring it back.
TEST(ProtocolHeartbeat, SkewedPeerStaysLiveAndReplaysDoNotReviveIt) {
  Fixture f;
  base::testing::LogCapture log("tallowmar_agent::protocol");
  Instant now = Clock::now();
  std::uint64_t wall = 1'800'000'000'000;
  f.h->set_heartbeat_clocks([&] { return now; }, [&] { return wall; });
  const auto a = f.peer_a.peer_id().to_base58();
  std::vector<std::vector<std::uint8_t>> sent;
  for (int k = 0; k <= 30; ++k) {
    auto bytes = heartbeat(a, wall - 120'000);
    f.h->handle_message(topics::kHeartbeatTopic, f.peer_a.peer_id(), bytes);
    EXPECT_EQ(f.h->take_received_heartbeats().size(), 1u) << "heartbeat " << k;
    EXPECT_TRUE(f.h->heard_live(a, now)) << "heartbeat " << k;
    sent.push_back(std::move(bytes));
    now += std::chrono::seconds(10);
    wall += 10'000;
  }
  EXPECT_EQ(log.count("warning Heartbeat from " + a + " carries a clock 120.0 s behind ours"), 1u);

  now += kHeartbeatLiveWindow;
  EXPECT_FALSE(f.h->heard_live(a, now));
  for (auto& bytes : sent) {
    bytes.push_back(0x01);  // past the replay filter, as after its memory ran out
    f.h->handle_message(topics::kHeartbeatTopic, f.peer_a.peer_id(), bytes);
  }
  EXPECT_TRUE(f.h->take_received_heartbeats().empty());
  EXPECT_FALSE(f.h->heard_live(a, now));
  EXPECT_TRUE(f.h->heard_live(f.self.peer_id().to_base58(), now));
  EXPECT_FALSE(f.h->heard_live(f.peer_b.peer_id().to_base58(), now));

  // Ten minutes on, a skew still there is reported again.
  now += kHeartbeatSkewWarnEvery;
  f.h->handle_message(topics::kHeartbeatTopic, f.peer_a.peer_id(), heartbeat(a, wall - 110'000));
  EXPECT_EQ(f.h->take_received_heartbeats().size(), 1u);
  EXPECT_EQ(log.count("carries a clock"), 2u);
}

// The peers this node works with keep their records whatever strangers send; strangers share a
// small room in which the one heard from longest ago gives way to a newcomer. Each step is a
// heartbeat five seconds after the last, or a new set of known peers; then exactly the listed
// peers hold a record.
TEST(ProtocolHeartbeat, KnownPeersAlwaysHaveRoomAndTheOldestStrangerGivesWay) {
  Fixture f;
  base::testing::LogCapture log("tallowmar_agent::protocol");
  Instant now = Clock::now();
  std::uint64_t wall = 1'800'000'000'000;
  f.h->set_heartbeat_clocks([&] { return now; }, [&] { return wall; });
  f.h->set_heartbeat_stranger_room(3);
  std::map<char, p2p::Identity> peers;
  for (char c : std::string("MNabcdefg")) peers.emplace(c, p2p::Identity::generate());
  auto text = [&](char c) { return peers.at(c).peer_id().to_base58(); };
  struct Step {
    const char* what;
    char from;           // a heartbeat from this peer; 0: `known` becomes the known set
    const char* known;   // with from == 0
    const char* held;    // every peer with a record afterwards
  };
  const Step steps[] = {
      {"two members are known", 0, "MN", ""},
      {"a member first", 'M', nullptr, "M"},
      {"three strangers fill their room", 'a', nullptr, "Ma"},
      {"", 'b', nullptr, "Mab"},
      {"", 'c', nullptr, "Mabc"},
      {"a fourth: the oldest stranger gives way", 'd', nullptr, "Mbcd"},
      {"a stranger heard again moves to the back", 'b', nullptr, "Mbcd"},
      {"the next newcomer takes c's place, not b's", 'e', nullptr, "Mbde"},
      {"a second member at a full room: nobody gives way", 'N', nullptr, "MNbde"},
      {"strangers flood: members stay", 'f', nullptr, "MNbef"},
      {"", 'g', nullptr, "MNefg"},
      {"", 'a', nullptr, "MNfga"},
      {"a stranger becomes known and leaves the room", 0, "MNf", "MNfga"},
      {"which a newcomer then has", 'b', nullptr, "MNfgab"},
      {"members no longer known join the room by age", 0, "", "gab"},
  };
  for (const auto& s : steps) {
    if (s.from != 0) {
      now += std::chrono::seconds(5);
      wall += 5'000;
      f.h->handle_message(topics::kHeartbeatTopic, peers.at(s.from).peer_id(), heartbeat(text(s.from), wall));
      EXPECT_EQ(f.h->take_received_heartbeats().size(), 1u) << s.what << " (" << s.from << ")";
    } else {
      std::set<std::string> known;
      for (const char* k = s.known; *k; ++k) known.insert(text(*k));
      f.h->set_known_peers(known);
    }
    std::string held;
    for (const auto& [c, id] : peers)
      if (f.h->heartbeat_heard_at(text(c))) held += c;
    std::string want = s.held;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(held, want) << s.what << " (" << (s.from ? s.from : '-') << ")";
  }
  // One line per minute says how many gave way, with the room's figures.
  EXPECT_EQ(log.count("strangers' records gave way"), 1u);
  EXPECT_EQ(log.count("1 strangers' records gave way to newer strangers' (3 of 3 held for strangers, 1 for peers"),
            1u);
  now += kHeartbeatEvictionReportEvery;
  f.h->handle_message(topics::kHeartbeatTopic, peers.at('c').peer_id(), heartbeat(text('c'), wall + 1));
  EXPECT_EQ(log.count("strangers' records gave way"), 2u);
}

// Our own heartbeats go forward even when the wall clock steps back, so peers keep taking them.
TEST(ProtocolHeartbeat, OwnTimestampNeverGoesBack) {
  Fixture f;
  std::uint64_t wall = 1'800'000'000'000;
  f.h->set_heartbeat_clocks([] { return Clock::now(); }, [&] { return wall; });
  std::vector<std::uint64_t> stamps;
  for (std::int64_t step : {0, 10'000, -60'000, 5'000, 100'000}) {
    wall = static_cast<std::uint64_t>(static_cast<std::int64_t>(wall) + step);
    auto hb = base::compact::decode<topics::HeartbeatMessage>(f.h->create_heartbeat());
    ASSERT_TRUE(hb);
    stamps.push_back(hb->timestamp);
  }
  EXPECT_EQ(stamps, (std::vector<std::uint64_t>{1'800'000'000'000, 1'800'000'010'000, 1'800'000'010'001,
                                                1'800'000'010'002, 1'800'000'055'000}));
}

TEST(ProtocolHeartbeat, OwnHeartbeatDecodes) {
  Fixture f;
  auto hb = base::compact::decode<topics::HeartbeatMessage>(f.h->create_heartbeat());
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->peer_id, f.self.peer_id().to_base58());
  EXPECT_EQ(hb->version, "2.4.4");
  EXPECT_EQ(hb->active_sessions, 0u);
  EXPECT_GT(hb->timestamp, 1'600'000'000'000ULL);
}

TEST(ProtocolPublish, ClosedNetworkTaskIsReported) {
  Fixture f;
  f.rx.reset();  // the network task is gone
  EXPECT_FALSE(f.h->publish("t", WipedBytes{1}));
}

std::vector<PublishRequest> drain(async::Receiver<PublishRequest>& rx) {
  std::vector<PublishRequest> out;
  while (auto r = rx.try_recv()) out.push_back(std::move(*r));
  return out;
}

// What an ECDSA drainer (off the handler's thread) sends on a direct topic goes out at once under a
// ticket; when the network reports it unsent, the handler holds it until the peer is seen and sends
// the same bytes again, and one still undelivered at the run's deadline fails that run. Broadcasts
// pass as they are.
TEST(ProtocolDirect, OffThreadSendsAreRetriedByTheHandlerUntilTheRunsDeadline) {
  Fixture f;
  const auto& failures = f.direct_failures;
  const std::string a = f.peer_a.peer_id().to_base58();
  const Instant start = Clock::now();
  auto publish = f.h->direct_publisher(ecdsa_presign_request("s1"), start + std::chrono::seconds(2));
  std::thread drainer([&] {
    publish(topics::direct_topic(a), WipedBytes{0xE2, 1, 2});
    publish(std::string(topics::kEcdsaPresignTopic), WipedBytes{4});
  });
  drainer.join();
  auto first = drain(*f.rx);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].topic, topics::direct_topic(a));
  EXPECT_EQ(first[0].data, (WipedBytes{0xE2, 1, 2}));
  EXPECT_NE(first[0].ticket, 0u);
  EXPECT_EQ(first[1].topic, topics::kEcdsaPresignTopic);
  EXPECT_EQ(first[1].ticket, 0u);

  // A sends nothing back: a delivered one is forgotten, an unknown ticket is ignored.
  f.h->on_direct_publish_result(first[0].ticket + 100, false, true, "stray", start);
  f.h->on_direct_publish_result(first[0].ticket, false, false, "peer is not subscribed to its direct topic", start);
  EXPECT_EQ(f.h->direct_in_flight(), 0u);
  EXPECT_EQ(f.h->direct_messaging().outbox().size(), 1u);
  f.h->flush_direct_messages(start + std::chrono::milliseconds(100));
  auto waiting = drain(*f.rx);
  ASSERT_EQ(waiting.size(), 1u);  // only a request to connect to A; nothing of the payload
  EXPECT_TRUE(waiting[0].connect);
  EXPECT_TRUE(waiting[0].data.empty());

  f.h->on_direct_topic_subscribed(a);
  f.h->flush_direct_messages(start + std::chrono::milliseconds(110));
  auto again = drain(*f.rx);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].topic, topics::direct_topic(a));
  EXPECT_EQ(again[0].data, (WipedBytes{0xE2, 1, 2}));
  EXPECT_NE(again[0].ticket, first[0].ticket);
  EXPECT_EQ(f.h->direct_in_flight(), 1u);

  // Refused once more although A is there (say, its score); past the deadline it fails the run.
  f.h->on_direct_publish_result(again[0].ticket, false, true, "no peer to send it to",
                                start + std::chrono::milliseconds(120));
  EXPECT_TRUE(failures.empty());
  f.h->flush_direct_messages(start + std::chrono::seconds(3));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].request_id, "ecdsa-presign/s1");
  EXPECT_EQ(failures[0].peer_id, a);
  EXPECT_NE(failures[0].reason.find("before its deadline"), std::string::npos) << failures[0].reason;
  EXPECT_TRUE(f.h->direct_messaging().outbox().empty());
  for (const auto& r : drain(*f.rx)) EXPECT_TRUE(r.data.empty()) << r.topic;  // nothing re-routed
}

// With the network task gone a queued message fails its run at once, not at its deadline.
TEST(ProtocolDirect, ClosedNetworkTaskFailsTheMessageAtOnce) {
  Fixture f;
  const auto& failures = f.direct_failures;
  const std::string a = f.peer_a.peer_id().to_base58();
  f.h->on_direct_topic_subscribed(a);
  const Instant start = Clock::now();
  f.h->send_direct(a, WipedBytes{7}, "refresh-1", start + std::chrono::seconds(30), start);
  f.rx.reset();
  f.h->flush_direct_messages(start);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].request_id, "refresh-1");
  EXPECT_NE(failures[0].reason.find("network task is gone"), std::string::npos) << failures[0].reason;
  EXPECT_TRUE(f.h->direct_messaging().outbox().empty());
  EXPECT_EQ(f.h->direct_in_flight(), 0u);
}

}  // namespace
}  // namespace tallowmar::protocol
