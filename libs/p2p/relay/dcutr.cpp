/*
 * Runs both ends of a synchronised dial that replaces a relayed connection with a direct one.
 * create() hooks the service into the swarm: an inbound relayed connection leads to upgrade(), an
 * incoming dcutr stream to serve(). The two ends exchange CONNECT and SYNC, filter the received
 * addresses through usable() and hand them to dial_any(), which races the dials. in_progress_ is
 * shared by both paths and keeps one dialling run per peer. The swarm is held weakly, so code that
 * needs it locks it first and gives up when it is gone.
 */
#include "libs/p2p/relay/dcutr.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "libs/async/no_throw.h"
#include "libs/p2p/relay/proto/holepunch.pb.h"
#include "libs/p2p/relay/wire.h"

namespace p2p::dcutr {
namespace {

using Clock = std::chrono::steady_clock;
using ::async::kNoThrow;
using relay::wire::only;
using relay::wire::Watchdog;


asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kNoThrow);
}

asio::awaitable<base::Result<relay::pb::HolePunch>> read_punch(ByteStream& s, std::size_t max_bytes) {
  co_return co_await relay::wire::read_message<relay::pb::HolePunch>(s, max_bytes);
}

// Addresses travel in binary form, which usable() parses back with from_bytes() on the receiving
// side. SYNC goes out with an empty list, since its arrival alone is the signal to dial.
asio::awaitable<base::Result<void>> write_punch(ByteStream& s, relay::pb::HolePunch::Type type,
                                                const std::vector<Multiaddr>& addrs) {
  relay::pb::HolePunch m;
  m.set_type(type);
  for (const auto& a : addrs) {
    auto b = a.to_bytes();
    m.add_obsaddrs(b.data(), b.size());
  }
  co_return co_await relay::wire::write_message(s, m);
}

// A direct TCP address worth offering or dialling: ip4/ip6, a port, no relay, a concrete host.
std::optional<Multiaddr> direct_tcp(const Multiaddr& a) {
  // The full address is searched before the peer id is stripped, so a relayed address is dropped
  // wherever the circuit part stands.
  for (const auto& c : a.components())
    if (c.code == proto_code::kP2pCircuit) return std::nullopt;
  auto bare = a.without_peer_id();
  auto hp = bare.tcp_host_port();
  if (!hp || (hp->host_code != proto_code::kIp4 && hp->host_code != proto_code::kIp6)) return std::nullopt;
  if (bare.components().size() != 2 || hp->port == 0) return std::nullopt;
  if (hp->host == "0.0.0.0" || hp->host == "::") return std::nullopt;
  return bare;
}

}  // namespace

Service::Service(std::shared_ptr<Swarm> swarm, Config config) : swarm_(swarm), config_(std::move(config)) {}

Service::~Service() = default;

// The constructor is private, so the object is made with new and owned by a shared_ptr from the
// start; upgrade(), serve() and dial_any() depend on that through shared_from_this(). Both
// callbacks hold a weak pointer, so registering them does not keep the service alive once its
// owners let go.
std::shared_ptr<Service> Service::create(std::shared_ptr<Swarm> swarm, Config config) {
  std::shared_ptr<Service> s{new Service(swarm, std::move(config))};
  std::weak_ptr<Service> weak = s;
  swarm->handle_stream(std::string{kProtocol}, [weak](ConnectionInfo info, Swarm::StreamPtr st) -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) {
      st->reset();
      co_return;
    }
    co_await self->serve(std::move(info), std::move(st));
  });
  swarm->observe([weak, ex = swarm->executor()](const SwarmEvent& ev) {
    auto self = weak.lock();
    if (!self || !self->config_.auto_upgrade) return;
    auto* e = std::get_if<ConnectionEstablished>(&ev);
    // The side that was reached through the relay starts, as the protocol has it.
    if (!e || !e->relayed || e->outbound) return;
    // The upgrade runs as its own coroutine, so the event callback does not wait for it. The
    // strong self keeps the service alive until the upgrade ends.
    asio::co_spawn(ex, [self, peer = e->peer]() -> asio::awaitable<void> { (void)co_await self->upgrade(peer); },
                   asio::detached);
  });
  return s;
}

// Observers run synchronously, in the order they were added, inside the coroutine that reports the
// event. An observer must not call observe() from here, because growing the vector would
// invalidate this loop.
void Service::emit(const Event& e) {
  for (auto& o : observers_) o(e);
}

// Observed addresses are added first, so when max_addrs is reached it is listen addresses that are
// left out: with a limit of 16 and 14 observed addresses, two listen addresses still fit.
std::vector<Multiaddr> Service::our_direct_addrs() const {
  std::vector<Multiaddr> out;
  auto swarm = swarm_.lock();
  if (!swarm) return out;
  auto add = [&](const Multiaddr& a) {
    auto d = direct_tcp(a);
    if (d && out.size() < config_.max_addrs && std::find(out.begin(), out.end(), *d) == out.end()) out.push_back(*d);
  };
  // What peers saw first: behind a NAT that is the address the other side can reach.
  for (const auto& p : swarm->connected_peers())
    if (auto info = swarm->peer_info(p); info && info->observed_addr) add(*info->observed_addr);
  for (const auto& a : swarm->listen_addrs()) add(a);
  return out;
}

