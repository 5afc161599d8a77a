// Test helpers for the relay tests: nodes on loopback, each a swarm with its relay client, and a
// loop runner that waits for a condition.
#pragma once

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "libs/p2p/relay/relay.h"
#include "libs/p2p/test_util.h"

namespace p2p::relay::testing {

using namespace std::chrono_literals;

struct Node {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<Client> client;
  Multiaddr addr;  // /ip4/127.0.0.1/tcp/<port>/p2p/<id>
  std::vector<ClientEvent> client_events;
  std::vector<SwarmEvent> swarm_events;
  // The swarm may outlive this Node (coroutines still hold it); its observers check this first.
  std::shared_ptr<int> alive = std::make_shared<int>(0);

  PeerId id() const { return swarm->local_peer_id(); }
  std::size_t renewals() const {
    std::size_t n = 0;
    for (const auto& e : client_events)
      if (auto* r = std::get_if<ReservationMade>(&e); r && r->renewal) ++n;
    return n;
  }
  bool relayed_connection_to(const PeerId& peer) const {
    for (const auto& c : swarm->connections_to(peer))
      if (c.relayed) return true;
    return false;
  }
  bool direct_connection_to(const PeerId& peer) const {
    for (const auto& c : swarm->connections_to(peer))
      if (!c.relayed) return true;
    return false;
  }
};

inline std::unique_ptr<Node> make_node(asio::io_context& io, ClientConfig cc = {}, bool port_reuse = false) {
  auto n = std::make_unique<Node>();
  SwarmConfig sc;
  sc.tcp_port_reuse = port_reuse;
  n->swarm = Swarm::create(io.get_executor(), Identity::generate(), sc);
  n->client = Client::create(n->swarm, cc);
  auto* raw = n.get();
  std::weak_ptr<int> alive = n->alive;
  n->client->observe([raw, alive](const ClientEvent& e) {
    if (alive.lock()) raw->client_events.push_back(e);
  });
  n->swarm->observe([raw, alive](const SwarmEvent& e) {
    if (alive.lock()) raw->swarm_events.push_back(e);
  });
  auto bound = p2p::testing::run(io, n->swarm->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()));
  EXPECT_TRUE(bound) << bound.error();
  n->addr = bound.value().with(MultiaddrComponent{proto_code::kP2p, n->id().bytes()});
  return n;
}

// Runs the loop until `pred` holds; false if it did not within `limit`.
inline bool run_until(asio::io_context& io, const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    io.run_for(10ms);
  }
  return true;
}

inline Multiaddr circuit_to(const Node& relay, const Node& target) {
  return relay.addr.with(MultiaddrComponent{proto_code::kP2pCircuit, {}})
      .with(MultiaddrComponent{proto_code::kP2p, target.id().bytes()});
}

inline Multiaddr listen_via(const Node& relay) { return relay.addr.with(MultiaddrComponent{proto_code::kP2pCircuit, {}}); }

}  // namespace p2p::relay::testing
