/*
 * Carries the swarm's connections over QUIC, with ngtcp2 as the protocol engine and GnuTLS for the
 * handshake. Each UDP socket runs a receive loop that routes a datagram by its destination
 * connection id: a known id goes to its connection, an unknown one may start an inbound connection
 * or draw a Retry. While ngtcp2 reads a packet, its callbacks fill per-stream state and wake the
 * coroutines waiting on it; writers only queue bytes and post a flush, which builds and sends the
 * packets. A connection is handed to the swarm once its handshake has proved a peer id, and
 * terminate() is where it gives back its ids and counts. None of this state is locked, so the code
 * must not run on two threads at once.
 */
#include "libs/p2p/quic/transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <deque>
#include <map>

#include "libs/async/no_throw.h"
#include "libs/p2p/quic/tls_cert.h"

namespace p2p::quic {
namespace {

using asio::ip::udp;
using ::async::kNoThrow;
// Short-header packets do not carry the length of their connection id, so dispatch() has to tell
// the decoder this number, and the ids we hand out must have this length.
constexpr std::size_t kCidLen = 16;
// More than a UDP payload can hold, so a received datagram is not cut short.
constexpr std::size_t kMaxDatagram = 65536;
// Upper bound for a packet we build; flush() narrows it to what the path currently takes.
constexpr std::size_t kPacketBuf = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
// Bytes a writer may have queued or in flight on one stream before write() waits for acks.
constexpr std::uint64_t kMaxUnacked = 1024 * 1024;
// Packets sent in one go before the rest is posted behind other work (reads, TCP, timers).
constexpr int kPacketsPerFlush = 64;
// TLS 1.3 only, the AEADs QUIC defines, no middlebox-compatibility records (QUIC has none).
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

// A steady clock, because ngtcp2 needs times that do not run backwards. Connection timers and the
// age of Retry tokens both use it, so their values can be compared.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Gives the same three-part form that is_quic_address() accepts, so the result can be listened on
// or dialled as it is.
Multiaddr quic_addr(const udp::endpoint& ep) {
  auto ip = ep.address();
  std::string text = ip.is_v4() ? "/ip4/" + ip.to_string() : "/ip6/" + ip.to_string();
  return Multiaddr::parse(text + "/udp/" + std::to_string(ep.port()) + "/quic-v1").value();
}

// A connection id as a map key without a heap allocation per packet.
struct CidKey {
  // Bytes past `n` stay zero, so equal ids compare equal over the whole array. Ids that differ
  // only by trailing zeros, such as {1} and {1, 0}, are told apart by `n`.
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> b{};
  std::uint8_t n = 0;
  // `len` must be at most NGTCP2_MAX_CIDLEN; the copy does not check it.
  CidKey(const std::uint8_t* data, std::size_t len) : n(static_cast<std::uint8_t>(len)) {
    std::memcpy(b.data(), data, len);
  }
  auto operator<=>(const CidKey&) const = default;
};

struct Endpoint;
struct Conn;

// State of one stream, shared by the connection's map, the Stream handle and, as a raw pointer,
// ngtcp2. The map entry keeps that raw pointer valid until stream_close_cb erases it.
struct StreamState {
  explicit StreamState(const asio::any_io_executor& ex, std::int64_t stream_id) : id(stream_id), wake(ex) {
    // The timer serves as an event: with an expiry that never comes, a wait ends only when
    // notify() cancels it.
    wake.expires_at(std::chrono::steady_clock::time_point::max());
  }
  std::int64_t id;
  Bytes inbox;
  // Read position in `inbox`. A partial read moves this instead of shifting the remaining bytes.
  std::size_t inbox_pos = 0;
  // `remote_fin` is the peer's end of data, `reset` an abort from either side, `closed` means
  // ngtcp2 has finished with the stream. `local_fin` records that we want to end our side,
  // `fin_sent` that the end has gone into a packet. `detached` means the Stream handle is gone and
  // nobody will read.
  bool remote_fin = false, reset = false, closed = false, local_fin = false, fin_sent = false, detached = false;
  // Our data from `chunk_base` on, kept until acknowledged: the library does not copy it.
  std::deque<Bytes> chunks;
  // Offsets from the start of the stream, with `sent` never above `total`. After writes of 100 and
  // 50 bytes, with 120 sent and 100 acknowledged, the first chunk is freed: chunk_base 100, acked
  // 100, sent 120, total 150.
  std::uint64_t chunk_base = 0, sent = 0, total = 0, acked = 0;
  asio::steady_timer wake;
  // A notify with nobody waiting leaves no trace, so a waiter must check the state before it waits
  // and again after it wakes.
  void notify() { wake.cancel(); }
  // True also when all data is out but the end of the stream is not, so a bare FIN still gets
  // sent.
  bool has_pending() const { return !closed && !reset && (sent < total || (local_fin && !fin_sent)); }
};

// One UDP socket and the connections reached through it. Endpoint and Conn hold each other by
// shared_ptr; terminate() breaks that cycle by taking the connection's ids out of `conns`.
struct Endpoint : std::enable_shared_from_this<Endpoint> {
  Endpoint(const asio::any_io_executor& ex, QuicTransport::Impl* owner_, bool accepts_)
      : socket(ex), owner(owner_), accepts(accepts_) {}
  udp::socket socket;
  // Read back after bind, so it holds the real port even when port 0 was asked for. path_from()
  // gives it to ngtcp2 as our side of the path.
  udp::endpoint local;
  QuicTransport::Impl* owner;  // cleared when the transport goes
  // False for sockets made only for dialling: there a packet with an unknown id is dropped, not
  // taken as a new connection.
  bool accepts;
  // A connection has one entry for each id it currently answers to, so the same Conn can appear
  // several times.
  std::map<CidKey, std::shared_ptr<Conn>> conns;
  asio::awaitable<void> receive_loop();
  void dispatch(const std::uint8_t* data, std::size_t len, const udp::endpoint& from);
  // The sockets are made non-blocking when they are opened, so a full buffer returns an error here
  // instead of stalling the executor.
  void send(const std::uint8_t* data, std::size_t len, const udp::endpoint& to) {
    boost::system::error_code ec;
    // A full socket buffer loses the datagram, which QUIC's loss recovery resends.
    socket.send_to(asio::buffer(data, len), to, 0, ec);
  }
  // Also ends the pending receive, which lets receive_loop() finish and release the endpoint.
  void close() {
    boost::system::error_code ec;
    socket.close(ec);
  }
};

}  // namespace

// Endpoints and connections point back here with raw pointers. Before it goes, connections must be
// terminated, since terminate() changes the counters here, and each endpoint's `owner` must be
// cleared; QuicTransport::close() does both.
struct QuicTransport::Impl {
  Impl(std::shared_ptr<Swarm> s, Config c) : ex(s->executor()), swarm(s), config(c) {
    randombytes_buf(token_secret.data(), token_secret.size());
  }
  asio::any_io_executor ex;
  // Weak, because attach() gives the transport to the swarm and a strong reference back could keep
  // both alive.
  std::weak_ptr<Swarm> swarm;
  Config config;
  gnutls_certificate_credentials_t cred = nullptr;
  std::vector<std::shared_ptr<Endpoint>> listeners;
  // Sockets for dialling, at most one per address family, made when first needed and when no
  // listener of that family exists.
  std::shared_ptr<Endpoint> dial_v4, dial_v6;
  // `pending_inbound` covers inbound connections until their handshake ends. `connections` covers
  // both directions, from the Conn constructor to terminate().
  std::size_t pending_inbound = 0, connections = 0;
  // Handshakes in progress per source address, those from sources a Retry token proved apart: a
  // spoofer can fill an address's unproven share, never its validated one.
  std::map<std::string, std::size_t> pending_by_address, validated_by_address;
  // `dropped` takes in undecodable and unexpected datagrams, refused connections, failed inbound
  // set-ups and Retry packets that could not be built.
  std::uint64_t dropped = 0, retries = 0;
  // Keys the Retry tokens; made fresh for each transport and never stored, so a token is good only
  // with the transport that issued it.
  std::array<std::uint8_t, 32> token_secret{};
  bool closed = false;
  std::string init_error;
  base::Result<void> init(const Identity& id);
  std::shared_ptr<Endpoint> endpoint_for(bool v4);
  void accept_new(Endpoint& ep, const ngtcp2_pkt_hd& hd, const std::uint8_t* data, std::size_t len,
                  const udp::endpoint& from);
  void send_retry(Endpoint& ep, const ngtcp2_pkt_hd& hd, const udp::endpoint& from);
  void established(std::shared_ptr<Conn> c);
  void end_pending(Conn& c);
  ~Impl() {
    if (cred) gnutls_certificate_free_credentials(cred);
    // A plain memset just before destruction could be optimised away; this one is not.
    sodium_memzero(token_secret.data(), token_secret.size());
  }
};

namespace {

// One QUIC connection, client or server. It must be held by a shared_ptr and set up in order:
// create `conn`, call setup_tls(), register the ids with add_cid(), and only then read or write
// packets. ngtcp2 and GnuTLS keep raw pointers into it, so it must not move.
struct Conn final : MuxedConnection, std::enable_shared_from_this<Conn> {
  Conn(QuicTransport::Impl& t, std::shared_ptr<Endpoint> endpoint, udp::endpoint remote_ep, bool is_server)
      : ex(t.ex),
        transport(&t),
        ep(std::move(endpoint)),
        remote(remote_ep),
        server(is_server),
        timer(t.ex),
        handshake_wake(t.ex),
        accept_wake(t.ex),
        open_wake(t.ex) {
    // These three are events like StreamState::wake; only `timer` measures real time.
    for (auto* tm : {&handshake_wake, &accept_wake, &open_wake}) tm->expires_at(std::chrono::steady_clock::time_point::max());
    // The TLS glue finds the ngtcp2 connection through this. `conn` is looked up at call time, so
    // it may still be null here.
    ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Conn*>(r->user_data)->conn; };
    ref.user_data = this;
    // Undone only in terminate(), so a Conn given up during set-up must still be terminated or it
    // keeps its place under max_connections.
    ++transport->connections;
  }
  // terminate() leaves both library objects in place; they last until the final reference goes.
  // Either can be null if set-up failed early.
  ~Conn() override {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }

