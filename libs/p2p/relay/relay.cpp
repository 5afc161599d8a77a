/*
 * Implements both sides of a relayed circuit: a relay that grants reservations and joins two
 * peers' streams, and a client that reserves a slot, dials through a relay and accepts circuits
 * handed to it. On the relay, serve_hop reads one request and passes it to handle_reserve or
 * handle_connect; a connect succeeds only while the target holds a live reservation and is
 * connected. On the client, listen makes a reservation and starts keep_reserved to renew it, while
 * dial and serve_stop turn an accepted stream into a CircuitStream and have the swarm upgrade it
 * to a connection. The maps and counters have no locks, so the code counts on nothing else running
 * between two suspension points. State found before a co_await is therefore looked up again after
 * it.
 */
#include "libs/p2p/relay/relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>

#include "libs/p2p/relay/proto/circuit.pb.h"
#include "libs/p2p/relay/wire.h"

namespace p2p::relay {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using wire::only;
using wire::read_message;
using wire::Watchdog;
using wire::write_message;
// Size of one read in a circuit pump. Both directions have their own buffer, so an open circuit
// takes 32 KiB for them.
constexpr std::size_t kPumpChunk = 16 * 1024;


// Wall-clock seconds, used for expiry times that cross the wire. The relay's own deadlines use the
// steady clock instead, so a clock change does not end a reservation early.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The wire field for the duration has 32 bits, so the count of seconds must fit in that.
pb::Limit to_pb(const Limit& l) {
  pb::Limit out;
  out.set_duration(static_cast<std::uint32_t>(l.duration.count()));
  out.set_data(l.data_bytes);
  return out;
}

// The relayed byte stream as the upgrade sees it: the hop (or stop) stream after its status
// message. `on_drop` runs when the connection built on it is gone.
class CircuitStream final : public ByteStream {
 public:
  // on_drop may be null, as it is for outbound circuits, which are not counted.
  CircuitStream(Swarm::StreamPtr s, std::function<void()> on_drop) : s_(std::move(s)), on_drop_(std::move(on_drop)) {}
  // Resets the stream first, so the far end learns that the connection is gone, and then runs
  // on_drop once.
  ~CircuitStream() override {
    s_->reset();
    if (on_drop_) on_drop_();
  }
  asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    co_return co_await s_->read_some(out);
  }
  asio::awaitable<base::Result<void>> write(ByteView data) override { co_return co_await s_->write(data); }
  asio::awaitable<void> close_write() override { co_await s_->close_write(); }
  void reset() override { s_->reset(); }

 private:
  Swarm::StreamPtr s_;
  std::function<void()> on_drop_;
};

// Yields nothing for an address without a TCP host and port. Callers then skip the per-address
// rate limit and rely on the per-peer one.
std::optional<std::string> ip_of(const Multiaddr& addr) {
  auto hp = addr.tcp_host_port();
  if (!hp) return std::nullopt;
  return hp->host;
}

// Token bucket per key: true spends one token, false means the caller must refuse. Tokens come
// back continuously up to the burst. With burst 4 and a refill every 30 s, an empty bucket holds
// 1.5 tokens after 45 s, so one request passes and 0.5 remains. A refused request spends nothing
// from this bucket.
template <class Key, class Bucket>
bool take_token(std::map<Key, Bucket>& buckets, const Key& key, const RateLimit& limit, std::size_t max_entries,
                Clock::time_point now) {
  // A burst of zero turns the limit off, and no bucket is stored.
  if (limit.burst == 0) return true;
  auto refill = [&](Bucket& b) {
    // With a refill interval of zero a bucket never regains tokens; the check also avoids dividing
    // by zero.
    if (limit.refill_every.count() > 0) {
      double gained = std::chrono::duration<double>(now - b.updated) / limit.refill_every;
      b.tokens = std::min<double>(limit.burst, b.tokens + gained);
    }
    b.updated = now;
  };
  auto it = buckets.find(key);
  if (it == buckets.end()) {
    if (buckets.size() >= max_entries) {
      // A full bucket says nothing a fresh one would not: drop those to make room.
      for (auto i = buckets.begin(); i != buckets.end();) {
        // Refilling first brings an idle bucket up to date; without it a requester who left long
        // ago would still look partly used and keep its entry.
        refill(i->second);
        i = i->second.tokens >= limit.burst ? buckets.erase(i) : std::next(i);
      }
      // Still full: too many distinct requesters at once; refuse rather than grow.
      if (buckets.size() >= max_entries) return false;
    }
    // A new key starts with a full burst stamped with the current time, so the refill below adds
    // nothing to it.
    it = buckets.emplace(key, Bucket{static_cast<double>(limit.burst), now}).first;
  }
  refill(it->second);
  if (it->second.tokens < 1.0) return false;
  it->second.tokens -= 1.0;
  return true;
}

}  // namespace

// The final return is reached for numbers outside the enum, which happens when a code read from
// the wire is cast to Status. status_text compares against that exact text.
std::string_view status_name(Status s) {
  switch (s) {
    case Status::kOk: return "OK";
    case Status::kReservationRefused: return "RESERVATION_REFUSED";
    case Status::kResourceLimitExceeded: return "RESOURCE_LIMIT_EXCEEDED";
    case Status::kPermissionDenied: return "PERMISSION_DENIED";
    case Status::kConnectionFailed: return "CONNECTION_FAILED";
    case Status::kNoReservation: return "NO_RESERVATION";
    case Status::kMalformedMessage: return "MALFORMED_MESSAGE";
    case Status::kUnexpectedMessage: return "UNEXPECTED_MESSAGE";
  }
  return "UNKNOWN";
}

namespace {
// Takes the raw number a peer sent. A known code gives its name; an unknown one such as 999 gives
// "status 999", so the number is not lost in the error text.
std::string status_text(int code) {
  auto name = status_name(static_cast<Status>(code));
  return name == "UNKNOWN" ? "status " + std::to_string(code) : std::string(name);
}
}  // namespace

