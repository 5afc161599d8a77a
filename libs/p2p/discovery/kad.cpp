/*
 * Runs a Kademlia node on top of a swarm, answering other peers from a routing table and a record
 * store and finding peers by iterative lookup. Swarm events and add_address() keep the table
 * current. A lookup spawns tasks that go through connect(), request() and rpc(), collects their
 * replies over a channel, and feeds peers that answered back into the table; bootstrap() is a
 * series of such lookups. Counters, tables and pending dials are shared without locks, so
 * everything has to run on the swarm's executor without overlap. Coroutines hold a shared pointer
 * to the node, swarm callbacks a weak one.
 */
#include "libs/p2p/discovery/kad.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "libs/async/channel.h"
#include "libs/async/no_throw.h"
#include "libs/async/select.h"
#include "libs/base/hex.h"
#include "libs/p2p/discovery/proto/kad.pb.h"

#include <sodium.h>

namespace p2p::kad {

namespace {

using ::async::kNoThrow;

Bytes serialize(const google::protobuf::MessageLite& m) {
  Bytes out(m.ByteSizeLong());
  m.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Any peer id already in the address is dropped first, so the result carries exactly one, that of
// the peer we mean to reach.
Multiaddr with_peer(const Multiaddr& addr, const PeerId& peer) {
  return addr.without_peer_id().with(MultiaddrComponent{proto_code::kP2p, peer.bytes()});
}

// Resets `stream` unless disarmed first: a peer that stops answering cannot hold a request (or one
// of our inbound slots) open.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::chrono::milliseconds after, std::weak_ptr<ByteStream> stream)
      : timer_(std::make_shared<asio::steady_timer>(ex, after)) {
    // The handler holds a weak pointer, so a pending deadline does not keep a finished stream
    // alive. An error code means the wait was cancelled, which is how the deadline is disarmed.
    timer_->async_wait([stream = std::move(stream)](boost::system::error_code ec) {
      if (ec) return;
      if (auto s = stream.lock()) s->reset();
    });
  }
  void rearm(std::chrono::milliseconds after, std::weak_ptr<ByteStream> stream) {
    // Moving the expiry cancels the wait still pending; its handler sees the error and returns,
    // leaving the new wait in charge.
    timer_->expires_after(after);
    timer_->async_wait([stream = std::move(stream)](boost::system::error_code ec) {
      if (ec) return;
      if (auto s = stream.lock()) s->reset();
    });
  }
  ~Deadline() { timer_->cancel(); }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
};

}  // namespace

std::string_view to_string(Mode mode) {
  switch (mode) {
    case Mode::Client: return "client";
    case Mode::Server: return "server";
  }
  return "?";
}

// table_ is built from the members swarm_ and config_, as the parameters have been moved from by
// then, so those two must be declared before it. The bootstrap timer starts at the end of time:
// the loop sleeps until add_address() sets a nearer expiry.
Kademlia::Kademlia(std::shared_ptr<Swarm> swarm, Config config)
    : swarm_(std::move(swarm)),
      config_(std::move(config)),
      table_(swarm_->local_peer_id(), config_.k, config_.max_addrs_per_peer),
      store_(config_.store),
      bootstrap_timer_(swarm_->executor(), asio::steady_timer::time_point::max()) {}

std::shared_ptr<Kademlia> Kademlia::create(std::shared_ptr<Swarm> swarm, Config config, Mode mode) {
  // Starting is a separate step because weak_from_this() yields nothing until a shared_ptr owns
  // the object, which is not yet so in the constructor.
  std::shared_ptr<Kademlia> k(new Kademlia(std::move(swarm), std::move(config)));
  k->start(mode);
  return k;
}

void Kademlia::start(Mode mode) {
  std::weak_ptr<Kademlia> w = weak_from_this();
  swarm_->observe([w](const SwarmEvent& ev) {
    if (auto k = w.lock()) k->observe(ev);
  });
  mode_ = mode == Mode::Server ? Mode::Client : Mode::Server;  // so set_mode acts
  set_mode(mode);
  // An interval of zero turns periodic bootstrapping off, the automatic first run included;
  // bootstrap() can still be called directly.
  if (config_.bootstrap_interval.count() > 0)
    asio::co_spawn(swarm_->executor(), bootstrap_loop(), asio::detached);
}

void Kademlia::stop() {
  // Set before the timer is cancelled, so the bootstrap loop finds it true when it wakes and
  // returns. Streams already being served run on to their own end.
  stopped_ = true;
  bootstrap_timer_.cancel();
  swarm_->remove_handler(config_.protocol);
}

void Kademlia::emit(const Event& ev) {
  for (auto& h : handlers_) h(ev);
}

void Kademlia::set_mode(Mode mode) {
  // Setting the current mode again neither touches the handler nor emits an event.
  if (mode == mode_) return;
  mode_ = mode;
  if (mode == Mode::Server) {
    // The swarm keeps this handler, so a strong pointer here would keep the node alive for as long
    // as the handler is registered.
    std::weak_ptr<Kademlia> w = weak_from_this();
    swarm_->handle(config_.protocol, [w](PeerId peer, Swarm::StreamPtr st) -> asio::awaitable<void> {
      auto k = w.lock();
      if (!k) {
        st->reset();
        co_return;
      }
      co_await k->serve(std::move(peer), std::move(st));
    });
  } else {
    swarm_->remove_handler(config_.protocol);
  }
  // The swarm pushes identify on either change, so connected peers' routing tables follow.
  emit(ModeChanged{mode});
}

void Kademlia::observe(const SwarmEvent& ev) {
  if (auto* e = std::get_if<ConnectionEstablished>(&ev)) {
    table_.set_connected(e->peer, true);
  } else if (auto* e = std::get_if<ConnectionClosed>(&ev)) {
    // A peer can have several connections; it counts as disconnected when the last one closes.
    if (e->remaining == 0) {
      table_.set_connected(e->peer, false);
      non_servers_.erase(e->peer);
    }
  } else if (auto* e = std::get_if<PeerIdentified>(&ev)) {
    const auto& protos = e->info.protocols;
    if (std::find(protos.begin(), protos.end(), config_.protocol) == protos.end()) {
      // A peer without our protocol is remembered so add_address() refuses it while other peers
      // keep naming it. The entry is erased when the connection closes, so one made for a peer
      // already gone would miss that clean-up.
      if (swarm_->is_connected(e->peer)) non_servers_.insert(e->peer);
      table_.remove(e->peer);
    } else {
      // The peer may enter the table again, but is not put there here: that takes a call to
      // add_address().
      non_servers_.erase(e->peer);
    }
  }
}

void Kademlia::add_address(const PeerId& peer, const Multiaddr& addr) {
  if (stopped_ || non_servers_.count(peer)) return;
  // Read before the insertion, which would make the answer false.
  const bool was_empty = table_.size() == 0;
  auto r = table_.add_address(peer, addr);
  if (r == RoutingTable::Update::Rejected || r == RoutingTable::Update::Unchanged) return;
  // A new entry does not know about a connection that was established before it existed.
  if (swarm_->is_connected(peer)) table_.set_connected(peer, true);
  const auto* e = table_.find(peer);
  emit(RoutingUpdated{peer, r == RoutingTable::Update::Added, e ? e->addrs : std::vector<Multiaddr>{}});
  // The first peer in an empty table brings the first bootstrap forward. Moving the expiry wakes
  // bootstrap_loop(), which sees the new time and waits again. Once a bootstrap has started, a
  // table that empties and refills keeps to the regular interval.
  if (was_empty && !bootstrapped_once_ && config_.bootstrap_interval.count() > 0)
    bootstrap_timer_.expires_after(config_.automatic_bootstrap_delay);
}

std::vector<Multiaddr> Kademlia::addresses_of(const PeerId& peer) const {
  if (const auto* e = table_.find(peer)) return e->addrs;
  return {};
}

// ---- serving ----

asio::awaitable<void> Kademlia::serve(PeerId peer, Swarm::StreamPtr stream) {
  auto self = shared_from_this();
  // This creates a zero entry for a new peer, which is why a refusal below erases it again:
  // otherwise the map would keep an entry for a peer with no stream.
  auto& mine = inbound_by_peer_[peer];
  if (mode_ != Mode::Server || inbound_active_ >= config_.max_inbound_streams ||
      mine >= config_.max_inbound_streams_per_peer) {
    if (mine == 0) inbound_by_peer_.erase(peer);
    stream->reset();
    co_return;
  }
  ++inbound_active_;
  ++mine;
  Deadline idle(swarm_->executor(), config_.inbound_idle_timeout, stream);
  for (;;) {
    auto msg = co_await read_length_prefixed(*stream, config_.max_message_bytes);
    // End of stream, a read error and a message over the size limit all end here.
    if (!msg) break;
    pb::Message req;
    if (!req.ParseFromArray(msg.value().data(), static_cast<int>(msg.value().size()))) {
      stream->reset();
      break;
    }
    auto reply = answer(peer, &req);
    if (!reply) {
      // Refused: the asker learns at once rather than at its time-out.
      stream->reset();
      break;
    }
    // An empty optional means the request has no answer; the stream stays open for the next one.
    if (reply.value()) {
      auto w = co_await write_length_prefixed(*stream, *reply.value());
      if (!w) break;
    }
    // The time is renewed after a complete request, not after single bytes, so a message that
    // trickles in still has to arrive within one idle timeout.
    idle.rearm(config_.inbound_idle_timeout, stream);
  }
  co_await stream->close_write();
  // All ways out of the loop lead here, so a stream that was counted gives its slot back once. The
  // peer's count is looked up afresh, since the map may have changed during the waits.
  --inbound_active_;
  if (auto it = inbound_by_peer_.find(peer); it != inbound_by_peer_.end() && --it->second == 0) inbound_by_peer_.erase(it);
}

void Kademlia::fill_closer(void* out, const Key& target, const PeerId& exclude) const {
  auto& resp = *static_cast<pb::Message*>(out);
  // One more than k is fetched because the asker may be among them. With k = 20, 21 entries minus
  // the asker leave 20; if the asker is not there, the size check stops at 20.
  for (const auto& e : table_.closest(target, config_.k + 1)) {
    if (e.peer == exclude) continue;
    if (static_cast<std::size_t>(resp.closerpeers_size()) >= config_.k) break;
    auto* p = resp.add_closerpeers();
    p->set_id(e.peer.bytes().data(), e.peer.bytes().size());
    for (const auto& a : e.addrs) {
      auto b = a.to_bytes();
      p->add_addrs(b.data(), b.size());
    }
    p->set_connection(swarm_->is_connected(e.peer) ? pb::Message::CONNECTED : pb::Message::NOT_CONNECTED);
  }
}

// Gives one of three results to serve(): an error resets the stream, an empty optional sends
// nothing, and bytes are sent as the reply.
base::Result<std::optional<Bytes>> Kademlia::answer(const PeerId& from, const void* raw) {
  const auto& req = *static_cast<const pb::Message*>(raw);
  if (!req.has_type()) return base::Error{"request without a type"};
  pb::Message resp;
  resp.set_type(req.type());
  const Bytes key = bytes_of(req.key());
  switch (req.type()) {
    case pb::Message::FIND_NODE:
      resp.set_key(req.key());
      fill_closer(&resp, key_of(key), from);
      break;
    case pb::Message::GET_VALUE: {
      resp.set_key(req.key());
      // A missing record is not an error: the reply then carries just the closer peers, with which
      // the asker can go on searching.
      if (auto rec = store_.get(key)) {
        auto* r = resp.mutable_record();
        r->set_key(req.key());
        r->set_value(rec->value.data(), rec->value.size());
      }
      fill_closer(&resp, key_of(key), from);
      break;
    }
    case pb::Message::PUT_VALUE: {
      // kad-dht: the record's key must be the message's key; nothing else is trusted from it.
      if (!req.has_record() || req.record().key() != req.key()) return base::Error{"record key differs from the key"};
      auto stored = store_.put(Record{key, bytes_of(req.record().value()), from});
      // A record the store refuses becomes an error, so the sender sees a reset instead of an
      // echo.
      if (!stored) return std::move(stored).take_error();
      resp = req;  // the answer echoes the request
      break;
    }
    case pb::Message::GET_PROVIDERS: {
      resp.set_key(req.key());
      for (const auto& p : store_.providers(key)) {
        auto* pp = resp.add_providerpeers();
        pp->set_id(p.provider.bytes().data(), p.provider.bytes().size());
        for (const auto& a : p.addrs) {
          auto b = a.to_bytes();
          pp->add_addrs(b.data(), b.size());
        }
      }
      fill_closer(&resp, key_of(key), from);
      break;
    }
    case pb::Message::ADD_PROVIDER: {
      // Only the sender may announce itself as a provider (kad-dht): other entries are ignored.
      for (const auto& p : req.providerpeers()) {
        auto id = PeerId::from_bytes(base::as_bytes(p.id()));
        if (!id || !(id.value() == from)) continue;
        ProviderRecord rec{from, {}};
        for (const auto& a : p.addrs()) {
          if (rec.addrs.size() >= store_.config().max_addrs_per_provider) break;
          // An address that does not parse is skipped and does not count towards the limit.
          if (auto m = Multiaddr::from_bytes(base::as_bytes(a))) rec.addrs.push_back(std::move(m).value());
        }
        (void)store_.add_provider(key, std::move(rec));
      }
      return std::optional<Bytes>{};  // ADD_PROVIDER has no answer
    }
    case pb::Message::PING:
      break;
    default:
      return base::Error{"unknown request type"};
  }
  return std::optional<Bytes>{serialize(resp)};
}

// ---- asking ----

asio::awaitable<base::Result<void>> Kademlia::connect(PeerId peer, std::vector<Multiaddr> addrs) {
  auto self = shared_from_this();
  if (swarm_->is_connected(peer)) co_return base::Result<void>{};
  if (auto it = dialing_.find(peer); it != dialing_.end()) {
    // Someone is dialling it already: wait for that instead of opening a second connection.
    auto timer = it->second;
    (void)co_await timer->async_wait(kNoThrow);
    if (swarm_->is_connected(peer)) co_return base::Result<void>{};
    co_return base::Error{"dial to " + peer.to_base58() + " failed"};
  }
  // Set to the end of time, this timer serves as a signal: callers that want the same peer wait on
  // it until it is cancelled below. It is registered before the first co_await, so they are sure
  // to find it.
  auto timer = std::make_shared<asio::steady_timer>(swarm_->executor(), asio::steady_timer::time_point::max());
  dialing_.emplace(peer, timer);
  std::string last = "no known address";
  bool ok = false;
  if (addrs.size() > config_.max_addrs_per_peer) addrs.resize(config_.max_addrs_per_peer);
  for (const auto& a : addrs) {
    // Every temporary is named before its co_await: g++ 12 may destroy one inside it twice.
    auto target = with_peer(a, peer);
    auto r = co_await swarm_->dial(std::move(target));
    if (r) {
      ok = true;
      break;
    }
    // The caller gets the error of the last address tried, or "no known address" when there was
    // none.
    last = r.error();
    table_.remove_address(peer, a);
  }
  // Erased before the waiters are woken, so one that finds the peer still unconnected and calls
  // again starts a new dial. They learn the outcome from the swarm, not from the timer.
  dialing_.erase(peer);
  timer->cancel();
  if (ok) co_return base::Result<void>{};
  co_return base::Error{last};
}

asio::awaitable<base::Result<Bytes>> Kademlia::rpc(PeerId peer, Bytes request, bool expect_response) {
  auto self = shared_from_this();
  std::vector<std::string> protocols{config_.protocol};
  auto st = co_await swarm_->open_stream(peer, std::move(protocols));
  if (!st) {
    // It answered, but not in our protocol: it has no place in the table.
    if (st.error().find("supports none") != std::string::npos) table_.remove(peer);
    co_return std::move(st).take_error();
  }
  auto stream = st.value();
  // Covers the write and the read together; connecting and opening the stream are over by now.
  Deadline deadline(swarm_->executor(), config_.request_timeout, stream);
  auto w = co_await write_length_prefixed(*stream, request);
  if (!w) co_return std::move(w).take_error();
  if (!expect_response) {
    // Closing our side tells the server that no further request follows.
    co_await stream->close_write();
    co_return Bytes{};
  }
  auto resp = co_await read_length_prefixed(*stream, config_.max_message_bytes);
  co_await stream->close_write();
  if (!resp) co_return base::Error{"no answer from " + peer.to_base58() + ": " + resp.error()};
  co_return std::move(resp).value();
}

std::vector<PeerInfo> Kademlia::peers_from(const void* raw) const {
  // `raw` must point to a repeated field of peers. Entries with an unreadable id are skipped
  // without counting towards k, and a peer whose addresses all fail to parse is kept with none.
  const auto& list = *static_cast<const google::protobuf::RepeatedPtrField<pb::Message::Peer>*>(raw);
  std::vector<PeerInfo> out;
  for (const auto& p : list) {
    if (out.size() >= config_.k) break;  // a response names at most k peers worth looking at
    auto id = PeerId::from_bytes(base::as_bytes(p.id()));
    if (!id) continue;
    PeerInfo info{std::move(id).value(), {}};
    for (const auto& a : p.addrs()) {
      if (info.addrs.size() >= config_.max_addrs_per_peer) break;
      if (auto m = Multiaddr::from_bytes(base::as_bytes(a))) info.addrs.push_back(m.value().without_peer_id());
    }
    out.push_back(std::move(info));
  }
  return out;
}

asio::awaitable<base::Result<Response>> Kademlia::request(PeerId peer, Request req) {
  auto self = shared_from_this();
  // Addresses come from the routing table alone. A caller that knows a peer from elsewhere has to
  // connect() first; the connect() below then returns at once.
  auto known = addresses_of(peer);
  auto c = co_await connect(peer, std::move(known));
  if (!c) co_return std::move(c).take_error();
  pb::Message m;
  // The cast needs MessageType to have the same numbers as the protobuf enum.
  m.set_type(static_cast<pb::Message::MessageType>(req.type));
  m.set_key(req.key.data(), req.key.size());
  if (req.record) {
    auto* r = m.mutable_record();
    r->set_key(req.record->key.data(), req.record->key.size());
    r->set_value(req.record->value.data(), req.record->value.size());
  }
  for (const auto& p : req.providers) {
    auto* pp = m.add_providerpeers();
    pp->set_id(p.peer.bytes().data(), p.peer.bytes().size());
    for (const auto& a : p.addrs) {
      auto b = a.to_bytes();
      pp->add_addrs(b.data(), b.size());
    }
  }
  const bool expect = req.type != MessageType::AddProvider;
  auto wire = serialize(m);
  auto raw = co_await rpc(peer, std::move(wire), expect);
  if (!raw) co_return std::move(raw).take_error();
  Response out;
  if (!expect) co_return out;
  pb::Message resp;
  if (!resp.ParseFromArray(raw.value().data(), static_cast<int>(raw.value().size())))
    co_return base::Error{"malformed answer from " + peer.to_base58()};
  // The peer that answered is recorded as the source, whoever first published the record.
  if (resp.has_record()) out.record = Record{bytes_of(resp.record().key()), bytes_of(resp.record().value()), peer};
  out.closer = peers_from(&resp.closerpeers());
  out.providers = peers_from(&resp.providerpeers());
  co_return out;
}

asio::awaitable<LookupResult> Kademlia::closest_peers(Bytes key) {
  auto self = shared_from_this();
  const Key target = key_of(key);
  enum class State { Waiting, InFlight, Answered, Failed };
  struct Candidate {
    PeerInfo info;
    State state = State::Waiting;
    std::size_t hops = 1;  // requests up to and including the one to this peer
  };
  // Distance also serves as identity: the same peer lands on the same key, so being named by
  // several peers does not get it asked twice.
  std::map<Key, Candidate> candidates;  // by distance to the target, nearest first
  auto consider = [&](PeerInfo info, std::size_t hops) {
    if (info.peer == swarm_->local_peer_id()) return;
    auto d = distance(key_of(info.peer), target);
    auto it = candidates.find(d);
    if (it != candidates.end()) {
      // Hops can shrink only before the peer is asked; afterwards they describe the path actually
      // taken.
      if (it->second.state == State::Waiting) it->second.hops = std::min(it->second.hops, hops);
      for (auto& a : info.addrs)
        if (std::find(it->second.info.addrs.begin(), it->second.info.addrs.end(), a) == it->second.info.addrs.end() &&
            it->second.info.addrs.size() < config_.max_addrs_per_peer)
          it->second.info.addrs.push_back(a);
      return;
    }
    if (candidates.size() >= config_.max_lookup_candidates) {
      // Full: the newcomer only gets in ahead of the furthest peer not asked yet.
      auto last = std::prev(candidates.end());
      // Evicting waiting candidates alone keeps the entry of a request in flight, so its reply
      // still finds its place.
      if (!(d < last->first) || last->second.state != State::Waiting) return;
      candidates.erase(last);
    }
    candidates.emplace(d, Candidate{std::move(info), State::Waiting, hops});
  };
  for (auto& e : table_.closest(target, config_.k)) consider(PeerInfo{e.peer, e.addrs}, 1);

  struct Reply {
    Key distance;
    base::Result<Response> response;
  };
  // in_flight drops only when a reply is received, so each task must send one on its failure path
  // too.
  auto [tx, rx] = async::unbounded_channel<Reply>();
  LookupResult result;
  std::size_t in_flight = 0;
  // One fixed point in time for the whole lookup; the timer made in each round uses it, so replies
  // do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + config_.query_timeout;
  for (;;) {
    // The k nearest peers that have not failed decide when the lookup is over.
    std::size_t seen = 0;
    bool waiting = false;
    for (auto& [d, c] : candidates) {
      // A failed peer gives its place to the next nearest: with k = 20 and three failures, the
      // search reaches as far as the 23rd candidate.
      if (c.state == State::Failed) continue;
      if (++seen > config_.k) break;
      if (c.state != State::Waiting) continue;
      waiting = true;
      // With alpha = 3 the first round starts up to three requests, and after that each reply
      // makes room for another.
      if (in_flight >= config_.alpha) continue;
      c.state = State::InFlight;
      ++in_flight;
      Request req{MessageType::FindNode, key, std::nullopt, {}};
      // The task may outlive this lookup when time runs out, so it works on copies and holds the
      // node through `self`, with no reference to the candidates.
      asio::co_spawn(swarm_->executor(),
                     [self, tx = tx, d = d, info = c.info, req = std::move(req)]() mutable -> asio::awaitable<void> {
                       // Uses the candidate's own addresses, as a peer just named in a reply need
                       // not be in the table where request() would look.
                       auto c = co_await self->connect(info.peer, info.addrs);
                       if (!c) {
                         tx.send(Reply{d, std::move(c).take_error()});
                         co_return;
                       }
                       auto r = co_await self->request(info.peer, std::move(req));
                       tx.send(Reply{d, std::move(r)});
                     },
                     asio::detached);
    }
    if (!waiting && in_flight == 0) break;
    // Reached only if alpha is zero: otherwise a waiting candidate would have just been started.
    // Without this the loop would sit until the deadline.
    if (in_flight == 0) break;
    asio::steady_timer timer(swarm_->executor(), deadline);
    auto next = co_await async::select(rx.recv(), timer.async_wait(kNoThrow));
    if (next.index() == 1) break;  // out of time: what answered so far is the result
    auto& reply = std::get<0>(next);
    if (!reply) break;
    --in_flight;
    auto it = candidates.find(reply->distance);
    if (it == candidates.end()) continue;
    if (!reply->response) {
      // The entry stays in the map, so a later reply naming this peer does not get it asked again.
      it->second.state = State::Failed;
      ++result.failed;
      continue;
    }
    it->second.state = State::Answered;
    ++result.queried;
    // It answered in our protocol: it belongs in the table, under the address that reached it.
    for (const auto& a : it->second.info.addrs) {
      if (table_.find(it->second.info.peer)) break;
      add_address(it->second.info.peer, a);
    }
    // A peer from our own table has 1 hop, the peers it names have 2, those they name 3.
    const auto next_hops = it->second.hops + 1;
    for (auto& p : reply->response.value().closer) consider(std::move(p), next_hops);
  }
  for (auto& [d, c] : candidates) {
    // Peers still waiting or in flight at the deadline are left out. The map runs nearest first,
    // so the first one kept also supplies the hop count of the result.
    if (c.state != State::Answered) continue;
    if (auto* e = table_.find(c.info.peer)) c.info.addrs = e->addrs;
    if (result.closest.empty()) result.hops = c.hops;
    result.closest.push_back(c.info);
    if (result.closest.size() >= config_.k) break;
  }
  co_return result;
}

// A random Ed25519-style peer id whose key falls in bucket `index`, found by trying: a request key
// is hashed by whoever serves it, so the preimage is what we need. Near buckets are too unlikely
// to hit and are skipped (they hold few peers anyway).
std::optional<PeerId> random_peer_in_bucket(const Key& local, int index, int tries) {
  Bytes mh{0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
  mh.resize(mh.size() + 32);
  for (int i = 0; i < tries; ++i) {
    randombytes_buf(mh.data() + 6, 32);
    // Each step inwards halves the chance of a hit: about 1/2 for the farthest bucket, 1/4 for the
    // next, 1/256 for the eighth. The number of tries thus limits how near a bucket can be
    // reached.
    if (bucket_index(local, key_of(mh)) != index) continue;
    auto p = PeerId::from_bytes(mh);
    if (p) return std::move(p).value();
  }
  return std::nullopt;
}

asio::awaitable<void> Kademlia::bootstrap() {
  auto self = shared_from_this();
  // Set before the first lookup, which itself adds peers, so a table filled by it does not
  // schedule another early run.
  bootstrapped_once_ = true;
  auto own = swarm_->local_peer_id().bytes();
  (void)co_await closest_peers(std::move(own));
  // Then one random key per bucket from the farthest inwards down to our nearest peer's, so every
  // distance range we hold peers in is refreshed; nearer buckets are empty by definition.
  const auto nearest = table_.closest(table_.local_key(), 1);
  if (!nearest.empty()) {
    // Measured after the lookup of our own id, which may have found nearer peers. With 256 buckets
    // and the nearest peer in bucket 250, buckets 255 down to 250 are refreshed.
    const int inner = bucket_index(table_.local_key(), nearest.front().key);
    for (int b = RoutingTable::kBuckets - 1; b >= std::max(inner, 0) && !stopped_; --b) {
      auto target = random_peer_in_bucket(table_.local_key(), b, 256);
      // Buckets further in are less likely still, so the search ends here instead of trying them.
      if (!target) break;
      auto key = target->bytes();
      (void)co_await closest_peers(std::move(key));
    }
  }
  emit(BootstrapFinished{table_.size()});
}

asio::awaitable<void> Kademlia::bootstrap_loop() {
  auto self = shared_from_this();
  while (!stopped_) {
    auto [ec] = co_await bootstrap_timer_.async_wait(kNoThrow);
    if (stopped_) co_return;
    // A wait cancelled by a new expiry starts over if that time is still ahead; if it has already
    // passed, the bootstrap runs now.
    if (ec && bootstrap_timer_.expiry() > asio::steady_timer::clock_type::now()) continue;  // rescheduled
    co_await bootstrap();
    // Counted from the end of a run, so a slow bootstrap does not overlap the next periodic one.
    bootstrap_timer_.expires_after(config_.bootstrap_interval);
  }
}

}  // namespace p2p::kad