  // MuxedConnection
  asio::awaitable<base::Result<std::shared_ptr<ByteStream>>> open() override;
  asio::awaitable<base::Result<std::shared_ptr<ByteStream>>> accept() override;
  void close() override;
  const std::string& close_reason() const override { return reason; }
  // Valid only after the certificate check has filled `peer`, that is for any connection whose
  // handshake is done.
  const PeerId& remote_peer() const override { return *peer; }
  std::size_t stream_count() const override { return streams.size(); }
  // Moves when a stream opens or closes, not when data passes on one.
  std::chrono::steady_clock::time_point last_stream_activity() const override { return last_activity; }

  base::Result<void> setup_tls();
  void on_packet(const std::uint8_t* data, std::size_t len, const udp::endpoint& from);
  void flush();
  // Merges requests: ten writes in a row cause one flush. It is posted, not called, because some
  // callers are ngtcp2 callbacks, and ngtcp2 must not be asked to write packets from inside one.
  void schedule_flush() {
    if (flush_posted || closed) return;
    flush_posted = true;
    asio::post(ex, [self = shared_from_this()] {
      // Cleared first, so that flush() can post the next round when it stops at its packet limit.
      self->flush_posted = false;
      self->flush();
    });
  }
  void arm_timer();
  void send_close(const ngtcp2_connection_close_error& ccerr);
  void terminate(std::string why);
  // Keeps `cids` and the endpoint's map in step. terminate() unregisters by walking `cids`, so an
  // id put only in the map would keep the connection alive and reachable.
  void add_cid(const std::uint8_t* data, std::size_t len) {
    cids.emplace_back(data, len);
    ep->conns.emplace(cids.back(), shared_from_this());
  }
  // The path points into `remote_storage` and the endpoint's `local`, so both must outlive its
  // use.
  ngtcp2_path path_from(const udp::endpoint& from, sockaddr_storage& remote_storage) {
    std::memcpy(&remote_storage, from.data(), from.size());
    ngtcp2_path p{};
    p.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(ep->local.data()));
    p.local.addrlen = static_cast<ngtcp2_socklen>(ep->local.size());
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_storage);
    p.remote.addrlen = static_cast<ngtcp2_socklen>(from.size());
    return p;
  }
  StreamState& new_stream(std::int64_t id) {
    auto st = std::make_shared<StreamState>(ex, id);
    streams[id] = st;
    // Lets the stream callbacks reach the state without a lookup. The pointer is borrowed from the
    // `streams` entry made just above.
    ngtcp2_conn_set_stream_user_data(conn, id, st.get());
    last_activity = std::chrono::steady_clock::now();
    return *st;
  }
  // The woken coroutines look at `closed` to learn why, so terminate() sets that before calling
  // this.
  void wake_all() {
    for (auto& [id, s] : streams) s->notify();
    handshake_wake.cancel();
    accept_wake.cancel();
    open_wake.cancel();
  }

  asio::any_io_executor ex;
  QuicTransport::Impl* transport;
  std::shared_ptr<Endpoint> ep;
  udp::endpoint remote;
  bool server;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  // `expected` comes from a dialled address that names a peer and is empty otherwise. `peer` is
  // filled only by a certificate that passed the checks.
  std::optional<PeerId> expected, peer;
  // ngtcp2 reports just that TLS failed; this keeps the actual cause, and on_packet() prefers it
  // as the close reason.
  std::string verify_error;
  std::vector<CidKey> cids;
  asio::steady_timer timer, handshake_wake, accept_wake, open_wake;
  // `counted_pending` is true while this inbound connection is included in the transport's
  // handshake counters, so that end_pending() takes it out once.
  bool handshake_done = false, closed = false, flush_posted = false, counted_pending = false;
  // Whether the remote has shown it receives at its address (a Retry token, or the end of the
  // handshake); until then each datagram it sent allows one back, so a spoofed source gets at
  // most one datagram for each it is made to send.
  bool address_validated = true, validated_by_token = false;
  // Counts datagrams, not bytes: after three received and two sent, one more may go. It no longer
  // matters once `address_validated` is true.
  std::size_t send_budget = 0;
  bool may_send() const { return address_validated || send_budget > 0; }
  void spent_one() {
    if (!address_validated) --send_budget;
  }
  std::string reason;
  // Ordered by id, so flush() looks at the lowest-numbered stream first.
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  // Streams the peer opened that accept() has not handed out yet. Its own references keep a stream
  // readable even if it closes before anyone accepts it.
  std::deque<std::shared_ptr<StreamState>> backlog;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
};

