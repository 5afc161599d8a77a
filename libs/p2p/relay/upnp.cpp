/*
 * Turns the ports of listen addresses into router forwards and reports each change of external
 * address. Service filters the addresses to ports and posts them to a strand, where Mapper
 * compares wanted ports with held mappings and calls the device; the resulting events travel back
 * to ex_ for the observers. The strand serialises access to the mapper and device, while the
 * flags, timer and observers belong to ex_ and have no lock. A discovery must succeed before
 * mappings can be added, and each step yields the time at which the timer runs the next.
 */
#include "libs/p2p/relay/upnp.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <algorithm>
#include <array>

namespace p2p::upnp {
namespace {

namespace asio = boost::asio;

// strupnperror gives null for codes it does not know, so the number itself is reported then.
std::string upnp_error(int code) {
  const char* text = strupnperror(code);
  return text ? std::string(text) : "UPnP error " + std::to_string(code);
}

// Keeps the control URL and service type found by discover() for the later add and delete calls,
// which return an error while there are none. Which constructor ran decides whether discover()
// searches the LAN or reads one URL.
class MiniupnpcIgd final : public Igd {
 public:
  explicit MiniupnpcIgd(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  explicit MiniupnpcIgd(std::string root_desc_url) : root_desc_url_(std::move(root_desc_url)) {}
  ~MiniupnpcIgd() override { forget(); }

  base::Result<Gateway> discover() override {
    forget();
    std::array<char, 64> lan{};
    int found = 0;
    if (!root_desc_url_.empty()) {
      if (UPNP_GetIGDFromUrl(root_desc_url_.c_str(), &urls_, &data_, lan.data(), static_cast<int>(lan.size())) != 1)
        return base::Error{"no Internet gateway device at the configured URL"};
      found = 1;
    } else {
      int err = 0;
      UPNPDev* devs = upnpDiscover(static_cast<int>(timeout_.count()), nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &err);
      if (!devs) return base::Error{"no UPnP device answered (" + std::to_string(err) + ")"};
      found = UPNP_GetValidIGD(devs, &urls_, &data_, lan.data(), static_cast<int>(lan.size()));
      // The chosen gateway's details are in urls_ and data_ by now, so the device list can go
      // before the result is checked.
      freeUPNPDevlist(devs);
    }
    if (found == 0) return base::Error{"no Internet gateway device found"};
    // Set before the check for 1 because the other non-zero results also fill urls_ with allocated
    // strings, which forget() frees only when this flag is set.
    have_urls_ = true;
    if (found != 1) {
      forget();
      return base::Error{found == 2 ? "the gateway reports it is not connected" : "the UPnP device is not an IGD"};
    }
    std::array<char, 64> ext{};
    int rc = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, ext.data());
    if (rc != UPNPCOMMAND_SUCCESS) return base::Error{"GetExternalIPAddress: " + upnp_error(rc)};
    boost::system::error_code ec1, ec2;
    Gateway g{asio::ip::make_address(ext.data(), ec1), asio::ip::make_address(lan.data(), ec2)};
    if (ec1) return base::Error{"the gateway gave an unreadable external address"};
    if (ec2) return base::Error{"no local address towards the gateway"};
    return g;
  }

  base::Result<void> add_tcp_mapping(std::uint16_t external_port, const std::string& internal_ip,
                                     std::uint16_t internal_port, std::chrono::seconds lease,
                                     const std::string& description) override {
    if (!have_urls_) return base::Error{"no gateway"};
    // Named strings, since the library takes decimal text by pointer and they must live through
    // the call; a one-hour lease goes out as "3600".
    auto ext = std::to_string(external_port), in = std::to_string(internal_port), dur = std::to_string(lease.count());
    int rc = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), in.c_str(), internal_ip.c_str(),
                                 description.c_str(), "TCP", nullptr, dur.c_str());
    if (rc != UPNPCOMMAND_SUCCESS) return base::Error{"AddPortMapping " + ext + ": " + upnp_error(rc)};
    return {};
  }

  base::Result<void> delete_tcp_mapping(std::uint16_t external_port) override {
    if (!have_urls_) return base::Error{"no gateway"};
    auto ext = std::to_string(external_port);
    int rc = UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), "TCP", nullptr);
    if (rc != UPNPCOMMAND_SUCCESS) return base::Error{"DeletePortMapping " + ext + ": " + upnp_error(rc)};
    return {};
  }

 private:
  // Can be called repeatedly: the flag guards the free, and clearing it keeps a second discover()
  // or the destructor from freeing the same strings again.
  void forget() {
    if (have_urls_) FreeUPNPUrls(&urls_);
    have_urls_ = false;
    urls_ = {};
    data_ = {};
  }
  std::chrono::milliseconds timeout_{0};
  std::string root_desc_url_;
  UPNPUrls urls_{};
  IGDdatas data_{};
  bool have_urls_ = false;
};

