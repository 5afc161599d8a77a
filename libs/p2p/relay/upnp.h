// UPnP IGD port mapping: asking the home router to forward our TCP listen ports, and keeping the
// leases alive.
//
// Three layers. `Igd` is the device: discovery, add and delete a mapping; `make_miniupnpc_igd` puts
// miniupnpc behind it (blocking calls: run them off the I/O threads). `Mapper` is the lease logic
// with the device and the clock passed in, so it is tested without a network: it discovers a
// gateway, maps each port for `lease`, renews after `renew_after_fraction` of it, retries failures
// every `retry_interval`, and reports an address as expired when its lease ran out without a
// renewal. A gateway whose external address is not publicly routable (a router behind another NAT)
// maps nothing: the address would be useless to peers. `Service` runs a Mapper on a timer, the
// device calls on a blocking executor, and reports events on the swarm's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libs/base/result.h"
#include "libs/p2p/multiaddr.h"

namespace p2p::upnp {

struct Gateway {
  boost::asio::ip::address external_ip;  // what the router says the internet sees
  boost::asio::ip::address local_ip;     // our own LAN address towards the router
};

class Igd {
 public:
  virtual ~Igd() = default;
  virtual base::Result<Gateway> discover() = 0;
  virtual base::Result<void> add_tcp_mapping(std::uint16_t external_port, const std::string& internal_ip,
                                             std::uint16_t internal_port, std::chrono::seconds lease,
                                             const std::string& description) = 0;
  virtual base::Result<void> delete_tcp_mapping(std::uint16_t external_port) = 0;
};

// miniupnpc's SSDP discovery, IGD selection and WANIPConnection calls.
std::unique_ptr<Igd> make_miniupnpc_igd(std::chrono::milliseconds discover_timeout = std::chrono::milliseconds(2000));
// The same device calls against the IGD whose root description is at `root_desc_url`, without
// SSDP; what the tests use to run miniupnpc against a loopback IGD.
std::unique_ptr<Igd> make_miniupnpc_igd_at(std::string root_desc_url);

// Not worth mapping: private, shared (CGNAT), loopback, link-local or unspecified addresses.
bool is_publicly_routable(const boost::asio::ip::address& ip);

struct Config {
  std::chrono::seconds lease{3600};
  double renew_after_fraction = 0.5;
  std::chrono::seconds retry_interval{300};
  std::string description = "tallowmar-agent";
};

struct NewExternalAddr {
  Multiaddr addr;
};
struct ExpiredExternalAddr {
  Multiaddr addr;
};
struct GatewayNotFound {
  std::string error;
};
struct NonRoutableGateway {
  boost::asio::ip::address external_ip;
};
using Event = std::variant<NewExternalAddr, ExpiredExternalAddr, GatewayNotFound, NonRoutableGateway>;

class Mapper {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Mapper(Config config = {}) : config_(std::move(config)) {}

  // The local TCP ports to forward (the same external port is asked for). Ports no longer listed
  // are unmapped on the next step.
  void set_ports(std::vector<std::uint16_t> ports);
  // Everything due at `now`: discovery, new mappings, renewals, retries, expiries.
  std::vector<Event> step(Igd& igd, Clock::time_point now);
  // When step() has something to do next.
  Clock::time_point next_step() const { return next_; }
  // Deletes every mapping (at shutdown); the router would otherwise forward until the lease ends.
  void release(Igd& igd);
  std::vector<Multiaddr> mapped() const;

 private:
  struct Mapping {
    std::optional<Multiaddr> addr;  // set while the router holds a lease for us
    Clock::time_point lease_end{}, next_attempt{};
  };
  Config config_;
  std::vector<std::uint16_t> wanted_;
  std::map<std::uint16_t, Mapping> mappings_;
  std::optional<Gateway> gateway_;
  Clock::time_point next_discovery_{}, next_{};
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  // `blocking` runs the device calls (SSDP waits for seconds); events come on `ex`.
  static std::shared_ptr<Service> create(boost::asio::any_io_executor ex, boost::asio::any_io_executor blocking,
                                         std::unique_ptr<Igd> igd, Config config = {});
  void observe(std::function<void(const Event&)> f) { observers_.push_back(std::move(f)); }
  // Our listen addresses; the ports of the TCP ones are mapped.
  void set_listen_addrs(const std::vector<Multiaddr>& addrs);
  void start();
  // Stops the timer and releases the mappings (on the blocking executor).
  void stop();

 private:
  Service(boost::asio::any_io_executor ex, boost::asio::any_io_executor blocking, std::unique_ptr<Igd> igd,
          Config config);
  void run_step();

  boost::asio::any_io_executor ex_, blocking_;
  std::shared_ptr<Igd> igd_;
  std::shared_ptr<Mapper> mapper_;  // touched only on a strand of the blocking executor
  boost::asio::steady_timer timer_;
  std::vector<std::function<void(const Event&)>> observers_;
  bool busy_ = false, stopped_ = false;
};

}  // namespace p2p::upnp
