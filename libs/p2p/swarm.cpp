/*
 * Opens, accepts, limits and closes a node's connections to its peers, and passes their streams to
 * handlers registered by protocol name. An accepted socket goes from accept_loop through
 * upgrade_inbound, a dialled one from dial through dial_tcp; both are secured and multiplexed in
 * upgrade and entered in the tables by add_connection. From there serve_connection accepts
 * streams, serve_stream agrees on a protocol for each, and remove_connection undoes the
 * bookkeeping. The tables have no lock, but they can change at every co_await, so the coroutines
 * look entries up again after one. Changes to addresses or protocols are pushed to connected peers
 * through addresses_changed.
 */
#include "libs/p2p/swarm.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libs/async/no_throw.h"
#include "libs/base/hex.h"
#include "libs/p2p/noise.h"
#include "libs/p2p/proto/identify.pb.h"

namespace p2p {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::tcp;
using ::async::kNoThrow;
constexpr std::size_t kPingBytes = 32;

// Built outside the coroutines: g++ 12 miscompiles braced lists of strings inside a co_await.
std::vector<std::string> only(std::string_view protocol) { return {std::string{protocol}}; }

Multiaddr endpoint_addr(const tcp::endpoint& ep) {
  auto ip = ep.address();
  std::string text = ip.is_v4() ? "/ip4/" + ip.to_string() : "/ip6/" + ip.to_string();
  return Multiaddr::parse(text + "/tcp/" + std::to_string(ep.port())).value();
}

// Lets the swarm treat a yamux session as a MuxedConnection. The calls are passed on to the
// session; open and accept also turn the concrete stream pointer into a ByteStream pointer, with
// ownership still shared and errors passed on unchanged.
class YamuxConnection final : public MuxedConnection {
 public:
  explicit YamuxConnection(std::shared_ptr<yamux::Session> s) : s_(std::move(s)) {}
  asio::awaitable<base::Result<std::shared_ptr<ByteStream>>> open() override { co_return widen(co_await s_->open()); }
  asio::awaitable<base::Result<std::shared_ptr<ByteStream>>> accept() override {
    co_return widen(co_await s_->accept());
  }
  void close() override { s_->close(); }
  const std::string& close_reason() const override { return s_->close_reason(); }
  const PeerId& remote_peer() const override { return s_->remote_peer(); }
  std::size_t stream_count() const override { return s_->stream_count(); }
  std::chrono::steady_clock::time_point last_stream_activity() const override { return s_->last_stream_activity(); }

 private:
  static base::Result<std::shared_ptr<ByteStream>> widen(base::Result<std::shared_ptr<yamux::Stream>> r) {
    if (!r) return std::move(r).take_error();
    return std::shared_ptr<ByteStream>(std::move(r).value());
  }
  std::shared_ptr<yamux::Session> s_;
};

// Notes the first byte the other side sends: a socket that has said nothing yet is the first to
// give way at a full table of pending handshakes, and is closed once its silence lasts too long.
class FirstByteWatch final : public ByteStream {
 public:
  FirstByteWatch(std::unique_ptr<ByteStream> inner, std::function<void()> spoke)
      : inner_(std::move(inner)), spoke_(std::move(spoke)) {}
  asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    auto r = co_await inner_->read_some(out);
    // Emptying spoke_ before the call makes the notice fire once. A failed read or a 0, where the
    // other side closed without a word, does not count as speaking.
    if (spoke_ && r && r.value() > 0) std::exchange(spoke_, nullptr)();
    co_return r;
  }
  asio::awaitable<base::Result<void>> write(ByteView data) override { return inner_->write(data); }
  asio::awaitable<void> close_write() override { return inner_->close_write(); }
  void reset() override { inner_->reset(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::function<void()> spoke_;
};

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kNoThrow);
}

// The IP address an /ip4|ip6/… address starts with, as asio writes it.
std::optional<std::string> ip_text(const Multiaddr& addr) {
  const auto& parts = addr.components();
  if (parts.empty()) return std::nullopt;
  const auto& first = parts.front();
  // The length is checked because the value is copied into an array of fixed size. An address that
  // starts with something else, such as a DNS name, yields nothing.
  if (first.code == proto_code::kIp4 && first.value.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(first.value.begin(), first.value.end(), b.begin());
    return asio::ip::address_v4(b).to_string();
  }
  if (first.code == proto_code::kIp6 && first.value.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::copy(first.value.begin(), first.value.end(), b.begin());
    return asio::ip::address_v6(b).to_string();
  }
  return std::nullopt;
}

std::string of_max(std::size_t held, std::size_t max) { return std::to_string(held) + " of " + std::to_string(max); }

// A count that falls to zero takes its entry with it, so the map does not grow with every address
// ever seen. From 2 the entry stays with 1; from 1 it is erased. An unknown key is ignored, so a
// count never wraps below zero.
void drop_from(std::map<std::string, std::size_t>& counts, const std::string& key) {
  if (auto it = counts.find(key); it != counts.end() && --it->second == 0) counts.erase(it);
}

}  // namespace

// The resolver is built from the member config_, as the parameter has been moved from by then.
// Members are initialised in the order of their declaration, so config_ must be declared before
// dnsaddr_.
Swarm::Swarm(const asio::any_io_executor& ex, Identity identity, SwarmConfig config)
    : ex_(ex),
      identity_(std::move(identity)),
      config_(std::move(config)),
      dnsaddr_(std::make_unique<DnsaddrResolver>(ex, config_.dnsaddr)),
      idle_timer_(ex) {}

Swarm::~Swarm() = default;