// Picks the text by overload on the event's alternative. A new kind of ServerEvent needs its own
// overload here, or std::visit will not compile.
std::string describe(const ServerEvent& e) {
  struct V {
    std::string operator()(const ReservationAccepted& x) const {
      return "ReservationReqAccepted { src_peer_id: " + x.peer.to_base58() + ", renewed: " + (x.renewed ? "true" : "false") + " }";
    }
    std::string operator()(const ReservationDenied& x) const {
      return "ReservationReqDenied { src_peer_id: " + x.peer.to_base58() + ", status: " + std::string(status_name(x.status)) +
             ", reason: " + x.reason + " }";
    }
    std::string operator()(const ReservationEnded& x) const {
      return "ReservationClosed { src_peer_id: " + x.peer.to_base58() + ", reason: " + x.reason + " }";
    }
    std::string operator()(const CircuitAccepted& x) const {
      return "CircuitReqAccepted { src_peer_id: " + x.src.to_base58() + ", dst_peer_id: " + x.dst.to_base58() + " }";
    }
    std::string operator()(const CircuitDenied& x) const {
      return "CircuitReqDenied { src_peer_id: " + x.src.to_base58() +
             ", dst_peer_id: " + (x.dst ? x.dst->to_base58() : std::string("?")) +
             ", status: " + std::string(status_name(x.status)) + ", reason: " + x.reason + " }";
    }
    std::string operator()(const CircuitClosed& x) const {
      return "CircuitClosed { src_peer_id: " + x.src.to_base58() + ", dst_peer_id: " + x.dst.to_base58() +
             ", bytes: " + std::to_string(x.bytes_to_dst) + "/" + std::to_string(x.bytes_to_src) + ", reason: " + x.reason + " }";
    }
  };
  return std::visit(V{}, e);
}

// Splits the address at the first /p2p-circuit. For /ip4/A/tcp/N/p2p/R/p2p-circuit/p2p/D the relay
// address is everything up to and including /p2p/R, the relay is R and the target is D. Without
// the last part dst stays empty, which is the form listen needs and dial rejects.
base::Result<CircuitAddr> parse_circuit_addr(const Multiaddr& addr) {
  const auto& parts = addr.components();
  auto circuit = std::find_if(parts.begin(), parts.end(), [](const auto& c) { return c.code == proto_code::kP2pCircuit; });
  if (circuit == parts.end()) return base::Error{addr.to_string() + " is not a /p2p-circuit address"};
  if (circuit == parts.begin() || std::prev(circuit)->code != proto_code::kP2p)
    return base::Error{addr.to_string() + ": the relay's /p2p/<id> must come before /p2p-circuit"};
  Multiaddr relay_addr;
  for (auto it = parts.begin(); it != circuit; ++it) relay_addr = relay_addr.with(*it);
  auto relay = PeerId::from_bytes(std::prev(circuit)->value);
  if (!relay) return base::Error{addr.to_string() + ": relay id: " + relay.error()};
  std::optional<PeerId> dst;
  auto rest = std::next(circuit);
  if (rest != parts.end()) {
    // Allows exactly one component after the circuit, which also rules out a second /p2p-circuit,
    // that is, a circuit nested in another.
    if (rest->code != proto_code::kP2p || std::next(rest) != parts.end())
      return base::Error{addr.to_string() + ": only /p2p/<id> may follow /p2p-circuit"};
    auto d = PeerId::from_bytes(rest->value);
    if (!d) return base::Error{addr.to_string() + ": target id: " + d.error()};
    dst = d.value();
  }
  return CircuitAddr{std::move(relay_addr), relay.value(), std::move(dst)};
}

// ================= relay (hop) =================

Server::Server(std::shared_ptr<Swarm> swarm, ServerConfig config) : swarm_(swarm), config_(std::move(config)) {}

Server::~Server() = default;

// Registers the hop handler and a connection observer with the swarm. Both capture a weak pointer,
// so the swarm's callbacks do not keep the server alive, and a stream that arrives after it is
// gone or closed is reset.
std::shared_ptr<Server> Server::create(std::shared_ptr<Swarm> swarm, ServerConfig config) {
  std::shared_ptr<Server> s{new Server(swarm, std::move(config))};
  std::weak_ptr<Server> weak = s;
  swarm->handle_stream(std::string{kHopProtocol}, [weak](ConnectionInfo info, Swarm::StreamPtr st) -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self || self->closed_) {
      st->reset();
      co_return;
    }
    co_await self->serve_hop(std::move(info), std::move(st));
  });
  swarm->observe([weak](const SwarmEvent& ev) {
    auto self = weak.lock();
    if (!self) return;
    if (auto* c = std::get_if<ConnectionClosed>(&ev)) self->on_connection_closed(c->peer, c->remaining);
  });
  return s;
}

// Observers run inline, in the middle of the step that raised the event, so a slow one delays that
// request.
void Server::emit(const ServerEvent& e) {
  for (auto& o : observers_) o(e);
}

// Stops new requests first, then ends the running circuits and gives up the reservations. A second
// call does nothing.
void Server::close() {
  if (closed_) return;
  closed_ = true;
  if (auto swarm = swarm_.lock()) swarm->remove_handler(std::string{kHopProtocol});
  // Moves the map out before resetting, so the loop walks a private copy while handle_connect
  // erases from the member. That erase then finds nothing, which does no harm.
  auto circuits = std::move(open_circuits_);
  for (auto& [id, pair] : circuits) {
    pair.first->reset();
    pair.second->reset();
  }
  if (auto swarm = swarm_.lock())
    for (const auto& [id, r] : reservations_) swarm->release_hold(r.peer);
  reservations_.clear();
}

// Ends reservations whose deadline has passed and releases the hold taken for each in
// handle_reserve. It checks the stored deadline of each entry, so a call from an old timer leaves
// a renewed reservation alone.
void Server::sweep_expired() {
  auto swarm = swarm_.lock();
  auto now = Clock::now();
  for (auto it = reservations_.begin(); it != reservations_.end();) {
    if (it->second.expires <= now) {
      emit(ReservationEnded{it->second.peer, "expired"});
      if (swarm) swarm->release_hold(it->second.peer);
      it = reservations_.erase(it);
    } else {
      ++it;
    }
  }
}

