#include "src/main/registry_phase.h"

#include <arpa/inet.h>

#include <spdlog/spdlog.h>

#include "src/main/blocking.h"
#include "src/main/external_ip.h"
#include "src/network/registry/registry.h"

namespace tallowmar::main {
namespace asio = boost::asio;
using network::registry::DiscoveredPeer;

namespace {
long long seconds_of(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}
}  // namespace

std::optional<std::string> unregistrable_reason(std::string_view ip, std::uint16_t port) {
  std::string text(ip.substr(0, 64));
  in_addr parsed{};
  if (ip.size() > 15 || ::inet_pton(AF_INET, text.c_str(), &parsed) != 1)
    return "the external IP is not an IPv4 address";
  if (text == kFallbackExternalIp) return "no external IP is known (127.0.0.1)";
  if (parsed.s_addr == 0) return "the external IP is the unspecified address";
  if (port == 0) return "the P2P port is 0";
  return std::nullopt;
}

std::vector<DiscoveredPeer> entries_to_dial(std::vector<DiscoveredPeer> found, bool own_address_public) {
  if (!own_address_public) return found;
  std::vector<DiscoveredPeer> out;
  for (auto& p : found) {
    if (network::registry::is_non_public_address(p.multiaddr)) {
      spdlog::warn("Not dialling registry peer {}: its address is not public", p.peer_id);
      continue;
    }
    out.push_back(std::move(p));
  }
  return out;
}

asio::awaitable<std::vector<DiscoveredPeer>> discover_registered_agents(asio::any_io_executor pool,
                                                                        RegistryTarget target,
                                                                        std::chrono::milliseconds limit) {
  // Named callables throughout: g++ 12 destroys a lambda temporary inside a co_await expression twice.
  auto discover = [t = std::move(target)] { return network::registry::discover_peers(t.rpc_url, t.registry, t.peer_id); };
  auto found = co_await run_blocking(pool, std::move(discover), limit);
  if (!found) {
    spdlog::warn("\u26a0\ufe0f Registry discovery did not finish within {} s; going on without it", seconds_of(limit));
    co_return std::vector<DiscoveredPeer>{};
  }
  co_return std::move(*found);
}

asio::awaitable<void> dial_registered_agents(const std::vector<DiscoveredPeer>& peers, const DialFn& dial) {
  for (const auto& p : peers) {
    if (auto error = co_await dial(p.multiaddr)) spdlog::warn("Failed to dial registry peer {}: {}", p.peer_id, *error);
  }
}

asio::awaitable<void> register_this_agent(asio::any_io_executor pool, RegistryTarget target, std::string external_ip,
                                          std::uint16_t port, std::chrono::milliseconds limit) {
  if (auto why = unregistrable_reason(external_ip, port)) {
    spdlog::warn("\u26a0\ufe0f Not registering on-chain: {}; start with --external-ip <public IPv4> to register", *why);
    co_return;
  }
  std::string multiaddr = "/ip4/" + external_ip + "/tcp/" + std::to_string(port) + "/p2p/" + target.peer_id;
  auto register_call = [t = std::move(target), m = std::move(multiaddr)] {
    network::registry::register_self(t.rpc_url, t.registry, t.peer_id, m);
  };
  auto done = co_await run_blocking(pool, std::move(register_call), limit);
  if (!done)
    spdlog::warn("\u26a0\ufe0f Registration did not finish within {} s; going on (it may still land)", seconds_of(limit));
}

asio::awaitable<void> deactivate_this_agent(asio::any_io_executor pool, RegistryTarget target,
                                            std::chrono::milliseconds limit) {
  auto deactivate = [t = std::move(target)] { network::registry::deactivate_self(t.rpc_url, t.registry, t.peer_id); };
  auto done = co_await run_blocking(pool, std::move(deactivate), limit);
  if (!done) spdlog::warn("\u26a0\ufe0f Deactivation did not finish within {} s; shutting down anyway", seconds_of(limit));
}

}  // namespace tallowmar::main
