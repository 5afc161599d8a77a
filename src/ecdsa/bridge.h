// The bridge between one CGGMP21 run and the peer-to-peer network.
//
// A run is a task that reads round messages from an IncomingStream and writes its own to an
// OutgoingSink; the protocol handler keeps the other two ends (it pushes what arrives from peers,
// and a drainer task takes what the run sends). Both channels are unbounded FIFOs, so neither the
// synchronous handler nor the run ever waits to enqueue. Payloads travel in the compact binary
// encoding of the protocol's message type M, and buffers that may hold a point-to-point share are
// wiped when they are let go.
//
// A payload that does not decode becomes one error item in the stream and does not use up a
// message id; the stream stays open, because one bad peer message must not end everyone's run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "libs/async/channel.h"
#include "libs/base/compact.h"
#include "libs/cggmp/round.h"

namespace tallowmar::ecdsa {

struct BridgeError {
  enum class Kind { ChannelClosed, Serialization, Deserialization };
  Kind kind = Kind::ChannelClosed;
  std::string detail;  // the codec's message; empty for ChannelClosed

  static BridgeError channel_closed() { return {Kind::ChannelClosed, {}}; }
  static BridgeError serialization(std::string d) { return {Kind::Serialization, std::move(d)}; }
  static BridgeError deserialization(std::string d) { return {Kind::Deserialization, std::move(d)}; }

  // "channel closed", "serialization error: …", "deserialization error: …"
  std::string to_string() const;
  // ChannelClosed, Serialization("…"), Deserialization("…")
  std::string debug_string() const;
  bool operator==(const BridgeError&) const = default;
};

// One protocol message from the network into a run.
struct RawIncoming {
  base::compact::WipedBytes payload;
  std::uint16_t sender = 0;  // party index of the sending party
  bool is_broadcast = false;
};

// One protocol message from a run to the network.
struct RawOutgoing {
  base::compact::WipedBytes payload;
  std::optional<std::uint16_t> recipient;  // absent: every party
};

// A round message of one CGGMP21 protocol: the library's payload (protocol kind, round, body). The
// kind is checked on decoding, so a key-generation message pushed into a presigning run is refused
// as undecodable instead of confusing the run.
template <cggmp::ProtocolKind K>
struct RoundMessage {
  base::compact::WipedBytes payload;
  bool operator==(const RoundMessage&) const = default;
};
using KeygenMessage = RoundMessage<cggmp::ProtocolKind::kKeygen>;
using AuxInfoMessage = RoundMessage<cggmp::ProtocolKind::kAuxInfo>;
using SigningMessage = RoundMessage<cggmp::ProtocolKind::kPresign>;

// A message as the run receives it.
template <class M>
struct Received {
  std::uint64_t id = 0;
  std::uint16_t sender = 0;
  bool is_broadcast = false;
  M msg;
};
template <class M>
using IncomingItem = std::variant<Received<M>, BridgeError>;

template <class M>
class IncomingStream {
 public:
  explicit IncomingStream(async::Receiver<RawIncoming> rx) : rx_(std::move(rx)) {}

  // The next item, waiting for one; nullopt once every sender is gone and the queue is drained.
  boost::asio::awaitable<std::optional<IncomingItem<M>>> next() {
    auto raw = co_await rx_.recv();
    if (!raw) co_return std::nullopt;
    co_return decode_item(std::move(*raw));
  }

  // The next item if one is queued now.
  std::optional<IncomingItem<M>> try_next() {
    auto raw = rx_.try_recv();
    if (!raw) return std::nullopt;
    return decode_item(std::move(*raw));
  }

  // Nothing more can arrive.
  bool finished() const { return rx_.finished(); }
  std::uint64_t next_message_id() const { return next_message_id_; }

 private:
  IncomingItem<M> decode_item(RawIncoming raw) {
    auto msg = base::compact::decode<M>(raw.payload);
    if (!msg) return BridgeError::deserialization(msg.error());
    return Received<M>{next_message_id_++, raw.sender, raw.is_broadcast, std::move(msg).value()};
  }

