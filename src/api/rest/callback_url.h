// Which callback URLs a signing request may name.
//
// The URL is parsed by libcurl's URL parser, the same code that later connects, so a host written
// as 2130706433, 0x7f.1 or 0177.0.0.1 is checked as the 127.0.0.1 it will reach. Plain http is for
// receivers on this machine only, and only a caller on this machine may name one (otherwise any
// client could make the agent post to its own local services). An IP-address host must be a
// public unicast address. Host names are not resolved here: the webhook delivery resolves them,
// checks every address with is_forbidden_callback_address and connects only to the checked one.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tallowmar::api::rest {

// The refusal text ("Unsupported URL scheme 'ftp': only HTTPS is allowed", ...), or nullopt when the
// URL may be used. `from_loopback`: the request came from a loopback caller.
std::optional<std::string> check_callback_url(std::string_view url, bool from_loopback);

// Special-purpose, private, loopback, link-local, multicast and reserved ranges (RFC 6890 and its
// IPv6 relatives, IPv4-mapped and NAT64 forms decoded). With allow_loopback, 127/8 and ::1 pass.
bool is_forbidden_callback_address(const boost::asio::ip::address& address, bool allow_loopback);

}  // namespace tallowmar::api::rest
