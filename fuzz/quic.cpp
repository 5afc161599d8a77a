// What a QUIC peer presents: its transport parameters (decoded by ngtcp2 for the handshake the
// agent runs), the libp2p certificate whose extension binds the connection to a peer id, and the
// datagrams themselves, sent to a listening transport of the agent's own. The certificate is
// judged at a fixed instant, so an input means the same on any day.
//
// The datagrams are mostly client Initials that the target protects itself (RFC 9001 section 5:
// keys from the destination connection id, AES-128-GCM, header protection), so that a search
// reaches what the server does with the frames inside (the CRYPTO stream with its ClientHello,
// ACKs, PADDING, CONNECTION_CLOSE and the rest) instead of stopping at the AEAD check; the others
// go out as they are.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstring>

#include "fuzz/fuzz.h"
#include "libs/p2p/quic/tls_cert.h"
#include "libs/p2p/quic/transport.h"
#include "libs/p2p/swarm.h"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using tallowmar::fuzz::check;
using tallowmar::fuzz::Input;

const p2p::Identity* g_server = nullptr;
const p2p::Identity* g_client = nullptr;
void make_identities() {
  g_server = new p2p::Identity(p2p::Identity::generate());
  g_client = new p2p::Identity(p2p::Identity::generate());
}

p2p::Identity copy_of(const p2p::Identity& id) {
  const auto bytes = id.to_protobuf();
  return p2p::Identity::from_protobuf(p2p::ByteView(bytes.expose().data(), bytes.size())).value();
}

constexpr std::array<std::uint8_t, 8> kDcid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
constexpr std::array<std::uint8_t, 8> kScid = {0xc1, 0x01, 0xe2, 0x7a, 0x00, 0x5d, 0x11, 0x42};

// The client's Initial keys for a destination connection id.
struct InitialKeys {
  std::array<std::uint8_t, 16> key, hp;
  std::array<std::uint8_t, 12> iv;
};

std::vector<std::uint8_t> expand_label(const std::vector<std::uint8_t>& secret, std::string_view label, std::size_t n) {
  std::vector<std::uint8_t> info{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  const std::string full = "tls13 " + std::string(label);
  info.push_back(static_cast<std::uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  std::vector<std::uint8_t> out(n);
  gnutls_datum_t key{const_cast<std::uint8_t*>(secret.data()), static_cast<unsigned>(secret.size())};
  gnutls_datum_t in{info.data(), static_cast<unsigned>(info.size())};
  if (gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &key, &in, out.data(), n) != 0) tallowmar::fuzz::broken("HKDF-Expand");
  return out;
}

InitialKeys initial_keys(std::span<const std::uint8_t> dcid) {
  static constexpr std::uint8_t kSalt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                           0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
  std::vector<std::uint8_t> initial(32);
  gnutls_datum_t ikm{const_cast<std::uint8_t*>(dcid.data()), static_cast<unsigned>(dcid.size())};
  gnutls_datum_t salt{const_cast<std::uint8_t*>(kSalt), sizeof kSalt};
  if (gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm, &salt, initial.data()) != 0) tallowmar::fuzz::broken("HKDF-Extract");
  const auto client = expand_label(initial, "client in", 32);
  InitialKeys k;
  auto key = expand_label(client, "quic key", 16), iv = expand_label(client, "quic iv", 12),
       hp = expand_label(client, "quic hp", 16);
  std::copy(key.begin(), key.end(), k.key.begin());
  std::copy(iv.begin(), iv.end(), k.iv.begin());
  std::copy(hp.begin(), hp.end(), k.hp.begin());
  return k;
}

// AES-128 of one block under the header-protection key (CBC with a zero IV is ECB for one block).
std::array<std::uint8_t, 16> hp_mask(const InitialKeys& k, const std::uint8_t* sample) {
  gnutls_cipher_hd_t h;
  std::array<std::uint8_t, 16> zero{}, out{};
  gnutls_datum_t key{const_cast<std::uint8_t*>(k.hp.data()), 16}, iv{zero.data(), 16};
  if (gnutls_cipher_init(&h, GNUTLS_CIPHER_AES_128_CBC, &key, &iv) != 0) tallowmar::fuzz::broken("AES");
  (void)gnutls_cipher_encrypt2(h, sample, 16, out.data(), 16);
  gnutls_cipher_deinit(h);
  return out;
}

