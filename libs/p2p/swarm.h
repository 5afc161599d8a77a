// The swarm: TCP listen and dial, the upgrade to Noise then Yamux, per-peer connections, protocol
// routing for inbound streams, identify ("/ipfs/id/1.0.0", push "/ipfs/id/push/1.0.0") and ping
// ("/ipfs/ping/1.0.0").
//
// Everything runs on the one executor given at creation, which must not run handlers concurrently
// (an io_context with one thread, or a strand). The owner learns what happens through the event
// channel; the behaviours inside libs/p2p (gossipsub, the relay) observe the same events through
// observe(). Connection counts are bounded (Config), handshakes have a deadline, and a connection
// without streams for idle_timeout is closed. Addresses the TCP transport cannot serve ("/p2p-circuit")
// go to the Transports added with add_transport(); "/dnsaddr" addresses are resolved through DNS TXT
// records before dialling. Whenever our protocol set or our addresses change, connected peers get an
// identify push, so they never have to ask again.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "libs/async/channel.h"
#include "libs/p2p/dnsaddr.h"
#include "libs/p2p/identity.h"
#include "libs/p2p/multiaddr.h"
#include "libs/p2p/multistream.h"
#include "libs/p2p/muxer.h"
#include "libs/p2p/yamux.h"

namespace p2p {

inline constexpr std::string_view kIdentifyProtocol = "/ipfs/id/1.0.0";
inline constexpr std::string_view kIdentifyPushProtocol = "/ipfs/id/push/1.0.0";
inline constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";

struct SwarmConfig {
  std::chrono::seconds idle_timeout{600};
  int listen_backlog = 1024;
  // Off by default: with Nagle on, every handshake step that follows a small write waits for the
  // peer's delayed ACK (about 40 ms each on Linux); bench/p2p/relay_bench.cpp measures the difference.
  bool tcp_nodelay = true;
  // Listeners take SO_REUSEPORT and dials leave from a listener's port, so that the address peers
  // observe for us is one they can dial back and a NAT keeps one mapping for both directions (what
  // hole punching needs). Off by default: with it, another process of the same user may bind the
  // same port.
  bool tcp_port_reuse = false;
  std::size_t max_connections = 512;
  std::size_t max_connections_per_peer = 4;
  std::size_t max_pending_inbound = 64;  // connections still in their handshake
  std::chrono::seconds handshake_timeout{20};
  std::size_t max_identify_bytes = 64 * 1024;
  std::size_t max_inbound_streams_per_protocol_negotiation = 16;
  std::string protocol_version = "ipfs/0.1.0";  // the agent sets its own
  std::string agent_version = "tallowmar-agent";
  yamux::Config yamux;
  multistream::Config multistream;
  // "/dnsaddr" resolution: TXT look-ups of "_dnsaddr.<host>", following nested /dnsaddr entries.
  DnsaddrConfig dnsaddr;
};

struct IdentifyInfo {
  std::string protocol_version, agent_version;
  std::vector<std::string> protocols;
  std::vector<Multiaddr> listen_addrs;
  std::optional<Multiaddr> observed_addr;
};

using ConnectionId = std::uint64_t;

// What a stream handler knows about the connection a stream arrived on.
struct ConnectionInfo {
  PeerId peer;
  ConnectionId id = 0;
  Multiaddr remote_addr;  // for a relayed connection the circuit address ".../p2p-circuit/p2p/<peer>"
  bool outbound = false;
  bool relayed = false;
};

struct ConnectionEstablished {
  PeerId peer;
  ConnectionId id;
  Multiaddr remote_addr;
  bool outbound;
  std::size_t num_established;  // this peer's connections, this one included
  bool relayed = false;
};
struct ConnectionClosed {
  PeerId peer;
  ConnectionId id;
  std::size_t remaining;
  std::string reason;
};
struct NewListenAddr {
  Multiaddr addr;
};
struct ListenAddrExpired {
  Multiaddr addr;
};
struct DialFailed {
  std::optional<PeerId> peer;
  Multiaddr addr;
  std::string error;
};
struct IncomingConnectionError {
  std::string remote, error;
};
struct PeerIdentified {
  PeerId peer;
  IdentifyInfo info;
};
using SwarmEvent = std::variant<ConnectionEstablished, ConnectionClosed, NewListenAddr, DialFailed,
                                IncomingConnectionError, PeerIdentified, ListenAddrExpired>;

// A way to reach peers that plain TCP does not cover (the circuit relay's "/p2p-circuit" addresses).
// Swarm::dial and Swarm::listen hand an address to the first transport that claims it. A transport
// keeps only a weak reference to the swarm: the swarm owns it.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool can_dial(const Multiaddr& addr) const = 0;
  virtual asio::awaitable<base::Result<PeerId>> dial(Multiaddr addr) = 0;
  virtual bool can_listen(const Multiaddr& addr) const = 0;
  // Returns the address now listened on; it also becomes one of Swarm::listen_addrs().
  virtual asio::awaitable<base::Result<Multiaddr>> listen(Multiaddr addr) = 0;
  // Stops listening and ends the transport's connections; Swarm::close calls it.
  virtual void close() {}
};