// Reservations are keyed by connection id but matched here by peer: an entry outlives the
// connection it was made on as long as the peer has another one open, and all the peer's entries
// go with the last.
void Server::on_connection_closed(const PeerId& peer, std::size_t remaining) {
  // A reservation is only good while the peer stays connected: we could not reach it otherwise.
  if (remaining > 0) return;
  auto swarm = swarm_.lock();
  for (auto it = reservations_.begin(); it != reservations_.end();) {
    if (it->second.peer == peer) {
      emit(ReservationEnded{peer, "connection closed"});
      if (swarm) swarm->release_hold(peer);
      it = reservations_.erase(it);
    } else {
      ++it;
    }
  }
}

// Reads a single request from the stream and dispatches on its type. Each branch ends the
// coroutine, so one hop stream carries one request.
asio::awaitable<void> Server::serve_hop(ConnectionInfo info, Swarm::StreamPtr stream) {
  // Holds the server alive across the suspensions below; the stream handler itself keeps just a
  // weak pointer between calls.
  auto self = shared_from_this();
  auto swarm = swarm_.lock();
  if (!swarm) co_return;
  base::Result<pb::HopMessage> msg = base::Error{""};
  {
    // The inner scope limits the watchdog to the read, so request_timeout does not run on into the
    // handlers, where a circuit may last much longer.
    Watchdog dog(swarm->executor(), config_.request_timeout, stream);
    msg = co_await read_message<pb::HopMessage>(*stream, config_.max_message_bytes);
  }
  // Works on the local stream by reference, so it must not be used once the stream has been moved
  // into a handler.
  auto refuse = [&](Status status) -> asio::awaitable<void> {
    pb::HopMessage reply;
    reply.set_type(pb::HopMessage::STATUS);
    reply.set_status(static_cast<pb::Status>(status));
    Watchdog dog(swarm->executor(), config_.request_timeout, stream);
    co_await write_message(*stream, reply);
    co_await stream->close_write();
  };
  if (!msg) {
    co_await refuse(Status::kMalformedMessage);
    co_return;
  }
  if (!msg->has_type()) {
    co_await refuse(Status::kMalformedMessage);
    co_return;
  }
  switch (msg->type()) {
    case pb::HopMessage::RESERVE:
      // A relayed peer may neither reserve nor connect here, which keeps circuits from being
      // stacked on one another.
      if (info.relayed) {
        emit(ReservationDenied{info.peer, Status::kPermissionDenied, "request came over a relayed connection"});
        co_await refuse(Status::kPermissionDenied);
        co_return;
      }
      co_await handle_reserve(std::move(info), std::move(stream));
      co_return;
    case pb::HopMessage::CONNECT: {
      if (info.relayed) {
        emit(CircuitDenied{info.peer, std::nullopt, Status::kPermissionDenied, "request came over a relayed connection"});
        co_await refuse(Status::kPermissionDenied);
        co_return;
      }
      if (!msg->has_peer() || !msg->peer().has_id()) {
        emit(CircuitDenied{info.peer, std::nullopt, Status::kMalformedMessage, "no target peer"});
        co_await refuse(Status::kMalformedMessage);
        co_return;
      }
      auto dst = to_bytes(msg->peer().id());
      co_await handle_connect(std::move(info), std::move(stream), std::move(dst));
      co_return;
    }
    default:
      co_await refuse(Status::kUnexpectedMessage);
      co_return;
  }
}

