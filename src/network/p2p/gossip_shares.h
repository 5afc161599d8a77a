// What the node has yet to take of the gossip the network hands it, counted by author. Each peer
// this node works with has a share of its own; strangers share one between them, and each
// stranger has at most a part of that. A message past its author's share is dropped before it is
// queued, so that a stranger's flood neither grows the queue without end nor starves the
// committee's traffic behind it.
//
// A message holds a Ticket while it waits; the ticket gives its share back when the node is done
// with the message (the ticket's end, on the node's thread). Shares are admitted on the network's
// thread alone; the counts they keep are atomics, so giving back takes no lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "libs/p2p/identity.h"

namespace tallowmar::network::p2p {

struct GossipShareLimits {
  std::size_t peer_messages = 16'384;  // each peer this node works with
  std::size_t peer_bytes = 64 * 1024 * 1024;
  std::size_t strangers_messages = 8'192;  // all strangers together
  std::size_t strangers_bytes = 64 * 1024 * 1024;
  std::size_t stranger_messages = 1'024;  // one stranger
  std::size_t stranger_bytes = 8 * 1024 * 1024;
};

class GossipShares {
  struct Account {
    std::atomic<std::size_t> messages{0}, bytes{0};
  };

 public:
  // Holds one message's place in its author's share (and in the strangers', for a stranger's). A
  // copy holds a place of its own.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(const Ticket& o) : own_(o.own_), pool_(o.pool_), bytes_(o.bytes_) { take(); }
    Ticket(Ticket&& o) noexcept = default;
    Ticket& operator=(Ticket o) noexcept {
      std::swap(own_, o.own_);
      std::swap(pool_, o.pool_);
      std::swap(bytes_, o.bytes_);
      return *this;
    }
    ~Ticket() { give_back(); }

   private:
    friend class GossipShares;
    Ticket(std::shared_ptr<Account> own, std::shared_ptr<Account> pool, std::size_t bytes)
        : own_(std::move(own)), pool_(std::move(pool)), bytes_(bytes) {
      take();
    }
    void take() const;
    void give_back() const;
    std::shared_ptr<Account> own_, pool_;
    std::size_t bytes_ = 0;
  };

  explicit GossipShares(GossipShareLimits limits = {}) : limits_(limits) {}

  struct Admission {
    std::optional<Ticket> ticket;  // none: dropped
    std::string bound;             // when dropped: the share it was past
    std::string figures;           // when dropped: how full that share was
  };
  // A place for `bytes` of `author`'s, who is a peer this node works with when `known`.
  Admission admit(const ::p2p::PeerId& author, bool known, std::size_t bytes);

  // What strangers hold now, for tests and figures.
  std::size_t strangers_messages() const { return strangers_->messages.load(std::memory_order_relaxed); }
  std::size_t accounts() const { return accounts_.size(); }
  std::uint64_t dropped() const { return dropped_; }  // messages refused, in all

 private:
  GossipShareLimits limits_;
  std::map<::p2p::PeerId, std::shared_ptr<Account>> accounts_;
  std::shared_ptr<Account> strangers_ = std::make_shared<Account>();
  std::uint64_t dropped_ = 0;
  std::size_t swept_at_ = 0;  // the count of accounts after the last sweep of unused ones
};

}  // namespace tallowmar::network::p2p
