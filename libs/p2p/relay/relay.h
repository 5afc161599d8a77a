// Circuit relay v2: the relay ("hop") side, the client ("stop") side and the "/p2p-circuit" transport.
//
// A node behind NAT reserves a slot on a relay (hop RESERVE) and keeps the reservation renewed; a
// peer that wants to reach it asks the relay to connect it (hop CONNECT), the relay asks the target
// (stop CONNECT), and from then on the two streams are spliced into one relayed byte stream that the
// ends secure with Noise and multiplex with Yamux like any TCP connection.
//
// The relay bounds everything a remote peer can make it hold: reservations and circuits in total
// and per peer, each circuit's lifetime and bytes in each direction, and the rate of requests per
// peer and per IP address (token buckets). It never accepts a reservation or a circuit over a
// connection that is itself relayed, and a reservation ends with the reserving peer's last
// connection. Reservations carry a voucher: a signed envelope ("libp2p-relay-rsvp", type 0x0302)
// naming relay, peer and expiry.
//
// The client accepts stop requests only from relays it holds a reservation with (anyone else could
// push connections at us through arbitrary peers), bounds the relayed connections it accepts, and
// checks that the peer Noise proves is the peer the relay announced. Vouchers it receives must
// verify and name the right relay, peer and expiry, or the reservation counts as refused.
//
// Everything runs on the swarm's executor.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "libs/p2p/swarm.h"

namespace p2p::relay {

inline constexpr std::string_view kHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";
inline constexpr std::string_view kVoucherDomain = "libp2p-relay-rsvp";
inline const Bytes kVoucherPayloadType{0x03, 0x02};

// The status codes of the hop and stop messages.
enum class Status : int {
  kOk = 100,
  kReservationRefused = 200,
  kResourceLimitExceeded = 201,
  kPermissionDenied = 202,
  kConnectionFailed = 203,
  kNoReservation = 204,
  kMalformedMessage = 400,
  kUnexpectedMessage = 401,
};
std::string_view status_name(Status s);

// What a relay allows one circuit; zero means no limit.
struct Limit {
  std::chrono::seconds duration{0};
  std::uint64_t data_bytes = 0;  // in each direction
  bool operator==(const Limit&) const = default;
};

// A token bucket: `burst` requests at once, one more every `refill_every`.
struct RateLimit {
  std::uint32_t burst = 0;
  std::chrono::seconds refill_every{0};
};

struct ServerConfig {
  std::size_t max_reservations = 128;
  std::size_t max_reservations_per_peer = 4;
  std::size_t max_circuits = 256;
  std::size_t max_circuits_per_peer = 8;  // circuits a peer has asked for and that are still open
  std::chrono::seconds reservation_duration{3600};
  std::chrono::seconds circuit_duration{120};
  std::uint64_t circuit_bytes = 131072;
  RateLimit per_peer{30, std::chrono::seconds(120)};  // reservation and circuit requests each
  RateLimit per_ip{60, std::chrono::seconds(60)};
  std::size_t max_message_bytes = 4096;
  std::chrono::seconds request_timeout{10};     // for the first hop message and the stop answer
  std::size_t max_rate_limit_entries = 8192;    // tracked peers and IPs per bucket set
  std::size_t max_reservation_addrs = 16;       // relay addresses put into a reservation
};

// Relay-side events, for the owner's DEBUG log ("Relay server event: {}" with describe()).
struct ReservationAccepted {
  PeerId peer;
  bool renewed = false;
};
struct ReservationDenied {
  PeerId peer;
  Status status;
  std::string reason;
};
struct ReservationEnded {
  PeerId peer;
  std::string reason;  // expired, or the peer's last connection closed
};
struct CircuitAccepted {
  PeerId src, dst;
};
struct CircuitDenied {
  PeerId src;
  std::optional<PeerId> dst;
  Status status;
  std::string reason;
};
struct CircuitClosed {
  PeerId src, dst;
  std::uint64_t bytes_to_dst = 0, bytes_to_src = 0;
  std::string reason;
};
using ServerEvent = std::variant<ReservationAccepted, ReservationDenied, ReservationEnded, CircuitAccepted,
                                 CircuitDenied, CircuitClosed>;
std::string describe(const ServerEvent& e);

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Serves the hop protocol on `swarm` from now on.
  static std::shared_ptr<Server> create(std::shared_ptr<Swarm> swarm, ServerConfig config = {});
  ~Server();
  void observe(std::function<void(const ServerEvent&)> f) { observers_.push_back(std::move(f)); }
  std::size_t reservation_count() const { return reservations_.size(); }
  std::size_t circuit_count() const { return circuits_; }
  const ServerConfig& config() const { return config_; }
  // Stops serving the hop protocol; open circuits are reset.
  void close();

 private:
  Server(std::shared_ptr<Swarm> swarm, ServerConfig config);
  void emit(const ServerEvent& e);