class Swarm : public std::enable_shared_from_this<Swarm> {
 public:
  using StreamPtr = std::shared_ptr<ByteStream>;
  using Handler = std::function<asio::awaitable<void>(PeerId, StreamPtr)>;
  using StreamHandler = std::function<asio::awaitable<void>(ConnectionInfo, StreamPtr)>;

  static std::shared_ptr<Swarm> create(const asio::any_io_executor& ex, Identity identity, SwarmConfig config = {});
  ~Swarm();

  const PeerId& local_peer_id() const { return identity_.peer_id(); }
  const Identity& identity() const { return identity_; }
  const SwarmConfig& config() const { return config_; }
  const asio::any_io_executor& executor() const { return ex_; }

  // Serves `protocol` on inbound streams. Connected peers hear of the new protocol by identify push.
  void handle(std::string protocol, Handler handler);
  // The same, for handlers that need to know which connection the stream came on (relayed or not).
  void handle_stream(std::string protocol, StreamHandler handler);
  // Stops serving `protocol` (for instance the DHT when it turns client); peers hear of it by push.
  void remove_handler(const std::string& protocol);
  bool handles(const std::string& protocol) const { return handlers_.count(protocol) > 0; }
  void add_transport(std::shared_ptr<Transport> transport) { transports_.push_back(std::move(transport)); }
  void observe(std::function<void(const SwarmEvent&)> observer) { observers_.push_back(std::move(observer)); }
  // The owner's event stream; take it once.
  // Until it is taken nothing is queued, so an owner that only observes does not accumulate events.
  async::Receiver<SwarmEvent> events() {
    events_taken_ = true;
    return std::move(channel_.second);
  }

  // Coroutine arguments are taken by value: a reference would dangle once the caller's temporary goes.
  // Binds /ip4|ip6/<addr>/tcp/<port>; port 0 picks one. Returns the bound address. Other addresses
  // go to the transport that claims them ("Multiaddr is not supported: …" when none does).
  asio::awaitable<base::Result<Multiaddr>> listen(Multiaddr addr);
  // Dials, upgrades and returns the remote peer. A trailing /p2p/<id> must match who answers.
  // "/dnsaddr/<host>" addresses are resolved first and their results tried in order.
  asio::awaitable<base::Result<PeerId>> dial(Multiaddr addr);
  // A TCP dial for hole punching: the connection may come out of a simultaneous open, so the roles
  // are fixed by the caller instead of by who connected: `as_client` false runs every handshake as
  // the responding side.
  asio::awaitable<base::Result<PeerId>> dial_hole_punch(Multiaddr addr, bool as_client);
  // For the client side of a hole punch: a connection that our listener accepts from `remote` within
  // `window` is the other side's punch dial, and we run its handshakes as the initiator too.
  void expect_hole_punch(const Multiaddr& remote, std::chrono::steady_clock::duration window);
  // Secures (Noise) and multiplexes (Yamux) a byte stream that a transport has set up, and adds it
  // as a connection. `outbound` is the side that speaks first in every handshake.
  asio::awaitable<base::Result<PeerId>> upgrade_connection(std::unique_ptr<ByteStream> raw, Multiaddr remote,
                                                           bool outbound, std::optional<PeerId> expected,
                                                           bool relayed);
  // Adds a connection that a transport has secured and multiplexed itself (QUIC), under the same
  // limits and events as the TCP ones.
  base::Result<ConnectionId> add_muxed_connection(std::shared_ptr<MuxedConnection> conn, Multiaddr remote,
                                                  bool outbound);
  // Listen addresses that a transport maintains (a relay reservation); identify push tells peers.
  void add_listen_addr(Multiaddr addr);
  void remove_listen_addr(const Multiaddr& addr);
  // Opens a stream on an existing connection to `peer` and agrees on one of `protocols`.
  asio::awaitable<base::Result<StreamPtr>> open_stream(PeerId peer, std::vector<std::string> protocols);
  asio::awaitable<base::Result<std::chrono::nanoseconds>> ping(PeerId peer);
  // Sends our current identify record to every connected peer that speaks push.
  void push_identify();