// Checks run in the order rate limit, sweep, limits; then the reservation is stored, and only
// after that is the reply written. The reply carries the expiry, the relay's dialable addresses, a
// signed voucher and the limits that circuits will have.
asio::awaitable<void> Server::handle_reserve(ConnectionInfo info, Swarm::StreamPtr stream) {
  auto self = shared_from_this();
  auto swarm = swarm_.lock();
  if (!swarm) co_return;
  auto now = Clock::now();
  auto deny = [&](Status status, std::string_view reason) -> asio::awaitable<void> {
    emit(ReservationDenied{info.peer, status, std::string(reason)});
    pb::HopMessage reply;
    reply.set_type(pb::HopMessage::STATUS);
    reply.set_status(static_cast<pb::Status>(status));
    Watchdog dog(swarm->executor(), config_.request_timeout, stream);
    co_await write_message(*stream, reply);
    co_await stream->close_write();
  };

  auto ip = ip_of(info.remote_addr);
  // The peer bucket is asked first. If it refuses, the address bucket is not touched; if the
  // address bucket refuses, the peer's token is already spent.
  if (!take_token(reserve_by_peer_, info.peer, config_.per_peer, config_.max_rate_limit_entries, now) ||
      (ip && !take_token(reserve_by_ip_, *ip, config_.per_ip, config_.max_rate_limit_entries, now))) {
    co_await deny(Status::kReservationRefused, "rate limited");
    co_return;
  }
  sweep_expired();  // expired reservations do not count against the limits
  // A second request on the same connection is a renewal: it replaces the deadline and skips the
  // count limits, since it adds no entry. The same peer asking over another connection makes a new
  // entry and counts against its limit.
  bool renewal = reservations_.count(info.id) > 0;
  if (!renewal) {
    if (reservations_.size() >= config_.max_reservations) {
      co_await deny(Status::kReservationRefused, "too many reservations");
      co_return;
    }
    auto per_peer = std::count_if(reservations_.begin(), reservations_.end(),
                                  [&](const auto& kv) { return kv.second.peer == info.peer; });
    if (static_cast<std::size_t>(per_peer) >= config_.max_reservations_per_peer) {
      co_await deny(Status::kReservationRefused, "too many reservations for this peer");
      co_return;
    }
  }
  // Stored before the first suspension on this path, so requests served while the reply is being
  // written already see it in the counts.
  reservations_.insert_or_assign(info.id, Reservation{info.peer, now + config_.reservation_duration});
  // One hold per map entry. Any code that erases an entry must release exactly one, and a renewal
  // must not take another.
  if (!renewal) swarm->hold_open(info.peer);

  // The client gets a wall-clock time, while the entry above keeps a steady-clock deadline of the
  // same length.
  std::uint64_t expire = unix_now() + static_cast<std::uint64_t>(config_.reservation_duration.count());
  pb::HopMessage reply;
  reply.set_type(pb::HopMessage::STATUS);
  reply.set_status(pb::OK);
  auto* rsvp = reply.mutable_reservation();
  rsvp->set_expire(expire);
  const auto& me = swarm->local_peer_id();
  for (const auto& a : swarm->listen_addrs()) {
    if (static_cast<std::size_t>(rsvp->addrs_size()) >= config_.max_reservation_addrs) break;
    auto hp = a.tcp_host_port();
    if (!hp) continue;  // our own relayed addresses are no use to a relay client
    // A wildcard bind address names no host that a remote peer could dial.
    if (hp->host == "0.0.0.0" || hp->host == "::") continue;
    // Appends the relay's own id, because parse_circuit_addr requires /p2p/<id> directly before
    // /p2p-circuit.
    auto full = a.with(MultiaddrComponent{proto_code::kP2p, me.bytes()}).to_bytes();
    rsvp->add_addrs(full.data(), full.size());
  }
  // Binds relay, peer and expiry under the relay's signature. Client::reserve compares these
  // fields with the reply, so the expiration must be the same value as the one in the reservation.
  pb::Voucher voucher;
  voucher.set_relay(me.bytes().data(), me.bytes().size());
  voucher.set_peer(info.peer.bytes().data(), info.peer.bytes().size());
  voucher.set_expiration(expire);
  auto sealed = seal_envelope(swarm->identity(), kVoucherDomain, kVoucherPayloadType,
                              base::as_bytes(voucher.SerializeAsString()));
  rsvp->set_voucher(sealed.data(), sealed.size());
  *reply.mutable_limit() = to_pb(Limit{config_.circuit_duration, config_.circuit_bytes});

  base::Result<void> written = base::Error{""};
  {
    Watchdog dog(swarm->executor(), config_.request_timeout, stream);
    written = co_await write_message(*stream, reply);
  }
  // The client never got its answer, so a new reservation is undone; a renewed one stays with its
  // extended deadline. The erase count matters: if the connection closed during the write,
  // on_connection_closed has already removed the entry and released the hold, and a second release
  // would be one too many.
  if (!written) {
    if (!renewal && reservations_.erase(info.id) > 0) swarm->release_hold(info.peer);
    co_return;
  }
  co_await stream->close_write();
  emit(ReservationAccepted{info.peer, renewal});
  // A reservation that is not renewed ends on time even if no other request comes to sweep it.
  auto timer = std::make_shared<asio::steady_timer>(swarm->executor(), config_.reservation_duration + std::chrono::seconds(1));
  // The handler owns the timer through its capture, which keeps it alive until it fires. The
  // server is held weakly, so a pending timer does not prolong its life. The extra second puts the
  // wake-up past the deadline: for a reservation of 3600 s the sweep runs after about 3601 s.
  timer->async_wait([timer, weak = weak_from_this()](boost::system::error_code ec) {
    if (auto self = weak.lock(); self && !ec && !self->closed_) self->sweep_expired();
  });
}