Conn* conn_of(void* user_data) { return static_cast<Conn*>(user_data); }

// The handle given to users. It holds the connection as well as the stream state, so buffered data
// can still be read after the stream or connection has closed.
class Stream final : public ByteStream {
 public:
  Stream(std::shared_ptr<Conn> c, std::shared_ptr<StreamState> s) : c_(std::move(c)), s_(std::move(s)) {}
  ~Stream() override {
    // Once either is closed there is nothing left to tell ngtcp2 about this stream.
    if (s_->closed || c_->closed) return;
    // From here recv_stream_data_cb returns credit for incoming bytes instead of storing them.
    s_->detached = true;
    // Whatever the peer still sends is of no use to anyone; what we wrote and finished still gets
    // delivered (the buffers stay with the connection until acknowledged), what we did not finish
    // is reset.
    if (s_->local_fin)
      ngtcp2_conn_shutdown_stream_read(c_->conn, s_->id, 0);
    else
      ngtcp2_conn_shutdown_stream(c_->conn, s_->id, 0);
    c_->schedule_flush();
  }

  // Buffered bytes come before any end or error, so data that arrived ahead of a FIN, a reset or a
  // close is still delivered. A result of 0 stands for the end of the stream, so `out` should not
  // be empty.
  asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    // Own references, because the Stream object may be destroyed while this coroutine is
    // suspended.
    auto c = c_;
    auto s = s_;
    for (;;) {
      if (s->inbox_pos < s->inbox.size()) {
        // With 10 bytes waiting and room for 4, successive calls return 4, 4 and 2; the last one
        // clears the inbox.
        std::size_t n = std::min(out.size(), s->inbox.size() - s->inbox_pos);
        std::memcpy(out.data(), s->inbox.data() + s->inbox_pos, n);
        s->inbox_pos += n;
        if (s->inbox_pos == s->inbox.size()) {
          s->inbox.clear();
          s->inbox_pos = 0;
        }
        if (!c->closed && !s->closed) {
          // Credit goes back as the reader takes bytes, not as they arrive, so a fast sender is
          // held to the window. The stream and the connection have separate windows and both must
          // be extended.
          ngtcp2_conn_extend_max_stream_offset(c->conn, s->id, n);
          ngtcp2_conn_extend_max_offset(c->conn, n);
          // The new limits reach the peer only inside a packet.
          c->schedule_flush();
        }
        co_return n;
      }
      // Tested before the closed states, so a stream that ended properly still reads as ended if
      // the connection has closed since.
      if (s->remote_fin) co_return std::size_t{0};
      if (s->reset) co_return base::Error{"stream reset"};
      if (s->closed || c->closed) co_return base::Error{"connection closed: " + c->reason};
      co_await s->wake.async_wait(kNoThrow);
      s->wake.expires_at(std::chrono::steady_clock::time_point::max());
    }
  }

  // Success means the data is queued, not that the peer has it. Queued data is cut into packets
  // later by flush().
  asio::awaitable<base::Result<void>> write(ByteView data) override {
    auto c = c_;
    auto s = s_;
    if (s->reset || s->closed || c->closed) co_return base::Error{"stream closed"};
    if (s->local_fin) co_return base::Error{"write after close"};
    if (data.empty()) co_return base::Result<void>{};
    // Copied, since ngtcp2 refers to these bytes until they are acknowledged, long after the
    // caller's view may be gone.
    s->chunks.emplace_back(data.begin(), data.end());
    s->total += data.size();
    c->schedule_flush();
    // Checked after queueing, so one write can pass the limit by its own size. A write of
    // 1,500,000 bytes on a fresh stream returns once 451,424 are acknowledged, leaving exactly
    // 1,048,576 outstanding.
    while (s->total - s->acked > kMaxUnacked) {
      if (s->reset || s->closed || c->closed) co_return base::Error{"stream closed"};
      co_await s->wake.async_wait(kNoThrow);
      s->wake.expires_at(std::chrono::steady_clock::time_point::max());
    }
    co_return base::Result<void>{};
  }

  // Only marks the end; flush() sends the FIN after the data queued before it. A repeated call
  // does nothing.
  asio::awaitable<void> close_write() override {
    if (s_->local_fin || s_->reset || s_->closed || c_->closed) co_return;
    s_->local_fin = true;
    c_->schedule_flush();
  }

  void reset() override {
    if (s_->reset || s_->closed || c_->closed) return;
    // Stops queued data too, because has_pending() is false from now on.
    s_->reset = true;
    ngtcp2_conn_shutdown_stream(c_->conn, s_->id, 0);
    // Wakes a reader or a writer waiting on this stream so that it returns an error.
    s_->notify();
    c_->schedule_flush();
  }

 private:
  std::shared_ptr<Conn> c_;
  std::shared_ptr<StreamState> s_;
};

// --- ngtcp2 callbacks -------------------------------------------------------------------------

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

// ngtcp2 asks for another id that the peer may use for us. It is in the endpoint's map before this
// returns, so it is routable before the peer can hear of it.
int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user_data) {
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  conn_of(user_data)->add_cid(cid->data, cidlen);
  return 0;
}

// A retired id leaves both places add_cid() put it, so later packets that carry it count as
// unknown.
int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto* c = conn_of(user_data);
  CidKey key(cid->data, cid->datalen);
  std::erase(c->cids, key);
  // The last reference may be this map entry: the caller holds one of its own (on_packet, timers).
  c->ep->conns.erase(key);
  return 0;
}

// Failing here makes ngtcp2_conn_read_pkt() fail in turn, and on_packet() then closes the
// connection with `verify_error` as the reason.
int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
  auto* c = conn_of(user_data);
  // The client's certificate arrives with its last flight; without a verified one we stop here.
  if (!c->peer) {
    if (c->verify_error.empty()) c->verify_error = "peer presented no certificate";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->handshake_done = true;
  c->address_validated = true;  // the client's Finished came back under keys only we sent it
  // Only wakes the waiter. dial() or the coroutine from accept_new() then hands the connection to
  // the swarm, outside the library's callback.
  c->handshake_wake.cancel();
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void*, void* stream_user_data) {
  auto* s = static_cast<StreamState*>(stream_user_data);
  if (!s || s->detached) {
    // Nobody reads it: give the credit straight back so the connection window does not shrink.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  // ngtcp2 delivers stream data in order and without gaps, so appending is enough.
  s->inbox.insert(s->inbox.end(), data, data + len);
  // The end may come with no data at all, so it is noted whatever `len` is.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->remote_fin = true;
  s->notify();
  return 0;
}

int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* user_data) {
  auto* c = conn_of(user_data);
  if (!ngtcp2_is_bidi_stream(id)) return 0;  // libp2p opens none; ignored, and the library discards their data
  // Attaches the state before ngtcp2 delivers the stream's first data, which therefore finds a
  // place to go.
  auto& st = c->new_stream(id);
  c->backlog.push_back(c->streams[st.id]);
  c->accept_wake.cancel();
  return 0;
}