  async::Receiver<RawIncoming> rx_;
  std::uint64_t next_message_id_ = 0;
};

template <class M>
class OutgoingSink {
 public:
  explicit OutgoingSink(async::Sender<RawOutgoing> tx) : tx_(std::move(tx)) {}

  // Never waits. ChannelClosed when the drainer is gone; the payload is then dropped.
  [[nodiscard]] std::optional<BridgeError> start_send(std::optional<std::uint16_t> to, const M& msg) const {
    // The compact encoding of these messages cannot fail, so Serialization is never produced here.
    RawOutgoing out{base::compact::encode<base::compact::WipedBytes>(msg), to};
    if (!tx_.send(std::move(out))) return BridgeError::channel_closed();
    return std::nullopt;
  }
  // The library's own form of an outgoing message.
  [[nodiscard]] std::optional<BridgeError> start_send(const cggmp::Outgoing& out) const {
    return start_send(out.to, M{base::compact::WipedBytes(out.payload.begin(), out.payload.end())});
  }
  // Answers at once: the sink is ready unless the outgoing channel's receiver is gone.
  [[nodiscard]] std::optional<BridgeError> poll_ready() const {
    if (tx_.is_closed()) return BridgeError::channel_closed();
    return std::nullopt;
  }
  void flush() const {}

 private:
  async::Sender<RawOutgoing> tx_;
};

// What the protocol handler keeps of a bridge.
class BridgeNetworkEnd {
 public:
  BridgeNetworkEnd(async::Sender<RawIncoming> in, async::Receiver<RawOutgoing> out)
      : in_(std::move(in)), out_(std::move(out)) {}

  // False when the run's stream is gone; the caller logs and drops the message.
  [[nodiscard]] bool push(RawIncoming msg) const { return in_.send(std::move(msg)); }
  // Ends (nullopt) once the run's sink is gone and nothing is left.
  boost::asio::awaitable<std::optional<RawOutgoing>> next_outgoing() { return out_.recv(); }
  std::optional<RawOutgoing> try_next_outgoing() { return out_.try_recv(); }
  bool outgoing_finished() const { return out_.finished(); }
  // The two ends go separate ways: the handler keeps the sender, the drainer task the receiver.
  std::pair<async::Sender<RawIncoming>, async::Receiver<RawOutgoing>> split() && {
    return {std::move(in_), std::move(out_)};
  }

 private:
  async::Sender<RawIncoming> in_;
  async::Receiver<RawOutgoing> out_;
};

template <class M>
struct BridgeParty {
  IncomingStream<M> incoming;
  OutgoingSink<M> outgoing;
};

template <class M>
struct Bridge {
  BridgeParty<M> party;     // handed to the run
  BridgeNetworkEnd network;  // kept by the protocol handler
};

template <class M>
Bridge<M> open_bridge() {
  auto [in_tx, in_rx] = async::unbounded_channel<RawIncoming>();
  auto [out_tx, out_rx] = async::unbounded_channel<RawOutgoing>();
  return Bridge<M>{BridgeParty<M>{IncomingStream<M>(std::move(in_rx)), OutgoingSink<M>(std::move(out_tx))},
                   BridgeNetworkEnd(std::move(in_tx), std::move(out_rx))};
}

}  // namespace tallowmar::ecdsa

namespace base::compact {

// Same bytes as a plain byte string; reading also checks the payload's protocol kind.
template <cggmp::ProtocolKind K>
struct Codec<tallowmar::ecdsa::RoundMessage<K>> {
  static constexpr std::size_t kMinSize = 8;
  template <class Sink>
  static void write(Sink& s, const tallowmar::ecdsa::RoundMessage<K>& m) {
    Codec<WipedBytes>::write(s, m.payload);
  }
  static bool read(Reader& r, tallowmar::ecdsa::RoundMessage<K>& m) {
    if (!Codec<WipedBytes>::read(r, m.payload)) return false;
    if (m.payload.size() < 2) return r.fail("round message shorter than its header");
    if (m.payload[0] != static_cast<std::uint8_t>(K)) {
      return r.fail("round message of protocol " + std::to_string(m.payload[0]) + ", expected " +
                    std::to_string(static_cast<unsigned>(K)));
    }
    return true;
  }
};

}  // namespace base::compact