  void add_external_address(Multiaddr addr);
  // For addresses that stopped being true (an expired UPnP mapping); peers hear of it by push.
  void remove_external_address(const Multiaddr& addr);
  // Bound listen addresses, then transport ones, then external ones. An external TCP address with
  // port 0 is announced with the port of each bound listener of its IP family, or not at all.
  std::vector<Multiaddr> listen_addrs() const;
  std::vector<Multiaddr> external_addrs() const { return external_addrs_; }
  std::vector<PeerId> connected_peers() const;
  std::vector<ConnectionInfo> connections_to(const PeerId& peer) const;
  void close_connection(ConnectionId id, const std::string& reason) { remove_connection(id, reason); }
  bool is_connected(const PeerId& peer) const { return by_peer_.count(peer) > 0; }
  std::optional<IdentifyInfo> peer_info(const PeerId& peer) const;
  // The IP the remote of our first connection to `peer` came from (for colocation scoring).
  std::optional<std::string> remote_ip(const PeerId& peer) const;
  void disconnect(const PeerId& peer);
  // Exempts the connections to `peer` from the idle timeout until as many releases as holds: a
  // relay reservation lives on a connection that may carry no stream for most of an hour.
  void hold_open(const PeerId& peer) { ++holds_[peer]; }
  void release_hold(const PeerId& peer) {
    if (auto it = holds_.find(peer); it != holds_.end() && --it->second == 0) holds_.erase(it);
  }
  void close();
  bool is_closed() const { return closed_; }

 private:
  struct Connection {
    PeerId peer;
    std::shared_ptr<MuxedConnection> session;
    Multiaddr remote_addr;
    bool outbound;
    bool relayed;
  };

  Swarm(const asio::any_io_executor& ex, Identity identity, SwarmConfig config);
  asio::awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acc, Multiaddr listen_addr);
  asio::awaitable<void> upgrade_inbound(asio::ip::tcp::socket sock);
  asio::awaitable<base::Result<std::shared_ptr<MuxedConnection>>> upgrade(std::unique_ptr<ByteStream> raw, bool outbound,
                                                                        std::optional<PeerId> expected);
  base::Result<ConnectionId> add_connection(std::shared_ptr<MuxedConnection> session, Multiaddr remote, bool outbound,
                                            bool relayed = false);
  asio::awaitable<void> serve_connection(ConnectionId id, std::shared_ptr<MuxedConnection> session);
  asio::awaitable<void> serve_stream(ConnectionInfo info, StreamPtr stream);
  asio::awaitable<base::Result<PeerId>> dial_tcp(Multiaddr addr, std::optional<PeerId> expected, bool as_client = true);
  void addresses_changed();
  asio::awaitable<void> identify_peer(PeerId peer, Multiaddr observed);
  asio::awaitable<void> idle_loop();
  void remove_connection(ConnectionId id, const std::string& reason);
  void emit(const SwarmEvent& ev);
  Bytes identify_message(const std::optional<Multiaddr>& observed) const;
  std::optional<asio::ip::address> dial_source_address() const;
  std::optional<asio::ip::tcp::endpoint> reuse_source_endpoint(bool v4) const;

  asio::any_io_executor ex_;
  Identity identity_;
  SwarmConfig config_;
  std::map<std::string, StreamHandler> handlers_;
  std::vector<std::shared_ptr<Transport>> transports_;
  std::unique_ptr<DnsaddrResolver> dnsaddr_;
  std::vector<std::function<void(const SwarmEvent&)>> observers_;
  std::pair<async::Sender<SwarmEvent>, async::Receiver<SwarmEvent>> channel_ = async::unbounded_channel<SwarmEvent>();
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::vector<Multiaddr> listen_addrs_, external_addrs_, transport_addrs_;
  std::map<ConnectionId, Connection> connections_;
  std::map<PeerId, std::set<ConnectionId>> by_peer_;
  std::map<PeerId, IdentifyInfo> identified_;
  std::map<PeerId, std::size_t> holds_;
  std::map<asio::ip::tcp::endpoint, std::chrono::steady_clock::time_point> punch_as_client_;  // until when
  ConnectionId next_connection_ = 1;
  std::size_t pending_inbound_ = 0;
  asio::steady_timer idle_timer_;
  bool closed_ = false;
  bool events_taken_ = false;
};

}  // namespace p2p
