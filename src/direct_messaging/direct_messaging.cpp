/*
 * Keeps an outbox of messages to single peers and decides at each poll which are handed out, held
 * back or failed. Messages enter through enqueue, leave through poll once their peer is
 * subscribed, and come back through retry when a publish fails. Failures collect in a second list
 * until take_failures empties it. Nothing here takes a lock, so calls that change one instance
 * must not overlap.
 */
#include "src/direct_messaging/direct_messaging.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "libs/base/log_target.h"

namespace tallowmar::direct_messaging {

namespace {

spdlog::logger* logger() { return base::log_target<"direct_messaging">(); }

}  // namespace

// local_text_ is built from local_peer_id_, so the class must keep declaring them in that order:
// members are initialised in declaration order.
DirectMessaging::DirectMessaging(p2p::PeerId local_peer_id)
    : local_peer_id_(std::move(local_peer_id)), local_text_(local_peer_id_.to_base58()) {}

void DirectMessaging::register_committee(const std::string& wallet_id, const std::vector<std::string>& members) {
  committees_[wallet_id] = members;
  for (const std::string& member : members) {
    if (member == local_text_) continue;
    peer_wallets_[member].insert(wallet_id);
    // Keeps the existing record, so a peer's counters survive a new registration.
    if (peer_records_.contains(member)) continue;
    // A text that is not a peer id stays indexed by wallet but gets no record: nothing can be sent
    // to it anyway.
    if (auto id = p2p::PeerId::parse(member)) peer_records_.emplace(member, DirectPeer{std::move(id).value()});
  }
  logger()->info("Direct messaging: registered committee for wallet {} ({} members, {} priority peers total)",
                 wallet_id, members.size(), peer_wallets_.size());
}

void DirectMessaging::enqueue(std::string peer_id, WipedBytes payload, std::string request_id, Instant now,
                              std::optional<Instant> deadline) {
  outbox_.push_back(OutboundDirectMessage{
      .peer_id = std::move(peer_id),
      .payload = std::move(payload),
      .request_id = std::move(request_id),
      .created_at = now,
      .deadline = deadline.value_or(now + expiry),
      .attempts = 0,
      .next_attempt_at = now,
  });
}

void DirectMessaging::on_peer_subscribed(const std::string& peer_id) {
  // Below, created_at serves as a time already past, which makes the message due at the next poll;
  // its attempt count is kept.
  subscribed_.insert(peer_id);
  // Whatever waited for this peer goes at the next poll, not after its backoff.
  for (OutboundDirectMessage& m : outbox_)
    if (m.peer_id == peer_id) m.next_attempt_at = m.created_at;
}
void DirectMessaging::on_peer_unsubscribed(const std::string& peer_id) { subscribed_.erase(peer_id); }

std::chrono::milliseconds DirectMessaging::backoff(std::uint32_t attempts) const {
  auto delay = initial_backoff;
  // With the defaults, attempts 1, 2 and 3 give 20, 40 and 80 ms; the eighth reaches 2560 and is
  // cut to 2000. Stopping at the maximum also keeps a large count from overflowing the delay.
  for (std::uint32_t i = 1; i < attempts && delay < max_backoff; ++i) delay *= 2;
  return std::min(delay, max_backoff);
}

// Only records the failure; taking the message out of the outbox is the caller's job. A peer
// without a record is still reported, just not counted.
void DirectMessaging::fail(const OutboundDirectMessage& message, Instant now, std::string reason) {
  logger()->warn("Direct messaging: message expired for peer {} (request {})", message.peer_id, message.request_id);
  if (auto it = peer_records_.find(message.peer_id); it != peer_records_.end()) {
    ++it->second.messages_failed;
    it->second.last_failed_at = now;
  }
  failures_.push_back(DirectSendFailure{message.peer_id, message.request_id, std::move(reason)});
}

namespace {

std::string deadline_reason(const OutboundDirectMessage& m) {
  return "direct message for request " + m.request_id + " not delivered to peer " + m.peer_id +
         " before its deadline (" + std::to_string(m.attempts) + " attempts)";
}

}  // namespace

void DirectMessaging::fail_now(const OutboundDirectMessage& message, const std::string& why, Instant now) {
  fail(message, now,
       "direct message for request " + message.request_id + " to peer " + message.peer_id + " cannot be sent: " + why);
}

std::size_t DirectMessaging::drop_request(const std::string& request_id) {
  return std::erase_if(outbox_, [&](const OutboundDirectMessage& m) { return m.request_id == request_id; });
}

void DirectMessaging::cleanup_expired(Instant now) {
  // From the last position to the first, so each warning and failure comes out newest first, as the
  // removal order goes; the survivors keep their relative order.
  for (std::size_t i = outbox_.size(); i-- > 0;) {
    // A message exactly at its deadline is still kept. Erasing at i shifts only later entries,
    // which the loop has already visited.
    if (now > outbox_[i].deadline) {
      fail(outbox_[i], now, deadline_reason(outbox_[i]));
      outbox_.erase(outbox_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

DirectSends DirectMessaging::poll(Instant now) {
  cleanup_expired(now);
  DirectSends sends;
  std::set<std::string> named_for_dial;
  std::vector<OutboundDirectMessage> waiting;
  waiting.reserve(outbox_.size());
  for (OutboundDirectMessage& m : outbox_) {
    if (m.next_attempt_at > now) {
      waiting.push_back(std::move(m));
    } else if (subscribed_.contains(m.peer_id)) {
      if (auto it = peer_records_.find(m.peer_id); it != peer_records_.end()) {
        // Counts hand-outs, not confirmed deliveries: a message that comes back through retry is
        // counted again next time.
        ++it->second.messages_sent;
        it->second.last_sent_at = now;
      }
      // The outbox gives the message up here. If publishing fails, the caller must pass it to
      // retry or fail_now, or it is lost without a report.
      sends.publish.push_back(std::move(m));
    } else {
      // Publishing now would be refused (nobody else may carry the peer's direct topic): wait,
      // and get the peer connected meanwhile.
      ++m.attempts;
      m.next_attempt_at = now + backoff(m.attempts);
      // insert reports true only the first time, so a peer with five due messages is named once
      // per poll.
      if (named_for_dial.insert(m.peer_id).second) sends.dial.push_back(m.peer_id);
      waiting.push_back(std::move(m));
    }
  }
  outbox_ = std::move(waiting);
  return sends;
}

void DirectMessaging::retry(OutboundDirectMessage message, Instant now) {
  // Counted before the deadline check, so the failure reason includes the publish that just
  // failed.
  ++message.attempts;
  if (now > message.deadline) {
    fail(message, now, deadline_reason(message));
    return;
  }
  message.next_attempt_at = now + backoff(message.attempts);
  outbox_.push_back(std::move(message));
}

std::vector<OutboundDirectMessage> DirectMessaging::take_outbox() {
  std::vector<OutboundDirectMessage> out;
  // Swapping empties the member and hands over the payloads without copying them.
  out.swap(outbox_);
  return out;
}

std::vector<DirectSendFailure> DirectMessaging::take_failures() {
  std::vector<DirectSendFailure> out;
  out.swap(failures_);
  return out;
}

}  // namespace tallowmar::direct_messaging
