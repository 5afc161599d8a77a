// "/dnsaddr" resolution: the addresses a domain publishes in TXT records of "_dnsaddr.<domain>".
//
// Each record of the form "dnsaddr=<multiaddr>" names one address; an address that is itself a
// /dnsaddr is looked up in turn, down to a fixed depth and a fixed number of look-ups, so a record
// that points at itself (or a chain of them) ends in an error, not a loop. When the address asked
// for carries more after the domain (normally "/p2p/<id>"), only records that end the same way are
// kept: a domain's TXT set usually lists several peers. Records we cannot parse (transports this
// node does not speak) are skipped. The query is one small DNS message over UDP to the system's
// first name server (or the one configured, which is how tests point it at a loopback fake); the
// answer must come from that server, carry our query id and parse within the DNS codec's bounds.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "libs/p2p/multiaddr.h"

namespace p2p {

struct DnsaddrConfig {
  int max_depth = 8;               // nested /dnsaddr records followed from one address
  std::size_t max_lookups = 32;    // TXT queries spent on one address, all depths together
  std::size_t max_results = 64;    // addresses returned for one address
  std::chrono::milliseconds query_timeout{2000};
  int query_attempts = 2;          // UDP loses packets; one resend before giving up
  // Unset: the first "nameserver" line of /etc/resolv.conf, port 53.
  std::optional<boost::asio::ip::udp::endpoint> nameserver;
};

// The first name server of a resolv.conf file.
base::Result<boost::asio::ip::udp::endpoint> system_nameserver(
    const std::filesystem::path& resolv_conf = "/etc/resolv.conf");

// The "dnsaddr=" values among TXT strings; anything else (other TXT uses of the name) is ignored.
std::vector<std::string> dnsaddr_values(const std::vector<std::string>& txt);

class DnsaddrResolver {
 public:
  DnsaddrResolver(boost::asio::any_io_executor ex, DnsaddrConfig config) : ex_(std::move(ex)), config_(std::move(config)) {}

  // `addr` unchanged when it does not start with /dnsaddr; otherwise what its records name, in
  // record order, with nested /dnsaddr entries expanded. An empty result is an error.
  boost::asio::awaitable<base::Result<std::vector<Multiaddr>>> resolve(Multiaddr addr);

  // The TXT strings of `name` (one entry per character-string); empty when the name does not exist.
  boost::asio::awaitable<base::Result<std::vector<std::string>>> query_txt(std::string name);

 private:
  boost::asio::any_io_executor ex_;
  DnsaddrConfig config_;
};

}  // namespace p2p
