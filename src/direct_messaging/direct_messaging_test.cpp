/*
 * Drives the direct messaging queue with made-up times and checks what it hands back: messages to
 * publish, peers to dial, failures to report and the committee index. A test enqueues messages,
 * moves time on by passing a later instant to poll or cleanup_expired, and reads the results, so
 * nothing is sent over a network. A queued message leaves through poll once its peer is
 * subscribed; until then it waits out growing pauses and a dial is asked for, and past its
 * deadline it becomes a failure. Messages handed out by poll are out of the queue, so a failed
 * send has to come back through retry or fail_now.
 */
#include "src/direct_messaging/direct_messaging.h"

#include <gtest/gtest.h>
#include <algorithm>

#include "libs/base/test_log.h"

namespace {

using namespace tallowmar::direct_messaging;
using namespace std::chrono_literals;

// Builds a repeatable peer id in text form from a small number. The number fills the first four
// key bytes, lowest byte first, so peer(258) starts with 02 01 00 00 and different numbers give
// different keys.
std::string peer(std::uint32_t n) {
  std::array<std::uint8_t, 32> raw{};
  for (int i = 0; i < 4; ++i) raw[i] = static_cast<std::uint8_t>(n >> (8 * i));
  raw[31] = 0xa5;
  return p2p::PeerId::from_public_key(p2p::PublicKey{raw}).to_base58();
}
// The text must be a valid peer id, because value() is called on the parse result without a check.
p2p::PeerId id_of(const std::string& text) { return p2p::PeerId::parse(text).value(); }

// All times below are offsets from this fixed instant and are passed in as arguments, so no test
// has to sleep.
const Instant t0 = Instant{} + 1000h;
const std::string self = peer(0);

std::vector<std::string> request_ids(const std::vector<OutboundDirectMessage>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(m.request_id);
  return out;
}

TEST(DirectMessaging, RegisteringAgainReplacesWithoutDuplicating) {
  base::testing::LogCapture log("direct_messaging");
  DirectMessaging dm(id_of(self));
  dm.register_committee("w1", {self, peer(1), peer(2)});
  // The second list leaves out peer(1). The committee list is replaced, but the wallet index keeps
  // peer(1), which is why the log line counts 2 members and still 2 priority peers.
  dm.register_committee("w1", {peer(2), self});
  EXPECT_EQ(dm.committees().size(), 1u);
  EXPECT_EQ(dm.committees().at("w1"), (std::vector<std::string>{peer(2), self}));  // own id kept in the list
  EXPECT_EQ(dm.peer_wallets().at(peer(2)), std::set<std::string>{"w1"});
  EXPECT_EQ(dm.peer_wallets().at(peer(1)), std::set<std::string>{"w1"});  // registrations only add
  EXPECT_FALSE(dm.peer_wallets().contains(self));
  EXPECT_EQ(log.lines().back(),
            "info Direct messaging: registered committee for wallet w1 (2 members, 2 priority peers total)");
}

TEST(DirectMessaging, CommitteeOfOnlyThisAgentIndexesNoPeer) {
  DirectMessaging dm(id_of(self));
  dm.register_committee("solo", {self});
  EXPECT_EQ(dm.committees().at("solo"), std::vector<std::string>{self});
  EXPECT_TRUE(dm.peer_wallets().empty());
  EXPECT_TRUE(dm.peer_records().empty());
}

TEST(DirectMessaging, MemberThatIsNotAPeerIdIsIndexedButGetsNoRecord) {
  DirectMessaging dm(id_of(self));
  // An unparsable member must not stop the rest of the list: peer(1) comes after it and still gets
  // its record.
  dm.register_committee("w1", {"garbage", peer(1)});
  EXPECT_TRUE(dm.peer_wallets().contains("garbage"));
  EXPECT_FALSE(dm.peer_records().contains("garbage"));
  EXPECT_TRUE(dm.peer_records().contains(peer(1)));
}

// These messages have no deadline, so they expire by age, and only when older than 3 s. At the
// check old-a and old-b are 3 s and 1 ns old and go, while keep-2 is exactly 3 s old and stays.
TEST(DirectMessaging, ExpiryBoundaryAndOrderOfSurvivors) {
  base::testing::LogCapture log("direct_messaging");
  DirectMessaging dm(id_of(self));
  dm.enqueue(peer(1), {1}, "old-a", t0);
  dm.enqueue(peer(1), {2}, "keep-1", t0 + 1s);
  dm.enqueue(peer(2), {3}, "old-b", t0);
  dm.enqueue(peer(2), {4}, "keep-2", t0 + 1ns);  // exactly 3 s old at the check
  dm.enqueue(peer(1), {5}, "keep-3", t0 + 2s);
  dm.cleanup_expired(t0 + 3s + 1ns);
  EXPECT_EQ(request_ids(dm.outbox()), (std::vector<std::string>{"keep-1", "keep-2", "keep-3"}));
  // Expired messages are logged and reported from the back of the queue to the front: old-b was
  // queued third and comes before old-a, queued first. The survivors keep their queue order.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "warning Direct messaging: message expired for peer " + peer(2) + " (request old-b)",
                             "warning Direct messaging: message expired for peer " + peer(1) + " (request old-a)",
                         }));
  auto failures = dm.take_failures();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].request_id, "old-b");
  EXPECT_EQ(failures[1].request_id, "old-a");
}