// Builds the swarm in two steps, because the built-in handlers need a pointer to a swarm that a
// shared_ptr already owns. They are stored inside the swarm and so hold it weakly; a shared
// pointer there would be a cycle. No connection exists yet, so registering them pushes nothing.
std::shared_ptr<Swarm> Swarm::create(const asio::any_io_executor& ex, Identity identity, SwarmConfig config) {
  std::shared_ptr<Swarm> s{new Swarm(ex, std::move(identity), std::move(config))};
  s->handle(std::string{kIdentifyProtocol}, [w = std::weak_ptr(s)](PeerId peer, StreamPtr st) -> asio::awaitable<void> {
    auto self = w.lock();
    if (!self) co_return;
    std::optional<Multiaddr> observed;
    // Each round overwrites the last, so what remains is the remote address of the connection with
    // the highest id, the newest one to this peer.
    if (auto it = self->by_peer_.find(peer); it != self->by_peer_.end())
      for (auto id : it->second) observed = self->connections_.at(id).remote_addr;
    co_await write_length_prefixed(*st, self->identify_message(observed));
    co_await st->close_write();
  });
  s->handle(std::string{kIdentifyPushProtocol}, [w = std::weak_ptr(s)](PeerId peer, StreamPtr st) -> asio::awaitable<void> {
    auto self = w.lock();
    if (!self) co_return;
    auto msg = co_await read_length_prefixed(*st, self->config_.max_identify_bytes);
    if (!msg) co_return;
    pb::Identify id;
    if (!id.ParseFromArray(msg->data(), static_cast<int>(msg->size()))) co_return;
    auto& info = self->identified_[peer];
    // A push replaces only the fields it carries.
    if (id.has_protocolversion()) info.protocol_version = id.protocolversion();
    if (id.has_agentversion()) info.agent_version = id.agentversion();
    if (id.protocols_size() > 0) info.protocols.assign(id.protocols().begin(), id.protocols().end());
    // A list that is present replaces the old one whole. Entries that do not parse are skipped and
    // do not spoil the others, so the new list may be shorter than the one sent.
    if (id.listenaddrs_size() > 0) {
      info.listen_addrs.clear();
      for (const auto& a : id.listenaddrs())
        if (auto m = Multiaddr::from_bytes(base::as_bytes(a))) info.listen_addrs.push_back(std::move(m).value());
    }
    self->emit(PeerIdentified{peer, info});
  });
  s->handle(std::string{kPingProtocol}, [](PeerId, StreamPtr st) -> asio::awaitable<void> {
    std::array<std::uint8_t, kPingBytes> buf{};
    for (;;) {
      // Echoes full blocks of 32 bytes for as long as they come. The end of the stream, even in
      // the middle of a block, is an error from read_exact and ends the loop.
      auto r = co_await read_exact(*st, buf);
      if (!r) break;
      if (!co_await st->write(buf)) break;
    }
    co_await st->close_write();
  });
  asio::co_spawn(ex, [s]() -> asio::awaitable<void> { co_await s->idle_loop(); }, asio::detached);
  return s;
}

// Adapts a handler that needs just the peer id to the form the table stores, dropping the rest of
// the connection's details.
void Swarm::handle(std::string protocol, Handler handler) {
  handle_stream(std::move(protocol), [h = std::move(handler)](ConnectionInfo info, StreamPtr st) {
    return h(std::move(info.peer), std::move(st));
  });
}

void Swarm::handle_stream(std::string protocol, StreamHandler handler) {
  // Looked up before the name is moved into the table. Replacing a handler leaves the announced
  // protocol list as it was, so only a new name is pushed to peers.
  bool is_new = handlers_.count(protocol) == 0;
  handlers_[std::move(protocol)] = std::move(handler);
  if (is_new) addresses_changed();
}

void Swarm::remove_handler(const std::string& protocol) {
  if (handlers_.erase(protocol) > 0) addresses_changed();
}

// Also called when the set of protocols changes, since identify carries both. With nobody
// connected there is nothing to push: a peer that connects later can ask for the current state
// with identify.
void Swarm::addresses_changed() {
  if (!connections_.empty() && !closed_) push_identify();
}

void Swarm::add_external_address(Multiaddr addr) {
  // A repeated address returns here, so adding it again does not send every peer another push.
  if (std::find(external_addrs_.begin(), external_addrs_.end(), addr) != external_addrs_.end()) return;
  external_addrs_.push_back(std::move(addr));
  addresses_changed();
}

void Swarm::remove_external_address(const Multiaddr& addr) {
  auto it = std::find(external_addrs_.begin(), external_addrs_.end(), addr);
  if (it == external_addrs_.end()) return;
  external_addrs_.erase(it);
  addresses_changed();
}

// For addresses that do not come from a TCP acceptor of this swarm. They are kept apart from
// listen_addrs_ because listen_addrs() takes the ports for external addresses from that list
// alone.
void Swarm::add_listen_addr(Multiaddr addr) {
  if (std::find(transport_addrs_.begin(), transport_addrs_.end(), addr) != transport_addrs_.end()) return;
  transport_addrs_.push_back(addr);
  emit(NewListenAddr{std::move(addr)});
  addresses_changed();
}

void Swarm::remove_listen_addr(const Multiaddr& addr) {
  auto it = std::find(transport_addrs_.begin(), transport_addrs_.end(), addr);
  if (it == transport_addrs_.end()) return;
  transport_addrs_.erase(it);
  emit(ListenAddrExpired{addr});
  addresses_changed();
}

// Observers run inside this call, before the channel gets the event. Callers therefore finish
// their changes to the tables first, so that an observer asking the swarm sees the state the event
// describes.
void Swarm::emit(const SwarmEvent& ev) {
  for (auto& o : observers_) o(ev);
  if (events_taken_) channel_.first.send(ev);
}

std::optional<asio::ip::address> Swarm::dial_source_address() const {
  // Several of our nodes on one machine each take their own loopback address; their outgoing
  // connections must come from it too, or every peer looks colocated on 127.0.0.1.
  for (const auto& acc : acceptors_) {
    boost::system::error_code ec;
    auto ep = acc->local_endpoint(ec);
    if (!ec && !ep.address().is_unspecified() && ep.address().is_loopback()) return ep.address();
  }
  return std::nullopt;
}

