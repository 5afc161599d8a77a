// AutoNAT v1, "/libp2p/autonat/1.0.0": finding out whether we are reachable from outside, and
// helping others find out.
//
// Client: from boot_delay on, we ask one connected peer that serves the protocol to dial us back at
// our addresses. Its verdict (dialled: public at that address; could not: private; anything else:
// no verdict) feeds a confidence counter: a verdict that agrees with the current status raises the
// confidence up to confidence_max, one that disagrees lowers it, and only a disagreeing verdict at
// confidence zero changes the status, which is then reported. Probes repeat every retry_interval,
// or every refresh_interval once confidence is at its maximum. A server is asked again only after
// throttle_server_period, and with only_global_ips only servers seen at global IP addresses are
// asked.
//
// Server: we dial a requester back only at the IP its connection comes from (the ports are its
// own), never over a relayed connection, at most max_dial_addrs addresses per request, within
// request rate limits overall and per peer, and (with only_global_ips) only for requesters at
// global IP addresses. A request naming another peer than the one asking is refused: we would be
// dialling a third party on someone else's word.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libs/p2p/swarm.h"

namespace p2p::autonat {

inline constexpr std::string_view kProtocol = "/libp2p/autonat/1.0.0";

enum class Reachability { Unknown, Private, Public };

struct NatStatus {
  Reachability reachability = Reachability::Unknown;
  std::optional<Multiaddr> address;  // where a server reached us; Public only
  static NatStatus unknown() { return {}; }
  static NatStatus private_() { return {Reachability::Private, std::nullopt}; }
  static NatStatus public_(Multiaddr a) { return {Reachability::Public, std::move(a)}; }
  // "Unknown", "Private", "Public(/ip4/…)": the form the network's log lines show.
  std::string debug() const;
  bool operator==(const NatStatus&) const = default;
};

struct Config {
  std::chrono::milliseconds timeout{30'000};  // one probe or one dial-back
  std::chrono::milliseconds boot_delay{10'000};
  std::chrono::milliseconds retry_interval{30'000};
  std::chrono::milliseconds refresh_interval{900'000};
  std::size_t confidence_max = 2;
  std::chrono::milliseconds throttle_server_period{90'000};
  bool only_global_ips = true;  // tests on loopback turn it off
  // Serving others.
  std::size_t max_dial_addrs = 16;
  std::size_t max_requests_per_second = 30;  // per rate_window, as are the next
  std::size_t max_requests_per_peer_per_second = 3;
  std::chrono::milliseconds rate_window{1000};
  std::size_t max_message_bytes = 8 * 1024;
};

// Global unicast: not private, loopback, link-local, shared (100.64/10), documentation, multicast
// or otherwise reserved.
bool is_global(const boost::asio::ip::address& ip);

// The confidence rule alone, so it can be checked without a network.
class Confidence {
 public:
  explicit Confidence(std::size_t max) : max_(max) {}
  // One probe's verdict; nullopt for none. Returns (old, new) when the status changes.
  std::optional<std::pair<NatStatus, NatStatus>> record(const std::optional<NatStatus>& verdict);
  const NatStatus& status() const { return status_; }
  std::size_t confidence() const { return confidence_; }
  bool settled() const { return confidence_ >= max_; }

 private:
  std::size_t max_;
  NatStatus status_;
  std::size_t confidence_ = 0;
};

struct StatusChanged {
  NatStatus old_status, new_status;
};
using Event = std::variant<StatusChanged>;

class Autonat : public std::enable_shared_from_this<Autonat> {
 public:
  // Serves the protocol at once; the first probe runs after boot_delay.
  static std::shared_ptr<Autonat> create(std::shared_ptr<Swarm> swarm, Config config = {});

  const NatStatus& status() const { return confidence_.status(); }
  std::size_t confidence() const { return confidence_.confidence(); }
  // One probe, against `server` or a connected server chosen by the rules above. An error is "no
  // verdict". This does not touch the status; the periodic probes do.
  asio::awaitable<base::Result<NatStatus>> probe(std::optional<PeerId> server = std::nullopt);

  void on_event(std::function<void(const Event&)> f) { handlers_.push_back(std::move(f)); }
  void stop();

 private:
  Autonat(std::shared_ptr<Swarm> swarm, Config config);
  void start();
  asio::awaitable<void> probe_loop();
  asio::awaitable<void> serve(ConnectionInfo conn, Swarm::StreamPtr stream);
  asio::awaitable<Bytes> answer(const ConnectionInfo& conn, ByteView request);
  std::optional<PeerId> pick_server();
  bool admit(const PeerId& peer);

  using Clock = std::chrono::steady_clock;
  std::shared_ptr<Swarm> swarm_;
  Config config_;
  Confidence confidence_;
  std::map<PeerId, Clock::time_point> last_asked_;  // servers, pruned after the throttle period
  std::deque<Clock::time_point> recent_requests_;   // served in the last second
  std::map<PeerId, std::deque<Clock::time_point>> recent_by_peer_;
  std::vector<std::function<void(const Event&)>> handlers_;
  asio::steady_timer timer_;
  bool stopped_ = false;
};

}  // namespace p2p::autonat