int stream_close_cb(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, void* user_data,
                    void* stream_user_data) {
  auto* c = conn_of(user_data);
  if (auto* s = static_cast<StreamState*>(stream_user_data)) {
    s->closed = true;
    s->notify();
  }
  // The low bit of a stream id names its opener: 0 for the client, 1 for the server. On a server,
  // id 4 gives 0 != 1 and is the peer's, while id 5 gives 1 != 1 and is ours.
  bool remote_opened = (id & 1) != (c->server ? 1 : 0);
  // Gives the peer a new stream for the one that ended; without this it would run out after
  // `max_streams` in all.
  if (remote_opened && ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  // Drops the map's reference only; a Stream handle or the backlog may still hold the state and
  // read what is buffered.
  c->streams.erase(id);
  c->last_activity = std::chrono::steady_clock::now();
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t, void*, void* stream_user_data) {
  if (auto* s = static_cast<StreamState*>(stream_user_data)) {
    // One flag covers both directions, so a reset of the peer's sending side also ends our
    // writing.
    s->reset = true;
    s->notify();
  }
  return 0;
}

int stream_stop_sending_cb(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void* stream_user_data) {
  if (auto* s = static_cast<StreamState*>(stream_user_data)) {
    // The peer no longer wants our data. As above, this ends the stream for reading too, once the
    // inbox is empty.
    s->reset = true;
    s->notify();
  }
  return 0;
}

int acked_cb(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t datalen, void*, void* stream_user_data) {
  auto* s = static_cast<StreamState*>(stream_user_data);
  if (!s) return 0;
  // The new mark is the end of the acknowledged range; it is never moved back.
  s->acked = std::max(s->acked, offset + datalen);
  // A chunk is freed only when wholly acknowledged, as ngtcp2 may resend from any part of it. With
  // chunks of 100 and 50 and 120 acknowledged, the first goes, chunk_base becomes 100, and the
  // second stays because 150 is above 120.
  while (!s->chunks.empty() && s->chunk_base + s->chunks.front().size() <= s->acked) {
    s->chunk_base += s->chunks.front().size();
    s->chunks.pop_front();
  }
  // For a writer waiting in write(). A reader on the same timer wakes as well and simply checks
  // again.
  s->notify();
  return 0;
}

// The peer has allowed more data on a stream that flush() may have given up on, so another flush
// is due.
int extend_stream_data_cb(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void*) {
  conn_of(user_data)->schedule_flush();
  return 0;
}

// Lets open() try again after the peer has raised its stream limit.
int extend_streams_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
  conn_of(user_data)->open_wake.cancel();
  return 0;
}

// Packet protection and the TLS exchange are left to ngtcp2's own crypto helpers; ids, streams and
// acknowledgements go to the callbacks above. Only a client starts the handshake or can receive a
// Retry, hence the split by role.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server)
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.stream_stop_sending = stream_stop_sending_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.extend_max_stream_data = extend_stream_data_cb;
  cb.extend_max_local_streams_bidi = extend_streams_cb;
  return cb;
}

void fill_settings(const Config& config, bool server, ngtcp2_settings& s, ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  ngtcp2_transport_params_default(&p);
  // Must come from the same clock as the times later given to this connection.
  s.initial_ts = now_ts();
  s.handshake_timeout = static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                         server ? config.inbound_handshake_timeout : config.handshake_timeout)
                                                         .count());
  // The ceilings equal the initial credits below, so the windows start at their full size.
  s.max_window = config.connection_window_bytes;
  s.max_stream_window = config.stream_window_bytes;
  p.initial_max_stream_data_bidi_local = config.stream_window_bytes;
  p.initial_max_stream_data_bidi_remote = config.stream_window_bytes;
  // No credit and, below, no count for unidirectional streams: this transport uses bidirectional
  // ones only.
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = config.connection_window_bytes;
  p.initial_max_streams_bidi = config.max_streams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(config.idle_timeout).count());
  // Asks the peer to stay on its address; our packets go to the `remote` fixed at creation.
  p.disable_active_migration = 1;
}

// The certificate check for both sides: exactly one certificate, valid for the libp2p handshake,
// naming the peer we meant to reach when we dialled one.
int verify_peer(gnutls_session_t session) {
  // setup_tls() stored the address of the connection's `ref` in the session; this is the way back
  // to the Conn. A non-zero return from here fails the handshake.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<Conn*>(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n != 1) {
    c->verify_error = n == 0 ? "peer presented no certificate" : "peer presented a certificate chain";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  auto id = verify_certificate(ByteView(certs[0].data, certs[0].size));
  if (!id) {
    c->verify_error = "peer certificate refused: " + id.error();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  // With no expected peer, any valid identity is accepted, and the caller learns who it was from
  // `peer`.
  if (c->expected && !(id.value() == *c->expected)) {
    c->verify_error = "remote proved to be " + id.value().to_base58() + ", not " + c->expected->to_base58();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  // Set last, so a filled `peer` means that all the checks passed; handshake_completed_cb relies
  // on that.
  c->peer = id.value();
  return 0;
}

// Needs `conn` to exist already, since the session is attached to it at the end. Once `rc` is
// negative the remaining steps that can fail are skipped. A session left from a failed set-up is
// freed by the destructor.
base::Result<void> Conn::setup_tls() {
  // QUIC does not use the TLS EndOfEarlyData message, hence the last flag.
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rc = gnutls_init(&tls, flags); rc < 0) return base::Error{std::string("TLS: ") + gnutls_strerror(rc)};
  const char* err = nullptr;
  int rc = gnutls_priority_set_direct(tls, kPriority, &err);
  if (rc >= 0) rc = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, transport->cred);
  // A TLS server does not ask for a certificate by default, but the client's peer id can be learnt
  // only from one.
  if (rc >= 0 && server) gnutls_certificate_server_set_request(tls, GNUTLS_CERT_REQUIRE);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                      static_cast<unsigned>(kAlpn.size())};
  // Mandatory, so a peer that does not share this protocol name fails the handshake.
  if (rc >= 0) rc = gnutls_alpn_set_protocols(tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  if (rc >= 0)
    rc = server ? ngtcp2_crypto_gnutls_configure_server_session(tls) : ngtcp2_crypto_gnutls_configure_client_session(tls);
  if (rc < 0) return base::Error{"TLS session set-up failed"};
  gnutls_session_set_ptr(tls, &ref);
  gnutls_session_set_verify_function(tls, verify_peer);
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  return {};
}

// Feeds one datagram to ngtcp2, whose callbacks run inside the read, then sends whatever that
// calls for.
void Conn::on_packet(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
  if (closed) return;
  // A callback may remove the map entry that holds the last other reference.
  auto self = shared_from_this();
  sockaddr_storage rs{};
  auto path = path_from(from, rs);
  // Added before the read, so a reply to this same datagram, even a close after an error, is
  // within the budget.
  if (!address_validated) ++send_budget;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, now_ts());
  if (rv != 0) {
    // The peer has closed the connection, and a draining connection must send nothing more.
    if (rv == NGTCP2_ERR_DRAINING) {
      terminate(verify_error.empty() ? "closed by peer" : verify_error);
      return;
    }
    // ngtcp2 wants the connection forgotten without a word to the peer.
    if (rv == NGTCP2_ERR_DROP_CONN) {
      terminate("connection dropped");
      return;
    }
    ngtcp2_connection_close_error ccerr{};
    // A TLS failure is reported with its alert, so the peer learns the TLS cause and not a general
    // protocol error.
    if (rv == NGTCP2_ERR_CRYPTO)
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
    else
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    // Before terminate(), because send_close() does nothing once `closed` is set.
    send_close(ccerr);
    terminate(!verify_error.empty() ? verify_error : std::string("QUIC: ") + ngtcp2_strerror(rv));
    return;
  }
  // Sends acknowledgements, handshake replies and data for which a window has opened, and sets the
  // timer again.
  flush();
}