// Offers the address to the transports first, and the first that can listen on it decides the
// result. What remains must be a literal IP address with a TCP port; a circuit address without a
// transport for it is refused by name.
asio::awaitable<base::Result<Multiaddr>> Swarm::listen(Multiaddr addr) {
  auto self = shared_from_this();
  for (auto& t : transports_)
    if (t->can_listen(addr)) co_return co_await t->listen(addr);
  for (const auto& c : addr.components())
    if (c.code == proto_code::kP2pCircuit) co_return base::Error{"Multiaddr is not supported: " + addr.to_string()};
  auto hp = addr.tcp_host_port();
  if (!hp || (hp->host_code != proto_code::kIp4 && hp->host_code != proto_code::kIp6))
    co_return base::Error{"listen: " + addr.to_string() + " is not an ip4/ip6 TCP address"};
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp->host, ec);
  if (ec) co_return base::Error{"listen: " + ec.message()};
  auto acc = std::make_shared<tcp::acceptor>(ex_);
  tcp::endpoint ep(ip, hp->port);
  acc->open(ep.protocol(), ec);
  // Each step runs only if those before it succeeded, so `ec` still holds the first error when it
  // is checked at the end. The options have to be set before bind to have an effect on it.
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && config_.tcp_port_reuse) {
    int one = 1;
    if (::setsockopt(acc->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
      ec = boost::system::error_code(errno, boost::system::system_category());
  }
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(config_.listen_backlog, ec);
  if (ec) co_return base::Error{"listen on " + addr.to_string() + ": " + ec.message()};
  // Asked back from the socket, not copied from the request: when port 0 was requested, this has
  // the port the kernel chose.
  auto bound = endpoint_addr(acc->local_endpoint());
  acceptors_.push_back(acc);
  listen_addrs_.push_back(bound);
  emit(NewListenAddr{bound});
  addresses_changed();  // peers learn the new address without asking
  asio::co_spawn(ex_, accept_loop(acc, bound), asio::detached);
  co_return bound;
}

asio::awaitable<void> Swarm::accept_loop(std::shared_ptr<tcp::acceptor> acc, Multiaddr listen_addr) {
  auto self = shared_from_this();
  while (!closed_) {
    // Closing the acceptor aborts this wait, which is how close() ends the loop.
    auto [ec, sock] = co_await acc->async_accept(kNoThrow);
    if (ec) {
      if (ec == asio::error::operation_aborted || closed_) co_return;
      co_await sleep_for(std::chrono::milliseconds(100));  // e.g. out of descriptors: do not spin
      continue;
    }
    // Who is on the other side is known only once the handshake is done, so its slot is taken
    // whatever the established connections are: a wanted peer among them gets its room then. What
    // bounds strangers here is the handshakes pending, from one address and in all; at a full
    // table a pending connection that has not yet agreed on a protocol gives way, so sockets that
    // say nothing never keep out a peer that speaks.
    boost::system::error_code rec;
    // This fails if the other side is already gone. The address is then empty, and the socket
    // counts against the total but not against any one address.
    const auto remote_ep = sock.remote_endpoint(rec);
    const std::string address = rec ? std::string() : remote_ep.address().to_string();
    const auto from_address = pending_by_address_.find(address);
    const std::size_t pending_here = from_address == pending_by_address_.end() ? 0 : from_address->second;
    const char* full = nullptr;
    // The limit per address comes first, so an address that has used up its share is turned away
    // before make_pending_room runs and cannot push out someone else's handshake. With a limit of
    // 4 and 4 pending, a fifth from there is refused even if the table has room.
    if (!address.empty() && pending_here >= config_.max_pending_inbound_per_address)
      full = "pending handshakes from one address";
    else if (pending_.size() >= config_.max_pending_inbound && !make_pending_room())
      full = "pending handshakes";
    if (full) {
      refused(full, [&] {
        return of_max(pending_here, config_.max_pending_inbound_per_address) + " from " + address + ", " +
               of_max(pending_.size(), config_.max_pending_inbound) + " in all";
      }, address);
      boost::system::error_code ignore;
      sock.close(ignore);
      continue;
    }
    auto pending = std::make_shared<PendingHandshake>(ex_, address);
    // The numbers grow, so walking pending_ goes from oldest to newest, which make_pending_room
    // depends on. The entry is made before the handshake starts, so the next accept already counts
    // it.
    pending->seq = next_pending_++;
    pending_.emplace(pending->seq, pending);
    if (!address.empty()) ++pending_by_address_[address];
    asio::co_spawn(ex_, upgrade_inbound(std::move(sock), std::move(pending)), asio::detached);
  }
}

// Frees one slot by ending a handshake and returns false if none may be ended. The oldest silent
// one goes first, then the oldest that has spoken but not agreed. With 5 speaking, 7 agreed and 9
// silent, 9 goes although 5 is older; without 9 it would be 5. If all have agreed, the newcomer is
// refused instead.
bool Swarm::make_pending_room() {
  std::shared_ptr<PendingHandshake> oldest_silent, oldest_speaking;
  for (const auto& [seq, p] : pending_) {
    if (p->agreed) continue;
    if (!p->spoke) {
      oldest_silent = p;
      break;
    }
    if (!oldest_speaking) oldest_speaking = p;
  }
  auto victim = oldest_silent ? oldest_silent : oldest_speaking;
  if (!victim) return false;
  // Reported before the entry is removed, so the figure still shows the full table.
  refused("pending handshakes that gave way to a newcomer", [&] {
    return of_max(pending_.size(), config_.max_pending_inbound) + " in all; the oldest " +
           (victim->spoke ? "one still agreeing on a protocol" : "silent one") + ", from " + victim->address;
  }, victim->address);
  // The flag is set before the cancel because watch_pending and upgrade_inbound read it to tell
  // this ending from silence. The slot is freed here and not when the handshake winds down, as the
  // caller fills it at once. `victim` is a shared pointer and so survives the erase.
  victim->gave_way = true;
  forget_pending(*victim);
  victim->watch.cancel();  // ends its handshake, which closes the socket
  return true;
}

Swarm::PendingStages Swarm::pending_stages() const {
  PendingStages out;
  // Each handshake counts once, under the furthest stage it has reached: one that has agreed has
  // usually also spoken, so `agreed` is tested first.
  for (const auto& [seq, p] : pending_) ++(p->agreed ? out.securing : p->spoke ? out.agreeing : out.silent);
  return out;
}

// May be called twice for one handshake, by make_pending_room and again when upgrade_inbound
// resumes. Only the call that really erases the entry lowers the count for the address, so the
// second changes nothing.
void Swarm::forget_pending(const PendingHandshake& pending) {
  if (pending_.erase(pending.seq) > 0 && !pending.address.empty()) drop_from(pending_by_address_, pending.address);
}

// The other half of the race in upgrade_inbound: when this returns first, the handshake is
// cancelled. It returns if nothing was said in time or if the handshake gave way.
asio::awaitable<void> Swarm::watch_pending(std::shared_ptr<PendingHandshake> pending) {
  pending->watch.expires_after(config_.inbound_silence_timeout);
  auto [ec] = co_await pending->watch.async_wait(kNoThrow);
  // Cancelled: it gave way (or its handshake ended, and what this returns is not looked at).
  if (ec || pending->gave_way || !pending->spoke) co_return;
  // The peer has spoken, so silence no longer matters, and this waits without an end of its own.
  // From here the handshake's own time limit applies, and a cancel from make_pending_room can
  // still end it.
  pending->watch.expires_at(std::chrono::steady_clock::time_point::max());
  co_await pending->watch.async_wait(kNoThrow);
}

asio::awaitable<void> Swarm::upgrade_inbound(tcp::socket sock, std::shared_ptr<PendingHandshake> pending) {
  auto self = shared_from_this();
  boost::system::error_code ec;
  auto remote_ep = sock.remote_endpoint(ec);
  sock.set_option(tcp::no_delay(config_.tcp_nodelay), ec);
  auto remote = ec ? Multiaddr{} : endpoint_addr(remote_ep);
  bool as_client = false;
  // An entry left by expect_hole_punch reverses the handshake roles for one connection from
  // exactly that address and port. It is erased when met, even if its time has passed, so it
  // cannot affect a later connection.
  if (auto it = punch_as_client_.find(remote_ep); !ec && it != punch_as_client_.end()) {
    as_client = it->second > std::chrono::steady_clock::now();
    punch_as_client_.erase(it);
  }
  // Where we run the handshake as the initiator, the other side waits for us to speak first.
  pending->spoke = as_client;
  // Weak, because the stream that holds these callbacks becomes part of the connection and can
  // live far longer than the record of its handshake.
  std::weak_ptr<PendingHandshake> weak = pending;
  auto raw = std::make_unique<FirstByteWatch>(std::make_unique<TcpStream>(std::move(sock)), [weak] {
    if (auto p = weak.lock()) p->spoke = true;
  });
  // Named, not temporaries of the co_await: g++ 12 mishandles those across the suspension.
  std::function<void()> on_agreed = [weak] {
    if (auto p = weak.lock()) p->agreed = true;
  };
  auto handshake = upgrade(std::move(raw), as_client, std::nullopt, config_.inbound_handshake_timeout,
                           std::move(on_agreed));
  auto watch = watch_pending(pending);
  // The first of the two to finish cancels the other: index 0 is the handshake's result, index 1
  // the end of the watch.
  auto outcome = co_await (std::move(handshake) || std::move(watch));
  // Done before the outcome is examined, so the slot is freed on each of the paths below.
  forget_pending(*pending);
  const std::string who = remote.empty() ? "?" : remote.to_string();
  if (outcome.index() == 1) {  // the socket went with the cancelled handshake
    if (pending->gave_way) {
      emit(IncomingConnectionError{who, "closed to make room for a newcomer"});
      co_return;
    }
    refused("pending handshakes silent past their time", [&] {
      return "nothing said within " + std::to_string(config_.inbound_silence_timeout.count()) + " ms";
    }, pending->address);
    emit(IncomingConnectionError{who, "said nothing within its time"});
    co_return;
  }
  auto session = std::move(std::get<0>(outcome));
  if (!session) {
    emit(IncomingConnectionError{who, session.error()});
    co_return;
  }
  // Recorded as inbound even when we ran the handshake as the initiator: the limits go by who
  // opened the connection. A refused session is not closed by add_connection, so it is closed
  // here.
  auto id = add_connection(session.value(), remote, false);
  if (!id) session.value()->close();
}

// Turns a raw stream into a multiplexed connection in four steps: agree on Noise, run its
// handshake, agree on yamux inside the secured stream, start the session. `outbound` means the
// initiator's role in all four, not who opened the socket. One time limit covers them together, so
// a peer that is slow at each step cannot stretch it.
asio::awaitable<base::Result<std::shared_ptr<MuxedConnection>>> Swarm::upgrade(std::unique_ptr<ByteStream> tcp,
                                                                              bool outbound,
                                                                              std::optional<PeerId> expected,
                                                                              std::chrono::seconds limit,
                                                                              std::function<void()> agreed) {
  // Captures by reference, which works because the coroutine is awaited below, while this frame
  // and the named lambda still exist.
  auto steps = [&]() -> asio::awaitable<base::Result<std::shared_ptr<MuxedConnection>>> {
    auto sec = only(noise::kProtocolId);
    std::function<bool(const std::string&)> want_noise = [](const std::string& p) { return p == noise::kProtocolId; };
    std::function<bool(const std::string&)> want_yamux = [](const std::string& p) { return p == yamux::kProtocolId; };
    // Plain if/else around each co_await: g++ 12 miscompiles co_await inside a conditional operator.
    base::Result<std::string> s1 = base::Error{""};
    if (outbound)
      s1 = co_await multistream::select_outbound(*tcp, sec, config_.multistream);
    else
      s1 = co_await multistream::select_inbound(*tcp, want_noise, config_.multistream);
    if (!s1) co_return std::move(s1).take_error();
    // Called between the choice of Noise and its handshake. From this moment an inbound connection
    // no longer gives way to newcomers.
    if (agreed) agreed();
    // The raw stream moves into the secure one in the next step, so `tcp` must not be used after
    // it. The error is a placeholder that either branch overwrites.
    base::Result<std::unique_ptr<noise::SecureStream>> secured = base::Error{""};
    if (outbound)
      secured = co_await noise::secure_outbound(std::move(tcp), identity_, expected);
    else
      secured = co_await noise::secure_inbound(std::move(tcp), identity_);
    if (!secured) co_return std::move(secured).take_error();
    // As initiator, the expected id was handed to Noise itself. As responder it was not, so the
    // proven id is compared here, before anything more is agreed.
    if (!outbound && expected && !(secured.value()->remote_peer() == *expected))
      co_return base::Error{"remote proved to be " + secured.value()->remote_peer().to_base58() + ", not " +
                            expected->to_base58()};
    auto mux = only(yamux::kProtocolId);
    base::Result<std::string> s2 = base::Error{""};
    if (outbound)
      s2 = co_await multistream::select_outbound(*secured.value(), mux, config_.multistream);
    else
      s2 = co_await multistream::select_inbound(*secured.value(), want_yamux, config_.multistream);
    if (!s2) co_return std::move(s2).take_error();
    co_return std::shared_ptr<MuxedConnection>(
        std::make_shared<YamuxConnection>(yamux::Session::start(ex_, std::move(secured).value(), outbound, config_.yamux)));
  };
  asio::steady_timer deadline(ex_, limit);
  auto result = co_await (steps() || deadline.async_wait(asio::use_awaitable));
  if (result.index() == 1) co_return base::Error{"handshake timed out"};  // the socket went with the cancelled steps
  co_return std::move(std::get<0>(result));
}

// The way in for a raw stream that was opened elsewhere, such as a relayed one. closed_ is tested
// here to avoid a useless handshake and again in add_connection, because the swarm may close while
// the handshake runs.
asio::awaitable<base::Result<PeerId>> Swarm::upgrade_connection(std::unique_ptr<ByteStream> raw, Multiaddr remote,
                                                                bool outbound, std::optional<PeerId> expected,
                                                                bool relayed) {
  auto self = shared_from_this();
  if (closed_) co_return base::Error{"swarm closed"};
  auto session = co_await upgrade(std::move(raw), outbound, expected, config_.handshake_timeout);
  if (!session) co_return std::move(session).take_error();
  PeerId peer = session.value()->remote_peer();
  auto id = add_connection(session.value(), std::move(remote), outbound, relayed);
  if (!id) {
    session.value()->close();
    co_return std::move(id).take_error();
  }
  co_return peer;
}

// Enters a finished session in the tables, or returns an error and leaves closing it to the
// caller. There is no co_await in here, so no other coroutine can change the counts between the
// checks and the entries made from them.
base::Result<ConnectionId> Swarm::add_connection(std::shared_ptr<MuxedConnection> session, Multiaddr remote,
                                                bool outbound, bool relayed) {
  const PeerId& peer = session->remote_peer();
  if (closed_) return base::Error{"swarm closed"};
  if (peer == local_peer_id()) return base::Error{"connected to ourselves"};
  if (auto it = by_peer_.find(peer); it != by_peer_.end() && it->second.size() >= config_.max_connections_per_peer)
    return base::Error{"per-peer connection limit reached"};
  // A relayed connection comes from the relay's address, which many peers share.
  std::string address = relayed || outbound ? std::string() : ip_text(remote).value_or("");
  // The last of the checks, because it may close another connection. Done earlier, it could evict
  // one for a newcomer that is then refused for a different reason. Outbound and relayed
  // connections pass an empty address, which keeps them out of the count per address.
  if (auto room = make_room(peer, address, outbound); !room) return std::move(room).take_error();
  ConnectionId id = next_connection_++;
  connections_.emplace(id, Connection{peer, session, remote, outbound, relayed, address});
  ++(outbound ? outbound_ : inbound_);
  if (!address.empty()) ++inbound_by_address_[address];
  auto& set = by_peer_[peer];
  set.insert(id);
  // Observers hear of the connection before its streams are served. The count includes this
  // connection, so 1 means the peer has just become connected.
  emit(ConnectionEstablished{peer, id, remote, outbound, set.size(), relayed});
  asio::co_spawn(ex_, serve_connection(id, session), asio::detached);
  // Only the first connection to a peer asks for its identity. What it learns is kept by peer and
  // dropped when the last connection goes.
  if (set.size() == 1) asio::co_spawn(ex_, identify_peer(peer, remote), asio::detached);
  return id;
}

// Decides whether one more connection fits. A peer that is not wanted must pass the limit for its
// address and the total for its direction. A wanted one skips the first, and at a full total takes
// the place of a stranger if there is one.
base::Result<void> Swarm::make_room(const PeerId& peer, const std::string& address, bool outbound) {
  const bool wanted = is_wanted(peer);
  if (!wanted && !address.empty()) {
    auto it = inbound_by_address_.find(address);
    const std::size_t here = it == inbound_by_address_.end() ? 0 : it->second;
    if (here >= config_.max_inbound_connections_per_address) {
      refused("inbound connections from one address", [&] {
        return of_max(here, config_.max_inbound_connections_per_address) + " held by " + address;
      }, address);
      return base::Error{"per-address connection limit reached"};
    }
  }
  const std::size_t held = outbound ? outbound_ : inbound_;
  const std::size_t max = outbound ? config_.max_outbound_connections : config_.max_inbound_connections;
  if (held < max) return {};
  const char* bound = outbound ? "outbound connections" : "inbound connections";
  if (!wanted) {
    refused(bound, [&] { return of_max(held, max) + " held"; }, address.empty() ? peer.to_base58() : address);
    return base::Error{"connection limit reached"};
  }
  // A stranger's connection in the same direction gives way: one from the address that holds the
  // most of them, the newest there (it has done the least work); never one held open on purpose (a
  // relay reservation). None: the wanted peer goes over the bound, which the owner's set of wanted
  // peers bounds in its turn.
  auto may_give_way = [&](const Connection& c) {
    return c.outbound == outbound && !is_wanted(c.peer) && holds_.count(c.peer) == 0;
  };
  std::map<std::string, std::size_t> strangers;
  for (const auto& [id, c] : connections_)
    if (may_give_way(c)) ++strangers[c.address];
  std::optional<ConnectionId> victim;
  std::size_t most = 0;
  for (const auto& [id, c] : connections_) {
    if (!may_give_way(c)) continue;
    // Say strangers hold 3 and 8 from one address and 5 from another. Connection 3 scores 2 and is
    // chosen, 5 scores 1 and is passed over, and 8 scores 2 again and replaces 3. Outbound
    // connections all have an empty address, so among them the newest stranger goes.
    const std::size_t n = strangers[c.address];
    if (n >= most) {  // ids grow: among equals the later one wins
      most = n;
      victim = id;
    }
  }
  // Brings the count to one below what it was, and the new connection restores it. The
  // ConnectionClosed event therefore comes before the newcomer's ConnectionEstablished.
  if (victim) remove_connection(*victim, "gave way to " + peer.to_base58() + ", a peer this node works with (" +
                                             std::string(bound) + " " + of_max(held, max) + " held)");
  return {};
}

// Limits how often refusals are reported, separately for each bound. The text of `bound` is the
// key and an entry is kept for each one, so it has to be a fixed phrase; changing details belong
// in `figures`, which is called only when a report is due.
void Swarm::refused(const std::string& bound, const std::function<std::string()>& figures, const std::string& remote) {
  auto it = refusal_reports_.find(bound);
  if (it == refusal_reports_.end()) it = refusal_reports_.try_emplace(bound, config_.refusal_report_interval).first;
  if (const std::uint64_t n = it->second.note()) emit(ConnectionsRefused{bound, figures(), remote, n});
}

// Takes a connection that is already multiplexed and so skips upgrade, but not the limits. On
// refusal the error is returned and `conn` is not closed here.
base::Result<ConnectionId> Swarm::add_muxed_connection(std::shared_ptr<MuxedConnection> conn, Multiaddr remote,
                                                       bool outbound) {
  return add_connection(std::move(conn), std::move(remote), outbound);
}

// Undoes what add_connection recorded. An unknown id is ignored, which matters because closing the
// session also ends serve_connection, and that calls this again for the same id.
void Swarm::remove_connection(ConnectionId id, const std::string& reason) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  // A copy, since the entry it comes from is erased before the peer is last used.
  PeerId peer = it->second.peer;
  it->second.session->close();
  --(it->second.outbound ? outbound_ : inbound_);
  if (!it->second.address.empty()) drop_from(inbound_by_address_, it->second.address);
  connections_.erase(it);
  auto& set = by_peer_[peer];
  set.erase(id);
  std::size_t remaining = set.size();
  // With the last connection gone, the identify data goes too, so a peer that returns is asked
  // afresh.
  if (remaining == 0) {
    by_peer_.erase(peer);
    identified_.erase(peer);
  }
  // Sent last, when the counts and both tables already agree. `remaining` tells the observer
  // whether the peer is gone (0) or still connected another way.
  emit(ConnectionClosed{peer, id, remaining, reason});
}