// An entry that does not parse or is not a direct TCP address is skipped rather than failing the
// exchange. The limit counts kept addresses, so rejected entries and duplicates use up no slot.
std::vector<Multiaddr> Service::usable(const std::vector<Bytes>& raw) const {
  std::vector<Multiaddr> out;
  for (const auto& b : raw) {
    if (out.size() >= config_.max_addrs) break;
    auto m = Multiaddr::from_bytes(b);
    if (!m) continue;
    auto d = direct_tcp(m.value());
    if (d && std::find(out.begin(), out.end(), *d) == out.end()) out.push_back(*d);
  }
  return out;
}

std::optional<Multiaddr> Service::direct_connection(const PeerId& peer) const {
  auto swarm = swarm_.lock();
  if (!swarm) return std::nullopt;
  for (const auto& c : swarm->connections_to(peer))
    if (!c.relayed) return c.remote_addr;
  return std::nullopt;
}

asio::awaitable<std::optional<Multiaddr>> Service::dial_any(PeerId peer, std::vector<Multiaddr> addrs, bool as_client) {
  auto self = shared_from_this();
  auto swarm = swarm_.lock();
  if (!swarm || addrs.empty()) co_return std::nullopt;
  // Every address at once: the point is that our SYN leaves while the other side's does.
  struct Race {
    std::size_t pending;
    std::optional<Multiaddr> won;
    asio::steady_timer done;
  };
  // Race is shared because dial_any() returns at the first success while slower dials may still
  // run and touch it. The timer is set to the far end of the clock and serves as a signal:
  // cancelling it wakes the wait below.
  auto race = std::make_shared<Race>(Race{addrs.size(), std::nullopt, asio::steady_timer(swarm->executor(), Clock::time_point::max())});
  for (auto& a : addrs) {
    auto target = a.with(MultiaddrComponent{proto_code::kP2p, peer.bytes()});
    const bool punch = swarm->config().tcp_port_reuse;
    asio::co_spawn(swarm->executor(), [swarm, race, a, target, punch, as_client]() -> asio::awaitable<void> {
      base::Result<PeerId> r = base::Error{""};
      if (punch)
        r = co_await swarm->dial_hole_punch(target, as_client);
      else
        r = co_await swarm->dial(target);
      // The first success stays and later ones do not replace it. With three addresses, a success
      // on the second dial to finish wakes the waiter with pending at 1; three failures bring
      // pending to 0 and wake it with won still empty.
      if (r && !race->won) race->won = a;
      if (--race->pending == 0 || race->won) race->done.cancel();
    }, asio::detached);
  }
  co_await race->done.async_wait(kNoThrow);
  co_return race->won;
}

asio::awaitable<base::Result<Multiaddr>> Service::upgrade(PeerId peer) {
  auto self = shared_from_this();
  auto swarm = swarm_.lock();
  if (!swarm) co_return base::Error{"swarm gone"};
  auto fail = [&](std::string e) -> base::Result<Multiaddr> {
    emit(Failed{peer, e});
    return base::Error{std::move(e)};
  };
  // An existing direct connection and an upgrade already under way both return before any stream
  // is opened, and neither emits an event.
  if (auto d = direct_connection(peer)) co_return *d;
  if (!in_progress_.insert(peer).second) co_return base::Error{"an upgrade with this peer is already running"};
  // Clears the in_progress_ entry on every way out, including returns from inside the loop. The
  // raw Service pointer stays valid because self is declared earlier and so destroyed later.
  struct Done {
    Service* s;
    PeerId p;
    ~Done() { s->in_progress_.erase(p); }
  } done{this, peer};

  std::string last_error = "no attempt made";
  // Each round opens a fresh stream, and last_error keeps the reason of the latest failed round
  // for the final event. With max_attempts at 0 the loop is skipped and "no attempt made" is
  // reported.
  for (int attempt = 0; attempt < config_.max_attempts; ++attempt) {
    if (!swarm->is_connected(peer)) co_return fail("the relayed connection closed");
    auto protocols = only(kProtocol);
    auto st = co_await swarm->open_stream(peer, protocols);
    if (!st) {
      last_error = st.error();
      break;  // the peer does not speak DCUtR: trying again would not change that
    }
    auto stream = st.value();
    base::Result<relay::pb::HolePunch> reply = base::Error{""};
    Clock::duration rtt{};
    {
      Watchdog dog(swarm->executor(), config_.stream_timeout, stream);
      const auto ours = our_direct_addrs();
      const std::vector<Multiaddr> none;
      auto w = co_await write_punch(*stream, relay::pb::HolePunch::CONNECT, ours);
      // The clock starts once CONNECT is written and is read before SYNC goes out, so rtt covers
      // the wait for the answer and not our second write.
      auto sent = Clock::now();
      if (w) reply = co_await read_punch(*stream, config_.max_message_bytes);
      else reply = std::move(w).take_error();
      rtt = Clock::now() - sent;
      if (reply && reply->type() == relay::pb::HolePunch::CONNECT) {
        auto s = co_await write_punch(*stream, relay::pb::HolePunch::SYNC, none);
        // A failed SYNC write turns the good reply into an error, so this round ends below instead
        // of dialling while the peer has no signal to do the same.
        if (!s) reply = std::move(s).take_error();
      }
    }
    co_await stream->close_write();
    if (!reply) {
      last_error = reply.error();
      continue;
    }
    if (reply->type() != relay::pb::HolePunch::CONNECT) {
      last_error = "expected CONNECT";
      continue;
    }
    std::vector<Bytes> raw;
    for (const auto& a : reply->obsaddrs()) raw.emplace_back(a.begin(), a.end());
    auto addrs = usable(raw);
    if (addrs.empty()) {
      last_error = "the peer offered no direct TCP address";
      continue;
    }
    // Half a round trip: the SYNC reaches the other side just as our dials start.
    co_await sleep_for(rtt / 2);
    auto won = co_await dial_any(peer, addrs, /*as_client=*/false);
    // With an rtt of 80 ms our dials start after 40 ms; if none wins, this waits another 160 + 200
    // = 360 ms before looking for a direct connection the peer may have opened.
    if (!won) {
      // The other side's dial may have reached our listener instead.
      co_await sleep_for(rtt * 2 + std::chrono::milliseconds(200));
      won = direct_connection(peer);
    }
    if (won) {
      emit(Succeeded{peer, *won});
      close_relayed_later(peer);
      co_return *won;
    }
    last_error = "no direct dial succeeded";
  }
  co_return fail(last_error);
}