// A server connection knows its version only once it has read the client's transport parameters,
// and ngtcp2 aborts the process on a write before that (a ClientHello cut short, its rest in a
// later Initial or never sent): until then nothing is written, and the ACKs wait for the rest.
// A client connection chose its version itself and always may write.
bool version_known(ngtcp2_conn* conn, bool server) {
  return !server || ngtcp2_conn_get_negotiated_version(conn) != 0;
}

// Each round picks a stream with something to send and offers its data to the packet being built.
// When none is left, the round runs with stream -1, which completes the packet or sends plain
// acknowledgements. It ends when ngtcp2 has nothing more to write, at the packet limit, or when an
// unproven address has used its budget.
void Conn::flush() {
  if (closed || !version_known(conn, server)) return;
  auto self = shared_from_this();
  std::array<std::uint8_t, kPacketBuf> buf{};
  std::size_t destlen = std::min(buf.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn));
  // Streams that cannot progress in this flush. Without the list, the lowest-numbered blocked
  // stream would be picked again and again.
  std::vector<std::int64_t> blocked;
  auto ts = now_ts();
  for (int packets = 0; packets < kPacketsPerFlush && may_send();) {
    StreamState* s = nullptr;
    for (auto& [id, st] : streams)
      if (st->has_pending() && std::find(blocked.begin(), blocked.end(), id) == blocked.end()) {
        s = st.get();
        break;
      }
    std::array<ngtcp2_vec, 16> vec{};
    std::size_t nvec = 0;
    // Asks ngtcp2 to keep a packet open while it has room, so small pieces from several streams
    // share one datagram.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t sid = -1;
    if (s) {
      sid = s->id;
      std::uint64_t off = s->chunk_base;
      for (auto& ch : s->chunks) {
        std::uint64_t end = off + ch.size();
        // Chunks that are already sent but not acknowledged are passed over. At most 16 pieces are
        // offered at a time; the rest wait for a later round.
        if (end > s->sent && nvec < vec.size()) {
          // Say chunk_base is 100, the chunks are 50 and 30 bytes, and 120 is sent. The first
          // chunk ends at 150, so it is offered from byte 20 with length 30; the second is offered
          // whole. `covered` becomes 120 + 60 = 180, which equals `total`, so the FIN may go
          // along.
          std::size_t skip = s->sent > off ? static_cast<std::size_t>(s->sent - off) : 0;
          vec[nvec].base = ch.data() + skip;
          vec[nvec].len = ch.size() - skip;
          ++nvec;
        }
        off = end;
      }
      std::uint64_t covered = s->sent;
      for (std::size_t i = 0; i < nvec; ++i) covered += vec[i].len;
      // The end of the stream goes with the last of its data, or alone once all of it is out.
      if (s->local_fin && covered == s->total) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    // -1 means no stream frame was written; 0 is a real result, for a frame that holds only the
    // FIN.
    ngtcp2_ssize consumed = -1;
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_writev_stream(conn, nullptr, &pi, buf.data(), destlen, &consumed, flags, sid, vec.data(), nvec, ts);
    std::size_t offered = 0;
    for (std::size_t i = 0; i < nvec; ++i) offered += vec[i].len;
    if (s && consumed >= 0) {
      // Counted even while the packet is still open, since those bytes are already in it;
      // otherwise the next round would offer them again.
      s->sent += static_cast<std::uint64_t>(consumed);
      // ngtcp2 leaves the FIN off if it takes only part of the data, so the end is sent only when
      // everything offered was used.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::size_t>(consumed) == offered) s->fin_sent = true;
    }
    // The packet is still open in `buf`, so the next round must pass the same buffer, unchanged.
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      if (s) {
        // A stream out of credit is tried again in a later flush; one that is shut or unknown to
        // ngtcp2 can never send again.
        if (n != NGTCP2_ERR_STREAM_DATA_BLOCKED) s->reset = true;
        blocked.push_back(s->id);
      }
      continue;
    }
    // Any other error is fatal to the connection. The peer is told first, then the state is taken
    // down.
    if (n < 0) {
      ngtcp2_connection_close_error ccerr{};
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(n), nullptr, 0);
      send_close(ccerr);
      terminate(std::string("QUIC: ") + ngtcp2_strerror(static_cast<int>(n)));
      return;
    }
    if (n == 0) {
      // Nothing more fits now (congestion window, or nothing to send). A stream whose data did
      // not go out is retried on the next flush.
      if (s && consumed < 0) blocked.push_back(s->id);
      bool other = false;
      for (auto& [id, st] : streams)
        if (st->has_pending() && std::find(blocked.begin(), blocked.end(), id) == blocked.end()) other = true;
      if (!other) break;
      continue;
    }
    ep->send(buf.data(), static_cast<std::size_t>(n), remote);
    spent_one();
    ++packets;
    if (packets == kPacketsPerFlush) schedule_flush();
  }
  // Writing changes ngtcp2's next deadline, so the timer is set anew after each flush.
  arm_timer();
}

void Conn::arm_timer() {
  if (closed) return;
  auto expiry = ngtcp2_conn_get_expiry(conn);
  auto now = now_ts();
  auto wait = expiry > now ? std::chrono::nanoseconds(expiry - now) : std::chrono::nanoseconds(0);
  // UINT64_MAX means no deadline. The difference would not fit a signed nanosecond count, so a
  // long wait stands in for it.
  if (expiry == UINT64_MAX) wait = std::chrono::hours(24);
  // Setting the expiry cancels the earlier wait, whose handler returns on its error code, so only
  // the newest deadline acts.
  timer.expires_after(wait);
  // A weak reference, so a pending timer does not keep a dropped connection alive.
  timer.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    auto self = w.lock();
    if (!self || self->closed) return;
    // Here ngtcp2 handles lost packets and the handshake and idle timeouts. If it returns an
    // error, the connection ends without a close packet; otherwise the flush sends what is due and
    // arms the timer again.
    int rv = ngtcp2_conn_handle_expiry(self->conn, now_ts());
    if (rv != 0) {
      self->terminate(rv == NGTCP2_ERR_IDLE_CLOSE ? "idle timeout" : std::string("QUIC: ") + ngtcp2_strerror(rv));
      return;
    }
    self->flush();
  });
}

// Sends at most one packet, and only if the address budget and the known version allow it. It does
// not change `closed`; callers follow it with terminate().
void Conn::send_close(const ngtcp2_connection_close_error& ccerr) {
  if (closed || !conn || !may_send() || !version_known(conn, server)) return;
  std::array<std::uint8_t, kPacketBuf> buf{};
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn, nullptr, &pi, buf.data(), buf.size(), &ccerr, now_ts());
  if (n <= 0) return;
  ep->send(buf.data(), static_cast<std::size_t>(n), remote);
  spent_one();
}

// Data still queued on the streams is not flushed first.
void Conn::close() {
  if (closed) return;
  ngtcp2_connection_close_error ccerr{};
  ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
  send_close(ccerr);
  terminate("closed locally");
}

