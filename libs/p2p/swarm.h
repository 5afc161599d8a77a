// The swarm: TCP listen and dial, the upgrade to Noise then Yamux, per-peer connections, protocol
// routing for inbound streams, identify ("/ipfs/id/1.0.0", push "/ipfs/id/push/1.0.0") and ping
// ("/ipfs/ping/1.0.0").
//
// Everything runs on the one executor given at creation, which must not run handlers concurrently
// (an io_context with one thread, or a strand). The owner learns what happens through the event
// channel; the behaviours inside libs/p2p (gossipsub, the relay) observe the same events through
// observe(). Connection counts are bounded (SwarmConfig), handshakes have a deadline, and a
// connection without streams for idle_timeout is closed. The bounds keep room for the peers the
// owner works with (set_wanted_peers): strangers filling the tables never refuse those, nor our own
// dials. Addresses the TCP transport cannot serve ("/p2p-circuit")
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
#include "libs/base/throttle.h"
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
  // What others can make us hold. Over a bound the newcomer is refused, never a holder, with one
  // exception: a connection of a peer the owner wants (set_wanted_peers) is never refused for room;
  // at a full table a stranger's connection in the same direction gives way to it (one from the
  // address that holds the most). Our own dials are counted apart from what others open to us, so
  // strangers filling the inbound table cannot refuse them. Refusals reach the owner as
  // ConnectionsRefused, at most once per refusal_report_interval for each bound.
  std::size_t max_inbound_connections = 512;               // established, whatever the transport
  std::size_t max_inbound_connections_per_address = 32;    // from one IP address; relayed ones aside
  std::size_t max_outbound_connections = 256;
  std::size_t max_connections_per_peer = 4;
  // Accepted TCP connections still in their handshake, in all and from one IP address, and the time
  // each has to finish it. A pending socket costs little, so the bound in all sits well above what
  // a few addresses at their share hold. At a full table a newcomer takes the place of the oldest
  // pending connection that has not agreed on its security protocol, a silent one (no byte sent)
  // first: only connections already in their Noise handshake make a newcomer wait. A socket that
  // has said nothing within inbound_silence_timeout is closed.
  std::size_t max_pending_inbound = 256;
  std::size_t max_pending_inbound_per_address = 8;
  std::chrono::seconds inbound_handshake_timeout{5};
  std::chrono::milliseconds inbound_silence_timeout{2000};
  std::chrono::seconds handshake_timeout{20};  // a dial's: connecting, then the handshake
  std::chrono::seconds refusal_report_interval{10};
  std::size_t max_identify_bytes = 64 * 1024;
  // Streams a peer opens to us that are still agreeing on their protocol, on one connection, and
  // the time each has to agree: a stream past the bound is reset at once, one that says nothing
  // is reset when its time is up.
  std::size_t max_inbound_streams_per_protocol_negotiation = 16;
  std::chrono::milliseconds inbound_negotiation_timeout{10'000};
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
// Connections refused at one bound, reported at most once per refusal_report_interval for each
// bound, so that a flood of them does not become a flood of events.
struct ConnectionsRefused {
  std::string bound;      // what is bounded ("pending handshakes from one address")
  std::string figures;    // how full it was when the latest was refused
  std::string remote;     // where the latest came from
  std::uint64_t refused;  // since the last report of this bound, the latest included
};
using SwarmEvent = std::variant<ConnectionEstablished, ConnectionClosed, NewListenAddr, DialFailed,
                                IncomingConnectionError, PeerIdentified, ListenAddrExpired, ConnectionsRefused>;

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
  // For transports with bounds of their own (QUIC's handshakes): a refusal, reported like the
  // swarm's own. `bound` names it (one report per interval for each name); `figures` says how full,
  // and is asked only when the report goes out.
  void report_refused(const std::string& bound, const std::function<std::string()>& figures,
                      const std::string& remote) {
    refused(bound, figures, remote);
  }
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
  // Accepted TCP connections still in their handshake.
  std::size_t pending_inbound() const { return pending_.size(); }
  // The same, by how far each has come: nothing said yet, still agreeing on the security protocol,
  // in the security handshake or after it.
  struct PendingStages {
    std::size_t silent = 0, agreeing = 0, securing = 0;
    bool operator==(const PendingStages&) const = default;
  };
  PendingStages pending_stages() const;
  std::optional<IdentifyInfo> peer_info(const PeerId& peer) const;
  // The IP the remote of our first connection to `peer` came from (for colocation scoring).
  std::optional<std::string> remote_ip(const PeerId& peer) const;
  void disconnect(const PeerId& peer);
  // The peers the owner works with (for an agent: the members of its committees and the agents its
  // registry lists), replacing the set given before. The bounds on connections keep room for them.
  void set_wanted_peers(std::set<PeerId> peers) { wanted_ = std::move(peers); }
  bool is_wanted(const PeerId& peer) const { return wanted_.count(peer) > 0; }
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
    std::string address;  // the remote IP the per-address bound counts it under; empty: not counted
    std::size_t negotiating = 0;  // inbound streams still agreeing on their protocol
  };

  // An accepted TCP connection in its handshake, as the table of pending ones sees it.
  struct PendingHandshake {
    explicit PendingHandshake(const asio::any_io_executor& ex, std::string from) : address(std::move(from)), watch(ex) {}
    std::uint64_t seq = 0;   // accept order: the lowest is the oldest
    std::string address;     // empty: not counted per address
    bool spoke = false;      // some byte came in
    bool agreed = false;     // the first protocol agreement is done: it is in its security handshake
    bool gave_way = false;   // closed to make room for a newcomer
    asio::steady_timer watch;  // the silence deadline; cancelled to make the connection give way
  };

  Swarm(const asio::any_io_executor& ex, Identity identity, SwarmConfig config);
  asio::awaitable<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acc, Multiaddr listen_addr);
  asio::awaitable<void> upgrade_inbound(asio::ip::tcp::socket sock, std::shared_ptr<PendingHandshake> pending);
  // Returns when the pending connection has said nothing within its time, or was made to give way.
  asio::awaitable<void> watch_pending(std::shared_ptr<PendingHandshake> pending);
  // At a full table: the oldest pending connection that has not agreed on a protocol gives way (a
  // silent one first). False when every pending connection is past that.
  bool make_pending_room();
  void forget_pending(const PendingHandshake& pending);
  // `agreed` runs once the first protocol agreement (the security protocol) is done.
  asio::awaitable<base::Result<std::shared_ptr<MuxedConnection>>> upgrade(std::unique_ptr<ByteStream> raw, bool outbound,
                                                                        std::optional<PeerId> expected,
                                                                        std::chrono::seconds limit,
                                                                        std::function<void()> agreed = {});
  base::Result<ConnectionId> add_connection(std::shared_ptr<MuxedConnection> session, Multiaddr remote, bool outbound,
                                            bool relayed = false);
  // Room for one more connection of `peer` in its direction: an error naming the bound when there
  // is none. For a wanted peer at a full table, a stranger's connection is closed to make the room.
  base::Result<void> make_room(const PeerId& peer, const std::string& address, bool outbound);
  // A refusal at `bound`; its figures are worked out only when the report goes out.
  void refused(const std::string& bound, const std::function<std::string()>& figures, const std::string& remote);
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
  std::set<PeerId> wanted_;
  std::size_t inbound_ = 0, outbound_ = 0;
  std::map<std::string, std::size_t> inbound_by_address_;
  std::map<std::string, std::size_t> pending_by_address_;
  std::map<std::uint64_t, std::shared_ptr<PendingHandshake>> pending_;  // by accept order
  std::uint64_t next_pending_ = 1;
  std::map<std::string, base::Throttle> refusal_reports_;
  std::map<asio::ip::tcp::endpoint, std::chrono::steady_clock::time_point> punch_as_client_;  // until when
  ConnectionId next_connection_ = 1;
  asio::steady_timer idle_timer_;
  bool closed_ = false;
  bool events_taken_ = false;
};

}  // namespace p2p
