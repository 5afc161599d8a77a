/*
 * Checks a bridge from both ends without running a protocol: the tests play the run on the party
 * side and the protocol handler on the network side. Outgoing messages are read back and decoded,
 * and incoming ones are pushed in encoded form and come out as numbered items or errors. Further
 * tests destroy one side and watch how the other notices, which works because each side owns its
 * channel ends. The last test compares the error texts.
 */
#include "src/ecdsa/bridge.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tallowmar::ecdsa {
namespace {

using base::compact::WipedBytes;

// The first byte names the protocol and is checked on decoding, the second is the round, and the
// third stands in for a body.
WipedBytes presign_payload(std::uint8_t round, std::uint8_t body) {
  return WipedBytes{static_cast<std::uint8_t>(cggmp::ProtocolKind::kPresign), round, body};
}

// The message is encoded before it is wrapped, as the stream expects, so the raw payload also
// carries the length that comes before the message bytes.
RawIncoming incoming(WipedBytes msg_payload, std::uint16_t sender, bool broadcast) {
  return RawIncoming{base::compact::encode<WipedBytes>(SigningMessage{std::move(msg_payload)}), sender,
                     broadcast};
}

TEST(Bridge, OutgoingCarriesRecipientAndEncodedPayload) {
  auto bridge = open_bridge<SigningMessage>();
  struct Case {
    std::optional<std::uint16_t> to;
    std::uint8_t body;
  };
  // Party 0 is among the cases because it is a real recipient and must not be mistaken for an
  // absent one, which means everyone.
  const Case cases[] = {{std::nullopt, 1}, {2, 2}, {0, 3}};
  for (const auto& c : cases) {
    cggmp::Outgoing out{c.to, {static_cast<std::uint8_t>(cggmp::ProtocolKind::kPresign), 1, c.body}};
    EXPECT_FALSE(bridge.party.outgoing.start_send(out));
  }
  for (const auto& c : cases) {
    auto raw = bridge.network.try_next_outgoing();
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->recipient, c.to);
    auto decoded = base::compact::decode_exact<SigningMessage>(raw->payload);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->payload, presign_payload(1, c.body));
  }
  EXPECT_FALSE(bridge.network.try_next_outgoing());
}

TEST(Bridge, IncomingKeepsSenderKindAndOrder) {
  auto bridge = open_bridge<SigningMessage>();
  ASSERT_TRUE(bridge.network.push(incoming(presign_payload(1, 7), 2, true)));
  ASSERT_TRUE(bridge.network.push(incoming(presign_payload(2, 8), 0, false)));
  auto first = bridge.party.incoming.try_next();
  auto second = bridge.party.incoming.try_next();
  ASSERT_TRUE(first && second);
  auto& a = std::get<Received<SigningMessage>>(*first);
  auto& b = std::get<Received<SigningMessage>>(*second);
  // Ids follow arrival order across all senders and do not restart per sender: the message from
  // party 2 gets 0 and the next one, from party 0, gets 1.
  EXPECT_EQ(a.id, 0u);
  EXPECT_EQ(a.sender, 2);
  EXPECT_TRUE(a.is_broadcast);
  EXPECT_EQ(a.msg.payload, presign_payload(1, 7));
  EXPECT_EQ(b.id, 1u);
  EXPECT_EQ(b.sender, 0);
  EXPECT_FALSE(b.is_broadcast);
}

TEST(Bridge, UndecodableItemDoesNotUseAnId) {
  auto bridge = open_bridge<SigningMessage>();
  // Each payload fails at a different step: three bytes are fewer than the 8-byte minimum, the
  // second names the wrong protocol, and the third has one byte where the header needs two.
  const WipedBytes bad_payloads[] = {
      WipedBytes{1, 2, 3},                                                      // truncated length
      base::compact::encode<WipedBytes>(KeygenMessage{WipedBytes{1, 1, 0}}),  // another protocol
      base::compact::encode<WipedBytes>(SigningMessage{WipedBytes{3}}),       // no round byte
  };
  for (const auto& p : bad_payloads) ASSERT_TRUE(bridge.network.push(RawIncoming{p, 1, true}));
  ASSERT_TRUE(bridge.network.push(incoming(presign_payload(1, 9), 1, true)));
  for (std::size_t i = 0; i < std::size(bad_payloads); ++i) {
    auto item = bridge.party.incoming.try_next();
    ASSERT_TRUE(item);
    ASSERT_TRUE(std::holds_alternative<BridgeError>(*item)) << i;
    const auto& e = std::get<BridgeError>(*item);
    EXPECT_EQ(e.kind, BridgeError::Kind::Deserialization);
    EXPECT_TRUE(e.to_string().starts_with("deserialization error: ")) << e.to_string();
  }
  auto good = bridge.party.incoming.try_next();
  ASSERT_TRUE(good);
  // Three errors came first, yet the good message still gets id 0, so ids have no gaps after bad
  // input.
  EXPECT_EQ(std::get<Received<SigningMessage>>(*good).id, 0u);
}

