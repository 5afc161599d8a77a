// The libp2p records a peer hands over inside a stream: identify answers and pushes, Kademlia
// requests and answers, circuit-relay hop and stop messages with their vouchers, and multiaddrs in
// both forms. Each goes through the reader the agent uses (the length-prefixed message, then
// libprotobuf, then the field readers that turn bytes into peer ids, keys and addresses).
#include "fuzz/streams.h"
#include "libs/p2p/discovery/proto/kad.pb.h"
#include "libs/p2p/identity.h"
#include "libs/p2p/multiaddr.h"
#include "libs/p2p/multiformats.h"
#include "libs/p2p/proto/identify.pb.h"
#include "libs/p2p/relay/proto/circuit.pb.h"
#include "libs/p2p/relay/relay.h"
#include "libs/p2p/relay/wire.h"

namespace {

namespace asio = boost::asio;
namespace fz = tallowmar::fuzz;
using fz::check;
using fz::Input;

// What an address read from a peer promises: its binary form reads back as itself, and so does
// its text.
void address(p2p::ByteView bytes) {
  // Bytes that do not parse are a normal outcome and end the check. The round trips compare parsed
  // values, not the received bytes, so an input whose re-encoding differs from it is still
  // accepted as long as the address is the same.
  auto m = p2p::Multiaddr::from_bytes(bytes);
  if (!m) return;
  auto again = p2p::Multiaddr::from_bytes(m->to_bytes());
  check(again.ok() && again.value() == m.value(), "a multiaddr's binary form reads back as another");
  auto text = p2p::Multiaddr::parse(m->to_string());
  check(text.ok() && text.value() == m.value(), "a multiaddr's text reads back as another");
  (void)m->tcp_host_port();
  (void)m->peer_id_bytes();
  (void)p2p::relay::parse_circuit_addr(m.value());
}

void peer_id(p2p::ByteView bytes) {
  auto id = p2p::PeerId::from_bytes(bytes);
  if (!id) return;
  // The base58 text must parse back to an equal id; bytes that were no peer id have already
  // returned.
  auto text = p2p::PeerId::parse(id->to_base58());
  check(text.ok() && text.value() == id.value(), "a peer id's text reads back as another");
  (void)id->public_key();
}

// The messages of one stream: the length prefixes the agent reads them by, up to `max_bytes` each.
template <class F>
void messages(Input input, std::size_t max_bytes, F&& each) {
  // Feeds the whole input through one stream and hands each message to the callback, so a single
  // input can carry several messages in a row.
  asio::io_context io;
  fz::InputStream s(input, 4096);
  fz::run(io, [&]() -> asio::awaitable<void> {
    // Caps the work per input at eight messages; bytes after the eighth are ignored. A failed read
    // ends the loop earlier, since there is no known start for a next message.
    for (int i = 0; i < 8; ++i) {
      auto msg = co_await p2p::read_length_prefixed(s, max_bytes);
      if (!msg) break;
      check(msg->size() <= max_bytes, "a message past the stream's bound");
      // The view points into msg, which dies at the end of this iteration, so the callback must
      // not keep it.
      each(p2p::ByteView(msg.value()));
    }
  }());
}

}  // namespace

TALLOWMAR_FUZZ_TARGET(identify) {
  messages(input, 64 * 1024, [](p2p::ByteView msg) {
    p2p::pb::Identify id;
    // Leaves only the callback: a message that is not valid protobuf is skipped and the next one
    // in the stream is still read.
    if (!id.ParseFromArray(msg.data(), static_cast<int>(msg.size()))) return;
    if (id.has_publickey()) {
      auto key = p2p::PublicKey::from_protobuf(base::as_bytes(id.publickey()));
      if (key) (void)p2p::PeerId::from_public_key(key.value());
    }
    for (const auto& a : id.listenaddrs()) address(base::as_bytes(a));
    if (id.has_observedaddr()) address(base::as_bytes(id.observedaddr()));
    if (id.has_signedpeerrecord()) {
      auto rec = p2p::open_peer_record(base::as_bytes(id.signedpeerrecord()));
      // These addresses are already parsed, so they are turned back into bytes to pass through the
      // same round-trip check as the raw ones above.
      if (rec) for (const auto& a : rec->addrs) address(a.to_bytes());
    }
  });
}