asio::awaitable<void> Swarm::serve_connection(ConnectionId id, std::shared_ptr<MuxedConnection> session) {
  auto self = shared_from_this();
  for (;;) {
    auto st = co_await session->accept();
    if (!st) break;
    // The connection may have been removed while this waited for a stream, so the entry is looked
    // up each time and no reference is kept across the wait.
    auto it = connections_.find(id);
    if (it == connections_.end()) break;
    auto& c = it->second;
    // Limits the streams that have not yet agreed on a protocol, not all open streams. One too
    // many is reset, and the connection itself goes on.
    if (c.negotiating >= config_.max_inbound_streams_per_protocol_negotiation) {
      st.value()->reset();
      refused("inbound streams in protocol negotiation on one connection", [&] {
        return of_max(c.negotiating, config_.max_inbound_streams_per_protocol_negotiation) + " held by " +
               c.peer.to_base58();
      }, c.peer.to_base58());
      continue;
    }
    // Paired with the decrement in serve_stream, which comes as soon as the negotiation ends,
    // whatever its result.
    ++c.negotiating;
    // A copy of the details, so a handler can go on using them after the connection has left the
    // table.
    ConnectionInfo info{c.peer, id, c.remote_addr, c.outbound, c.relayed};
    asio::co_spawn(ex_, serve_stream(std::move(info), std::move(st).value()), asio::detached);
  }
  remove_connection(id, session->close_reason());
}