Multiaddr tcp_addr(const asio::ip::address& ip, std::uint16_t port) {
  return Multiaddr::parse((ip.is_v4() ? "/ip4/" : "/ip6/") + ip.to_string() + "/tcp/" + std::to_string(port)).value();
}

}  // namespace

std::unique_ptr<Igd> make_miniupnpc_igd(std::chrono::milliseconds discover_timeout) {
  return std::make_unique<MiniupnpcIgd>(discover_timeout);
}

std::unique_ptr<Igd> make_miniupnpc_igd_at(std::string root_desc_url) {
  return std::make_unique<MiniupnpcIgd>(std::move(root_desc_url));
}

bool is_publicly_routable(const asio::ip::address& ip) {
  if (ip.is_unspecified() || ip.is_loopback() || ip.is_multicast()) return false;
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    if (b[0] == 10 || b[0] == 0) return false;
    // The mask keeps the top four bits, so 172.16 to 172.31 match: 20 & 0xf0 is 16, but 32 & 0xf0
    // is 32.
    if (b[0] == 172 && (b[1] & 0xf0) == 16) return false;
    if (b[0] == 192 && b[1] == 168) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    if (b[0] == 100 && (b[1] & 0xc0) == 64) return false;  // carrier-grade NAT, RFC 6598
    return true;
  }
  auto v6 = ip.to_v6();
  // A v4-mapped address is refused even when the IPv4 address inside it is public.
  if (v6.is_link_local() || v6.is_site_local() || v6.is_v4_mapped()) return false;
  return (v6.to_bytes()[0] & 0xfe) != 0xfc;  // unique local fc00::/7
}

void Mapper::set_ports(std::vector<std::uint16_t> ports) {
  // step() looks ports up by binary search, so the list must stay sorted; {4001, 80, 4001} becomes
  // {80, 4001}.
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  wanted_ = std::move(ports);
}

std::vector<Event> Mapper::step(Igd& igd, Clock::time_point now) {
  std::vector<Event> out;
  // Leases that ran out without a renewal: the router no longer forwards, so peers must stop
  // being told about the address.
  for (auto& [port, m] : mappings_) {
    // Runs before the removal of unwanted ports: a mapping that is both expired and unwanted has
    // lost its address by then, so its expiry is reported once and no delete is sent.
    if (m.addr && now >= m.lease_end) {
      out.push_back(ExpiredExternalAddr{*m.addr});
      m.addr.reset();
      m.next_attempt = now;
    }
  }
  // Ports we stopped listening on.
  for (auto it = mappings_.begin(); it != mappings_.end();) {
    if (std::binary_search(wanted_.begin(), wanted_.end(), it->first)) {
      ++it;
      continue;
    }
    if (it->second.addr) {
      (void)igd.delete_tcp_mapping(it->first);  // best effort: the lease ends on its own anyway
      out.push_back(ExpiredExternalAddr{*it->second.addr});
    }
    it = mappings_.erase(it);
  }
  // try_emplace leaves existing entries alone, so their lease and retry times survive; a new port
  // is due at once, in this same step.
  for (auto port : wanted_) mappings_.try_emplace(port, Mapping{std::nullopt, {}, now});

  bool anything_due = std::any_of(mappings_.begin(), mappings_.end(), [&](const auto& kv) { return kv.second.next_attempt <= now; });
  if (!gateway_ && anything_due && now >= next_discovery_) {
    auto g = igd.discover();
    if (!g) {
      out.push_back(GatewayNotFound{g.error()});
      next_discovery_ = now + config_.retry_interval;
    } else if (!is_publicly_routable(g->external_ip)) {
      out.push_back(NonRoutableGateway{g->external_ip});
      next_discovery_ = now + config_.retry_interval;
    } else {
      gateway_ = g.value();
    }
  }
  if (gateway_) {
    bool lost_gateway = false;
    for (auto& [port, m] : mappings_) {
      if (m.next_attempt > now) continue;
      auto r = igd.add_tcp_mapping(port, gateway_->local_ip.to_string(), port, config_.lease, config_.description);
      if (!r) {
        // Keep the address while its lease lasts; try again before it ends.
        m.next_attempt = now + config_.retry_interval;
        // The retry is pulled forward to one second before the lease ends, but never closer than
        // one second from now. With the default times and a lease ending at 3600 s, a failure at
        // 1800 retries at 2100, while one at 3400 retries at 3599 instead of 3700.
        if (m.addr) m.next_attempt = std::min(m.next_attempt, std::max(now + std::chrono::seconds(1), m.lease_end - std::chrono::seconds(1)));
        lost_gateway = true;
        continue;
      }
      auto addr = tcp_addr(gateway_->external_ip, port);
      // A renewal with an unchanged address is silent. If the address changed, the old one is
      // withdrawn before the new one is announced.
      if (!m.addr || !(*m.addr == addr)) {
        if (m.addr) out.push_back(ExpiredExternalAddr{*m.addr});
        out.push_back(NewExternalAddr{addr});
        m.addr = addr;
      }
      m.lease_end = now + config_.lease;
      auto renew = std::chrono::duration_cast<Clock::duration>(config_.lease * config_.renew_after_fraction);
      // The one-second floor keeps a tiny lease or fraction from making the mapping due again
      // immediately.
      m.next_attempt = now + std::max<Clock::duration>(renew, std::chrono::seconds(1));
    }
    // A failed call may mean the router changed or rebooted: look for it again next time.
    if (lost_gateway) gateway_.reset();
  }

  // Both stay at max when there are no mappings, which tells the caller that nothing is scheduled.
  auto attempt = Clock::time_point::max(), lease = Clock::time_point::max();
  for (const auto& [port, m] : mappings_) {
    attempt = std::min(attempt, m.next_attempt);
    if (m.addr) lease = std::min(lease, m.lease_end);
  }
  // Without a gateway an overdue attempt must wait for the next discovery, or the timer would fire
  // again immediately. The lease end is kept apart so that back-off cannot delay an expiry:
  // discovery at 300 s and a lease ending at 100 s give 100.
  if (!gateway_ && attempt != Clock::time_point::max()) attempt = std::max(attempt, next_discovery_);
  next_ = std::min(attempt, lease);
  return out;
}