// The single way down for a connection, whatever the cause. The first call wins: later ones return
// at once, so the counters drop once and the first reason stays.
void Conn::terminate(std::string why) {
  if (closed) return;
  // Erasing the ids below may release the last other reference while this method still runs.
  auto self = shared_from_this();
  closed = true;
  reason = std::move(why);
  timer.cancel();
  wake_all();
  transport->end_pending(*this);
  --transport->connections;
  // From now on a late packet for these ids is unknown to dispatch().
  for (const auto& k : cids) ep->conns.erase(k);
  cids.clear();
}

asio::awaitable<base::Result<std::shared_ptr<ByteStream>>> Conn::open() {
  auto self = shared_from_this();
  for (;;) {
    if (closed) co_return base::Error{"connection closed: " + reason};
    std::int64_t id = -1;
    // Nothing is sent yet; the peer learns of the stream when its first data or FIN arrives.
    int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
    if (rv == 0) {
      auto& st = new_stream(id);
      co_return std::shared_ptr<ByteStream>(std::make_shared<Stream>(self, streams[st.id]));
    }
    // Waiting helps only with the stream limit; any other error goes to the caller.
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return base::Error{std::string("QUIC: ") + ngtcp2_strerror(rv)};
    // The peer's stream limit: wait until it grants more.
    co_await open_wake.async_wait(kNoThrow);
    open_wake.expires_at(std::chrono::steady_clock::time_point::max());
  }
}

asio::awaitable<base::Result<std::shared_ptr<ByteStream>>> Conn::accept() {
  auto self = shared_from_this();
  for (;;) {
    // Looked at before `closed`, so streams that arrived ahead of the close are still handed out.
    if (!backlog.empty()) {
      auto st = std::move(backlog.front());
      backlog.pop_front();
      co_return std::shared_ptr<ByteStream>(std::make_shared<Stream>(self, std::move(st)));
    }
    if (closed) co_return base::Error{reason};
    co_await accept_wake.async_wait(kNoThrow);
    accept_wake.expires_at(std::chrono::steady_clock::time_point::max());
  }
}

asio::awaitable<void> Endpoint::receive_loop() {
  auto self = shared_from_this();
  // One buffer for all datagrams, so dispatch() has to be done with the bytes when it returns.
  std::vector<std::uint8_t> buf(kMaxDatagram);
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, kNoThrow);
    if (ec) {
      if (ec == asio::error::operation_aborted || !socket.is_open()) co_return;
      continue;  // e.g. an ICMP error surfaced on the socket
    }
    dispatch(buf.data(), n, from);
  }
}

void Endpoint::dispatch(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
  ngtcp2_version_cid vc{};
  // The decoder asserts on an empty datagram rather than refusing it.
  if (len == 0 || ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) {
    if (owner) ++owner->dropped;
    return;
  }
  // Existing connections come first, so the limits on new ones do not affect their packets.
  if (auto it = conns.find(CidKey(vc.dcid, vc.dcidlen)); it != conns.end()) {
    // A copy, since handling the packet may erase this map entry.
    auto c = it->second;
    c->on_packet(data, len, from);
    return;
  }
  ngtcp2_pkt_hd hd{};
  // ngtcp2_accept() returns non-zero unless the datagram can open a new connection, so stray
  // packets of forgotten connections end here.
  if (!accepts || !owner || owner->closed || ngtcp2_accept(&hd, data, len) != 0) {
    if (owner) ++owner->dropped;
    return;
  }
  owner->accept_new(*this, hd, data, len, from);
}

}  // namespace

// Loads the one certificate that all sessions share. On failure, ~Impl frees credentials that were
// already allocated.
base::Result<void> QuicTransport::Impl::init(const Identity& id) {
  auto cert = config.certificate ? config.certificate(id) : make_certificate(id);
  if (!cert) return std::move(cert).take_error();
  if (int rc = gnutls_certificate_allocate_credentials(&cred); rc < 0)
    return base::Error{std::string("TLS credentials: ") + gnutls_strerror(rc)};
  // Both datums only point into `cert`, which must live until the key pair is loaded.
  gnutls_datum_t c{cert.value().der.data(), static_cast<unsigned>(cert.value().der.size())};
  gnutls_datum_t k{const_cast<unsigned char*>(cert.value().key_der.expose().data()),
                   static_cast<unsigned>(cert.value().key_der.size())};
  if (int rc = gnutls_certificate_set_x509_key_mem2(cred, &c, &k, GNUTLS_X509_FMT_DER, nullptr, 0); rc < 0)
    return base::Error{std::string("TLS certificate: ") + gnutls_strerror(rc)};
  return {};
}

std::shared_ptr<Endpoint> QuicTransport::Impl::endpoint_for(bool v4) {
  // Prefers a listener of the same family, so dials leave from the port we listen on.
  for (auto& l : listeners)
    if (l->local.address().is_v4() == v4) return l;
  auto& slot = v4 ? dial_v4 : dial_v6;
  if (slot) return slot;
  auto ep = std::make_shared<Endpoint>(ex, this, false);
  boost::system::error_code ec;
  ep->socket.open(v4 ? udp::v4() : udp::v6(), ec);
  if (!ec) ep->socket.bind(udp::endpoint(v4 ? udp::v4() : udp::v6(), 0), ec);
  if (!ec) ep->socket.non_blocking(true, ec);
  if (ec) return nullptr;
  ep->local = ep->socket.local_endpoint(ec);
  asio::co_spawn(ex, ep->receive_loop(), asio::detached);
  // Stored only after success, so the next dial tries again after a failure.
  slot = ep;
  return ep;
}