asio::awaitable<void> Swarm::serve_stream(ConnectionInfo info, StreamPtr stream) {
  auto self = shared_from_this();
  std::function<bool(const std::string&)> supported = [this](const std::string& p) { return handlers_.count(p) > 0; };
  // A stream that has not agreed on a protocol in time is reset, which ends the reads below.
  asio::steady_timer deadline(ex_, config_.inbound_negotiation_timeout);
  // The wait's handler may run after this frame is gone, and may already be queued when the
  // negotiation ends: once settled, it leaves the stream alone.
  struct Wait {
    bool settled = false;
    bool timed_out = false;
  };
  auto wait = std::make_shared<Wait>();
  deadline.async_wait([stream, wait](const boost::system::error_code& ec) {
    if (ec || wait->settled) return;
    wait->timed_out = true;
    stream->reset();
  });
  auto proto = co_await multistream::select_inbound(*stream, supported, config_.multistream);
  wait->settled = true;
  deadline.cancel();
  // Looked up again because the connection can go away during the negotiation; its counter then
  // went with it.
  if (auto it = connections_.find(info.id); it != connections_.end()) --it->second.negotiating;
  // Tested before the result: the reset by the timer also makes the negotiation fail, and this is
  // what tells lateness from a refused protocol.
  if (wait->timed_out) {
    refused("inbound streams past their time to agree on a protocol", [&] {
      return "none agreed within " + std::to_string(config_.inbound_negotiation_timeout.count()) + " ms";
    }, info.peer.to_base58());
    co_return;
  }
  if (!proto) {
    stream->reset();
    co_return;
  }
  auto it = handlers_.find(proto.value());
  if (it == handlers_.end()) {  // removed while we negotiated
    stream->reset();
    co_return;
  }
  auto handler = it->second;  // a copy: the handler may remove itself
  co_await handler(std::move(info), std::move(stream));
}