std::array<std::uint8_t, 12> nonce(const InitialKeys& k, std::uint32_t pn) {
  auto n = k.iv;
  for (int i = 0; i < 4; ++i) n[11 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
  return n;
}

constexpr std::size_t kMinInitialDatagram = 1200;

// A client Initial carrying `frames` (padded to the minimum datagram size), packet number `pn`.
std::vector<std::uint8_t> protect_initial(const InitialKeys& k, std::span<const std::uint8_t> frames, std::uint32_t pn) {
  std::vector<std::uint8_t> plain(frames.begin(), frames.end());
  const std::size_t header_size = 1 + 4 + 1 + kDcid.size() + 1 + kScid.size() + 1 + 2 + 4;
  if (header_size + plain.size() + 16 < kMinInitialDatagram) plain.resize(kMinInitialDatagram - header_size - 16, 0);
  const std::size_t length = 4 + plain.size() + 16;
  std::vector<std::uint8_t> pkt{0xc3, 0, 0, 0, 1, static_cast<std::uint8_t>(kDcid.size())};
  pkt.insert(pkt.end(), kDcid.begin(), kDcid.end());
  pkt.push_back(static_cast<std::uint8_t>(kScid.size()));
  pkt.insert(pkt.end(), kScid.begin(), kScid.end());
  pkt.push_back(0);  // no token
  pkt.push_back(static_cast<std::uint8_t>(0x40 | (length >> 8)));
  pkt.push_back(static_cast<std::uint8_t>(length));
  const std::size_t pn_at = pkt.size();
  for (int i = 3; i >= 0; --i) pkt.push_back(static_cast<std::uint8_t>(pn >> (8 * i)));
  gnutls_aead_cipher_hd_t aead;
  gnutls_datum_t key{const_cast<std::uint8_t*>(k.key.data()), 16};
  if (gnutls_aead_cipher_init(&aead, GNUTLS_CIPHER_AES_128_GCM, &key) != 0) tallowmar::fuzz::broken("AES-GCM");
  const auto n = nonce(k, pn);
  std::vector<std::uint8_t> sealed(plain.size() + 16);
  std::size_t sealed_len = sealed.size();
  if (gnutls_aead_cipher_encrypt(aead, n.data(), n.size(), pkt.data(), pkt.size(), 16, plain.data(), plain.size(),
                                 sealed.data(), &sealed_len) != 0)
    tallowmar::fuzz::broken("AES-GCM encryption");
  gnutls_aead_cipher_deinit(aead);
  pkt.insert(pkt.end(), sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(sealed_len));
  const auto mask = hp_mask(k, pkt.data() + pn_at + 4);
  pkt[0] ^= mask[0] & 0x0f;
  for (int i = 0; i < 4; ++i) pkt[pn_at + i] ^= mask[1 + i];
  return pkt;
}

// The frames of a client Initial: what protect_initial put in, for the seeds.
std::optional<std::vector<std::uint8_t>> open_initial(std::span<const std::uint8_t> pkt) {
  if (pkt.size() < 7 || (pkt[0] & 0xf0) != 0xc0) return std::nullopt;
  std::size_t at = 5;
  const std::size_t dcid_len = pkt[at++];
  if (at + dcid_len >= pkt.size()) return std::nullopt;
  const auto dcid = pkt.subspan(at, dcid_len);
  at += dcid_len;
  at += 1 + pkt[at];  // source connection id
  if (at >= pkt.size() || pkt[at] != 0) return std::nullopt;  // a token
  ++at;
  std::size_t length = pkt[at] & 0x3f;
  const std::size_t varint_len = std::size_t{1} << (pkt[at] >> 6);
  for (std::size_t i = 1; i < varint_len; ++i) length = (length << 8) | pkt[at + i];
  at += varint_len;
  const std::size_t pn_at = at;
  if (pn_at + length > pkt.size() || length < 20) return std::nullopt;
  const auto k = initial_keys(dcid);
  std::vector<std::uint8_t> header(pkt.begin(), pkt.begin() + static_cast<std::ptrdiff_t>(pn_at + 4));
  const auto mask = hp_mask(k, pkt.data() + pn_at + 4);
  header[0] ^= mask[0] & 0x0f;
  const std::size_t pn_len = (header[0] & 3) + 1;
  header.resize(pn_at + pn_len);
  std::uint32_t pn = 0;
  for (std::size_t i = 0; i < pn_len; ++i) {
    header[pn_at + i] ^= mask[1 + i];
    pn = (pn << 8) | header[pn_at + i];
  }
  const auto sealed = pkt.subspan(pn_at + pn_len, length - pn_len);
  gnutls_aead_cipher_hd_t aead;
  gnutls_datum_t key{const_cast<std::uint8_t*>(k.key.data()), 16};
  if (gnutls_aead_cipher_init(&aead, GNUTLS_CIPHER_AES_128_GCM, &key) != 0) return std::nullopt;
  const auto n = nonce(k, pn);
  std::vector<std::uint8_t> plain(sealed.size());
  std::size_t plain_len = plain.size();
  const int rc = gnutls_aead_cipher_decrypt(aead, n.data(), n.size(), header.data(), header.size(), 16, sealed.data(),
                                            sealed.size(), plain.data(), &plain_len);
  gnutls_aead_cipher_deinit(aead);
  if (rc != 0) return std::nullopt;
  plain.resize(plain_len);
  while (!plain.empty() && plain.back() == 0) plain.pop_back();  // the padding: the target adds it again
  return plain;
}

// The datagrams of one input: a kind byte (bit 0: as it stands, else the frames of a protected
// Initial), two bytes of length, then the bytes; at most 16.
struct Datagram {
  bool raw;
  Input bytes;
};
std::vector<Datagram> datagrams(Input in) {
  std::vector<Datagram> out;
  while (in.size() >= 3 && out.size() < 16) {
    const std::size_t n = std::min<std::size_t>((std::size_t{in[1]} << 8) | in[2], std::min<std::size_t>(in.size() - 3, 1400));
    out.push_back({(in[0] & 1) != 0, in.subspan(3, n)});
    in = in.subspan(3 + n);
  }
  return out;
}

// Runs everything that is ready, until nothing is: the datagrams sent on loopback are already in
// the listener's socket, so that is when the transport has read them all.
void settle(asio::io_context& io) {
  for (int i = 0; i < 10000; ++i) {
    io.restart();
    if (io.poll() == 0) return;
  }
}

// A swarm with a QUIC listener on loopback, and the port it took.
struct Server {
  std::shared_ptr<p2p::Swarm> swarm;
  std::shared_ptr<p2p::quic::QuicTransport> quic;
  udp::endpoint at;
};

Server listen(asio::io_context& io) {
  Server s;
  s.swarm = p2p::Swarm::create(io.get_executor(), copy_of(*g_server));
  s.quic = p2p::quic::QuicTransport::attach(s.swarm);
  std::optional<base::Result<p2p::Multiaddr>> bound;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    bound = co_await s.swarm->listen(p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1").value());
  }, asio::detached);
  settle(io);
  check(bound.has_value() && bound->ok(), "no QUIC listener on loopback");
  const auto& addr = *bound;
  for (const auto& c : addr->components())
    if (c.code == p2p::proto_code::kUdp) s.at = udp::endpoint(asio::ip::make_address("127.0.0.1"), (c.value[0] << 8) | c.value[1]);
  return s;
}