// Sends no events and leaves wanted_ as it is, so a later step() maps the same ports again.
void Mapper::release(Igd& igd) {
  for (auto& [port, m] : mappings_)
    if (m.addr) (void)igd.delete_tcp_mapping(port);
  mappings_.clear();
  gateway_.reset();
}

std::vector<Multiaddr> Mapper::mapped() const {
  std::vector<Multiaddr> out;
  for (const auto& [port, m] : mappings_)
    if (m.addr) out.push_back(*m.addr);
  return out;
}

// ---- Service ----

Service::Service(asio::any_io_executor ex, asio::any_io_executor blocking, std::unique_ptr<Igd> igd, Config config)
    : ex_(std::move(ex)),
      blocking_(asio::make_strand(std::move(blocking))),  // the mapper is touched by one job at a time
      igd_(std::move(igd)),
      mapper_(std::make_shared<Mapper>(std::move(config))),
      timer_(ex_) {}

std::shared_ptr<Service> Service::create(asio::any_io_executor ex, asio::any_io_executor blocking,
                                         std::unique_ptr<Igd> igd, Config config) {
  // The constructor is private, which rules out make_shared; run_step() needs shared ownership for
  // shared_from_this().
  return std::shared_ptr<Service>(new Service(std::move(ex), std::move(blocking), std::move(igd), std::move(config)));
}

void Service::set_listen_addrs(const std::vector<Multiaddr>& addrs) {
  std::vector<std::uint16_t> ports;
  for (const auto& a : addrs) {
    auto hp = a.tcp_host_port();
    if (!hp || hp->host_code != proto_code::kIp4) continue;
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(hp->host, ec);
    if (ec || ip.is_loopback()) continue;  // nothing to forward to a loopback listener
    ports.push_back(hp->port);
  }
  // Calling this before start() queues the ports ahead of the first step on the strand, so that
  // step already sees them.
  asio::post(blocking_, [mapper = mapper_, ports = std::move(ports)]() mutable { mapper->set_ports(std::move(ports)); });
}

void Service::start() {
  stopped_ = false;
  run_step();
}

void Service::stop() {
  stopped_ = true;
  timer_.cancel();
  // Queued behind any step already posted, so mappings that step makes are deleted too. The job
  // holds the mapper and device themselves and still works if the Service is gone.
  asio::post(blocking_, [mapper = mapper_, igd = igd_] { mapper->release(*igd); });
}

void Service::run_step() {
  // At most one step is in flight. A start() during one returns here, and that step's completion
  // re-arms the timer because stopped_ is false again.
  if (stopped_ || busy_) return;
  busy_ = true;
  asio::post(blocking_, [self = shared_from_this()] {
    auto events = self->mapper_->step(*self->igd_, Mapper::Clock::now());
    // Read on the strand together with the step, since the mapper must not be touched from ex_.
    auto next = self->mapper_->next_step();
    asio::post(self->ex_, [self, events = std::move(events), next] {
      self->busy_ = false;
      for (const auto& e : events)
        for (auto& o : self->observers_) o(e);
      // Checked after the observers have run, so one that calls stop() also prevents the re-arm.
      if (self->stopped_) return;
      // Nothing to map yet: look again in a while, in case listen addresses arrive.
      auto at = next == Mapper::Clock::time_point::max() ? Mapper::Clock::now() + std::chrono::seconds(30) : next;
      self->timer_.expires_at(at);
      // The weak pointer keeps a waiting timer from holding the Service alive; a cancelled wait
      // arrives with an error and runs no step.
      self->timer_.async_wait([w = std::weak_ptr(self)](boost::system::error_code ec) {
        if (ec) return;
        if (auto s = w.lock()) s->run_step();
      });
    });
  });
}

}  // namespace p2p::upnp
