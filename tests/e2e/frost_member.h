// A committee member of a FROST Ed25519 key generation played by a test through a GossipPeer, with
// the frost library's three parts: the test decides what the member sends to whom and when.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/network/topics/messages.h"
#include "tests/e2e/outside_peer.h"

namespace e2e {

// This node's side of one FROST Ed25519 key generation as a committee member, one step at a time:
// the test chooses what goes to whom and when, and sends it through the GossipPeer itself. Every
// wait reads the peer's received messages and gives up after `limit`.
class FrostMember {
 public:
  using InitDkg = tallowmar::network::topics::DkgMessage::InitDkg;
  using Bytes = std::vector<std::uint8_t>;

  // The InitDkg for `wallet_id` that arrived at or after position `from`, waiting up to `limit`.
  static std::optional<InitDkg> await_init(const GossipPeer& peer, const std::string& wallet_id, std::size_t from,
                                           std::chrono::milliseconds limit);

  // Runs part 1 for the run `init` starts.
  FrostMember(GossipPeer& peer, InitDkg init, std::size_t from);
  ~FrostMember();

  const std::string& wallet_id() const;
  const Bytes& run() const;  // the run's tag, empty when the start carried none
  std::vector<std::string> others() const;

  // The Round1 payload (an encoded DkgMessage), for the key-generation topic.
  Bytes round1() const;
  // Waits for every other member's round-1 package of this run, then runs part 2.
  bool await_round1(std::chrono::milliseconds limit);
  // The Round2 payload for `recipient`'s direct topic, carrying the share made for `share_of`
  // (the recipient's own unless told otherwise: another member's share is a wrong one).
  Bytes round2_for(const std::string& recipient, std::optional<std::string> share_of = std::nullopt) const;
  // Waits for every other member's round-2 share on this node's direct topic, then runs part 3.
  bool await_round2(std::chrono::milliseconds limit);
  const std::string& group_key_json() const;
  // The raw group key, hex.
  std::string group_key_hex() const;

  // A Complete payload signed by this node: the group key, or with `failure` an empty key (a
  // failure notice); `certificate` is carried as given.
  Bytes complete(bool failure = false,
                 std::vector<std::pair<std::string, Bytes>> certificate = {}) const;
  // Waits until every other member announced on the key-generation topic the key this node derived.
  bool await_completes(std::chrono::milliseconds limit) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace e2e
