/*
 * Decides whether a gossip message may wait for the node and keeps the counts behind that
 * decision. admit() finds or creates the author's account, tests the author's own share, and for a
 * stranger then tests the shared pool. The Ticket it returns adds to those counts when built and
 * subtracts the same amounts when destroyed.
 */
#include "src/network/p2p/gossip_shares.h"

namespace tallowmar::network::p2p {
namespace {

std::string of_max(std::size_t held, std::size_t max, const char* what) {
  return std::to_string(held) + " of " + std::to_string(max) + " " + what;
}

}  // namespace

// A null account is skipped: a known peer's ticket has no pool, and a default or moved-from ticket
// has neither, so its end gives nothing back.
void GossipShares::Ticket::take() const {
  for (Account* a : {own_.get(), pool_.get()}) {
    if (!a) continue;
    a->messages.fetch_add(1, std::memory_order_relaxed);
    a->bytes.fetch_add(bytes_, std::memory_order_relaxed);
  }
}

void GossipShares::Ticket::give_back() const {
  for (Account* a : {own_.get(), pool_.get()}) {
    if (!a) continue;
    a->messages.fetch_sub(1, std::memory_order_relaxed);
    a->bytes.fetch_sub(bytes_, std::memory_order_relaxed);
  }
}

GossipShares::Admission GossipShares::admit(const ::p2p::PeerId& author, bool known, std::size_t bytes) {
  auto it = accounts_.find(author);
  if (it == accounts_.end()) {
    // Strangers come and go: accounts nobody holds a place in are let go once their number has
    // doubled since the last sweep.
    if (accounts_.size() >= 2 * swept_at_ + 64) {
      // An account with a ticket out must stay, or its author's next message would open a fresh
      // one at zero and gain a second share. After a sweep that leaves 40, the next comes at 144.
      std::erase_if(accounts_, [](const auto& kv) {
        return kv.second.use_count() == 1 && kv.second->messages.load(std::memory_order_relaxed) == 0;
      });
      swept_at_ = accounts_.size();
    }
    it = accounts_.emplace(author, std::make_shared<Account>()).first;
  }
  const Account& own = *it->second;
  const std::size_t own_messages = own.messages.load(std::memory_order_relaxed);
  const std::size_t own_bytes = own.bytes.load(std::memory_order_relaxed);
  const std::size_t max_messages = known ? limits_.peer_messages : limits_.stranger_messages;
  const std::size_t max_bytes = known ? limits_.peer_bytes : limits_.stranger_bytes;
  // Reaching a bound exactly is allowed: with 1,023 of 1,024 messages held one more fits, with
  // 1,024 it does not.
  if (own_messages + 1 > max_messages || own_bytes + bytes > max_bytes) {
    ++dropped_;
    return {std::nullopt, known ? "one known peer's share" : "one stranger's share",
            of_max(own_messages, max_messages, "messages") + ", " + of_max(own_bytes, max_bytes, "bytes") +
                " waiting; this one " + std::to_string(bytes) + " bytes"};
  }
  if (known) return {Ticket(it->second, nullptr, bytes), {}, {}};
  const std::size_t pool_messages = strangers_->messages.load(std::memory_order_relaxed);
  const std::size_t pool_bytes = strangers_->bytes.load(std::memory_order_relaxed);
  // By default eight strangers with 1,024 messages each fill the 8,192, and a ninth is refused
  // though its own account is empty.
  if (pool_messages + 1 > limits_.strangers_messages || pool_bytes + bytes > limits_.strangers_bytes) {
    ++dropped_;
    return {std::nullopt, "the strangers' share",
            of_max(pool_messages, limits_.strangers_messages, "messages") + ", " +
                of_max(pool_bytes, limits_.strangers_bytes, "bytes") + " waiting; this one " + std::to_string(bytes) +
                " bytes"};
  }
  return {Ticket(it->second, strangers_, bytes), {}, {}};
}

}  // namespace tallowmar::network::p2p
