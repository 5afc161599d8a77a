// DCUtR ("/libp2p/dcutr"): turning a relayed connection into a direct one by a synchronised dial.
//
// When a peer reaches us through a relay (we are the inbound side, "B"), we open a dcutr stream over
// that relayed connection, send CONNECT with our direct addresses and time the answer; the other
// side ("A") answers CONNECT with its addresses; we send SYNC and, half a round trip later, dial A's
// addresses while A dials ours on receiving SYNC, so both dials meet at the same moment (what opens
// a NAT mapping on each side). Up to Config::max_attempts rounds; the first direct connection ends
// the attempt. With the swarm's TCP port reuse on, the dials leave from our listen port, so the two
// SYNs can meet in a TCP simultaneous open; A then runs every handshake as the initiator and B as
// the responder, as the protocol fixes it. Without port reuse each side's dial is an ordinary one.
// We offer our listen addresses and the addresses peers observed for us (identify). Only TCP addresses that are not relayed are offered or dialled, each list is bounded,
// messages above 4 KiB are refused, each dial must reach the peer id of the relayed connection, and
// one peer gets one upgrade at a time. A peer that already has a direct connection is left alone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "libs/p2p/swarm.h"

namespace p2p::dcutr {

inline constexpr std::string_view kProtocol = "/libp2p/dcutr";

struct Config {
  std::size_t max_message_bytes = 4096;
  std::size_t max_addrs = 16;  // addresses taken from the other side's CONNECT
  int max_attempts = 3;        // rounds of CONNECT/SYNC before giving up
  std::chrono::seconds stream_timeout{15};
  // Upgrade every inbound relayed connection by ourselves; off, only upgrade() starts one.
  bool auto_upgrade = true;
  // After an upgrade, the relayed connection is closed this much later (streams still open on it get
  // the time to finish), which frees the relay's circuit.
  std::chrono::milliseconds relayed_close_grace{10000};
};

struct Succeeded {
  PeerId peer;
  Multiaddr addr;  // the direct connection's remote address
};
struct Failed {
  PeerId peer;
  std::string error;
};
using Event = std::variant<Succeeded, Failed>;

class Service : public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> create(std::shared_ptr<Swarm> swarm, Config config = {});
  ~Service();
  void observe(std::function<void(const Event&)> f) { observers_.push_back(std::move(f)); }
  // Runs the initiating side ("B") over our relayed connection to `peer`; reports the outcome as an
  // event too.
  asio::awaitable<base::Result<Multiaddr>> upgrade(PeerId peer);

 private:
  Service(std::shared_ptr<Swarm> swarm, Config config);
  asio::awaitable<void> serve(ConnectionInfo info, Swarm::StreamPtr stream);
  std::vector<Multiaddr> our_direct_addrs() const;
  std::vector<Multiaddr> usable(const std::vector<Bytes>& raw) const;
  // `as_client`: the side that runs the handshakes as initiator ("A"); see Swarm::dial_hole_punch.
  asio::awaitable<std::optional<Multiaddr>> dial_any(PeerId peer, std::vector<Multiaddr> addrs, bool as_client);
  std::optional<Multiaddr> direct_connection(const PeerId& peer) const;
  void close_relayed_later(const PeerId& peer);
  void emit(const Event& e);

  std::weak_ptr<Swarm> swarm_;
  Config config_;
  std::vector<std::function<void(const Event&)>> observers_;
  std::set<PeerId> in_progress_;
};

}  // namespace p2p::dcutr