// Connects to an address by the first way that fits: a transport that can dial it, a dnsaddr
// lookup, or plain TCP. If the address names a peer, its id is checked for form here, before any
// of these. Errors that return through `fail` also emit DialFailed.
asio::awaitable<base::Result<PeerId>> Swarm::dial(Multiaddr addr) {
  auto self = shared_from_this();
  auto fail = [&](std::optional<PeerId> p, std::string e) -> base::Result<PeerId> {
    emit(DialFailed{p, addr, e});
    return base::Error{"dial " + addr.to_string() + ": " + e};
  };
  std::optional<PeerId> expected;
  if (auto b = addr.peer_id_bytes()) {
    auto p = PeerId::from_bytes(*b);
    if (!p) co_return fail(std::nullopt, p.error());
    expected = p.value();
  }
  if (closed_) co_return fail(expected, "swarm closed");
  if (expected && *expected == local_peer_id()) co_return fail(expected, "refusing to dial ourselves");
  // Our own dials are bounded apart from what others open to us; a wanted peer's never for room.
  if (outbound_ >= config_.max_outbound_connections && !(expected && is_wanted(*expected)))
    co_return fail(expected, "connection limit reached (" + of_max(outbound_, config_.max_outbound_connections) +
                                 " outbound connections held)");
  for (auto& t : transports_) {
    if (!t->can_dial(addr)) continue;
    auto r = co_await t->dial(addr);
    // A transport that accepts the address has the final word: if it fails, neither the next
    // transport nor plain TCP is tried.
    if (!r) co_return fail(expected, r.error());
    co_return r;
  }
  if (!addr.components().empty() && addr.components().front().code == proto_code::kDnsaddr) {
    auto resolved = co_await dnsaddr_->resolve(addr);
    if (!resolved) co_return fail(expected, resolved.error());
    std::string errors;
    // Candidates are tried one after another, and the first success ends the search. A result that
    // is itself a dnsaddr is skipped, so a lookup cannot lead to further lookups. Each failed
    // candidate emits its own DialFailed, and if all fail one more follows for the original
    // address with their errors joined.
    for (auto& candidate : resolved.value()) {
      // Each candidate goes through dial() again: it may be a relay address or plain TCP.
      if (candidate.components().front().code == proto_code::kDnsaddr) continue;
      auto r = co_await dial(candidate);
      if (r) co_return r;
      errors += (errors.empty() ? "" : "; ") + r.error();
    }
    co_return fail(expected, errors.empty() ? "no dialable address" : errors);
  }
  for (const auto& c : addr.components())
    if (c.code == proto_code::kP2pCircuit) co_return fail(expected, "Multiaddr is not supported: " + addr.to_string());
  auto r = co_await dial_tcp(addr, expected);
  if (!r) co_return fail(expected, r.error());
  co_return r;
}

std::optional<tcp::endpoint> Swarm::reuse_source_endpoint(bool v4) const {
  for (const auto& acc : acceptors_) {
    boost::system::error_code ec;
    auto ep = acc->local_endpoint(ec);
    // The first listener of the right family is enough, since a socket can be bound only to an
    // address of its own family. A wildcard address is fine here: what matters is the port.
    if (!ec && ep.address().is_v4() == v4) return ep;
  }
  return std::nullopt;
}

// Announces that a connection accepted from `remote` within `window` is to be run with us as the
// initiator. upgrade_inbound looks for the exact address and port and uses the entry once.
void Swarm::expect_hole_punch(const Multiaddr& remote, std::chrono::steady_clock::duration window) {
  constexpr std::size_t kMaxExpected = 64;
  auto now = std::chrono::steady_clock::now();
  // Expired entries go first, so that they do not use up the 64 places. If all are still valid,
  // the new one is dropped.
  std::erase_if(punch_as_client_, [&](const auto& kv) { return kv.second <= now; });
  auto hp = remote.without_peer_id().tcp_host_port();
  if (!hp || punch_as_client_.size() >= kMaxExpected) return;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp->host, ec);
  if (ec) return;
  punch_as_client_[tcp::endpoint(ip, hp->port)] = now + window;
}

asio::awaitable<base::Result<PeerId>> Swarm::dial_hole_punch(Multiaddr addr, bool as_client) {
  auto self = shared_from_this();
  std::optional<PeerId> expected;
  if (auto b = addr.peer_id_bytes())
    if (auto p = PeerId::from_bytes(*b)) expected = p.value();
  // An id that does not parse ends here just like a missing one.
  if (!expected) co_return base::Error{"a hole-punch dial needs the peer id"};
  // `as_client` chooses the handshake role apart from who dials: both sides dial at once in a hole
  // punch, and one of them has to answer. The total for outbound connections is checked later, in
  // add_connection.
  auto r = co_await dial_tcp(addr, expected, as_client);
  if (!r) emit(DialFailed{expected, addr, r.error()});
  co_return r;
}

