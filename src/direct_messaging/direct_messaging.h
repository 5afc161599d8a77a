// Point-to-point messages to single committee peers: who must be reachable, and what is waiting.
//
// Pure logic with no network work; two instances exist (the protocol handler's and the command
// loop's). Direct messages carry secret share material, so an undeliverable one is never re-routed to
// a shared topic: it stays in the outbox and is offered again with growing backoff until the
// recipient's subscription to its own direct topic has been seen, and the peer is named for dialling
// meanwhile. A message still undelivered at its deadline is dropped with a warning and reported as a
// DirectSendFailure, so the protocol run that sent it can fail and say so instead of hanging. Without
// an explicit deadline a message lives `expiry` (3 s) after it was queued.
//
// There is no fallback to a shared gossip topic: what goes point to point holds secret share
// material, and an unreachable peer fails the run instead. Seeing the peer's subscription ends any
// backoff of its messages, so they go at the next poll. Time comes in as an argument so the
// schedule is testable without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "libs/base/compact.h"
#include "libs/p2p/identity.h"

namespace tallowmar::direct_messaging {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Bytes = std::vector<std::uint8_t>;
// Outbox payloads hold share material until they are sent or fail: wiped when freed.
using WipedBytes = base::compact::WipedBytes;

struct OutboundDirectMessage {
  std::string peer_id;     // the recipient
  WipedBytes payload;      // exactly as published on the recipient's direct topic
  std::string request_id;  // the protocol request or session it belongs to
  Instant created_at;
  Instant deadline;              // undelivered past this, the message fails
  std::uint32_t attempts = 0;    // offers made while the peer was not reachable, or failed publishes
  Instant next_attempt_at;       // not offered again before this
};

// A direct message that could not be delivered in time.
struct DirectSendFailure {
  std::string peer_id;
  std::string request_id;
  std::string reason;
};

struct DirectPeer {
  explicit DirectPeer(p2p::PeerId id) : peer_id(std::move(id)) {}
  p2p::PeerId peer_id;
  std::uint64_t messages_sent = 0;
  std::uint64_t messages_failed = 0;
  std::optional<Instant> last_sent_at;
  std::optional<Instant> last_failed_at;
};

// What poll() hands the caller: messages to publish now, and peers worth dialling.
struct DirectSends {
  std::vector<OutboundDirectMessage> publish;
  std::vector<std::string> dial;
};

class DirectMessaging {
 public:
  explicit DirectMessaging(p2p::PeerId local_peer_id);

  // Records a committee (replacing an earlier list for the wallet) and indexes its other members.
  void register_committee(const std::string& wallet_id, const std::vector<std::string>& members);

  // Queues a direct message; deadline defaults to now + expiry.
  void enqueue(std::string peer_id, WipedBytes payload, std::string request_id, Instant now = Clock::now(),
               std::optional<Instant> deadline = std::nullopt);

  // The swarm saw the peer subscribe to, or leave, its own direct topic. A subscription makes the
  // peer's waiting messages due at once.
  void on_peer_subscribed(const std::string& peer_id);
  void on_peer_unsubscribed(const std::string& peer_id);

  // Fails what is past its deadline, hands out what can be published now (removing it from the
  // outbox), and backs off the rest, naming each such peer once for dialling.
  DirectSends poll(Instant now = Clock::now());
  // A handed-out message whose publish failed: back into the outbox with backoff, or failed when
  // its deadline has passed.
  void retry(OutboundDirectMessage message, Instant now = Clock::now());

  // Drops and reports every outbox message past its deadline, keeping the order of the rest.
  void cleanup_expired(Instant now = Clock::now());
  // Drops (without a report) every queued message of a run that has ended; returns how many.
  std::size_t drop_request(const std::string& request_id);
  // A handed-out message that can never go (the network is gone): reported as failed at once.
  void fail_now(const OutboundDirectMessage& message, const std::string& why, Instant now = Clock::now());
  bool is_subscribed(const std::string& peer_id) const { return subscribed_.contains(peer_id); }

  std::vector<OutboundDirectMessage> take_outbox();
  std::vector<DirectSendFailure> take_failures();

  const std::vector<OutboundDirectMessage>& outbox() const { return outbox_; }
  const std::map<std::string, std::set<std::string>>& peer_wallets() const { return peer_wallets_; }
  const std::map<std::string, DirectPeer>& peer_records() const { return peer_records_; }
  const std::map<std::string, std::vector<std::string>>& committees() const { return committees_; }

  std::chrono::milliseconds expiry{3000};
  // Small at first: a share held back for a moment delays the whole key generation.
  std::chrono::milliseconds initial_backoff{20};
  std::chrono::milliseconds max_backoff{2000};

 private:
  void fail(const OutboundDirectMessage& message, Instant now, std::string reason);
  std::chrono::milliseconds backoff(std::uint32_t attempts) const;

  std::vector<OutboundDirectMessage> outbox_;
  std::vector<DirectSendFailure> failures_;
  std::map<std::string, std::set<std::string>> peer_wallets_;
  std::map<std::string, DirectPeer> peer_records_;
  std::map<std::string, std::vector<std::string>> committees_;
  std::set<std::string> subscribed_;
  p2p::PeerId local_peer_id_;
  std::string local_text_;
};

}  // namespace tallowmar::direct_messaging
