// Kademlia DHT, "/ipfs/kad/1.0.0" (libp2p kad-dht): the routing table, the served requests
// (FIND_NODE, GET_VALUE, PUT_VALUE, ADD_PROVIDER, GET_PROVIDERS), iterative lookups and the
// periodic bootstrap.
//
// In server mode the protocol is registered with the swarm, so peers learn through identify that
// we answer; in client mode it is withdrawn (identify is pushed again) and we only ask. The
// bootstrap is a lookup of our own key and then of one random key per bucket beyond our nearest
// peer; it dials every routing-table peer it queries, which is what reconnects a node to peers it
// lost. It runs once shortly after the first peer is known and then every bootstrap_interval.
//
// Only peers that speak the protocol stay in the table: a peer whose identify lacks it is removed
// and not re-added while connected. Everything a remote peer sends is bounded (Config, StoreConfig):
// message size, concurrent inbound streams, addresses per peer, peers taken from one response,
// the candidates of one lookup, and the record store.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "libs/p2p/discovery/record_store.h"
#include "libs/p2p/discovery/routing_table.h"
#include "libs/p2p/swarm.h"

namespace p2p::kad {

inline constexpr std::string_view kProtocol = "/ipfs/kad/1.0.0";

enum class Mode { Client, Server };
std::string_view to_string(Mode mode);

struct Config {
  std::string protocol = std::string(kProtocol);
  std::size_t k = 20;     // bucket size, and peers returned by a lookup or a response
  std::size_t alpha = 3;  // requests in flight per lookup
  std::chrono::milliseconds request_timeout{10'000};
  std::chrono::milliseconds query_timeout{60'000};
  std::chrono::milliseconds bootstrap_interval{300'000};  // zero: no periodic bootstrap
  std::chrono::milliseconds automatic_bootstrap_delay{500};  // after the first peer is added
  std::size_t max_message_bytes = 128 * 1024;
  std::size_t max_inbound_streams = 64;
  std::size_t max_inbound_streams_per_peer = 8;  // so one peer cannot take every slot
  std::chrono::milliseconds inbound_idle_timeout{10'000};  // an inbound stream quiet this long is closed
  std::size_t max_addrs_per_peer = 8;
  std::size_t max_lookup_candidates = 200;  // peers one lookup keeps track of
  StoreConfig store;
};

struct PeerInfo {
  PeerId peer;
  std::vector<Multiaddr> addrs;
};

enum class MessageType { PutValue = 0, GetValue = 1, AddProvider = 2, GetProviders = 3, FindNode = 4, Ping = 5 };

// One request of the wire protocol, for callers that want a single RPC rather than a lookup.
struct Request {
  MessageType type = MessageType::FindNode;
  Bytes key;
  std::optional<Record> record;
  std::vector<PeerInfo> providers;  // ADD_PROVIDER: ourselves
};
struct Response {
  std::optional<Record> record;
  std::vector<PeerInfo> closer;
  std::vector<PeerInfo> providers;
};

struct LookupResult {
  std::vector<PeerInfo> closest;  // peers that answered, nearest first, at most k
  std::size_t queried = 0;        // requests that succeeded
  std::size_t failed = 0;         // peers that could not be dialled or did not answer
  // Requests in the chain that led to the nearest peer that answered: 1 when it was in our own
  // table, one more for each answer it was learned through. 0 when nobody answered.
  std::size_t hops = 0;
};

struct RoutingUpdated {
  PeerId peer;
  bool is_new_peer = false;
  std::vector<Multiaddr> addresses;
};
struct ModeChanged {
  Mode mode;
};
struct BootstrapFinished {
  std::size_t peers;  // routing-table size afterwards
};
using Event = std::variant<RoutingUpdated, ModeChanged, BootstrapFinished>;

class Kademlia : public std::enable_shared_from_this<Kademlia> {
 public:
  // Starts in `mode` (the network forces server mode at start) and arms the bootstrap timer.
  static std::shared_ptr<Kademlia> create(std::shared_ptr<Swarm> swarm, Config config = {}, Mode mode = Mode::Server);

  Mode mode() const { return mode_; }
  void set_mode(Mode mode);
  // Feeds the routing table. Ignored for ourselves and for connected peers that do not serve kad.
  void add_address(const PeerId& peer, const Multiaddr& addr);
  std::vector<Multiaddr> addresses_of(const PeerId& peer) const;
  const RoutingTable& routing_table() const { return table_; }
  RecordStore& store() { return store_; }

  // The k peers closest to `key` that answered, found iteratively.
  asio::awaitable<LookupResult> closest_peers(Bytes key);
  asio::awaitable<LookupResult> find_node(PeerId peer) { return closest_peers(peer.bytes()); }
  // One bootstrap round now (the timer runs them on its own).
  asio::awaitable<void> bootstrap();
  // One RPC to `peer`, dialling it from the routing table if needed. ADD_PROVIDER has no answer.
  asio::awaitable<base::Result<Response>> request(PeerId peer, Request req);

  void on_event(std::function<void(const Event&)> f) { handlers_.push_back(std::move(f)); }
  void stop();

 private:
  Kademlia(std::shared_ptr<Swarm> swarm, Config config);
  void start(Mode mode);
  void observe(const SwarmEvent& ev);
  void emit(const Event& ev);
  asio::awaitable<void> serve(PeerId peer, Swarm::StreamPtr stream);
  base::Result<std::optional<Bytes>> answer(const PeerId& from, const void* request);
  void fill_closer(void* response, const Key& target, const PeerId& exclude) const;
  asio::awaitable<base::Result<void>> connect(PeerId peer, std::vector<Multiaddr> addrs);
  asio::awaitable<base::Result<Bytes>> rpc(PeerId peer, Bytes request, bool expect_response);
  asio::awaitable<void> bootstrap_loop();
  std::vector<PeerInfo> peers_from(const void* repeated_peers) const;

  std::shared_ptr<Swarm> swarm_;
  Config config_;
  RoutingTable table_;
  RecordStore store_;
  Mode mode_ = Mode::Server;
  std::set<PeerId> non_servers_;  // connected peers whose identify lacks the protocol
  std::map<PeerId, std::shared_ptr<asio::steady_timer>> dialing_;  // waiters sleep until it is cancelled
  std::vector<std::function<void(const Event&)>> handlers_;
  asio::steady_timer bootstrap_timer_;
  bool bootstrapped_once_ = false;
  std::size_t inbound_active_ = 0;
  std::map<PeerId, std::size_t> inbound_by_peer_;
  bool stopped_ = false;
};

}  // namespace p2p::kad