TEST(Bridge, SendAfterDrainerIsGoneFails) {
  auto bridge = open_bridge<SigningMessage>();
  auto sink = std::move(bridge.party.outgoing);
  { auto gone = std::move(bridge.network); }
  // The inner scope took over the network end and destroyed it, and with it the receiver of the
  // outgoing channel. The sink was moved out before and lives on.
  EXPECT_EQ(sink.poll_ready(), BridgeError::channel_closed());
  auto err = sink.start_send(std::nullopt, SigningMessage{presign_payload(1, 1)});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, BridgeError::Kind::ChannelClosed);
}

TEST(Bridge, StreamEndsAfterQueuedMessagesWhenNetworkSideDrops) {
  auto bridge = open_bridge<SigningMessage>();
  auto stream = std::move(bridge.party.incoming);
  ASSERT_TRUE(bridge.network.push(incoming(presign_payload(1, 1), 0, true)));
  { auto gone = std::move(bridge.network); }
  // A lost sender alone does not finish the stream. The queued message must be read first, so the
  // state changes only after try_next.
  EXPECT_FALSE(stream.finished());
  EXPECT_TRUE(stream.try_next());
  EXPECT_TRUE(stream.finished());
}

TEST(Bridge, PushFailsOnceTheRunIsGone) {
  auto bridge = open_bridge<SigningMessage>();
  { auto gone = std::move(bridge.party); }
  // Dropping the party side closes both directions at once: push loses its receiver, and the
  // outgoing channel has lost its sender with nothing queued.
  EXPECT_FALSE(bridge.network.push(incoming(presign_payload(1, 1), 0, true)));
  EXPECT_TRUE(bridge.network.outgoing_finished());
}

TEST(Bridge, AwaitingRunSeesMessagesThenTheEnd) {
  namespace asio = boost::asio;
  asio::io_context io;
  auto bridge = open_bridge<SigningMessage>();
  std::vector<std::uint64_t> ids;
  bool ended = false;
  // The coroutine holds bridge, ids and ended by reference, so it must finish in io.run() below
  // while they still exist.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Only nullopt ends the loop. An error item is still a value, so the run goes past it and
        // collects just the ids of decoded messages.
        while (auto item = co_await bridge.party.incoming.next()) {
          if (auto* m = std::get_if<Received<SigningMessage>>(&*item)) ids.push_back(m->id);
        }
        ended = true;
      },
      asio::detached);
  io.poll();  // the run is now waiting on an empty channel
  EXPECT_TRUE(ids.empty());
  ASSERT_TRUE(bridge.network.push(incoming(presign_payload(1, 1), 1, true)));
  ASSERT_TRUE(bridge.network.push(RawIncoming{WipedBytes{9}, 1, true}));  // undecodable
  ASSERT_TRUE(bridge.network.push(incoming(presign_payload(1, 2), 1, true)));
  // poll runs what is ready and returns without blocking. All three items are consumed, and the
  // undecodable one in the middle leaves the ids at 0 and 1.
  io.poll();
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_FALSE(ended);
  { auto gone = std::move(bridge.network); }  // e.g. the pending run was discarded after a time-out
  // Losing the network side wakes the waiting coroutine with nullopt, which lets it finish.
  io.run();
  EXPECT_TRUE(ended);
}

TEST(BridgeErrorText, DisplayAndDebugForms) {
  struct Case {
    BridgeError e;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {BridgeError::channel_closed(), "channel closed", "ChannelClosed"},
      {BridgeError::serialization("too big"), "serialization error: too big", "Serialization(\"too big\")"},
      {BridgeError::deserialization("io error: unexpected end of file"),
       "deserialization error: io error: unexpected end of file",
       "Deserialization(\"io error: unexpected end of file\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.to_string(), c.display);
    EXPECT_EQ(c.e.debug_string(), c.debug);
  }
}

}  // namespace
}  // namespace tallowmar::ecdsa