TEST(DirectMessaging, WaitsForTheSubscriptionWithBackoffAndAsksForADial) {
  DirectMessaging dm(id_of(self));
  dm.initial_backoff = 250ms;
  dm.max_backoff = 4000ms;
  dm.register_committee("w1", {self, peer(1)});
  dm.enqueue(peer(1), {0xAA}, "r1", t0, t0 + 30s);
  dm.enqueue(peer(1), {0xBB}, "r2", t0, t0 + 30s);

  // With no subscription seen, the poll counts as an attempt for each message and sets its next
  // try to t0 + 250 ms, but the peer is listed for dialling only once.
  auto first = dm.poll(t0);
  EXPECT_TRUE(first.publish.empty());
  EXPECT_EQ(first.dial, std::vector<std::string>{peer(1)});  // named once for both messages
  EXPECT_EQ(dm.outbox().front().attempts, 1u);

  EXPECT_TRUE(dm.poll(t0 + 200ms).dial.empty());  // inside the first 250 ms backoff
  EXPECT_EQ(dm.poll(t0 + 250ms).dial.size(), 1u);
  // The second attempt ran at 250 ms and doubled the pause to 500 ms, giving 750 ms. The poll at
  // 200 ms came too early to count as an attempt.
  EXPECT_EQ(dm.outbox().front().next_attempt_at, t0 + 750ms);  // doubled

  // Seeing the subscription ends the backoff: both go at the next poll, well before t0 + 750 ms.
  dm.on_peer_subscribed(peer(1));
  auto ready = dm.poll(t0 + 260ms);
  EXPECT_EQ(request_ids(ready.publish), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(ready.publish[0].payload, WipedBytes{0xAA});
  EXPECT_TRUE(dm.outbox().empty());
  // The sent counter already stands at 2 although nothing was really published: handing a message
  // out is what counts.
  EXPECT_EQ(dm.peer_records().at(peer(1)).messages_sent, 2u);
}

TEST(DirectMessaging, ReadyPeerGetsItsMessageOnTheFirstPoll) {
  DirectMessaging dm(id_of(self));
  // peer(3) is in no registered committee; a seen subscription is enough for delivery.
  dm.on_peer_subscribed(peer(3));
  dm.enqueue(peer(3), {1}, "r", t0);
  auto sends = dm.poll(t0);
  EXPECT_EQ(sends.publish.size(), 1u);
  EXPECT_TRUE(sends.dial.empty());

  dm.on_peer_unsubscribed(peer(3));
  // After the unsubscribe the peer is no longer ready, so a new message is held back even though
  // an earlier one went through.
  dm.enqueue(peer(3), {2}, "r2", t0);
  EXPECT_TRUE(dm.poll(t0).publish.empty());
}

TEST(DirectMessaging, UndeliveredAtTheDeadlineIsReportedNotDropped) {
  DirectMessaging dm(id_of(self));
  dm.enqueue(peer(1), {1}, "dkg-w1", t0, t0 + 10s);
  // The loop includes the poll at exactly t0 + 10 s, which is still within the deadline and
  // reports no failure. The poll 1 ms later gives the message up by itself, without a call to
  // cleanup_expired.
  for (auto at = t0; at <= t0 + 10s; at += 1s) EXPECT_TRUE(dm.poll(at).publish.empty());
  EXPECT_TRUE(dm.take_failures().empty());
  dm.poll(t0 + 10s + 1ms);
  auto failures = dm.take_failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].peer_id, peer(1));
  EXPECT_EQ(failures[0].request_id, "dkg-w1");
  EXPECT_NE(failures[0].reason.find("before its deadline"), std::string::npos);
  EXPECT_TRUE(dm.outbox().empty());
}

