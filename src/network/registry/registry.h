// The agent registry: registering this agent, announcing its address, proving it is alive,
// finding the other agents, and mapping peer ids to payment addresses.
//
// Every operation is best effort. Failures become one log line and the caller carries on; none of
// them can stop start-up, the command loop or shutdown. All calls block for the length of their
// JSON-RPC exchanges (each bounded by its 10 s limit) and, for registration, the receipt wait.
//
// What the registry returns is written by whoever paid to register, so discovered entries are
// checked before anyone dials them: the multiaddress must be well formed and end in the entry's own
// peer id, and one discovery hands out a bounded number of entries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "src/network/registry/abi.h"

namespace tallowmar::network::registry {

inline constexpr std::string_view kRegistrationValue = "0x16345785D8A0000";  // 0.1 ether
inline constexpr std::uint64_t kPageSize = 50;
inline constexpr std::uint64_t kLastOffset = 10'000;
inline constexpr std::size_t kMaxDiscoveredPeers = 256;  // handed out per discovery
inline constexpr std::string_view kZeroAddress = "0x0000000000000000000000000000000000000000";

// One page of active agents.
base::Result<std::vector<DiscoveredPeer>> query_registry(std::string_view rpc_url, std::string_view registry,
                                                         std::uint64_t offset, std::uint64_t limit);
// All active agents but this one, checked (see above). Never fails: a failure logs and gives none.
std::vector<DiscoveredPeer> discover_peers(std::string_view rpc_url, std::string_view registry,
                                           std::string_view own_peer_id);
// Registers (paying 0.1 ether) or, when already registered, updates the multiaddress.
void register_self(std::string_view rpc_url, std::string_view registry, std::string_view peer_id,
                   std::string_view multiaddr);
// The same, with its outcome: the hash of the mined transaction, or why the agent is not listed
// (the contract's or the node's refusal, a reverted or unconfirmed transaction).
base::Result<std::string> register_self_outcome(std::string_view rpc_url, std::string_view registry,
                                                std::string_view peer_id, std::string_view multiaddr);
void send_heartbeat(std::string_view rpc_url, std::string_view registry, std::string_view peer_id);
void deactivate_self(std::string_view rpc_url, std::string_view registry, std::string_view peer_id);

// The payment address registered for a peer id. Never logs.
base::Result<std::string> resolve_payment_address(std::string_view rpc_url, std::string_view registry,
                                                  std::string_view peer_id);
// The committee's payment addresses, looked up concurrently, sorted, without duplicates, with the
// own address appended when it is missing (compared ignoring case). Never fails, never logs.
std::vector<std::string> resolve_committee_addresses(std::string_view rpc_url, std::string_view registry,
                                                     std::span<const std::string> committee,
                                                     std::string_view own_address);

// Why a registry entry must not be dialled, or nothing when it may be: a multiaddress of the form
// /ip4|ip6|dns|dns4|dns6/<host>/tcp/<port>[/...]/p2p/<peer id> whose last peer id is the entry's.
std::optional<std::string> check_registry_entry(const DiscoveredPeer& peer);
// True for loopback, private, link-local, shared and unspecified IPv4/IPv6 hosts: addresses that a
// node reachable from the internet should not be made to dial by a stranger's registry entry.
bool is_non_public_address(std::string_view multiaddr);

}  // namespace tallowmar::network::registry