void serve_datagrams(Input rest) {
  asio::io_context io;
  auto server = listen(io);
  udp::socket client(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  static const InitialKeys keys = initial_keys(kDcid);
  std::uint32_t pn = 0;
  for (const auto& d : datagrams(rest)) {
    const auto bytes = d.raw ? std::vector<std::uint8_t>(d.bytes.begin(), d.bytes.end()) : protect_initial(keys, d.bytes, pn++);
    boost::system::error_code ec;
    client.send_to(asio::buffer(bytes), server.at, 0, ec);
    settle(io);
  }
  const auto stats = server.quic->stats();
  check(stats.connections <= 1 && stats.handshakes_in_progress <= 1, "one client holds more than one connection");
  server.swarm->close();
  client.close();
  settle(io);
}

}  // namespace

// First byte: 0 or 1 the transport parameters of a ClientHello or of EncryptedExtensions, 2 a
// certificate, 3 datagrams to a listener.
TALLOWMAR_FUZZ_TARGET_INIT(quic, make_identities) {
  if (input.empty()) return;
  const auto rest = input.subspan(1);
  switch (input[0] % 4) {
    case 3:
      serve_datagrams(rest);
      break;
    case 0:
    case 1: {
      ngtcp2_transport_params params{};
      const auto type = input[0] % 4 == 0 ? NGTCP2_TRANSPORT_PARAMS_TYPE_CLIENT_HELLO
                                          : NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS;
      (void)ngtcp2_decode_transport_params(&params, type, rest.data(), rest.size());
      break;
    }
    default: {
      using namespace std::chrono;
      const auto at = system_clock::time_point(seconds(1'798'761'600));  // 2027-01-01
      auto peer = p2p::quic::verify_certificate(p2p::ByteView(rest.data(), rest.size()), at);
      (void)peer;
      (void)p2p::quic::certificate_spki(p2p::ByteView(rest.data(), rest.size()));
      break;
    }
  }
}

TALLOWMAR_FUZZ_SEEDS(quic) {
  using namespace std::chrono;
  p2p::quic::CertificateOptions valid;  // around the instant the target judges at
  valid.not_before = system_clock::time_point(seconds(1'767'225'600));  // 2026-01-01
  valid.not_after = system_clock::time_point(seconds(2'082'758'400));   // 2036-01-01
  auto cert = p2p::quic::make_certificate(p2p::Identity::generate(), valid);
  if (!cert) tallowmar::fuzz::broken("no certificate for the seeds");
  p2p::Bytes seed{2};
  seed.insert(seed.end(), cert->der.begin(), cert->der.end());
  write("certificate", seed);
  // Transport parameters as a client would send them, written by ngtcp2 itself.
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_data = 1 << 20;
  params.initial_max_streams_bidi = 256;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
  std::uint8_t buf[512];
  auto n = ngtcp2_encode_transport_params(buf, sizeof buf, NGTCP2_TRANSPORT_PARAMS_TYPE_CLIENT_HELLO, &params);
  if (n > 0) {
    p2p::Bytes tp{0};
    tp.insert(tp.end(), buf, buf + n);
    write("client_params", tp);
  }
  // A real client's first flight: our own transport dials a socket of the seed writer's, whose
  // first datagram is opened back into its frames.
  asio::io_context io;
  udp::socket sink(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto swarm = p2p::Swarm::create(io.get_executor(), copy_of(*g_client));
  auto quic = p2p::quic::QuicTransport::attach(swarm);
  const auto target = "/ip4/127.0.0.1/udp/" + std::to_string(sink.local_endpoint().port()) + "/quic-v1/p2p/" +
                      g_server->peer_id().to_base58();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await swarm->dial(p2p::Multiaddr::parse(target).value()); },
                 asio::detached);
  std::vector<std::uint8_t> first(2048);
  udp::endpoint from;
  std::size_t got = 0;
  bool done = false;
  sink.async_receive_from(asio::buffer(first), from, [&](boost::system::error_code ec, std::size_t n) {
    if (!ec) got = n;
    done = true;
  });
  while (!done && io.run_one_for(std::chrono::seconds(10))) {
  }
  first.resize(got);
  auto frames = open_initial(first);
  if (!frames) tallowmar::fuzz::broken("the client's first datagram did not open as an Initial");
  p2p::Bytes initial{3, 0, static_cast<std::uint8_t>(frames->size() >> 8), static_cast<std::uint8_t>(frames->size())};
  initial.insert(initial.end(), frames->begin(), frames->end());
  write("client_initial", initial);
  // The same ClientHello, then a raw datagram naming the connection (a short header that decrypts
  // to nothing), then a CONNECTION_CLOSE in an Initial.
  const p2p::Bytes short_header = {0x40, kDcid[0], kDcid[1], kDcid[2], kDcid[3], kDcid[4], kDcid[5], kDcid[6], kDcid[7],
                                   0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d,
                                   0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13};
  initial.push_back(1);
  initial.push_back(0);
  initial.push_back(static_cast<std::uint8_t>(short_header.size()));
  initial.insert(initial.end(), short_header.begin(), short_header.end());
  const p2p::Bytes close_frame = {0x1c, 0x00, 0x00, 0x00};  // CONNECTION_CLOSE: no error, frame 0, no reason
  initial.insert(initial.end(), {0, 0, static_cast<std::uint8_t>(close_frame.size())});
  initial.insert(initial.end(), close_frame.begin(), close_frame.end());
  write("client_initial_close", initial);
  swarm->close();
}