TALLOWMAR_FUZZ_TARGET(kad) {
  messages(input, 128 * 1024, [](p2p::ByteView msg) {
    p2p::kad::pb::Message m;
    if (!m.ParseFromArray(msg.data(), static_cast<int>(msg.size()))) return;
    // Both lists hold the same peer type, so one loop gives closer peers and providers identical
    // checks.
    for (const auto* list : {&m.closerpeers(), &m.providerpeers()}) {
      for (const auto& p : *list) {
        peer_id(base::as_bytes(p.id()));
        for (const auto& a : p.addrs()) address(base::as_bytes(a));
      }
    }
    // The record key is arbitrary bytes from the peer; it is tried as a peer id and either result
    // is accepted.
    if (m.has_record()) (void)p2p::PeerId::from_bytes(base::as_bytes(m.record().key()));
  });
}

TALLOWMAR_FUZZ_TARGET(relay) {
  if (input.empty()) return;
  // The low bit of the first byte picks the message type and the remaining bytes are the stream:
  // 0x00 reads a hop message, 0x01 a stop message.
  const bool hop = (input[0] & 1) == 0;
  asio::io_context io;
  fz::InputStream s(input.subspan(1), 4096);
  fz::run(io, [&]() -> asio::awaitable<void> {
    if (hop) {
      auto msg = co_await p2p::relay::wire::read_message<p2p::relay::pb::HopMessage>(s, 4096);
      if (!msg) co_return;
      if (msg->has_peer()) {
        peer_id(base::as_bytes(msg->peer().id()));
        for (const auto& a : msg->peer().addrs()) address(base::as_bytes(a));
      }
      if (msg->has_reservation()) {
        for (const auto& a : msg->reservation().addrs()) address(base::as_bytes(a));
        if (msg->reservation().has_voucher()) {
          // The voucher is nested: its payload is parsed only if the envelope opens under the
          // voucher domain, so most arbitrary bytes stop here.
          auto env = p2p::open_envelope(base::as_bytes(msg->reservation().voucher()), p2p::relay::kVoucherDomain);
          if (env) {
            p2p::relay::pb::Voucher v;
            (void)v.ParseFromArray(env->payload.data(), static_cast<int>(env->payload.size()));
          }
        }
      }
    } else {
      auto msg = co_await p2p::relay::wire::read_message<p2p::relay::pb::StopMessage>(s, 4096);
      if (!msg) co_return;
      if (msg->has_peer()) {
        peer_id(base::as_bytes(msg->peer().id()));
        for (const auto& a : msg->peer().addrs()) address(base::as_bytes(a));
      }
    }
  }());
}

TALLOWMAR_FUZZ_TARGET(multiaddr) {
  if (input.empty()) return;
  const auto rest = input.subspan(1);
  const auto text = fz::as_text(rest);
  // The first byte modulo six picks the reader, so every value is usable: 0x08 gives 2, a peer
  // id's text, and 0x05 reaches the varint loop in the default case.
  switch (input[0] % 6) {
    case 0: address(rest); break;
    case 1: {
      auto m = p2p::Multiaddr::parse(text);
      // Text that parses is converted to binary first, so address() then checks both forms of it.
      if (m) address(m->to_bytes());
      break;
    }
    case 2: {
      auto id = p2p::PeerId::parse(text);
      if (id) peer_id(id->bytes());
      break;
    }
    case 3: {
      auto b = p2p::base58_decode(text);
      // Stricter than the base32 check below: the text itself must come back, so no two base58
      // texts may decode to the same bytes.
      if (b) check(p2p::base58_encode(b.value()) == text, "base58 text reads back as other text");
      auto c = p2p::base32_decode(text);
      if (c) {
        // Compares bytes, not text, which leaves room for several base32 spellings of one value.
        auto again = p2p::base32_decode(p2p::base32_encode(c.value()));
        check(again.ok() && again.value() == c.value(), "base32 bytes read back as other bytes");
      }
      break;
    }
    case 4: {
      auto mh = p2p::multihash::decode(rest);
      // The re-encoding must equal the entire input, so decode has to refuse trailing bytes and
      // any longer spelling of the code or length.
      if (mh) check(p2p::multihash::encode(mh->code, mh->digest) == p2p::Bytes(rest.begin(), rest.end()),
                    "a multihash with two encodings");
      break;
    }
    default: {
      // read_varint shortens this view as it consumes bytes. With 0x96 0x01 0x05 the first pass
      // reads 150 and leaves one byte, the second reads 5 and leaves none.
      p2p::ByteView in = rest;
      while (!in.empty()) {
        const auto before = in.size();
        auto v = p2p::read_varint(in);
        if (!v) break;
        // The loop ends only because each successful read shrinks the view; a read that consumed
        // nothing would repeat forever.
        check(in.size() < before, "a varint read nothing");
        (void)p2p::encode_varint(v.value());
      }
      break;
    }
  }
}