// Carries a circuit from request to end: checks, a stop stream to the target, an OK to both sides,
// then copying until one of the limits or the peers end it. The coroutine lives as long as the
// circuit does.
asio::awaitable<void> Server::handle_connect(ConnectionInfo info, Swarm::StreamPtr src, Bytes dst_bytes) {
  auto self = shared_from_this();
  auto swarm = swarm_.lock();
  if (!swarm) co_return;
  auto now = Clock::now();
  auto dst_id = PeerId::from_bytes(dst_bytes);
  std::optional<PeerId> dst;
  if (dst_id) dst = dst_id.value();
  // Reports dst as it stands, so an id that does not parse gives an event with no target.
  auto deny = [&](Status status, std::string_view reason) -> asio::awaitable<void> {
    emit(CircuitDenied{info.peer, dst, status, std::string(reason)});
    pb::HopMessage reply;
    reply.set_type(pb::HopMessage::STATUS);
    reply.set_status(static_cast<pb::Status>(status));
    Watchdog dog(swarm->executor(), config_.request_timeout, src);
    co_await write_message(*src, reply);
    co_await src->close_write();
  };
  if (!dst) {
    co_await deny(Status::kMalformedMessage, "bad target peer id");
    co_return;
  }
  if (*dst == info.peer) {
    co_await deny(Status::kPermissionDenied, "a circuit to oneself");
    co_return;
  }
  auto ip = ip_of(info.remote_addr);
  if (!take_token(connect_by_peer_, info.peer, config_.per_peer, config_.max_rate_limit_entries, now) ||
      (ip && !take_token(connect_by_ip_, *ip, config_.per_ip, config_.max_rate_limit_entries, now))) {
    co_await deny(Status::kResourceLimitExceeded, "rate limited");
    co_return;
  }
  // From here to the increments below, the path that goes on has no suspension. A co_await put in
  // between would let two requests take the last slot.
  if (circuits_ >= config_.max_circuits) {
    co_await deny(Status::kResourceLimitExceeded, "too many circuits");
    co_return;
  }
  if (auto it = circuits_by_src_.find(info.peer); it != circuits_by_src_.end() && it->second >= config_.max_circuits_per_peer) {
    co_await deny(Status::kResourceLimitExceeded, "too many circuits from this peer");
    co_return;
  }
  // Compares the deadline itself, as nothing is swept on this path and an expired entry may still
  // be in the map.
  bool reserved = std::any_of(reservations_.begin(), reservations_.end(),
                              [&](const auto& kv) { return kv.second.peer == *dst && kv.second.expires > now; });
  if (!reserved || !swarm->is_connected(*dst)) {
    co_await deny(Status::kNoReservation, "no reservation for the target");
    co_return;
  }

  // The slot is taken before the first suspension, so concurrent requests cannot overshoot.
  ++circuits_;
  ++circuits_by_src_[info.peer];
  // Gives the slot back on every way out of the coroutine, early returns included. It is declared
  // after self and so destroyed before it, which keeps the raw server pointer valid. The
  // per-source entry is erased at zero so the map does not grow with past requesters.
  struct Release {
    Server* s;
    PeerId src;
    ~Release() {
      --s->circuits_;
      auto it = s->circuits_by_src_.find(src);
      if (it != s->circuits_by_src_.end() && --it->second == 0) s->circuits_by_src_.erase(it);
    }
  } release{this, info.peer};

  Limit limit{config_.circuit_duration, config_.circuit_bytes};
  auto stop_protocol = only(kStopProtocol);
  auto stop = co_await swarm->open_stream(*dst, stop_protocol);
  if (!stop) {
    const std::string why = "could not open a stop stream: " + stop.error();
    co_await deny(Status::kConnectionFailed, why);
    co_return;
  }
  auto dst_stream = stop.value();
  base::Result<pb::StopMessage> answer = base::Error{""};
  {
    // One watchdog spans the write and the read, so the target has request_timeout for the whole
    // exchange.
    Watchdog dog(swarm->executor(), config_.request_timeout, dst_stream);
    pb::StopMessage connect;
    connect.set_type(pb::StopMessage::CONNECT);
    connect.mutable_peer()->set_id(info.peer.bytes().data(), info.peer.bytes().size());
    *connect.mutable_limit() = to_pb(limit);
    auto w = co_await write_message(*dst_stream, connect);
    if (w) answer = co_await read_message<pb::StopMessage>(*dst_stream, config_.max_message_bytes);
    else answer = std::move(w).take_error();
  }
  // The source hears the same CONNECTION_FAILED whether the target refused, sent something else or
  // did not answer; the detail goes to the event alone.
  if (!answer || answer->type() != pb::StopMessage::STATUS || answer->status() != pb::OK) {
    dst_stream->reset();
    const std::string why = !answer ? answer.error() : "target answered " + status_text(answer->status());
    co_await deny(Status::kConnectionFailed, why);
    co_return;
  }
  // The source is told OK only after the target has agreed. From this message on, the stream
  // carries the peers' own bytes.
  pb::HopMessage ok;
  ok.set_type(pb::HopMessage::STATUS);
  ok.set_status(pb::OK);
  *ok.mutable_limit() = to_pb(limit);
  base::Result<void> written = base::Error{""};
  {
    Watchdog dog(swarm->executor(), config_.request_timeout, src);
    written = co_await write_message(*src, ok);
  }
  // No CircuitAccepted has been emitted yet, so no CircuitClosed is owed; the target's stream is
  // reset because it already believes the circuit is open.
  if (!written) {
    dst_stream->reset();
    co_return;
  }
  emit(CircuitAccepted{info.peer, *dst});

  auto circuit_id = next_circuit_++;
  // Makes both streams reachable for close(), which has no other way to end a running circuit.
  open_circuits_[circuit_id] = {src, dst_stream};
  std::string reason;
  // Each direction carries at most limit.data_bytes; past that, or past the duration, both
  // streams are reset, which is what tells both ends that the circuit is over.
  auto pump = [&](Swarm::StreamPtr from, Swarm::StreamPtr to, std::uint64_t& moved) -> asio::awaitable<void> {
    std::array<std::uint8_t, kPumpChunk> buf{};
    for (;;) {
      auto n = co_await from->read_some(buf);
      // Zero bytes means the sender finished cleanly: only this direction is closed, and the other
      // may go on. An error instead resets the receiving side, which ends the opposite pump too.
      if (!n || n.value() == 0) {
        if (n) co_await to->close_write();
        else {
          // The first cause wins. Ending one direction makes the other fail as well, and that
          // later failure must not overwrite the real reason.
          if (reason.empty()) reason = "stream reset";
          to->reset();
        }
        co_return;
      }
      // Tested before forwarding, so a chunk that would cross the limit is dropped whole. With a
      // limit of 100 and 90 moved, a read of 20 ends the circuit with 90 counted; a read of 10
      // reaches 100 and passes. Zero means no data limit.
      if (limit.data_bytes > 0 && moved + n.value() > limit.data_bytes) {
        if (reason.empty()) reason = "data limit reached";
        from->reset();
        to->reset();
        co_return;
      }
      // Counted before the write, so the reported total can include a last chunk whose write
      // failed.
      moved += n.value();
      auto w = co_await to->write(ByteView(buf.data(), n.value()));
      if (!w) {
        if (reason.empty()) reason = "stream reset";
        from->reset();
        co_return;
      }
    }
  };
  std::uint64_t to_dst = 0, to_src = 0;
  {
    asio::steady_timer deadline(swarm->executor());
    // A duration of zero means no time limit; the timer is then set to the far end of the clock
    // and waits until it is cancelled.
    if (limit.duration.count() > 0) deadline.expires_after(limit.duration);
    else deadline.expires_at(Clock::time_point::max());
    // The reason is set before the resets, because these make the pumps fail and they would
    // otherwise record "stream reset". Weak pointers keep the timer from holding the streams open.
    deadline.async_wait([&reason, w1 = std::weak_ptr(src), w2 = std::weak_ptr(dst_stream)](boost::system::error_code ec) {
      if (ec) return;
      if (reason.empty()) reason = "duration limit reached";
      if (auto s = w1.lock()) s->reset();
      if (auto s = w2.lock()) s->reset();
    });
    // Waits for both directions, so a circuit with one side closed stays up until the other side
    // ends or a limit is hit.
    co_await (pump(src, dst_stream, to_dst) && pump(dst_stream, src, to_src));
    deadline.cancel();  // its handler then sees operation_aborted and touches nothing
  }
  open_circuits_.erase(circuit_id);
  // An empty reason means that both directions reached a clean end of stream.
  emit(CircuitClosed{info.peer, *dst, to_dst, to_src, reason.empty() ? "closed" : reason});
}