// Answers one CONNECT/SYNC exchange and then dials. A failed dial is not reported here, and
// closing the relayed connection is left to the side that runs upgrade().
asio::awaitable<void> Service::serve(ConnectionInfo info, Swarm::StreamPtr stream) {
  auto self = shared_from_this();
  auto swarm = swarm_.lock();
  if (!swarm) co_return;
  // Only a relayed connection has anything to upgrade.
  if (!info.relayed) {
    stream->reset();
    co_return;
  }
  base::Result<relay::pb::HolePunch> sync = base::Error{""};
  std::vector<Multiaddr> addrs;
  {
    Watchdog dog(swarm->executor(), config_.stream_timeout, stream);
    auto connect = co_await read_punch(*stream, config_.max_message_bytes);
    if (!connect || connect->type() != relay::pb::HolePunch::CONNECT) {
      stream->reset();
      co_return;
    }
    std::vector<Bytes> raw;
    for (const auto& a : connect->obsaddrs()) raw.emplace_back(a.begin(), a.end());
    addrs = usable(raw);
    // Our listener may meet B's SYN before our own SYN leaves; as the client we run that
    // connection's handshakes as the initiator all the same. Registered before our answer goes
    // out, because B dials only after it has that answer.
    if (swarm->config().tcp_port_reuse)
      for (const auto& a : addrs) swarm->expect_hole_punch(a, config_.stream_timeout);
    const auto ours = our_direct_addrs();
    auto w = co_await write_punch(*stream, relay::pb::HolePunch::CONNECT, ours);
    if (!w) co_return;
    sync = co_await read_punch(*stream, config_.max_message_bytes);
  }
  if (!sync || sync->type() != relay::pb::HolePunch::SYNC) {
    stream->reset();
    co_return;
  }
  co_await stream->close_write();
  // The empty list is tested after the exchange, so a peer whose own addresses were all unusable
  // has still received ours and can dial them.
  if (addrs.empty() || direct_connection(info.peer)) co_return;
  if (!in_progress_.insert(info.peer).second) co_return;  // one upgrade per peer at a time
  struct Done {
    Service* s;
    PeerId p;
    ~Done() { s->in_progress_.erase(p); }
  } done{this, info.peer};
  // On SYNC we dial at once; the other side waits half a round trip, so both dials meet.
  if (auto won = co_await dial_any(info.peer, addrs, /*as_client=*/true)) emit(Succeeded{info.peer, *won});
}

void Service::close_relayed_later(const PeerId& peer) {
  auto swarm = swarm_.lock();
  if (!swarm) return;
  auto timer = std::make_shared<asio::steady_timer>(swarm->executor(), config_.relayed_close_grace);
  // The handler owns the timer, which would otherwise be destroyed, and its wait cancelled, when
  // this method returns. It holds the swarm weakly and does not need the service, so the close
  // still happens if the service is gone by then.
  timer->async_wait([timer, weak = swarm_, peer](boost::system::error_code ec) {
    auto swarm = weak.lock();
    if (ec || !swarm) return;
    bool direct = false;
    for (const auto& c : swarm->connections_to(peer)) direct = direct || !c.relayed;
    if (!direct) return;  // the direct connection went meanwhile: keep the relayed one
    for (const auto& c : swarm->connections_to(peer))
      if (c.relayed) swarm->close_connection(c.id, "upgraded to a direct connection");
  });
}

}  // namespace p2p::dcutr
