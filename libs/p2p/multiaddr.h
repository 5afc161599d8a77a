// Multiaddr: self-describing network addresses in text ("/ip4/127.0.0.1/tcp/4001") and binary form.
//
// Only the protocols a committee node meets are known: ip4, ip6, tcp, udp, quic-v1, dns, dns4,
// dns6, dnsaddr, p2p and p2p-circuit. Anything else is an error rather than an opaque component,
// because a component we cannot size in binary form makes everything after it unreadable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "libs/p2p/multiformats.h"

namespace p2p {

namespace proto_code {
constexpr std::uint64_t kIp4 = 4, kTcp = 6, kUdp = 273, kIp6 = 41, kDns = 53, kDns4 = 54, kDns6 = 55,
                        kDnsaddr = 56, kP2p = 421, kP2pCircuit = 290, kQuicV1 = 461;
}

struct MultiaddrComponent {
  std::uint64_t code = 0;
  Bytes value;  // binary form of the argument; empty for protocols without one
  bool operator==(const MultiaddrComponent&) const = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;
  static base::Result<Multiaddr> parse(std::string_view text);
  static base::Result<Multiaddr> from_bytes(ByteView bytes);

  std::string to_string() const;
  Bytes to_bytes() const;

  const std::vector<MultiaddrComponent>& components() const { return parts_; }
  bool empty() const { return parts_.empty(); }
  Multiaddr with(MultiaddrComponent c) const;
  // The trailing /p2p/<id> multihash, if any.
  std::optional<Bytes> peer_id_bytes() const;
  Multiaddr without_peer_id() const;

  // For the TCP transport: host text and port of an /ip4|ip6|dns*/…/tcp/<port> prefix.
  struct HostPort {
    std::uint64_t host_code = 0;
    std::string host;
    std::uint16_t port = 0;
  };
  std::optional<HostPort> tcp_host_port() const;

  bool operator==(const Multiaddr&) const = default;
  bool operator<(const Multiaddr& o) const { return to_bytes() < o.to_bytes(); }

 private:
  std::vector<MultiaddrComponent> parts_;
};

}  // namespace p2p
