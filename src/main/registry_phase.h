// The agent's part in the on-chain registry at start-up and shutdown: find the registered agents
// and dial them, put this agent on the list, take it off again.
//
// Every chain exchange blocks on libcurl, so each runs on the blocking pool and start-up waits for
// it only within a limit; past it the agent goes on and the exchange finishes (and logs) on its own.
// The list's entries are written by whoever paid to register, so they are checked before they are
// dialled (well-formed, ending in their own peer id, bounded in number: the registry client does
// that), and a node with a public address of its own dials no private or loopback entry.
//
// Registration costs 0.1 ether and tells every agent where to dial, so it is skipped for an address
// nobody can reach: the 127.0.0.1 fallback, an unspecified address, anything but an IPv4 address,
// and port 0.
//
// A registration that fails (most often an account without the fee yet) is tried again, after one
// minute and then twice as long each time up to half an hour, until it goes through or the agent
// leaves the registry; what became of it is kept in the shared state, where the dashboard shows
// it. Registry writes run one at a time (one account, one nonce sequence), so a try still running
// at shutdown ends before the deactivation is sent, and nothing is tried after it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "src/api/rest/shared_state.h"
#include "src/network/registry/abi.h"

namespace tallowmar::main {

struct RegistryLimits {
  std::chrono::milliseconds discovery{60'000};
  std::chrono::milliseconds registration{60'000};
  std::chrono::milliseconds deactivation{15'000};
};

struct RegistryTarget {
  std::string rpc_url;
  std::string registry;  // contract address
  std::string peer_id;   // this agent's, base58
};

// Why "/ip4/{ip}/tcp/{port}/p2p/…" must not be registered, or nothing when it may be.
std::optional<std::string> unregistrable_reason(std::string_view ip, std::uint16_t port);

// The entries this agent dials: all of them while its own address is not public (a local or test
// network), otherwise only those with a public address.
std::vector<network::registry::DiscoveredPeer> entries_to_dial(std::vector<network::registry::DiscoveredPeer> found,
                                                               bool own_address_public);

// registry::discover_peers on `pool`; no entries when it fails or runs past the limit.
boost::asio::awaitable<std::vector<network::registry::DiscoveredPeer>> discover_registered_agents(
    boost::asio::any_io_executor pool, RegistryTarget target, std::chrono::milliseconds limit);

// Dials each entry in order through `dial` (an error text, or nothing when the dial was started);
// a failure logs "Failed to dial registry peer {}: {}" and the next entry follows.
using DialFn = std::function<boost::asio::awaitable<std::optional<std::string>>(std::string multiaddr)>;
boost::asio::awaitable<void> dial_registered_agents(const std::vector<network::registry::DiscoveredPeer>& peers,
                                                    const DialFn& dial);

// The wait before the try that follows `failures` failed ones: 60 s, doubling, at most 30 min.
std::chrono::seconds self_registration_retry_delay(std::uint64_t failures);
using RetryDelayFn = std::function<std::chrono::seconds(std::uint64_t failures)>;

// A failure's text as the dashboard and the status show it: printable ASCII only, at most 240
// characters (the node's error texts are outside input).
std::string registration_reason(std::string_view text);

// One registration try; the hash of its transaction, or why it failed.
using RegisterFn = std::function<base::Result<std::string>()>;

// Tries `attempt` on `pool` until it succeeds or `shared`'s registration is stopped, recording each
// outcome there. Start-up waits for the first try only within `first_limit`; the later ones follow
// on a detached task of the caller's executor.
boost::asio::awaitable<void> keep_registered(boost::asio::any_io_executor pool, RegisterFn attempt,
                                             api::rest::SharedStateHandle shared, std::chrono::milliseconds first_limit,
                                             RetryDelayFn delay = self_registration_retry_delay);

// keep_registered with registry::register_self_outcome for "/ip4/{ip}/tcp/{port}/p2p/{peer id}",
// unless the address is one of those never registered (then a warning says why, and the shared
// state records it as skipped).
boost::asio::awaitable<void> register_this_agent(boost::asio::any_io_executor pool, RegistryTarget target,
                                                 std::string external_ip, std::uint16_t port,
                                                 std::chrono::milliseconds limit,
                                                 api::rest::SharedStateHandle shared = nullptr);

// Stops the registration tries, then registry::deactivate_self on `pool`, waiting at most `limit`.
boost::asio::awaitable<void> deactivate_this_agent(boost::asio::any_io_executor pool, RegistryTarget target,
                                                   std::chrono::milliseconds limit,
                                                   api::rest::SharedStateHandle shared = nullptr);

}  // namespace tallowmar::main
