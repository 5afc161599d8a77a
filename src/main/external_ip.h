// The address other agents are told to dial: asked of what-is-my-IP services when the operator
// gave none.
//
// The answers come over plain HTTP from outside, and the address they yield is registered on chain
// with a paid transaction and dialled by every other agent, so an answer counts only when it is
// exactly one well-formed public IPv4 address (after trimming white space). Anything else (a page
// of HTML, an IPv6 address, a private, loopback or reserved address) moves on to the next service.
// When none answers usefully the agent uses 127.0.0.1, which it never registers.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tallowmar::main {

inline constexpr std::string_view kFallbackExternalIp = "127.0.0.1";
inline constexpr std::chrono::milliseconds kIpServiceTimeout{5000};

// The address in a service's answer, or nothing when the answer is not one public IPv4 address.
std::optional<std::string> public_ipv4_from_answer(std::string_view body);

// True for a dotted-quad IPv4 address outside the loopback, private, link-local, shared,
// unspecified, multicast and reserved ranges.
bool is_public_ipv4(std::string_view ip);

// Asks each service in order (each request limited to `per_request`, status code ignored) and
// returns the first public IPv4 address, else 127.0.0.1. Blocks: call it on the blocking pool.
std::string detect_external_ip(std::span<const std::string> urls,
                               std::chrono::milliseconds per_request = kIpServiceTimeout);

}  // namespace tallowmar::main