  std::weak_ptr<Swarm> swarm_;
  ServerConfig config_;
  std::vector<std::function<void(const ServerEvent&)>> observers_;
  // One reservation per reserving connection; a renewal on the same connection replaces it.
  struct Reservation {
    PeerId peer;
    std::chrono::steady_clock::time_point expires;
  };
  std::map<ConnectionId, Reservation> reservations_;
  std::size_t circuits_ = 0;
  std::map<PeerId, std::size_t> circuits_by_src_;
  // The two streams of every open circuit, so close() can reset them.
  std::map<std::uint64_t, std::pair<Swarm::StreamPtr, Swarm::StreamPtr>> open_circuits_;
  std::uint64_t next_circuit_ = 1;
  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point updated;
  };
  // Separate buckets for reservations and circuits, each keyed by peer and by IP.
  std::map<PeerId, Bucket> reserve_by_peer_, connect_by_peer_;
  std::map<std::string, Bucket> reserve_by_ip_, connect_by_ip_;
  bool closed_ = false;

  asio::awaitable<void> serve_hop(ConnectionInfo info, Swarm::StreamPtr stream);
  asio::awaitable<void> handle_reserve(ConnectionInfo info, Swarm::StreamPtr stream);
  asio::awaitable<void> handle_connect(ConnectionInfo info, Swarm::StreamPtr stream, Bytes dst_bytes);
  void on_connection_closed(const PeerId& peer, std::size_t remaining);
  // Drops reservations that have run out, releasing what they held open.
  void sweep_expired();
};

// ---- client ----

struct ClientConfig {
  std::size_t max_message_bytes = 4096;
  std::chrono::seconds request_timeout{30};
  // A reservation is renewed once this share of its remaining lifetime has passed (rust-libp2p and
  // js-libp2p renew well before expiry too), and never sooner than min_renew_interval.
  double renew_after_fraction = 0.75;
  std::chrono::milliseconds min_renew_interval{1000};
  // After a failed reservation the listener tries again, backing off up to retry_max.
  std::chrono::milliseconds retry_initial{1000};
  std::chrono::milliseconds retry_max{60000};
  std::size_t max_inbound_circuits = 64;  // relayed connections accepted and still open
};

struct Reservation {
  PeerId relay;
  std::uint64_t expires_unix = 0;  // seconds, as the relay wrote it
  std::vector<Multiaddr> addrs;    // the relay's own addresses, ending in /p2p/<relay>
  std::optional<Limit> limit;
};

// Client-side events. The owner turns ReservationMade into "Relay active via {}".
struct ReservationMade {
  PeerId relay;
  bool renewal = false;
};
struct ReservationFailed {
  PeerId relay;
  std::string error;
};
struct InboundCircuit {
  PeerId src, relay;
};
struct OutboundCircuit {
  PeerId relay, dst;
};
using ClientEvent = std::variant<ReservationMade, ReservationFailed, InboundCircuit, OutboundCircuit>;

// "/…/p2p/<relay>/p2p-circuit[/p2p/<dst>]" taken apart.
struct CircuitAddr {
  Multiaddr relay_addr;  // everything before /p2p-circuit, ending in /p2p/<relay>
  PeerId relay;
  std::optional<PeerId> dst;
};
base::Result<CircuitAddr> parse_circuit_addr(const Multiaddr& addr);

class Client : public Transport, public std::enable_shared_from_this<Client> {
 public:
  // Serves the stop protocol on `swarm` and becomes its transport for "/p2p-circuit" addresses.
  static std::shared_ptr<Client> create(std::shared_ptr<Swarm> swarm, ClientConfig config = {});
  ~Client() override;
  void observe(std::function<void(const ClientEvent&)> f) { observers_.push_back(std::move(f)); }

  // One RESERVE over our existing connection to `relay`.
  asio::awaitable<base::Result<Reservation>> reserve(PeerId relay);

  // Transport: dials "<relay addr>/p2p-circuit/p2p/<dst>", connecting to the relay first if needed.
  bool can_dial(const Multiaddr& addr) const override;
  asio::awaitable<base::Result<PeerId>> dial(Multiaddr addr) override;
  // Transport: listens on "<relay addr>/p2p-circuit": connects, reserves, and keeps the reservation
  // renewed (and re-made after a loss, with back-off) until stop_listening().
  bool can_listen(const Multiaddr& addr) const override;
  asio::awaitable<base::Result<Multiaddr>> listen(Multiaddr addr) override;
  void stop_listening(const PeerId& relay);

  bool has_reservation(const PeerId& relay) const;
  const ClientConfig& config() const { return config_; }

 private:
  Client(std::shared_ptr<Swarm> swarm, ClientConfig config);
  asio::awaitable<void> serve_stop(ConnectionInfo info, Swarm::StreamPtr stream);
  asio::awaitable<void> keep_reserved(CircuitAddr target, Multiaddr listen_addr, std::uint64_t generation,
                                      Reservation first);
  void emit(const ClientEvent& e);

  std::weak_ptr<Swarm> swarm_;
  ClientConfig config_;
  std::vector<std::function<void(const ClientEvent&)>> observers_;
  struct Listening {
    Multiaddr listen_addr;
    std::uint64_t generation = 0;
    bool reserved = false;
    std::shared_ptr<asio::steady_timer> wake;  // the keeper's timer; cancelled to make it act now
  };
  std::map<PeerId, Listening> listening_;
  std::uint64_t next_generation_ = 1;
  std::size_t inbound_circuits_ = 0;
};

}  // namespace p2p::relay