// ================= client (stop side and transport) =================

Client::Client(std::shared_ptr<Swarm> swarm, ClientConfig config) : swarm_(swarm), config_(std::move(config)) {}

Client::~Client() = default;

// Hooks the client into the swarm three ways: as handler for stop streams, as observer of lost
// connections and as transport for circuit addresses. The two callbacks hold it weakly.
std::shared_ptr<Client> Client::create(std::shared_ptr<Swarm> swarm, ClientConfig config) {
  std::shared_ptr<Client> c{new Client(swarm, std::move(config))};
  std::weak_ptr<Client> weak = c;
  swarm->handle_stream(std::string{kStopProtocol}, [weak](ConnectionInfo info, Swarm::StreamPtr st) -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) {
      st->reset();
      co_return;
    }
    co_await self->serve_stop(std::move(info), std::move(st));
  });
  swarm->observe([weak](const SwarmEvent& ev) {
    auto self = weak.lock();
    if (!self) return;
    auto* closed = std::get_if<ConnectionClosed>(&ev);
    // While another connection to the relay remains, the relay keeps the reservation, so nothing
    // changes here.
    if (!closed || closed->remaining > 0) return;
    auto it = self->listening_.find(closed->peer);
    if (it == self->listening_.end() || !it->second.reserved) return;
    // The relay forgets a reservation with our last connection: stop advertising it at once, and
    // let the keeper make a new one.
    it->second.reserved = false;
    if (auto swarm = self->swarm_.lock()) swarm->remove_listen_addr(it->second.listen_addr);
    // Cancelling the timer wakes keep_reserved from its sleep, and it tries to reserve again at
    // once instead of waiting for the planned renewal.
    if (it->second.wake) it->second.wake->cancel();
  });
  swarm->add_transport(c);
  return c;
}

void Client::emit(const ClientEvent& e) {
  for (auto& o : observers_) o(e);
}

// False also while a relay is still being listened on but its reservation is lost and not yet made
// anew.
bool Client::has_reservation(const PeerId& relay) const {
  auto it = listening_.find(relay);
  return it != listening_.end() && it->second.reserved;
}

// One request and its checked answer. It leaves the client's own state alone: listen and
// keep_reserved record the outcome, so a failure here needs no undoing.
asio::awaitable<base::Result<Reservation>> Client::reserve(PeerId relay) {
  auto self = shared_from_this();
  auto swarm = swarm_.lock();
  if (!swarm) co_return base::Error{"swarm gone"};
  auto hop = only(kHopProtocol);
  auto st = co_await swarm->open_stream(relay, hop);
  if (!st) co_return base::with_context("reservation", st.error());
  auto stream = st.value();
  base::Result<pb::HopMessage> reply = base::Error{""};
  {
    Watchdog dog(swarm->executor(), config_.request_timeout, stream);
    pb::HopMessage req;
    req.set_type(pb::HopMessage::RESERVE);
    auto w = co_await write_message(*stream, req);
    if (w) reply = co_await read_message<pb::HopMessage>(*stream, config_.max_message_bytes);
    else reply = std::move(w).take_error();
  }
  co_await stream->close_write();
  if (!reply) co_return base::with_context("reservation", reply.error());
  if (reply->type() != pb::HopMessage::STATUS) co_return base::Error{"reservation: relay did not answer with a status"};
  if (reply->status() != pb::OK) co_return base::Error{"reservation refused: " + status_text(reply->status())};
  if (!reply->has_reservation()) co_return base::Error{"reservation: OK without a reservation"};
  const auto& r = reply->reservation();
  auto now = unix_now();
  // Compares the relay's wall clock with ours. If our clock runs 90 s ahead and the relay grants
  // 60 s, the reservation looks expired and is rejected.
  if (!r.has_expire() || r.expire() <= now) co_return base::Error{"reservation: already expired"};
  Reservation out{relay, r.expire(), {}, std::nullopt};
  // An address that does not parse is skipped; it does not spoil the reservation.
  for (const auto& a : r.addrs())
    if (auto m = Multiaddr::from_bytes(base::as_bytes(a))) out.addrs.push_back(std::move(m).value());
  if (reply->has_limit())
    out.limit = Limit{std::chrono::seconds(reply->limit().duration()), reply->limit().data()};
  if (r.has_voucher()) {
    // Vouchers are advisory today, but one that is there must be the relay's and about us.
    auto env = open_envelope(base::as_bytes(r.voucher()), kVoucherDomain);
    if (!env) co_return base::Error{"reservation voucher: " + env.error()};
    if (env->payload_type != kVoucherPayloadType) co_return base::Error{"reservation voucher: wrong payload type"};
    // The envelope proves only that the holder of the enclosed key signed it, so that key must
    // also hash to the relay's id.
    if (!(PeerId::from_public_key(env->public_key) == relay)) co_return base::Error{"reservation voucher: not signed by the relay"};
    pb::Voucher v;
    if (!v.ParseFromArray(env->payload.data(), static_cast<int>(env->payload.size())))
      co_return base::Error{"reservation voucher: malformed"};
    // The expiry must match the reply exactly, or a valid voucher from an earlier reservation
    // would pass.
    if (to_bytes(v.relay()) != relay.bytes() || to_bytes(v.peer()) != swarm->local_peer_id().bytes() ||
        v.expiration() != r.expire())
      co_return base::Error{"reservation voucher: names another relay, peer or expiry"};
  }
  co_return out;
}

// Looks for a circuit component anywhere, while can_listen wants it last. Neither checks the rest
// of the address; parse_circuit_addr does that when dial or listen runs.
bool Client::can_dial(const Multiaddr& addr) const {
  const auto& parts = addr.components();
  return std::any_of(parts.begin(), parts.end(), [](const auto& c) { return c.code == proto_code::kP2pCircuit; });
}

bool Client::can_listen(const Multiaddr& addr) const {
  const auto& parts = addr.components();
  return !parts.empty() && parts.back().code == proto_code::kP2pCircuit;
}

