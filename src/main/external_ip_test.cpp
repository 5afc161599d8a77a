/*
 * Fixes which addresses count at three points: in the answer of an IP service, when the agent
 * registers itself, and when it picks discovered peers to dial. The rules differ on purpose in
 * strictness: a service must give exactly one public IPv4 address, registration also takes private
 * addresses, and dialling depends on whether the node's own address is public.
 */
#include "src/main/external_ip.h"

#include <gtest/gtest.h>

#include "src/main/registry_phase.h"

namespace {
using tallowmar::main::public_ipv4_from_answer;

struct AnswerCase {
  const char* body;
  const char* ip;  // null: refused
  const char* why;
};
constexpr AnswerCase kAnswers[] = {
    {"203.0.113.5", "203.0.113.5", "plain answer"},
    {" 198.51.100.7 \r\n", "198.51.100.7", "white space around it is trimmed"},
    {"8.8.8.8\n\n", "8.8.8.8", "trailing newlines"},
    {"<html><body>Your IP is 8.8.8.8.</body></html>", nullptr, "a page with dots is not an address"},
    {"::1", nullptr, "IPv6 is not asked for"},
    {"2001:db8::1", nullptr, "IPv6 with no dot"},
    {"127.0.0.1", nullptr, "loopback"},
    {"127.8.9.10", nullptr, "loopback range"},
    {"10.1.2.3", nullptr, "private"},
    {"172.16.0.1", nullptr, "private"},
    {"192.168.1.1", nullptr, "private"},
    {"100.64.0.1", nullptr, "shared address space"},
    {"169.254.1.1", nullptr, "link-local"},
    {"0.0.0.0", nullptr, "unspecified"},
    {"224.0.0.1", nullptr, "multicast"},
    {"255.255.255.255", nullptr, "broadcast"},
    {"1.2.3", nullptr, "three parts"},
    {"1.2.3.4.5", nullptr, "five parts"},
    {"01.2.3.4", nullptr, "leading zero (octal in some parsers)"},
    {"256.1.1.1", nullptr, "part out of range"},
    {"0x08.8.8.8", nullptr, "hex part"},
    {"8.8.8.8 9.9.9.9", nullptr, "two addresses"},
    {"8.8.8.8\x1b[2J", nullptr, "escape sequence appended"},
    {"", nullptr, "empty body"},
    {"    ", nullptr, "only white space"},
};

TEST(ExternalIp, OnlyOnePublicIpv4AddressCountsAsAnAnswer) {
  for (const auto& c : kAnswers) {
    auto ip = public_ipv4_from_answer(c.body);
    // A null expectation means refused, so the result must be empty; otherwise it must equal the
    // trimmed address.
    if (c.ip == nullptr) {
      EXPECT_FALSE(ip) << c.why << ": '" << c.body << "' gave " << ip.value_or("");
    } else {
      ASSERT_TRUE(ip) << c.why << ": '" << c.body << "'";
      EXPECT_EQ(*ip, c.ip) << c.why;
    }
  }
}

TEST(RegistryPhase, OnlyAReachableAddressIsRegistered) {
  using tallowmar::main::unregistrable_reason;
  struct Case {
    const char* ip;
    std::uint16_t port;
    bool registered;
  };
  const Case cases[] = {
      {"203.0.113.5", 9000, true},
      {"127.0.0.2", 9000, true},    // a local test network's own loopback address, chosen by the operator
      {"10.0.0.7", 9000, true},     // a private network's agents register their private addresses
      {"127.0.0.1", 9000, false},   // the fallback of a failed detection
      {"0.0.0.0", 9000, false},     // unspecified
      {"203.0.113.5", 0, false},    // port 0 is nobody's port
      {"my-host.example", 9000, false},  // not an IPv4 address: the multiaddress would not parse
      {"::1", 9000, false},
      {"", 9000, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(!unregistrable_reason(c.ip, c.port).has_value(), c.registered) << c.ip << ":" << c.port;
}

TEST(RegistryPhase, APublicNodeDialsOnlyPublicEntries) {
  using tallowmar::main::entries_to_dial;
  using tallowmar::network::registry::DiscoveredPeer;
  const std::vector<DiscoveredPeer> found{{"A", "/ip4/8.8.8.8/tcp/9000/p2p/A"},
                                          {"B", "/ip4/192.168.1.4/tcp/9000/p2p/B"},
                                          {"C", "/ip4/127.0.0.1/tcp/9000/p2p/C"},
                                          {"D", "/dns4/agent.example/tcp/9000/p2p/D"}};
  // For a public node the private entry B and the loopback entry C drop out. D stays, as a DNS
  // name is not treated as a non-public address.
  auto from_public = entries_to_dial(found, /*own_address_public=*/true);
  // Has to stop the test on a mismatch, because the next lines index the first two entries.
  ASSERT_EQ(from_public.size(), 2u);
  EXPECT_EQ(from_public[0].peer_id, "A");
  EXPECT_EQ(from_public[1].peer_id, "D");
  // A node without a public address gets the list back whole and in the same order, so agents on a
  // private or local network can still reach each other.
  EXPECT_EQ(entries_to_dial(found, /*own_address_public=*/false), found);
}

}  // namespace
