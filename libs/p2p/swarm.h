// The swarm: TCP listen and dial, the upgrade to Noise then Yamux, per-peer connections, protocol
// routing for inbound streams, identify ("/ipfs/id/1.0.0", push "/ipfs/id/push/1.0.0") and ping
// ("/ipfs/ping/1.0.0").
//
// Everything runs on the one executor given at creation, which must not run handlers concurrently
// (an io_context with one thread, or a strand). The owner learns what happens through the event
// channel; the behaviours inside libs/p2p (gossipsub) observe the same events through observe().
// Connection counts are bounded (Config), handshakes have a deadline, and a connection without
// streams for idle_timeout is closed.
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
#include "libs/p2p/identity.h"
#include "libs/p2p/multiaddr.h"
#include "libs/p2p/multistream.h"
#include "libs/p2p/yamux.h"

namespace p2p {

inline constexpr std::string_view kIdentifyProtocol = "/ipfs/id/1.0.0";
inline constexpr std::string_view kIdentifyPushProtocol = "/ipfs/id/push/1.0.0";
inline constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";

struct SwarmConfig {
  std::chrono::seconds idle_timeout{600};
  int listen_backlog = 1024;
  // Nagle stays on unless the owner asks otherwise: that is the network's configured behaviour.
  bool tcp_nodelay = false;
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
};

struct IdentifyInfo {
  std::string protocol_version, agent_version;
  std::vector<std::string> protocols;
  std::vector<Multiaddr> listen_addrs;
  std::optional<Multiaddr> observed_addr;
};

using ConnectionId = std::uint64_t;

struct ConnectionEstablished {
  PeerId peer;
  ConnectionId id;
  Multiaddr remote_addr;
  bool outbound;
  std::size_t num_established;  // this peer's connections, this one included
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
using SwarmEvent =
    std::variant<ConnectionEstablished, ConnectionClosed, NewListenAddr, DialFailed, IncomingConnectionError, PeerIdentified>;

class Swarm : public std::enable_shared_from_this<Swarm> {
 public:
  using StreamPtr = std::shared_ptr<yamux::Stream>;
  using Handler = std::function<asio::awaitable<void>(PeerId, StreamPtr)>;

  static std::shared_ptr<Swarm> create(const asio::any_io_executor& ex, Identity identity, SwarmConfig config = {});
  ~Swarm();

  const PeerId& local_peer_id() const { return identity_.peer_id(); }
  const Identity& identity() const { return identity_; }
  const SwarmConfig& config() const { return config_; }
  const asio::any_io_executor& executor() const { return ex_; }

  // Serves `protocol` on inbound streams. Register before listening or dialling.
  void handle(std::string protocol, Handler handler);
  void observe(std::function<void(const SwarmEvent&)> observer) { observers_.push_back(std::move(observer)); }
  // The owner's event stream; take it once.
  // Until it is taken nothing is queued, so an owner that only observes does not accumulate events.
  async::Receiver<SwarmEvent> events() {
    events_taken_ = true;
    return std::move(channel_.second);
  }

  // Coroutine arguments are taken by value: a reference would dangle once the caller's temporary goes.
  // Binds /ip4|ip6/<addr>/tcp/<port>; port 0 picks one. Returns the bound address.
  asio::awaitable<base::Result<Multiaddr>> listen(Multiaddr addr);
  // Dials, upgrades and returns the remote peer. A trailing /p2p/<id> must match who answers.
  asio::awaitable<base::Result<PeerId>> dial(Multiaddr addr);
  // Opens a stream on an existing connection to `peer` and agrees on one of `protocols`.
  asio::awaitable<base::Result<StreamPtr>> open_stream(PeerId peer, std::vector<std::string> protocols);
  asio::awaitable<base::Result<std::chrono::nanoseconds>> ping(PeerId peer);
  // Sends our current identify record to every connected peer that speaks push.
  void push_identify();

  void add_external_address(Multiaddr addr) { external_addrs_.push_back(std::move(addr)); }
  std::vector<Multiaddr> listen_addrs() const;
  std::vector<PeerId> connected_peers() const;
  bool is_connected(const PeerId& peer) const { return by_peer_.count(peer) > 0; }
  std::optional<IdentifyInfo> peer_info(const PeerId& peer) const;
  // The IP the remote of our first connection to `peer` came from (for colocation scoring).
  std::optional<std::string> remote_ip(const PeerId& peer) const;
  void disconnect(const PeerId& peer);
  void close();

 private:
  struct Connection {
    PeerId peer;
    std::shared_ptr<yamux::Session> session;
    Multiaddr remote_addr;
    bool outbound;
  };

  Swarm(const asio::any_io_executor& ex, Identity identity, SwarmConfig config);
  asio::awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acc, Multiaddr listen_addr);
  asio::awaitable<void> upgrade_inbound(asio::ip::tcp::socket sock);
  asio::awaitable<base::Result<std::shared_ptr<yamux::Session>>> upgrade(std::unique_ptr<TcpStream> tcp, bool outbound,
                                                                        std::optional<PeerId> expected);
  base::Result<ConnectionId> add_connection(std::shared_ptr<yamux::Session> session, Multiaddr remote, bool outbound);
  asio::awaitable<void> serve_connection(ConnectionId id, std::shared_ptr<yamux::Session> session);
  asio::awaitable<void> serve_stream(PeerId peer, StreamPtr stream);
  asio::awaitable<void> identify_peer(PeerId peer, Multiaddr observed);
  asio::awaitable<void> idle_loop();
  void remove_connection(ConnectionId id, const std::string& reason);
  void emit(const SwarmEvent& ev);
  Bytes identify_message(const std::optional<Multiaddr>& observed) const;
  std::optional<asio::ip::address> dial_source_address() const;

  asio::any_io_executor ex_;
  Identity identity_;
  SwarmConfig config_;
  std::map<std::string, Handler> handlers_;
  std::vector<std::function<void(const SwarmEvent&)>> observers_;
  std::pair<async::Sender<SwarmEvent>, async::Receiver<SwarmEvent>> channel_ = async::unbounded_channel<SwarmEvent>();
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::vector<Multiaddr> listen_addrs_, external_addrs_;
  std::map<ConnectionId, Connection> connections_;
  std::map<PeerId, std::set<ConnectionId>> by_peer_;
  std::map<PeerId, IdentifyInfo> identified_;
  ConnectionId next_connection_ = 1;
  std::size_t pending_inbound_ = 0;
  asio::steady_timer idle_timer_;
  bool closed_ = false;
  bool events_taken_ = false;
};

}  // namespace p2p
