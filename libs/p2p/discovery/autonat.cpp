/*
 * Finds out whether this node can be reached from outside, and answers the same question for other
 * peers. On the asking side, probe_loop waits on a timer, has probe ask a connected peer to dial
 * back, and passes the verdict through Confidence before handlers hear of a change. On the
 * answering side, serve reads a request, answer checks it and dials back, and serve writes the
 * reply. Both sides bound their stream with a StreamDeadline. The running probe loop owns a
 * reference to the object, so stop must be called before it can be destroyed.
 */
#include "libs/p2p/discovery/autonat.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <random>
#include <set>

#include "libs/async/no_throw.h"
#include "libs/base/hex.h"
#include "libs/p2p/discovery/proto/autonat.pb.h"

namespace p2p::autonat {

namespace {

using ::async::kNoThrow;
using Msg = pb::Message;

Bytes serialize(const google::protobuf::MessageLite& m) {
  Bytes out(m.ByteSizeLong());
  m.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

// The address is filled in only for a successful dial; refusals and errors leave the field unset.
Bytes response(Msg::ResponseStatus status, std::string text, const std::optional<Multiaddr>& addr = std::nullopt) {
  Msg m;
  m.set_type(Msg::DIAL_RESPONSE);
  auto* r = m.mutable_dialresponse();
  r->set_status(status);
  r->set_statustext(std::move(text));
  if (addr) {
    auto b = addr->to_bytes();
    r->set_addr(b.data(), b.size());
  }
  return serialize(m);
}

// Gives a result only for literal IPv4 or IPv6 hosts. A DNS name yields nullopt and is not looked
// up.
std::optional<asio::ip::address> ip_of(const Multiaddr& addr) {
  auto hp = addr.tcp_host_port();
  if (!hp || (hp->host_code != proto_code::kIp4 && hp->host_code != proto_code::kIp6)) return std::nullopt;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp->host, ec);
  if (ec) return std::nullopt;
  return ip;
}

bool is_circuit(const Multiaddr& a) {
  for (const auto& c : a.components())
    if (c.code == proto_code::kP2pCircuit) return true;
  return false;
}

// Resets `stream` when the time is up unless the holder goes first.
struct StreamDeadline {
  StreamDeadline(const asio::any_io_executor& ex, std::chrono::milliseconds after, std::weak_ptr<ByteStream> st)
      : timer(std::make_shared<asio::steady_timer>(ex, after)) {
    // The callback holds the stream weakly, so a pending deadline does not keep a finished stream
    // open. It captures nothing of the struct itself, which may be gone when the cancelled wait
    // reports its error.
    timer->async_wait([st = std::move(st)](boost::system::error_code ec) {
      if (ec) return;
      if (auto s = st.lock()) s->reset();
    });
  }
  ~StreamDeadline() { timer->cancel(); }
  std::shared_ptr<asio::steady_timer> timer;
};

}  // namespace

std::string NatStatus::debug() const {
  switch (reachability) {
    case Reachability::Unknown: return "Unknown";
    case Reachability::Private: return "Private";
    case Reachability::Public: return "Public(" + (address ? address->to_string() : std::string{}) + ")";
  }
  return "?";
}

bool is_global(const asio::ip::address& ip) {
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    const auto in = [&](std::uint8_t a, std::uint8_t mask_a, std::uint8_t b1 = 0, std::uint8_t mask_b = 0) {
      return (b[0] & mask_a) == a && (b[1] & mask_b) == b1;
    };
    if (in(0, 0xff) || in(10, 0xff) || in(127, 0xff)) return false;
    if (in(100, 0xff, 64, 0xc0)) return false;   // shared address space (carrier-grade NAT)
    if (in(169, 0xff, 254, 0xff)) return false;  // link-local
    // Covers 172.16 to 172.31: 31 & 0xf0 is 16, but 32 & 0xf0 is 32.
    if (in(172, 0xff, 16, 0xf0)) return false;
    if (in(192, 0xff, 168, 0xff)) return false;
    if (in(198, 0xff, 18, 0xfe)) return false;  // benchmarking
    // These ranges are fixed by three octets, which `in` cannot express. 192.0.1.x lies between
    // the two refused blocks and passes.
    if (b[0] == 192 && b[1] == 0 && (b[2] == 0 || b[2] == 2)) return false;
    if (b[0] == 198 && b[1] == 51 && b[2] == 100) return false;
    if (b[0] == 203 && b[1] == 0 && b[2] == 113) return false;
    if (b[0] >= 224) return false;  // multicast, reserved, broadcast
    return true;
  }
  const auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return is_global(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  if (v6.is_unspecified() || v6.is_loopback() || v6.is_multicast() || v6.is_link_local()) return false;
  if ((b[0] & 0xfe) == 0xfc) return false;  // unique local
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
  return true;
}

// Agreement raises the confidence up to max_, disagreement lowers it, and the status changes only
// on a disagreement at zero. From a confidence of 3, three differing verdicts bring it to 0 and
// the fourth replaces the status, which then starts at confidence 0. An empty verdict, from a
// failed probe, changes nothing. The result is the old and new status when a change happened.
std::optional<std::pair<NatStatus, NatStatus>> Confidence::record(const std::optional<NatStatus>& verdict) {
  if (!verdict) return std::nullopt;
  if (*verdict == status_) {
    confidence_ = std::min(confidence_ + 1, max_);
    return std::nullopt;
  }
  if (confidence_ > 0) {
    --confidence_;
    return std::nullopt;
  }
  auto old = status_;
  status_ = *verdict;
  return std::make_pair(std::move(old), status_);
}

// The parameter has been moved from by the time timer_ is built, so the executor comes from the
// member. This relies on swarm_ being declared before timer_.
Autonat::Autonat(std::shared_ptr<Swarm> swarm, Config config)
    : swarm_(std::move(swarm)),
      config_(config),
      confidence_(config.confidence_max),
      timer_(swarm_->executor()) {}

// start needs weak_from_this, which works only once a shared_ptr owns the object, so it cannot be
// called from the constructor.
std::shared_ptr<Autonat> Autonat::create(std::shared_ptr<Swarm> swarm, Config config) {
  std::shared_ptr<Autonat> a(new Autonat(std::move(swarm), config));
  a->start();
  return a;
}

void Autonat::start() {
  // The swarm stores this handler and the object owns the swarm, so a strong pointer here would
  // make a cycle that keeps both alive. A stream that arrives after the object has gone is reset.
  std::weak_ptr<Autonat> w = weak_from_this();
  swarm_->handle_stream(std::string(kProtocol), [w](ConnectionInfo conn, Swarm::StreamPtr st) -> asio::awaitable<void> {
    auto a = w.lock();
    if (!a) {
      st->reset();
      co_return;
    }
    co_await a->serve(std::move(conn), std::move(st));
  });
  asio::co_spawn(swarm_->executor(), probe_loop(), asio::detached);
}

void Autonat::stop() {
  // Set before the cancel so that the woken loop sees it and leaves. A probe already under way
  // runs to its end first.
  stopped_ = true;
  timer_.cancel();
  swarm_->remove_handler(std::string(kProtocol));
}

asio::awaitable<void> Autonat::probe_loop() {
  auto self = shared_from_this();
  timer_.expires_after(config_.boot_delay);
  while (!stopped_) {
    (void)co_await timer_.async_wait(kNoThrow);
    if (stopped_) co_return;
    std::optional<PeerId> any_server;
    auto verdict = co_await probe(std::move(any_server));
    std::optional<NatStatus> v;
    // A probe error becomes an empty verdict, so a missing or refusing server does not count
    // against the current status.
    if (verdict) v = verdict.value();
    if (auto change = confidence_.record(v)) {
      StatusChanged ev{change->first, change->second};
      for (auto& h : handlers_) h(ev);
    }
    timer_.expires_after(confidence_.settled() ? config_.refresh_interval : config_.retry_interval);
  }
}

std::optional<PeerId> Autonat::pick_server() {
  const auto now = Clock::now();
  // Expired entries are dropped first, so in the loop below mere presence in last_asked_ means the
  // peer was asked too recently.
  std::erase_if(last_asked_, [&](const auto& kv) { return now - kv.second >= config_.throttle_server_period; });
  std::vector<PeerId> eligible;
  for (const auto& peer : swarm_->connected_peers()) {
    if (last_asked_.count(peer)) continue;
    auto info = swarm_->peer_info(peer);
    if (!info || std::find(info->protocols.begin(), info->protocols.end(), kProtocol) == info->protocols.end()) continue;
    if (config_.only_global_ips) {
      auto ip_text = swarm_->remote_ip(peer);
      boost::system::error_code ec;
      auto ip = ip_text ? asio::ip::make_address(*ip_text, ec) : asio::ip::address{};
      if (!ip_text || ec || !is_global(ip)) continue;
    }
    eligible.push_back(peer);
  }
  // Needed before the draw: with no candidates, size() - 1 would wrap round to a huge index.
  if (eligible.empty()) return std::nullopt;
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return eligible[std::uniform_int_distribution<std::size_t>(0, eligible.size() - 1)(rng)];
}

asio::awaitable<base::Result<NatStatus>> Autonat::probe(std::optional<PeerId> server) {
  auto self = shared_from_this();
  if (!server) server = pick_server();
  if (!server) co_return base::Error{"no AutoNAT server available"};
  // Recorded before the stream is opened, so a server that fails to answer is also left alone for
  // the throttle period. A server named by the caller skips that check but is still recorded.
  last_asked_[*server] = Clock::now();

  Msg req;
  req.set_type(Msg::DIAL);
  auto* info = req.mutable_dial()->mutable_peer();
  const auto& id = swarm_->local_peer_id().bytes();
  info->set_id(id.data(), id.size());
  std::set<Multiaddr> sent;
  for (const auto& a : swarm_->listen_addrs()) {
    // The peer id is stripped before the duplicate test, so two listen addresses that differ only
    // in that suffix are sent once.
    if (is_circuit(a) || !a.tcp_host_port() || !sent.insert(a.without_peer_id()).second) continue;
    // The address has already been inserted when this is tested. With a limit of 2, the third
    // distinct address makes the size 3 and ends the loop before it is added to the request.
    if (sent.size() > config_.max_dial_addrs) break;
    auto b = a.without_peer_id().to_bytes();
    info->add_addrs(b.data(), b.size());
  }
  if (info->addrs_size() == 0) co_return base::Error{"no address to be dialled at"};

  std::vector<std::string> protocols{std::string(kProtocol)};
  auto st = co_await swarm_->open_stream(*server, std::move(protocols));
  if (!st) co_return std::move(st).take_error();
  auto stream = st.value();
  // Starts once the stream is open and covers both the request and the wait for the answer. A
  // server that stays silent leads to a reset, which ends the read.
  StreamDeadline deadline(swarm_->executor(), config_.timeout, stream);
  const Bytes wire = serialize(req);  // named: g++ 12 may destroy a temporary inside a co_await twice
  auto w = co_await write_length_prefixed(*stream, wire);
  if (!w) co_return std::move(w).take_error();
  auto raw = co_await read_length_prefixed(*stream, config_.max_message_bytes);
  co_await stream->close_write();
  if (!raw) co_return base::Error{"no answer from " + server->to_base58() + ": " + raw.error()};
  Msg resp;
  if (!resp.ParseFromArray(raw.value().data(), static_cast<int>(raw.value().size())) ||
      resp.type() != Msg::DIAL_RESPONSE || !resp.has_dialresponse())
    co_return base::Error{"malformed answer from " + server->to_base58()};
  const auto& r = resp.dialresponse();
  switch (r.status()) {
    case Msg::OK: {
      auto addr = Multiaddr::from_bytes(base::as_bytes(r.addr()));
      if (!addr) co_return base::Error{"server reported success without a valid address"};
      co_return NatStatus::public_(std::move(addr).value());
    }
    // Only a dial that was tried and failed counts as private. Other refusals, such as a rate
    // limit, say nothing about reachability and are returned as errors.
    case Msg::E_DIAL_ERROR:
      co_return NatStatus::private_();
    default:
      co_return base::Error{"server refused: " + r.statustext()};
  }
}

// A sliding window over accepted requests, overall and per peer. Times are appended in order, so
// the oldest is at the front and trimming can stop at the first one still inside the window.
// Refused requests are not recorded and do not prolong a refusal.
bool Autonat::admit(const PeerId& peer) {
  const auto now = Clock::now();
  const auto window = config_.rate_window;
  while (!recent_requests_.empty() && now - recent_requests_.front() >= window) recent_requests_.pop_front();
  for (auto it = recent_by_peer_.begin(); it != recent_by_peer_.end();) {
    auto& q = it->second;
    while (!q.empty() && now - q.front() >= window) q.pop_front();
    // Peers with no recent request are erased, so the map does not grow with every peer ever seen.
    it = q.empty() ? recent_by_peer_.erase(it) : std::next(it);
  }
  if (recent_requests_.size() >= config_.max_requests_per_second) return false;
  auto& mine = recent_by_peer_[peer];
  if (mine.size() >= config_.max_requests_per_peer_per_second) return false;
  recent_requests_.push_back(now);
  mine.push_back(now);
  return true;
}

// The checks run before any dialling, with the rate limit last, so a request refused for another
// reason uses up none of the quota. `conn` and `raw` are borrowed and must outlive the await;
// serve holds both.
asio::awaitable<Bytes> Autonat::answer(const ConnectionInfo& conn, ByteView raw) {
  auto self = shared_from_this();
  Msg req;
  if (!req.ParseFromArray(raw.data(), static_cast<int>(raw.size())) || req.type() != Msg::DIAL || !req.has_dial() ||
      !req.dial().has_peer())
    co_return response(Msg::E_BAD_REQUEST, "malformed dial request");
  const auto& info = req.dial().peer();
  auto named = PeerId::from_bytes(base::as_bytes(info.id()));
  // The id in the request is only a claim, so it must equal the peer id of the connection it came
  // over.
  if (!named || !(named.value() == conn.peer)) co_return response(Msg::E_BAD_REQUEST, "peer id does not match the requester");
  if (conn.relayed) co_return response(Msg::E_DIAL_REFUSED, "refusing to dial back over a relayed connection");
  auto observed = ip_of(conn.remote_addr);
  if (!observed) co_return response(Msg::E_DIAL_REFUSED, "requester address is not an IP address");
  if (config_.only_global_ips && !is_global(*observed)) co_return response(Msg::E_DIAL_REFUSED, "requester is not at a global IP address");
  if (!admit(conn.peer)) co_return response(Msg::E_DIAL_REFUSED, "too many dial requests");

  // Only the requester's own ports at the IP we see it at: never an address it merely names.
  std::vector<Multiaddr> targets;
  const auto ip_code = observed->is_v4() ? proto_code::kIp4 : proto_code::kIp6;
  Bytes ip_bytes;
  if (observed->is_v4()) {
    const auto raw4 = observed->to_v4().to_bytes();
    ip_bytes.assign(raw4.begin(), raw4.end());
  } else {
    const auto raw6 = observed->to_v6().to_bytes();
    ip_bytes.assign(raw6.begin(), raw6.end());
  }
  // The limit counts distinct targets accepted, so skipped and repeated addresses do not use it
  // up.
  for (int i = 0; i < info.addrs_size() && targets.size() < config_.max_dial_addrs; ++i) {
    auto a = Multiaddr::from_bytes(base::as_bytes(info.addrs(i)));
    if (!a || is_circuit(a.value())) continue;
    auto hp = a.value().tcp_host_port();
    if (!hp) continue;
    Multiaddr t;
    t = t.with(MultiaddrComponent{ip_code, ip_bytes});
    // Ports are stored high byte first: 4001 is 0x0fa1 and becomes 0x0f, 0xa1.
    Bytes port{static_cast<std::uint8_t>(hp->port >> 8), static_cast<std::uint8_t>(hp->port & 0xff)};
    t = t.with(MultiaddrComponent{proto_code::kTcp, port});
    // With the IP replaced, offers that differed only in their host become the same target, so
    // duplicates are looked for after the rewrite.
    if (std::find(targets.begin(), targets.end(), t) == targets.end()) targets.push_back(t);
  }
  if (targets.empty()) co_return response(Msg::E_DIAL_REFUSED, "no dialable address");
  for (const auto& t : targets) {
    // The peer id goes into the dialled address, while the reply reports the plain target without
    // it. Targets are tried one at a time and the first that reaches the requester settles the
    // answer.
    auto dial = t.with(MultiaddrComponent{proto_code::kP2p, conn.peer.bytes()});
    auto r = co_await swarm_->dial(dial);
    if (r && r.value() == conn.peer) co_return response(Msg::OK, "OK", t);
  }
  co_return response(Msg::E_DIAL_ERROR, "dial failed");
}

asio::awaitable<void> Autonat::serve(ConnectionInfo conn, Swarm::StreamPtr stream) {
  auto self = shared_from_this();
  // Covers the dial back as well as the read and write, since answer runs while this is in scope.
  StreamDeadline deadline(swarm_->executor(), config_.timeout, stream);
  auto raw = co_await read_length_prefixed(*stream, config_.max_message_bytes);
  // Without a readable request there is nothing to answer, so the stream is reset with no response
  // sent.
  if (!raw) {
    stream->reset();
    co_return;
  }
  auto reply = co_await answer(conn, raw.value());
  (void)co_await write_length_prefixed(*stream, reply);
  co_await stream->close_write();
}

}  // namespace p2p::autonat