asio::awaitable<base::Result<PeerId>> Swarm::dial_tcp(Multiaddr addr, std::optional<PeerId> expected, bool as_client) {
  auto self = shared_from_this();
  // Emits no event, unlike the one in dial: the callers report the failure themselves, so it is
  // announced once.
  auto fail = [](std::optional<PeerId>, std::string e) -> base::Result<PeerId> { return base::Error{std::move(e)}; };
  auto hp = addr.without_peer_id().tcp_host_port();
  if (!hp) co_return fail(expected, "not a TCP address");
  tcp::resolver resolver(ex_);
  auto [rec, results] = co_await resolver.async_resolve(hp->host, std::to_string(hp->port), kNoThrow);
  if (rec) co_return fail(expected, "resolving " + hp->host + ": " + rec.message());
  std::optional<tcp::endpoint> target;
  // Takes the first result of the family the address asks for; dns4 passes over IPv6 results and
  // dns6 passes over IPv4 ones. Only this one address is tried.
  for (const auto& r : results) {
    auto a = r.endpoint().address();
    if ((hp->host_code == proto_code::kDns4 && !a.is_v4()) || (hp->host_code == proto_code::kDns6 && !a.is_v6()))
      continue;
    target = r.endpoint();
    break;
  }
  if (!target) co_return fail(expected, "no address for " + hp->host);
  boost::system::error_code ec;
  // Where port reuse is on and a listener of the same family exists, the connection leaves from
  // the listener's own address and port.
  auto reuse = config_.tcp_port_reuse ? reuse_source_endpoint(target->address().is_v4()) : std::nullopt;
  tcp::socket sock(ex_);
  for (int attempt = 0;; ++attempt) {
    // A fresh socket for each attempt, since the first was already bound to the listen port and
    // cannot be bound again.
    sock = tcp::socket(ex_);
    sock.open(target->protocol(), ec);
    if (ec) co_return fail(expected, ec.message());
    if (reuse) {
      int one = 1;
      sock.set_option(tcp::socket::reuse_address(true), ec);
      if (::setsockopt(sock.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 || ec)
        co_return fail(expected, "port reuse not available");
      sock.bind(*reuse, ec);
      if (ec) co_return fail(expected, "binding the listen port: " + ec.message());
    } else if (auto src = dial_source_address(); src && src->is_v4() == target->address().is_v4()) {
      // Port 0 fixes the address only and lets the kernel choose the port.
      sock.bind(tcp::endpoint(*src, 0), ec);
      ec.clear();  // best effort: without it the kernel picks the source
    }
    asio::steady_timer deadline(ex_, config_.handshake_timeout);
    // This limit is for the connect alone; upgrade starts its own of the same length. After the
    // name is resolved, a dial can so take up to twice handshake_timeout.
    auto connected = co_await (sock.async_connect(*target, kNoThrow) || deadline.async_wait(kNoThrow));
    if (connected.index() == 1) co_return fail(expected, "connect timed out");
    auto [cec] = std::get<0>(connected);
    if (!cec) break;
    // From our listen port there can be only one connection to each remote address. An ordinary
    // dial then leaves from any port; a hole-punch dial has nothing more to gain.
    bool taken = cec.value() == EADDRNOTAVAIL || cec == asio::error::address_in_use;
    if (reuse && taken && as_client && attempt == 0) {
      // Without `reuse` the next round takes the other branch above. The retry is allowed only on
      // attempt 0, so there are at most two connects.
      reuse.reset();
      continue;
    }
    co_return fail(expected, cec.message());
  }
  sock.set_option(tcp::no_delay(config_.tcp_nodelay), ec);
  auto session =
      co_await upgrade(std::make_unique<TcpStream>(std::move(sock)), as_client, expected, config_.handshake_timeout);
  if (!session) co_return fail(expected, session.error());
  PeerId peer = session.value()->remote_peer();
  // Always entered as outbound, even when the handshake ran as responder, because we opened the
  // socket.
  auto id = add_connection(session.value(), endpoint_addr(*target), true);
  if (!id) {
    session.value()->close();
    co_return fail(peer, id.error());
  }
  co_return peer;
}

// Opens a stream on one of the peer's connections and agrees on one of `protocols`. The caller
// gets a stream that is ready for use; if no protocol is agreed, the stream is reset here and the
// connection stays.
asio::awaitable<base::Result<Swarm::StreamPtr>> Swarm::open_stream(PeerId peer, std::vector<std::string> protocols) {
  auto self = shared_from_this();
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end() || it->second.empty()) co_return base::Error{"not connected to " + peer.to_base58()};
  // The newest direct connection; a relayed one only when there is nothing else, since a relay
  // limits what a circuit may carry and for how long.
  std::shared_ptr<MuxedConnection> session;
  // Walks from the newest id down. With 2 and 5 direct and 9 relayed, 9 is taken first, then 5
  // replaces it and the walk stops. The session is held by its own pointer, so it survives the
  // waits below even if the connection is removed.
  for (auto cid = it->second.rbegin(); cid != it->second.rend(); ++cid) {
    const auto& c = connections_.at(*cid);
    if (!session || !c.relayed) session = c.session;
    if (!c.relayed) break;
  }
  auto st = co_await session->open();
  if (!st) co_return std::move(st).take_error();
  auto proto = co_await multistream::select_outbound(*st.value(), protocols, config_.multistream);
  if (!proto) {
    st.value()->reset();
    co_return std::move(proto).take_error();
  }
  co_return st;
}

asio::awaitable<base::Result<std::chrono::nanoseconds>> Swarm::ping(PeerId peer) {
  auto self = shared_from_this();
  auto st = co_await open_stream(peer, only(kPingProtocol));
  if (!st) co_return std::move(st).take_error();
  std::array<std::uint8_t, kPingBytes> out{}, in{};
  // Random bytes, so an answer sent without reading the question does not match.
  randombytes_buf(out.data(), out.size());
  // The clock starts once the stream is open and the protocol agreed, so the result covers one
  // block there and back and not the setup.
  auto start = std::chrono::steady_clock::now();
  auto w = co_await st.value()->write(out);
  if (!w) co_return std::move(w).take_error();
  auto r = co_await read_exact(*st.value(), in);
  if (!r) co_return std::move(r).take_error();
  auto rtt = std::chrono::steady_clock::now() - start;
  co_await st.value()->close_write();
  if (in != out) co_return base::Error{"ping: peer echoed different bytes"};
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(rtt);
}

// Builds the answer for identify and for its push from the current addresses and handlers.
// `observed`, the address at which we see the peer, is left out of a push.
Bytes Swarm::identify_message(const std::optional<Multiaddr>& observed) const {
  pb::Identify id;
  id.set_protocolversion(config_.protocol_version);
  id.set_agentversion(config_.agent_version);
  auto key = identity_.public_key().to_protobuf();
  id.set_publickey(key.data(), key.size());
  auto addrs = listen_addrs();
  for (const auto& a : addrs) {
    auto b = a.to_bytes();
    id.add_listenaddrs(b.data(), b.size());
  }
  if (observed && !observed->empty()) {
    auto b = observed->to_bytes();
    id.set_observedaddr(b.data(), b.size());
  }
  // The names in the handler table are what we announce, which is why adding or removing one leads
  // to a push.
  for (const auto& [p, h] : handlers_) id.add_protocols(p);
  // The record signs the same addresses as listed above. Its sequence number is the time in
  // microseconds, so a later record carries a higher number as long as the clock does not go back.
  auto rec = make_peer_record(identity_, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count()),
                              addrs);
  id.set_signedpeerrecord(rec.data(), rec.size());
  auto s = id.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