TEST(DirectMessaging, FailedPublishGoesBackWithBackoffUntilTheDeadline) {
  DirectMessaging dm(id_of(self));
  dm.initial_backoff = 250ms;
  dm.on_peer_subscribed(peer(1));
  dm.enqueue(peer(1), {1}, "r", t0, t0 + 2s);
  auto sent = dm.poll(t0).publish;
  ASSERT_EQ(sent.size(), 1u);
  // The pause runs from the time given to retry, not from the first send: 10 ms + 250 ms makes the
  // message due at 260 ms. Until then it is held back even though the peer is subscribed.
  dm.retry(sent[0], t0 + 10ms);
  EXPECT_TRUE(dm.poll(t0 + 100ms).publish.empty());
  auto again = dm.poll(t0 + 260ms).publish;
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].attempts, 1u);
  dm.retry(again[0], t0 + 3s);  // past the deadline: reported instead
  EXPECT_TRUE(dm.outbox().empty());
  EXPECT_EQ(dm.take_failures().size(), 1u);
}

// Taking the outbox ignores readiness: neither peer is subscribed, yet both messages are handed
// over in queue order.
TEST(DirectMessaging, QueuesAreTakenWhole) {
  DirectMessaging dm(id_of(self));
  dm.enqueue(peer(1), {1}, "a", t0);
  dm.enqueue(peer(2), {2}, "b", t0);
  EXPECT_EQ(request_ids(dm.take_outbox()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(dm.outbox().empty());
  EXPECT_TRUE(dm.take_outbox().empty());
}

// The default schedule: tens of milliseconds first (a share held back delays the whole key
// generation), doubling per attempt, capped at 2 s.
TEST(DirectMessaging, DefaultBackoffStartsSmallAndDoublesToItsCap) {
  DirectMessaging dm(id_of(self));
  dm.enqueue(peer(1), {1}, "r", t0, t0 + 60s);
  const std::chrono::milliseconds expected[] = {20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1280ms, 2000ms, 2000ms};
  Instant at = t0;
  // Each round polls exactly when the message is due, then 1 ms before the next due time to show
  // that nothing happens early. Doubling 1280 ms would give 2560 ms, so the cap of 2000 ms applies
  // from the eighth attempt. The nine waits add up to 6540 ms, well inside the 60 s deadline.
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(dm.poll(at).dial.size(), 1u) << "attempt " << i + 1;
    ASSERT_EQ(dm.outbox().size(), 1u);
    EXPECT_EQ(dm.outbox()[0].next_attempt_at - at, expected[i]) << "attempt " << i + 1;
    EXPECT_TRUE(dm.poll(at + expected[i] - 1ms).dial.empty()) << "attempt " << i + 1;
    at += expected[i];
  }
}

// A run that ends takes its queued messages with it (they hold shares); other runs' stay. A
// message that can never go fails at once with the reason.
TEST(DirectMessaging, DropRequestAndImmediateFailure) {
  DirectMessaging dm(id_of(self));
  dm.enqueue(peer(1), {1}, "w1", t0);
  dm.enqueue(peer(2), {2}, "w2", t0);
  dm.enqueue(peer(3), {3}, "w1", t0);
  // Matching is by request id and not by peer, so the messages to peer(1) and peer(3) both go and
  // the count is 2.
  EXPECT_EQ(dm.drop_request("w1"), 2u);
  EXPECT_EQ(request_ids(dm.outbox()), std::vector<std::string>{"w2"});
  EXPECT_EQ(dm.drop_request("w1"), 0u);
  EXPECT_TRUE(dm.take_failures().empty());  // dropping is not failing

  dm.on_peer_subscribed(peer(2));
  auto sent = dm.poll(t0).publish;
  ASSERT_EQ(sent.size(), 1u);
  // The message was already taken out by poll, so fail_now only records the failure and puts
  // nothing back in the queue.
  dm.fail_now(sent[0], "the network is gone", t0);
  auto failures = dm.take_failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].request_id, "w2");
  EXPECT_NE(failures[0].reason.find("the network is gone"), std::string::npos);
  EXPECT_TRUE(dm.outbox().empty());
}

}  // namespace
