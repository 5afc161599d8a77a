// A libp2p node of the agent's own network stack that is no member of any committee: it joins the
// agents' mesh through one of them, subscribes to the agent topics as any agent does, and publishes
// whatever a test gives it, past every check of the HTTP API. It runs on a thread of its own. Given
// a data directory holding an agent's identity file, it is that agent to its peers (a stopped
// member whose key a corrupt operator runs in a program of its own).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "libs/base/compact.h"

namespace e2e {

class OutsidePeer {
 public:
  // `bootstrap`: a multiaddress with the peer id of the agent to dial ("/ip4/…/tcp/…/p2p/…").
  explicit OutsidePeer(const std::string& bootstrap, std::optional<std::filesystem::path> identity_dir = std::nullopt);
  ~OutsidePeer();
  OutsidePeer(const OutsidePeer&) = delete;
  OutsidePeer& operator=(const OutsidePeer&) = delete;

  const std::string& id() const;
  // Connections made so far, and why the node could not start, if it could not.
  std::size_t connections() const;
  std::optional<std::string> failure() const;

  void publish(std::string_view topic, base::compact::WipedBytes payload);
  // One message of the agents' wire families, in their compact encoding.
  template <class Message>
  void publish_message(std::string_view topic, const Message& message) {
    publish(topic, base::compact::encode<base::compact::WipedBytes>(message));
  }

 private:
  struct Node;
  std::unique_ptr<Node> node_;
};

// A gossip node of the agents' own stack (their swarm and committee gossip settings) that a test
// drives message by message, as a corrupt member would: it keeps every message it receives with
// its author, publishes to the mesh as any agent does, and writes a message to one chosen peer
// alone, which gossip itself never does. Agents are told apart from it only by what it sends.
class GossipPeer {
 public:
  struct Received {
    std::string author;
    std::string topic;
    std::vector<std::uint8_t> data;
  };

  // Dials each multiaddress ("/ip4/…/tcp/…/p2p/…"); joins `topics` and its own direct topic.
  explicit GossipPeer(const std::vector<std::string>& dial, const std::vector<std::string>& topics);
  ~GossipPeer();
  GossipPeer(const GossipPeer&) = delete;
  GossipPeer& operator=(const GossipPeer&) = delete;

  const std::string& id() const;
  std::optional<std::string> failure() const;
  // Whether `peer` told this node it takes `topic` (so its stream to us is up).
  bool peer_subscribed(const std::string& peer, const std::string& topic);

  // Everything received so far, in arrival order, from position `from` on.
  std::vector<Received> received(std::size_t from = 0) const;
  std::size_t received_count() const;

  // To every peer that takes the topic, as an agent publishes.
  bool publish(const std::string& topic, std::span<const std::uint8_t> payload);
  // One message signed by this node, to `peer` alone; what `peer` forwards of it is its own doing.
  // The signed message is returned in its wire form (empty when `peer` is not connected), so that a
  // test can have it sent again byte for byte.
  std::vector<std::uint8_t> send_to(const std::string& peer, const std::string& topic,
                                    std::span<const std::uint8_t> payload);
  // A message in wire form, signed by whoever signed it, to `peer` alone: a replay.
  bool resend_to(const std::string& peer, const std::vector<std::uint8_t>& message);

  // This node's identity-key signature over `bytes`.
  std::vector<std::uint8_t> sign(std::span<const std::uint8_t> bytes) const;

 private:
  struct Node;
  std::unique_ptr<Node> node_;
};

}  // namespace e2e