// Asks a newly connected peer who it is. Each failure ends it quietly: the connection stays, but
// there is no PeerIdentified event and peer_info remains empty unless a push fills it.
asio::awaitable<void> Swarm::identify_peer(PeerId peer, Multiaddr observed) {
  auto self = shared_from_this();
  auto st = co_await open_stream(peer, only(kIdentifyProtocol));
  if (!st) co_return;
  auto msg = co_await read_length_prefixed(*st.value(), config_.max_identify_bytes);
  if (!msg) co_return;
  pb::Identify id;
  if (!id.ParseFromArray(msg->data(), static_cast<int>(msg->size()))) co_return;
  // The key identify announces must be the one Noise authenticated.
  if (id.has_publickey()) {
    auto key = PublicKey::from_protobuf(base::as_bytes(id.publickey()));
    if (!key || !(PeerId::from_public_key(key.value()) == peer)) co_return;
  }
  IdentifyInfo info;
  info.protocol_version = id.protocolversion();
  info.agent_version = id.agentversion();
  info.protocols.assign(id.protocols().begin(), id.protocols().end());
  for (const auto& a : id.listenaddrs())
    if (auto m = Multiaddr::from_bytes(base::as_bytes(a))) info.listen_addrs.push_back(std::move(m).value());
  if (id.has_observedaddr())
    if (auto m = Multiaddr::from_bytes(base::as_bytes(id.observedaddr()))) info.observed_addr = std::move(m).value();
  // The peer may have left while its answer was being read. remove_connection has then already
  // dropped its data, and storing it now would leave an entry that nothing clears.
  if (!is_connected(peer)) co_return;
  identified_[peer] = info;
  emit(PeerIdentified{peer, std::move(info)});
}

// Every peer gets a coroutine of its own, so a slow one does not hold up the rest. The message is
// built once that peer's stream is open and so shows the state at that moment, not at the time of
// the change. The peer id is copied, as the table entry may be gone by then.
void Swarm::push_identify() {
  for (const auto& [peer, conns] : by_peer_) {
    asio::co_spawn(ex_, [self = shared_from_this(), peer = peer]() -> asio::awaitable<void> {
      auto st = co_await self->open_stream(peer, only(kIdentifyPushProtocol));
      if (!st) co_return;
      co_await write_length_prefixed(*st.value(), self->identify_message(std::nullopt));
      co_await st.value()->close_write();
    }, asio::detached);
  }
}

asio::awaitable<void> Swarm::idle_loop() {
  std::weak_ptr<Swarm> weak = shared_from_this();
  // Looks four times per timeout but at least every five seconds: a timeout of 8 s is checked
  // every 2 s, one of 60 s every 5 s. An idle connection can so outlive its timeout by about one
  // period.
  auto period = std::min<std::chrono::steady_clock::duration>(config_.idle_timeout / 4, std::chrono::seconds(5));
  for (;;) {
    co_await sleep_for(period);
    auto self = weak.lock();
    if (!self || closed_) co_return;
    auto now = std::chrono::steady_clock::now();
    // Collected first and closed afterwards, because remove_connection erases from the table being
    // walked. Peers with a hold are passed over however long they are idle.
    std::vector<ConnectionId> idle;
    for (const auto& [id, c] : connections_)
      if (c.session->stream_count() == 0 && now - c.session->last_stream_activity() > config_.idle_timeout &&
          holds_.count(c.peer) == 0)
        idle.push_back(id);
    for (auto id : idle) remove_connection(id, "idle timeout");
  }
}

// Joins the bound TCP addresses, those added by transports and the external ones into the list
// that identify announces. Duplicates among the external ones are left out.
std::vector<Multiaddr> Swarm::listen_addrs() const {
  auto out = listen_addrs_;
  out.insert(out.end(), transport_addrs_.begin(), transport_addrs_.end());
  auto add = [&out](Multiaddr a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  };
  for (const auto& e : external_addrs_) {
    auto ext = e.tcp_host_port();
    // An address without a TCP port, or with a real one, is announced as it was given.
    if (!ext || ext->port != 0) {
      add(e);
      continue;
    }
    // An external address given before the listeners were bound ("my public IP, whatever port I
    // get") stands for each port we actually listen on in its address family; port 0 itself is
    // never dialable and is not announced.
    for (const auto& bound : listen_addrs_) {
      auto hp = bound.tcp_host_port();
      if (!hp || hp->host_code != ext->host_code) continue;
      Multiaddr m;
      // Copies the address part by part and replaces just the TCP port, written as two bytes with
      // the high one first: 4001 becomes 0x0F 0xA1. With no listener in the address family,
      // nothing is added.
      for (const auto& c : e.components())
        m = m.with(c.code == proto_code::kTcp ? MultiaddrComponent{proto_code::kTcp,
                                                                   Bytes{static_cast<std::uint8_t>(hp->port >> 8),
                                                                         static_cast<std::uint8_t>(hp->port & 0xff)}}
                                              : c);
      add(std::move(m));
    }
  }
  return out;
}

std::vector<PeerId> Swarm::connected_peers() const {
  std::vector<PeerId> out;
  for (const auto& [p, s] : by_peer_) out.push_back(p);
  return out;
}

std::vector<ConnectionInfo> Swarm::connections_to(const PeerId& peer) const {
  std::vector<ConnectionInfo> out;
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return out;
  for (auto id : it->second) {
    const auto& c = connections_.at(id);
    out.push_back(ConnectionInfo{c.peer, id, c.remote_addr, c.outbound, c.relayed});
  }
  return out;
}

// Empty until identify or a push has been received, so a connected peer can have no information
// yet.
std::optional<IdentifyInfo> Swarm::peer_info(const PeerId& peer) const {
  auto it = identified_.find(peer);
  if (it == identified_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Swarm::remote_ip(const PeerId& peer) const {
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end() || it->second.empty()) return std::nullopt;
  // Uses the connection with the lowest id, the oldest one still open. The result is empty if its
  // address does not start with an IP address.
  return ip_text(connections_.at(*it->second.begin()).remote_addr);
}

void Swarm::disconnect(const PeerId& peer) {
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return;
  // A copy, because each removal erases from the original set, and the last one erases the set
  // itself.
  auto ids = it->second;
  for (auto id : ids) remove_connection(id, "disconnected locally");
}

void Swarm::close() {
  if (closed_) return;
  // Set before anything is closed: from here add_connection refuses newcomers, the loops end when
  // they next check, and no more pushes are started. A second call returns at once.
  closed_ = true;
  for (auto& acc : acceptors_) {
    boost::system::error_code ec;
    acc->close(ec);
  }
  std::vector<ConnectionId> ids;
  // The ids are copied out because the removals change the table.
  for (const auto& [id, c] : connections_) ids.push_back(id);
  for (auto id : ids) remove_connection(id, "swarm closed");
  for (auto& t : transports_) t->close();
  idle_timer_.cancel();
  // Closed after the removals, so that their ConnectionClosed events still go into the channel.
  channel_.first.close();
}

}  // namespace p2p