// Connects to the relay if needed, asks it for a circuit to the target and then runs the normal
// connection upgrade over the hop stream. The target's id is passed to the upgrade as the expected
// peer, because the relay's word alone does not prove who is at the far end.
asio::awaitable<base::Result<PeerId>> Client::dial(Multiaddr addr) {
  auto self = shared_from_this();
  auto swarm = swarm_.lock();
  if (!swarm) co_return base::Error{"swarm gone"};
  auto target = parse_circuit_addr(addr);
  if (!target) co_return std::move(target).take_error();
  if (!target->dst) co_return base::Error{addr.to_string() + ": no target /p2p/<id> after /p2p-circuit"};
  const PeerId dst = *target->dst;
  if (dst == swarm->local_peer_id()) co_return base::Error{"refusing to dial ourselves"};
  if (target->relay == dst) co_return base::Error{"the relay and the target are the same peer"};
  // An existing connection to the relay is reused, whatever address it was made on.
  if (!swarm->is_connected(target->relay)) {
    auto d = co_await swarm->dial(target->relay_addr);
    if (!d) co_return base::with_context("connecting to the relay", d.error());
  }
  auto hop = only(kHopProtocol);
  auto st = co_await swarm->open_stream(target->relay, hop);
  if (!st) co_return base::with_context("relay", st.error());
  auto stream = st.value();
  base::Result<pb::HopMessage> reply = base::Error{""};
  {
    Watchdog dog(swarm->executor(), config_.request_timeout, stream);
    pb::HopMessage req;
    req.set_type(pb::HopMessage::CONNECT);
    req.mutable_peer()->set_id(dst.bytes().data(), dst.bytes().size());
    auto w = co_await write_message(*stream, req);
    if (w) reply = co_await read_message<pb::HopMessage>(*stream, config_.max_message_bytes);
    else reply = std::move(w).take_error();
  }
  if (!reply) co_return base::with_context("relay", reply.error());
  if (reply->type() != pb::HopMessage::STATUS || reply->status() != pb::OK) {
    stream->reset();
    co_return base::Error{"relay refused the circuit: " + status_text(reply->status())};
  }
  // From here the stream belongs to the circuit. read_message must not have taken bytes beyond the
  // status, since those are the start of the upgrade. If the upgrade fails, destroying this object
  // resets the stream.
  auto raw = std::make_unique<CircuitStream>(stream, nullptr);
  auto peer = co_await swarm->upgrade_connection(std::move(raw), addr, /*outbound=*/true, dst, /*relayed=*/true);
  if (!peer) co_return std::move(peer).take_error();
  emit(OutboundCircuit{target->relay, dst});
  co_return peer;
}

// Keeps one listening entry per relay. A second call for the same relay returns the stored
// address, even while its reservation is being renewed after a loss.
asio::awaitable<base::Result<Multiaddr>> Client::listen(Multiaddr addr) {
  auto self = shared_from_this();
  auto swarm = swarm_.lock();
  if (!swarm) co_return base::Error{"swarm gone"};
  auto target = parse_circuit_addr(addr);
  if (!target) co_return std::move(target).take_error();
  if (target->dst) co_return base::Error{addr.to_string() + ": a listen address ends in /p2p-circuit"};
  if (target->relay == swarm->local_peer_id()) co_return base::Error{"cannot reserve on ourselves"};
  if (auto it = listening_.find(target->relay); it != listening_.end()) co_return it->second.listen_addr;
  if (!swarm->is_connected(target->relay)) {
    auto d = co_await swarm->dial(target->relay_addr);
    if (!d) co_return base::with_context("connecting to the relay", d.error());
  }
  auto r = co_await reserve(target->relay);
  if (!r) co_return std::move(r).take_error();
  // Another listen on the same relay may have finished while we waited.
  if (auto it = listening_.find(target->relay); it != listening_.end()) co_return it->second.listen_addr;
  auto listen_addr = target->relay_addr.with(MultiaddrComponent{proto_code::kP2pCircuit, {}});
  // Marks this entry apart from later ones for the same relay. After stop_listening and a new
  // listen, the old keeper finds a different number and ends, so two keepers never renew the same
  // entry.
  auto generation = next_generation_++;
  auto wake = std::make_shared<asio::steady_timer>(swarm->executor());
  // The entry must be in the map before the keeper starts, since the keeper ends when it does not
  // find it.
  listening_[target->relay] = Listening{listen_addr, generation, true, wake};
  swarm->hold_open(target->relay);
  swarm->add_listen_addr(listen_addr);
  emit(ReservationMade{target->relay, false});
  asio::co_spawn(swarm->executor(), keep_reserved(target.value(), listen_addr, generation, std::move(r).value()),
                 asio::detached);
  co_return listen_addr;
}

// The hold is released in either case, because listen took it once for the whole entry. The
// address is removed only if still reserved; otherwise it was withdrawn when the reservation was
// lost.
void Client::stop_listening(const PeerId& relay) {
  auto it = listening_.find(relay);
  if (it == listening_.end()) return;
  if (auto swarm = swarm_.lock()) {
    if (it->second.reserved) swarm->remove_listen_addr(it->second.listen_addr);
    swarm->release_hold(relay);
  }
  // Wakes the keeper so that it notices the missing entry now rather than at the next renewal. The
  // keeper has its own reference to the timer, so erasing the entry does not destroy it mid-wait.
  if (it->second.wake) it->second.wake->cancel();
  listening_.erase(it);
}