void QuicTransport::Impl::accept_new(Endpoint& ep, const ngtcp2_pkt_hd& hd, const std::uint8_t* data, std::size_t len,
                                     const udp::endpoint& from) {
  const auto* remote_sa = reinterpret_cast<const ngtcp2_sockaddr*>(from.data());
  const auto remote_len = static_cast<ngtcp2_socklen>(from.size());
  // A Retry token of ours proves the client receives at this address. Any other token (we issue
  // none in NEW_TOKEN frames) is as good as none.
  std::optional<ngtcp2_cid> odcid;
  // The first byte of the token says whether it is a Retry token.
  if (hd.type == NGTCP2_PKT_INITIAL && hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid original{};
    const auto lifetime = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(config.retry_token_lifetime).count());
    // Checks that the token was made with our key for this address, version and id, and that it is
    // not older than the configured lifetime.
    if (ngtcp2_crypto_verify_retry_token(&original, hd.token.base, hd.token.len, token_secret.data(),
                                         token_secret.size(), hd.version, remote_sa, remote_len, &hd.dcid, lifetime,
                                         now_ts()) != 0) {
      // A client that followed one Retry follows no other; it is told at once rather than left to
      // time out. One small datagram, no state.
      ++dropped;
      std::array<std::uint8_t, kPacketBuf> buf{};
      auto n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), hd.version, &hd.scid, &hd.dcid,
                                                    NGTCP2_INVALID_TOKEN, nullptr, 0);
      if (n > 0) ep.send(buf.data(), static_cast<std::size_t>(n), from);
      return;
    }
    // The id the client used in its first Initial, recovered from the token because send_retry()
    // kept no state.
    odcid = original;
  }
  const bool validated = odcid.has_value();
  const std::string address = from.address().to_string();
  auto& shares = validated ? validated_by_address : pending_by_address;
  const auto here = shares.find(address);
  const std::size_t pending_here = here == shares.end() ? 0 : here->second;
  const char* full = nullptr;
  // The order matters: the total limit holds for everyone, then clients without a token are sent a
  // Retry while the transport is busy, then come the limits per address and in all. If
  // `unvalidated_handshakes` were 64 with 64 pending, a new client would get a Retry, while one
  // returning with its token would go on to the next checks.
  if (connections >= config.max_connections)
    full = "QUIC connections";
  else if (!validated && pending_inbound >= config.unvalidated_handshakes) {
    send_retry(ep, hd, from);
    return;
  } else if (pending_here >= config.max_pending_handshakes_per_address)
    full = "QUIC handshakes from one address";
  else if (pending_inbound >= config.max_pending_handshakes)
    full = "QUIC handshakes";
  // The client gets no answer; only the swarm is told.
  if (full) {
    ++dropped;
    if (auto s = swarm.lock())
      s->report_refused(full, [&] {
        return std::to_string(pending_here) + " of " + std::to_string(config.max_pending_handshakes_per_address) +
               (validated ? " validated" : "") + " pending from " + address + ", " + std::to_string(pending_inbound) +
               " of " + std::to_string(config.max_pending_handshakes) + " in all, " + std::to_string(connections) +
               " of " + std::to_string(config.max_connections) + " connections";
      }, address);
    return;
  }
  auto c = std::make_shared<Conn>(*this, ep.shared_from_this(), from, true);
  // Set together with the two counters below, which end_pending() reverses from the same flags, so
  // they must change together.
  c->counted_pending = true;
  c->validated_by_token = validated;
  c->address_validated = validated;
  ++pending_inbound;
  ++shares[address];
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fill_settings(config, /*server=*/true, s, p);
  if (validated) {
    // The ids the client used before and after our Retry, which it checks against what it saw.
    p.original_dcid = *odcid;
    p.retry_scid = hd.dcid;
    p.retry_scid_present = 1;
    s.token = hd.token;
  } else {
    p.original_dcid = hd.dcid;
  }
  std::array<std::uint8_t, kCidLen> scid_bytes{};
  randombytes_buf(scid_bytes.data(), scid_bytes.size());
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, scid_bytes.data(), scid_bytes.size());
  sockaddr_storage rs{};
  auto path = c->path_from(from, rs);
  auto cb = make_callbacks(true);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, c.get()) != 0 ||
      !c->setup_tls()) {
    // Gives back the counts taken above.
    c->terminate("set-up failed");
    ++dropped;
    return;
  }
  // Ids must be registered before on_packet(), or the client's next packets would not find this
  // connection.
  c->add_cid(scid.data, scid.datalen);
  c->add_cid(hd.dcid.data, hd.dcid.datalen);  // the client keeps using it until it hears ours
  ngtcp2_conn_set_keep_alive_timeout(
      c->conn, static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(config.keep_alive).count()));
  // The Initial that brought us here still has to be read; it starts the TLS handshake.
  c->on_packet(data, len, from);
  if (c->closed) return;
  // Wait for the handshake in the background; the swarm learns of the connection when it is done.
  asio::co_spawn(ex, [this, c, alive = swarm]() -> asio::awaitable<void> {
    while (!c->handshake_done && !c->closed) {
      co_await c->handshake_wake.async_wait(kNoThrow);
      c->handshake_wake.expires_at(std::chrono::steady_clock::time_point::max());
    }
    // `closed` is tested before anything of the transport is used: close() terminates the
    // connections first, so an open one means `this` still exists.
    if (c->closed || alive.expired()) co_return;
    established(c);
  }, asio::detached);
}

// Called both when the handshake ends and from terminate(); the flag makes the second call
// harmless.
void QuicTransport::Impl::end_pending(Conn& c) {
  if (!c.counted_pending) return;
  c.counted_pending = false;
  --pending_inbound;
  auto& shares = c.validated_by_token ? validated_by_address : pending_by_address;
  // Entries that reach zero are removed, so the map does not grow with every address ever seen.
  if (auto it = shares.find(c.remote.address().to_string()); it != shares.end() && --it->second == 0) shares.erase(it);
}

// Asks the client to come back with a token and remembers nothing about it. The client's first id
// travels inside the token, and the new `scid` is the id its next Initial must be sent to.
void QuicTransport::Impl::send_retry(Endpoint& ep, const ngtcp2_pkt_hd& hd, const udp::endpoint& from) {
  std::array<std::uint8_t, kCidLen> scid_bytes{};
  randombytes_buf(scid_bytes.data(), scid_bytes.size());
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, scid_bytes.data(), scid_bytes.size());
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  auto tokenlen = ngtcp2_crypto_generate_retry_token(
      token.data(), token_secret.data(), token_secret.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(from.data()), static_cast<ngtcp2_socklen>(from.size()), &scid, &hd.dcid,
      now_ts());
  std::array<std::uint8_t, kPacketBuf> buf{};
  ngtcp2_ssize n = -1;
  if (tokenlen > 0)
    n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                  static_cast<std::size_t>(tokenlen));
  if (n <= 0) {
    ++dropped;
    return;
  }
  ep.send(buf.data(), static_cast<std::size_t>(n), from);
  ++retries;
}

void QuicTransport::Impl::established(std::shared_ptr<Conn> c) {
  // Frees the handshake place first, so finished connections do not count against the pending
  // limits.
  end_pending(*c);
  auto s = swarm.lock();
  if (!s || closed) {
    c->close();
    return;
  }
  auto id = s->add_muxed_connection(c, quic_addr(c->remote), !c->server);
  // The swarm refused the connection, so it is closed instead of being left open with no user.
  if (!id) c->close();
}

// A trailing peer id is ignored; the rest must be exactly host, UDP and quic-v1. DNS hosts pass,
// as they can be dialled; listen() narrows this to IP addresses.
bool is_quic_address(const Multiaddr& addr) {
  auto bare = addr.without_peer_id();
  const auto& p = bare.components();
  if (p.size() != 3) return false;
  using namespace proto_code;
  bool host = p[0].code == kIp4 || p[0].code == kIp6 || p[0].code == kDns || p[0].code == kDns4 || p[0].code == kDns6;
  return host && p[1].code == kUdp && p[2].code == kQuicV1;
}

// Returns a transport even when initialisation fails, with the cause kept for later calls.
std::shared_ptr<QuicTransport> QuicTransport::attach(const std::shared_ptr<Swarm>& swarm, Config config) {
  auto impl = std::make_shared<Impl>(swarm, config);
  if (auto r = impl->init(swarm->identity()); !r) {
    impl->closed = true;  // every dial and listen then says why
    impl->init_error = r.error();
  }
  std::shared_ptr<QuicTransport> t(new QuicTransport(impl));
  swarm->add_transport(t);
  return t;
}

QuicTransport::~QuicTransport() { close(); }

