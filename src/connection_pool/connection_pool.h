// Keeps the members of this agent's committees as priority peers and decides which to dial again.
//
// Pure logic, owned by the command loop: it holds no timers and opens no connections. The loop feeds
// it every stored wallet's committee and hands its priority peers to the network as wanted peers;
// the network does the dialling, so the loop runs no health check of its own. A caller that dials
// from the pool's DialRequests runs tick() on a timer: each peer gets at most max_redial_attempts
// health-check requests over the pool's lifetime, never two within min_redial_interval. The table
// is capped at max_priority_peers by evicting the lowest-scored peers, so a flood of committees
// cannot grow it.
// Time comes in as an argument (`now`) so the schedule can be checked without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libs/p2p/identity.h"

namespace tallowmar::connection_pool {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

struct DialRequest {
  std::string peer_id;
  std::optional<std::string> address;  // multiaddr text, when one is known
  bool operator==(const DialRequest&) const = default;
};

struct PriorityPeer {
  PriorityPeer(p2p::PeerId id, Instant added) : added_at(added), peer_id(std::move(id)) {}

  std::optional<std::string> address;
  Instant added_at;
  std::optional<Instant> last_dial_at;
  std::set<std::string> wallets;
  p2p::PeerId peer_id;  // parsed from the text; a random one when the text does not parse
  double latency = 0;
  std::uint64_t successes = 0;
  std::uint64_t failures = 0;
  std::uint32_t attempts = 0;
  bool connected = false;
};

// Lower scores are evicted first: membership in more wallets dominates, then the contact record.
double score(const PriorityPeer& peer, Instant now);

class ConnectionPool {
 public:
  explicit ConnectionPool(p2p::PeerId local_peer_id, Instant now = Clock::now());

  // Registers one wallet's committee (replacing an earlier list), makes every member other than this
  // agent a priority peer and queues a dial request for each one not connected.
  void add_committee(const std::string& wallet_id, const std::vector<std::string>& members,
                     Instant now = Clock::now());

  // The health check: nothing within check_interval of the last one; otherwise a request for every
  // disconnected peer that has attempts left and was not dialled within min_redial_interval.
  std::vector<DialRequest> tick(Instant now = Clock::now());

  // Connection outcomes from the network task (PeerConnected / PeerDisconnected), so connected
  // members are not dialled and the score sees who answers. A peer that connects before any of its
  // committees is registered (bootstrap peers, members of a wallet created since) counts as connected
  // from the moment add_committee makes it a priority peer.
  void on_peer_connected(const std::string& peer_id);
  void on_peer_disconnected(const std::string& peer_id);

  // The requests add_committee queued, taken whole.
  std::vector<DialRequest> take_pending_dials();

  const std::map<std::string, PriorityPeer>& priority_peers() const { return priority_peers_; }
  const std::map<std::string, std::vector<std::string>>& committees() const { return committees_; }
  const std::vector<DialRequest>& pending_dials() const { return pending_dials_; }

  std::chrono::seconds check_interval{30};
  std::chrono::seconds min_redial_interval{10};
  std::size_t max_priority_peers = 500;
  std::uint32_t max_redial_attempts = 5;

 private:
  void evict_surplus(Instant now);

  std::vector<DialRequest> pending_dials_;
  Instant last_check_;
  std::map<std::string, PriorityPeer> priority_peers_;
  std::map<std::string, std::vector<std::string>> committees_;
  // Every peer connected now, priority peer or not: as many as the swarm holds connections to.
  std::set<std::string> connected_;
  p2p::PeerId local_peer_id_;
  std::string local_text_;
};

}  // namespace tallowmar::connection_pool