// Sleeps, renews and repeats until the entry is gone, its generation changes, or the client or
// swarm ends. It also restores a lost reservation, dialling the relay again when needed.
asio::awaitable<void> Client::keep_reserved(CircuitAddr target, Multiaddr listen_addr, std::uint64_t generation,
                                            Reservation current) {
  std::weak_ptr<Client> weak = shared_from_this();
  // Waits for a fraction of the time left: with 3600 s left and a fraction of 0.75, 2700 s. The
  // minimum interval keeps a short or already expired reservation from causing a tight loop of
  // requests.
  auto renew_delay = [this](const Reservation& r) {
    auto now = unix_now();
    auto left = r.expires_unix > now ? std::chrono::seconds(r.expires_unix - now) : std::chrono::seconds(0);
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(left * config_.renew_after_fraction);
    return std::max(d, config_.min_renew_interval);
  };
  auto delay = renew_delay(current);
  auto backoff = config_.retry_initial;
  for (;;) {
    std::shared_ptr<asio::steady_timer> wake;
    {
      // The strong reference is dropped at the end of this scope, before the sleep. Holding it
      // would keep the client alive for as long as the keeper runs.
      auto self = weak.lock();
      if (!self) co_return;
      auto it = listening_.find(target.relay);
      if (it == listening_.end() || it->second.generation != generation) co_return;
      wake = it->second.wake;
    }
    wake->expires_after(delay);
    // as_tuple turns a cancelled wait into a value instead of an exception. The result is ignored
    // on purpose: being woken early and reaching the time both lead to the checks and a new
    // attempt.
    co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
    auto self = weak.lock();
    if (!self) co_return;
    auto swarm = swarm_.lock();
    if (!swarm || swarm->is_closed()) co_return;
    auto it = listening_.find(target.relay);
    if (it == listening_.end() || it->second.generation != generation) co_return;

    base::Result<Reservation> r = base::Error{""};
    if (!swarm->is_connected(target.relay)) {
      auto d = co_await swarm->dial(target.relay_addr);
      if (!d) r = base::with_context("reconnecting to the relay", d.error());
    }
    if (swarm->is_connected(target.relay)) r = co_await reserve(target.relay);
    // The dial and the request both suspend, and the entry may have been removed or replaced
    // meanwhile, so the old iterator must not be used.
    it = listening_.find(target.relay);
    if (it == listening_.end() || it->second.generation != generation) co_return;
    if (r) {
      // The address is advertised again only if it had been withdrawn, so an ordinary renewal does
      // not add it twice.
      if (!it->second.reserved) {
        it->second.reserved = true;
        swarm->add_listen_addr(listen_addr);
      }
      emit(ReservationMade{target.relay, true});
      delay = renew_delay(r.value());
      backoff = config_.retry_initial;
    } else {
      // A failed renewal withdraws the address at once, even if the earlier reservation has time
      // left.
      if (it->second.reserved) {
        it->second.reserved = false;
        swarm->remove_listen_addr(listen_addr);
      }
      emit(ReservationFailed{target.relay, r.error()});
      // Uses the current backoff and then doubles it up to the maximum. With 5 s initially and a
      // maximum of 60 s, the waits are 5, 10, 20, 40, 60 and 60 s; a success returns to 5 s.
      delay = backoff;
      backoff = std::min(backoff * 2, config_.retry_max);
    }
  }
}

// Target side of handle_connect: takes the relay's CONNECT, decides, answers and then upgrades the
// same stream as an inbound connection from the source peer.
asio::awaitable<void> Client::serve_stop(ConnectionInfo info, Swarm::StreamPtr stream) {
  auto self = shared_from_this();
  auto swarm = swarm_.lock();
  if (!swarm) co_return;
  auto answer = [&](Status status) -> asio::awaitable<base::Result<void>> {
    pb::StopMessage reply;
    reply.set_type(pb::StopMessage::STATUS);
    reply.set_status(static_cast<pb::Status>(status));
    Watchdog dog(swarm->executor(), config_.request_timeout, stream);
    co_return co_await write_message(*stream, reply);
  };
  base::Result<pb::StopMessage> msg = base::Error{""};
  {
    Watchdog dog(swarm->executor(), config_.request_timeout, stream);
    msg = co_await read_message<pb::StopMessage>(*stream, config_.max_message_bytes);
  }
  // Nothing readable arrived, so the stream is reset without a status, unlike on the hop side.
  if (!msg) {
    stream->reset();
    co_return;
  }
  // Only a relay we asked to relay for us may hand us connections, and not over a circuit.
  auto listening = listening_.find(info.peer);
  if (info.relayed || listening == listening_.end() || !listening->second.reserved) {
    (void)co_await answer(Status::kPermissionDenied);
    co_await stream->close_write();
    co_return;
  }
  if (msg->type() != pb::StopMessage::CONNECT) {
    (void)co_await answer(Status::kUnexpectedMessage);
    co_await stream->close_write();
    co_return;
  }
  auto src = msg->has_peer() ? PeerId::from_bytes(base::as_bytes(msg->peer().id())) : base::Result<PeerId>(base::Error{"no peer"});
  if (!src) {
    (void)co_await answer(Status::kMalformedMessage);
    co_await stream->close_write();
    co_return;
  }
  if (inbound_circuits_ >= config_.max_inbound_circuits) {
    (void)co_await answer(Status::kResourceLimitExceeded);
    co_await stream->close_write();
    co_return;
  }
  // The lookup above stays valid up to here because the path that goes on has not suspended since.
  // The result reads as the listen address followed by /p2p/<source>, the address the new
  // connection is known by.
  auto remote = listening->second.listen_addr.with(MultiaddrComponent{proto_code::kP2p, src->bytes()});
  // The OK must go out before the upgrade starts: the relay begins copying bytes only after
  // reading it.
  if (!co_await answer(Status::kOk)) co_return;
  // Raised just before the stream object that lowers it again is built. A failed upgrade is
  // thereby covered too, since destroying that object runs the callback.
  ++inbound_circuits_;
  std::weak_ptr<Client> weak = self;
  auto raw = std::make_unique<CircuitStream>(stream, [weak] {
    if (auto c = weak.lock()) --c->inbound_circuits_;
  });
  // The peer the relay named must be the one Noise proves.
  auto peer = co_await swarm->upgrade_connection(std::move(raw), remote, /*outbound=*/false, src.value(), /*relayed=*/true);
  if (!peer) co_return;
  emit(InboundCircuit{peer.value(), info.peer});
}

}  // namespace p2p::relay