void QuicTransport::close() {
  // Already closed, or never started and without sockets. The destructor calls this too, so it has
  // to bear being repeated.
  if (impl_->closed && impl_->listeners.empty() && !impl_->dial_v4 && !impl_->dial_v6) return;
  impl_->closed = true;
  std::vector<std::shared_ptr<Endpoint>> eps = impl_->listeners;
  if (impl_->dial_v4) eps.push_back(impl_->dial_v4);
  if (impl_->dial_v6) eps.push_back(impl_->dial_v6);
  for (auto& ep : eps) {
    // Collected first, because closing a connection erases its entries from the map being walked.
    // One with several ids is listed several times, and closing it again does nothing.
    std::vector<std::shared_ptr<Conn>> conns;
    for (auto& [k, c] : ep->conns) conns.push_back(c);
    for (auto& c : conns) c->close();
    // The receive loop may keep the endpoint alive a little longer than the transport, and
    // dispatch() checks this pointer.
    ep->owner = nullptr;
    ep->close();
  }
  impl_->listeners.clear();
  impl_->dial_v4.reset();
  impl_->dial_v6.reset();
}

Stats QuicTransport::stats() const {
  return Stats{impl_->dropped, impl_->pending_inbound, impl_->connections, impl_->retries};
}

asio::awaitable<base::Result<Multiaddr>> QuicTransport::listen(Multiaddr addr) {
  auto impl = impl_;
  if (impl->closed) co_return base::Error{"QUIC transport is not available" + (impl->init_error.empty() ? std::string() : ": " + impl->init_error)};
  addr = addr.without_peer_id();
  const auto& p = addr.components();
  if (!is_quic_address(addr) || (p[0].code != proto_code::kIp4 && p[0].code != proto_code::kIp6))
    co_return base::Error{"listen: " + addr.to_string() + " is not an ip4/ip6 QUIC address"};
  auto text = addr.to_string();
  // The prefix "/ip4/" or "/ip6/" is 5 characters long. In "/ip6/::1/udp/..." the next slash is at
  // 8, so 8 - 5 = 3 characters, "::1", are taken.
  auto host = text.substr(5, text.find('/', 5) - 5);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) co_return base::Error{"listen: " + ec.message()};
  // The port is stored high byte first: 4001 is the bytes 15 and 161, and 15 * 256 + 161 = 4001.
  std::uint16_t port = static_cast<std::uint16_t>((p[1].value[0] << 8) | p[1].value[1]);
  auto ep = std::make_shared<Endpoint>(impl->ex, impl.get(), true);
  udp::endpoint local(ip, port);
  ep->socket.open(local.protocol(), ec);
  // Set before bind, so a port that is already in use gives an error instead of being shared.
  if (!ec) ep->socket.set_option(udp::socket::reuse_address(false), ec);
  if (!ec) ep->socket.bind(local, ec);
  if (!ec) ep->socket.non_blocking(true, ec);
  if (ec) co_return base::Error{"listen on " + addr.to_string() + ": " + ec.message()};
  // Port 0 has become a real port by now, and the address returned and announced carries that one.
  ep->local = ep->socket.local_endpoint(ec);
  impl->listeners.push_back(ep);
  asio::co_spawn(impl->ex, ep->receive_loop(), asio::detached);
  auto bound = quic_addr(ep->local);
  if (auto s = impl->swarm.lock()) s->add_listen_addr(bound);
  co_return bound;
}

// Connects, waits for the handshake and returns the proven peer id. `addr` must satisfy
// is_quic_address(), since its components are read here without another check.
asio::awaitable<base::Result<PeerId>> QuicTransport::dial(Multiaddr addr) {
  auto impl = impl_;
  if (impl->closed) co_return base::Error{"QUIC transport is not available" + (impl->init_error.empty() ? std::string() : ": " + impl->init_error)};
  auto swarm = impl->swarm.lock();
  if (!swarm) co_return base::Error{"swarm closed"};
  std::optional<PeerId> expected;
  if (auto b = addr.peer_id_bytes()) {
    auto pid = PeerId::from_bytes(*b);
    if (!pid) co_return base::Error{pid.error()};
    expected = pid.value();
  }
  auto bare = addr.without_peer_id();
  const auto& p = bare.components();
  auto text = bare.to_string();
  // Cuts out what lies between the second and third slash. The position is searched for because,
  // unlike in listen(), the prefix length varies: "/dns/" is shorter than "/dns4/".
  auto host = text.substr(text.find('/', 1) + 1);
  host = host.substr(0, host.find('/'));
  std::uint16_t port = static_cast<std::uint16_t>((p[1].value[0] << 8) | p[1].value[1]);
  udp::resolver resolver(impl->ex);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kNoThrow);
  if (rec) co_return base::Error{"resolving " + host + ": " + rec.message()};
  std::optional<udp::endpoint> target;
  // Takes the first result of the family the address asks for; a plain dns address takes either.
  // Further results are not tried if this one fails.
  for (const auto& r : results) {
    auto a = r.endpoint().address();
    if ((p[0].code == proto_code::kDns4 || p[0].code == proto_code::kIp4) && !a.is_v4()) continue;
    if ((p[0].code == proto_code::kDns6 || p[0].code == proto_code::kIp6) && !a.is_v6()) continue;
    target = r.endpoint();
    break;
  }
  if (!target) co_return base::Error{"no address for " + host};
  auto ep = impl->endpoint_for(target->address().is_v4());
  if (!ep) co_return base::Error{"no UDP socket for the dial"};
  // A dial from a socket bound to one loopback address cannot reach another one; the kernel picks
  // the route, so only the family has to match.
  auto c = std::make_shared<Conn>(*impl, ep, *target, false);
  // Has to be set before any reply is read, as verify_peer() compares against it.
  c->expected = expected;
  ngtcp2_settings s;
  ngtcp2_transport_params tp;
  fill_settings(impl->config, /*server=*/false, s, tp);
  // `d` only names the server until it picks its own id. `sc` is ours, the one replies carry, so
  // it alone is registered below.
  std::array<std::uint8_t, kCidLen> d{}, sc{};
  randombytes_buf(d.data(), d.size());
  randombytes_buf(sc.data(), sc.size());
  ngtcp2_cid dcid, scid;
  ngtcp2_cid_init(&dcid, d.data(), d.size());
  ngtcp2_cid_init(&scid, sc.data(), sc.size());
  sockaddr_storage rs{};
  auto path = c->path_from(*target, rs);
  auto cb = make_callbacks(false);
  if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &tp, nullptr, c.get()) != 0) {
    c->terminate("set-up failed");
    co_return base::Error{"QUIC connection set-up failed"};
  }
  if (auto r = c->setup_tls(); !r) {
    c->terminate("set-up failed");
    co_return std::move(r).take_error();
  }
  ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(impl->config.keep_alive).count()));
  c->add_cid(scid.data, scid.datalen);
  // Sends the first flight and arms the timer that later ends an unanswered handshake.
  c->flush();
  // A refusal, a timeout or a local close also ends this wait, through terminate(), with `reason`
  // saying which.
  while (!c->handshake_done && !c->closed) {
    co_await c->handshake_wake.async_wait(kNoThrow);
    c->handshake_wake.expires_at(std::chrono::steady_clock::time_point::max());
  }
  if (c->closed) co_return base::Error{c->reason};
  auto id = swarm->add_muxed_connection(c, quic_addr(*target), true);
  if (!id) {
    c->close();
    co_return std::move(id).take_error();
  }
  // Present for certain: the handshake does not complete without a verified peer.
  co_return *c->peer;
}

}  // namespace p2p::quic
