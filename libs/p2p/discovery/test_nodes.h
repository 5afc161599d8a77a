// Loopback nodes for the discovery tests and benchmarks: a swarm with Kademlia and AutoNAT on one
// io_context.
#pragma once

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <vector>

#include "libs/p2p/discovery/autonat.h"
#include "libs/p2p/discovery/kad.h"
#include "libs/p2p/test_util.h"

namespace p2p::discovery_testing {

struct Node {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<kad::Kademlia> kad;
  std::shared_ptr<autonat::Autonat> autonat;
  Multiaddr addr;  // where it listens, with /p2p/<id>
  const PeerId& id() const { return swarm->local_peer_id(); }
};

// What the network feeds the table: the remote address of each connection and every listen
// address identify announces.
inline void feed_routing_table(const std::shared_ptr<Swarm>& swarm, const std::shared_ptr<kad::Kademlia>& kad) {
  std::weak_ptr<kad::Kademlia> w = kad;
  swarm->observe([w](const SwarmEvent& ev) {
    auto k = w.lock();
    if (!k) return;
    if (auto* e = std::get_if<ConnectionEstablished>(&ev)) k->add_address(e->peer, e->remote_addr);
    if (auto* e = std::get_if<PeerIdentified>(&ev))
      for (const auto& a : e->info.listen_addrs) k->add_address(e->peer, a);
  });
}

inline Node make_node(asio::io_context& io, kad::Config kc = {}, std::optional<autonat::Config> ac = std::nullopt,
                      bool listen = true) {
  Node n;
  n.swarm = Swarm::create(io.get_executor(), Identity::generate());
  n.kad = kad::Kademlia::create(n.swarm, kc);
  if (ac) n.autonat = autonat::Autonat::create(n.swarm, *ac);
  feed_routing_table(n.swarm, n.kad);
  if (listen) {
    auto bound = testing::run(io, n.swarm->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()));
    if (!bound) throw std::runtime_error(bound.error());
    n.addr = bound.value().with(MultiaddrComponent{proto_code::kP2p, n.id().bytes()});
  }
  return n;
}

inline void stop(Node& n) {
  n.kad->stop();
  if (n.autonat) n.autonat->stop();
  n.swarm->close();
}

// Runs `io` until `pred` holds; false when `limit` passes first.
inline bool wait_until(asio::io_context& io, const std::function<bool()>& pred,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.run_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace p2p::discovery_testing
