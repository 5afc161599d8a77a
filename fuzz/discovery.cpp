// What finding peers reads from strangers: mDNS packets from any host on the LAN (the DNS codec and
// the responder/querier core that learns from them), the TXT answers a name server gives a
// /dnsaddr resolution, AutoNAT dial requests and answers, and DCUtR's CONNECT and SYNC messages.
#include <boost/asio/ip/udp.hpp>

#include <chrono>

#include "fuzz/streams.h"
#include "libs/p2p/discovery/proto/autonat.pb.h"
#include "libs/p2p/dnsaddr.h"
#include "libs/p2p/identity.h"
#include "libs/p2p/mdns.h"
#include "libs/p2p/multiaddr.h"
#include "libs/p2p/relay/proto/holepunch.pb.h"
#include "libs/p2p/relay/wire.h"

namespace {

namespace asio = boost::asio;
namespace fz = tallowmar::fuzz;
namespace mdns = p2p::mdns;
using asio::ip::udp;
using fz::check;
using fz::Input;

const p2p::PeerId* g_self = nullptr;
const p2p::PeerId* g_other = nullptr;

void make_peers() {
  g_self = new p2p::PeerId(p2p::Identity::generate().peer_id());
  g_other = new p2p::PeerId(p2p::Identity::generate().peer_id());
}

// A TXT record of no strings is written as one empty string (RFC 6763 section 6.1), so the two
// read back alike.
mdns::Message with_empty_txt_as_written(mdns::Message m) {
  for (auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (auto& r : *section)
      if (auto* txt = std::get_if<std::vector<std::string>>(&r.data); txt && txt->empty()) txt->emplace_back();
  return m;
}

// A message read from a packet and written again reads back as itself (names compare as text:
// the writer never compresses, so only the labels may move).
void codec_round_trip(const mdns::Message& m) {
  auto bytes = mdns::encode(m);
  if (!bytes) return;
  auto again = mdns::parse(bytes.value(), mdns::Limits{.max_packet_bytes = 1 << 20});
  check(again.ok(), "a written message does not parse");
  check(again.value() == with_empty_txt_as_written(m), "a message reads back as another");
}

mdns::Message response_from(const std::string& instance, std::vector<std::string> txt) {
  mdns::Message m;
  m.flags = 0x8400;
  m.answers.push_back({"_p2p._udp.local", mdns::rr::kPtr, mdns::rr::kClassIn, false, 120,
                       mdns::RData{std::in_place_type<std::string>, instance}});
  m.additionals.push_back({instance, mdns::rr::kTxt, mdns::rr::kClassIn, true, 120, mdns::RData{std::move(txt)}});
  return m;
}

}  // namespace

// First byte: bit 0 says the packet came from a one-shot querier's port, bit 1 that a second packet
// follows (two bytes of length, then it) so that the cache sees more than one packet.
TALLOWMAR_FUZZ_TARGET_INIT(mdns, make_peers) {
  if (input.empty()) return;
  const bool legacy = (input[0] & 1) != 0;
  auto rest = input.subspan(1);
  std::vector<Input> packets;
  if ((input[0] & 2) != 0 && rest.size() >= 2) {
    const std::size_t n = std::min<std::size_t>((std::size_t{rest[0]} << 8) | rest[1], rest.size() - 2);
    packets.push_back(rest.subspan(2, n));
    rest = rest.subspan(2 + n);
  }
  packets.push_back(rest);

  mdns::Config config;
  config.max_cached_addrs = 8;
  config.max_addrs_per_peer = 4;
  mdns::Mdns core(config, *g_self, "fuzzpeer");
  core.set_listen_addrs({p2p::Multiaddr::parse("/ip4/192.0.2.7/tcp/4001").value()});
  const auto start = mdns::Mdns::Clock::time_point(std::chrono::hours(1000));
  auto now = start;
  for (const auto& packet : packets) {
    auto parsed = mdns::parse(packet);
    if (parsed) {
      check(parsed->questions.size() <= config.limits.max_questions, "more questions than the bound");
      check(parsed->answers.size() + parsed->authorities.size() + parsed->additionals.size() <= config.limits.max_records,
            "more records than the bound");
      codec_round_trip(parsed.value());
    }
    auto out = core.on_packet(packet, now, legacy);
    check(out.ok() == parsed.ok(), "the core and the codec disagree on a packet");
    if (out && out->reply) {
      auto reply = mdns::parse(*out->reply);
      check(reply.ok() && reply->is_response(), "a reply that is not a response");
    }
    check(core.cached() <= config.max_cached_addrs, "the cache grew past its bound");
    now += std::chrono::seconds(2);
  }
  if (auto due = core.next_refresh()) core.refresh_sent(*due);
  (void)core.next_expiry();
  (void)core.expire(now + std::chrono::hours(2));
  check(core.cached() == 0, "a pair outlived the longest accepted TTL");
}

TALLOWMAR_FUZZ_SEEDS(mdns) {
  auto put = [&](const char* name, std::uint8_t mode, const p2p::Bytes& packet) {
    p2p::Bytes seed{mode};
    seed.insert(seed.end(), packet.begin(), packet.end());
    write(name, seed);
  };
  mdns::Mdns a(mdns::Config{}, *g_self, "seedpeer");
  a.set_listen_addrs({p2p::Multiaddr::parse("/ip4/192.0.2.1/tcp/4001").value()});
  put("query", 0, a.make_query());
  put("query_legacy", 1, a.make_query());
  mdns::Mdns b(mdns::Config{}, *g_other, "otherpeer");
  b.set_listen_addrs({p2p::Multiaddr::parse("/ip4/192.0.2.2/tcp/4001").value()});
  auto reply = b.on_packet(a.make_query());
  if (!reply || !reply->reply) tallowmar::fuzz::broken("no reply for the seeds");
  put("response", 0, *reply->reply);
  if (auto bye = b.make_goodbye()) {
    // The response, then the goodbye that takes it back.
    p2p::Bytes seed{2, static_cast<std::uint8_t>(reply->reply->size() >> 8), static_cast<std::uint8_t>(reply->reply->size())};
    seed.insert(seed.end(), reply->reply->begin(), reply->reply->end());
    seed.insert(seed.end(), bye->begin(), bye->end());
    write("response_goodbye", seed);
  }
  const auto p = g_other->to_base58();
  put("attributes", 0,
      mdns::encode(response_from("x._p2p._udp.local", {"dnsaddr=/ip4/1.1.1.1/tcp/1/p2p/" + p, "dnsaddr=/bogus",
                                                        "other=1", "dnsaddr=/ip6/::1/tcp/2/p2p/" + p}))
          .value());
}

namespace {

// The name server of one resolution: it answers each query with the next of the input's answers
// (two bytes of length, then the packet, whose first two bytes are overwritten by the query's id),
// and after it, or once they run out, with "no such name", so that the resolver never waits out
// its timeout.
asio::awaitable<void> serve_answers(udp::socket& sock, Input answers) {
  std::array<std::uint8_t, 512> buf;
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !sock.is_open()) co_return;
    if (ec || n < 12) continue;
    if (answers.size() >= 2) {
      const std::size_t len = std::min<std::size_t>((std::size_t{answers[0]} << 8) | answers[1], answers.size() - 2);
      p2p::Bytes answer(answers.begin() + 2, answers.begin() + 2 + static_cast<std::ptrdiff_t>(len));
      answers = answers.subspan(2 + len);
      if (answer.size() >= 2) std::copy_n(buf.begin(), 2, answer.begin());
      co_await sock.async_send_to(asio::buffer(answer), from, asio::as_tuple(asio::use_awaitable));
    }
    p2p::Bytes none(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    none[2] = 0x81;
    none[3] = 0x83;  // a response, NXDOMAIN
    co_await sock.async_send_to(asio::buffer(none), from, asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

// First byte: whether the address asked for ends in a peer id (only records ending the same way
// count); the rest is the name server's answers in order.
TALLOWMAR_FUZZ_TARGET_INIT(dnsaddr, make_peers) {
  if (input.empty()) return;
  std::string asked = "/dnsaddr/bootstrap.example";
  if ((input[0] & 1) != 0) asked += "/p2p/" + g_other->to_base58();
  const auto addr = p2p::Multiaddr::parse(asked).value();
  asio::io_context io;
  udp::socket server(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  p2p::DnsaddrConfig config;
  config.nameserver = server.local_endpoint();
  config.query_attempts = 1;
  config.query_timeout = std::chrono::seconds(30);  // never reached: every query is answered
  asio::co_spawn(io, serve_answers(server, input.subspan(1)), asio::detached);
  fz::run(io, [&]() -> asio::awaitable<void> {
    p2p::DnsaddrResolver resolver(co_await asio::this_coro::executor, config);
    auto found = co_await resolver.resolve(addr);
    server.close();
    if (!found) co_return;
    check(!found->empty() && found->size() <= config.max_results, "a resolution outside its bounds");
    for (const auto& m : found.value()) {
      check(m.components().front().code != p2p::proto_code::kDnsaddr, "a /dnsaddr left unresolved");
      if ((input[0] & 1) != 0) check(m.peer_id_bytes() == g_other->bytes(), "an address of another peer kept");
    }
  }());
}

TALLOWMAR_FUZZ_SEEDS(dnsaddr) {
  auto txt_answer = [](std::string name, std::vector<std::string> strings) {
    mdns::Message m;
    m.flags = 0x8180;
    m.questions.push_back({name, mdns::rr::kTxt, mdns::rr::kClassIn, false});
    m.answers.push_back({name, mdns::rr::kTxt, mdns::rr::kClassIn, false, 300, mdns::RData{std::move(strings)}});
    return mdns::encode(m).value();
  };
  auto seed = [](std::uint8_t mode, const std::vector<p2p::Bytes>& answers) {
    p2p::Bytes out{mode};
    for (const auto& a : answers) {
      out.push_back(static_cast<std::uint8_t>(a.size() >> 8));
      out.push_back(static_cast<std::uint8_t>(a.size()));
      out.insert(out.end(), a.begin(), a.end());
    }
    return out;
  };
  const auto p = g_other->to_base58();
  write("flat", seed(0, {txt_answer("_dnsaddr.bootstrap.example",
                                    {"dnsaddr=/ip4/192.0.2.1/tcp/4001/p2p/" + p, "dnsaddr=/ip6/2001:db8::1/udp/4001/quic-v1/p2p/" + p,
                                     "unrelated=1"})}));
  write("nested", seed(1, {txt_answer("_dnsaddr.bootstrap.example", {"dnsaddr=/dnsaddr/inner.example/p2p/" + p}),
                           txt_answer("_dnsaddr.inner.example", {"dnsaddr=/ip4/192.0.2.9/tcp/1/p2p/" + p})}));
  write("loop", seed(0, {txt_answer("_dnsaddr.bootstrap.example", {"dnsaddr=/dnsaddr/bootstrap.example"}),
                         txt_answer("_dnsaddr.bootstrap.example", {"dnsaddr=/dnsaddr/bootstrap.example"})}));
}

namespace {

// The reads an AutoNAT peer's message gets: the named peer id and the addresses, each turned into
// the host and port a dial-back would use.
void dial_addresses(const google::protobuf::RepeatedPtrField<std::string>& addrs) {
  for (const auto& raw : addrs) {
    auto a = p2p::Multiaddr::from_bytes(base::as_bytes(raw));
    if (!a) continue;
    check(p2p::Multiaddr::from_bytes(a->to_bytes()).value() == a.value(), "an address reads back as another");
    if (auto hp = a->tcp_host_port()) {
      boost::system::error_code ec;
      (void)asio::ip::make_address(hp->host, ec);
    }
    (void)a->without_peer_id();
  }
}

}  // namespace

// A dial request as the server reads it (first byte even) or a dial response as the client reads
// it (odd), each length-prefixed within the protocol's 8 KiB.
TALLOWMAR_FUZZ_TARGET_INIT(autonat, make_peers) {
  if (input.empty()) return;
  const bool request = (input[0] & 1) == 0;
  asio::io_context io;
  fz::InputStream s(input.subspan(1), 4096);
  fz::run(io, [&]() -> asio::awaitable<void> {
    auto msg = co_await p2p::relay::wire::read_message<p2p::autonat::pb::Message>(s, 8 * 1024);
    if (!msg) co_return;
    if (request) {
      if (!msg->has_dial() || !msg->dial().has_peer()) co_return;
      (void)p2p::PeerId::from_bytes(base::as_bytes(msg->dial().peer().id()));
      dial_addresses(msg->dial().peer().addrs());
    } else if (msg->has_dialresponse()) {
      if (auto a = p2p::Multiaddr::from_bytes(base::as_bytes(msg->dialresponse().addr()))) (void)a->to_string();
    }
  }());
}

TALLOWMAR_FUZZ_SEEDS(autonat) {
  auto framed = [](std::uint8_t mode, const google::protobuf::MessageLite& m) {
    const auto body = m.SerializeAsString();
    p2p::Bytes out{mode};
    const auto prefix = p2p::encode_varint(body.size());
    out.insert(out.end(), prefix.begin(), prefix.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  p2p::autonat::pb::Message req;
  req.set_type(p2p::autonat::pb::Message::DIAL);
  auto* peer = req.mutable_dial()->mutable_peer();
  const auto id = g_other->bytes();
  peer->set_id(id.data(), id.size());
  for (const char* a : {"/ip4/192.0.2.1/tcp/4001", "/ip6/2001:db8::2/tcp/4002", "/ip4/10.0.0.1/tcp/1/p2p-circuit"}) {
    auto b = p2p::Multiaddr::parse(a).value().to_bytes();
    peer->add_addrs(b.data(), b.size());
  }
  write("dial", framed(0, req));
  p2p::autonat::pb::Message resp;
  resp.set_type(p2p::autonat::pb::Message::DIAL_RESPONSE);
  resp.mutable_dialresponse()->set_status(p2p::autonat::pb::Message::OK);
  resp.mutable_dialresponse()->set_statustext("OK");
  auto b = p2p::Multiaddr::parse("/ip4/198.51.100.4/tcp/4001").value().to_bytes();
  resp.mutable_dialresponse()->set_addr(b.data(), b.size());
  write("dial_response", framed(1, resp));
}

// CONNECT then SYNC as either side reads them (4 KiB each), with the addresses CONNECT offers.
TALLOWMAR_FUZZ_TARGET(dcutr) {
  asio::io_context io;
  fz::InputStream s(input, 4096);
  fz::run(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto msg = co_await p2p::relay::wire::read_message<p2p::relay::pb::HolePunch>(s, 4096);
      if (!msg) co_return;
      check(msg->type() == p2p::relay::pb::HolePunch::CONNECT || msg->type() == p2p::relay::pb::HolePunch::SYNC,
            "a hole-punch message of no known type");
      dial_addresses(msg->obsaddrs());
    }
  }());
}

TALLOWMAR_FUZZ_SEEDS(dcutr) {
  p2p::Bytes out;
  for (auto type : {p2p::relay::pb::HolePunch::CONNECT, p2p::relay::pb::HolePunch::SYNC}) {
    p2p::relay::pb::HolePunch m;
    m.set_type(type);
    if (type == p2p::relay::pb::HolePunch::CONNECT) {
      for (const char* a : {"/ip4/192.0.2.1/tcp/4001", "/ip6/2001:db8::5/tcp/4001", "/ip4/0.0.0.0/tcp/1"}) {
        auto parsed = p2p::Multiaddr::parse(a);
        if (!parsed) continue;
        auto b = parsed.value().to_bytes();
        m.add_obsaddrs(b.data(), b.size());
      }
    }
    const auto body = m.SerializeAsString();
    const auto prefix = p2p::encode_varint(body.size());
    out.insert(out.end(), prefix.begin(), prefix.end());
    out.insert(out.end(), body.begin(), body.end());
  }
  write("connect_sync", out);
}
