// A libp2p node of the agent's own network stack that is no member of any committee: it joins the
// agents' mesh through one of them, subscribes to the agent topics as any agent does, and publishes
// whatever a test gives it, past every check of the HTTP API. It runs on a thread of its own. Given
// a data directory holding an agent's identity file, it is that agent to its peers (a stopped
// member whose key a corrupt operator runs in a program of its own).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace e2e
