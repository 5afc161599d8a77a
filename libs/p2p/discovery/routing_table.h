// The Kademlia routing table: 256 k-buckets over the XOR distance between SHA-256 keys.
//
// A peer's key is SHA-256 of its peer-id bytes, a record's of its key bytes (kad-dht's distance
// function). Bucket i holds peers whose distance from us has its highest set bit at position i, so
// bucket 255 covers half the key space and bucket 0 a single key. Each bucket holds at most k peers
// and each peer at most max_addrs addresses, newest first; what a remote peer announces can
// therefore never grow the table past 256·k entries. A full bucket takes a newcomer only in place of
// its least recently seen peer that is not connected: peers that stay up are kept, as Kademlia
// prefers.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "libs/p2p/identity.h"
#include "libs/p2p/multiaddr.h"

namespace p2p::kad {

using Key = std::array<std::uint8_t, 32>;
Key key_of(ByteView bytes);
inline Key key_of(const PeerId& p) { return key_of(p.bytes()); }
Key distance(const Key& a, const Key& b);
// The bucket `other` falls in as seen from `local`: 255 - leading zero bits of the distance; -1
// when the keys are equal.
int bucket_index(const Key& local, const Key& other);

struct Entry {
  PeerId peer;
  Key key;
  std::vector<Multiaddr> addrs;  // newest first, without /p2p/<id>
  std::chrono::steady_clock::time_point last_seen;
  bool connected = false;
};

class RoutingTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kBuckets = 256;

  RoutingTable(PeerId local, std::size_t k = 20, std::size_t max_addrs = 8);

  enum class Update { Added, Updated, Unchanged, Rejected };
  // Inserts the peer or puts `addr` first among its addresses. Rejected: ourselves, or a full
  // bucket with no disconnected peer to give way.
  Update add_address(const PeerId& peer, const Multiaddr& addr, Clock::time_point now = Clock::now());
  void set_connected(const PeerId& peer, bool connected, Clock::time_point now = Clock::now());
  // Forgets one address; the peer goes with its last one. True when the peer was removed.
  bool remove_address(const PeerId& peer, const Multiaddr& addr);
  void remove(const PeerId& peer);

  const Entry* find(const PeerId& peer) const;
  // The n known peers closest to `target`, nearest first.
  std::vector<Entry> closest(const Key& target, std::size_t n) const;
  std::vector<Entry> all() const;
  std::size_t size() const { return size_; }
  std::size_t bucket_size(int index) const { return buckets_[index].size(); }
  const Key& local_key() const { return local_key_; }
  const PeerId& local_peer() const { return local_; }

 private:
  Entry* find_mut(const PeerId& peer, int* bucket);

  PeerId local_;
  Key local_key_;
  std::size_t k_, max_addrs_;
  std::array<std::vector<Entry>, kBuckets> buckets_;
  std::size_t size_ = 0;
};

}  // namespace p2p::kad
