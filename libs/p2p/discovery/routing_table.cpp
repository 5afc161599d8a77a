/*
 * Files peers by how far their hashed id lies from our own and finds the known peers nearest to a
 * key. Calls that name a peer hash it, turn the XOR distance into a bucket index and scan that one
 * bucket, while closest() and all() walk the whole array. size_ is counted separately from the
 * buckets, so code that adds or erases an entry has to adjust it too.
 */
#include "libs/p2p/discovery/routing_table.h"

#include <sodium.h>

#include <algorithm>
#include <bit>

namespace p2p::kad {

Key key_of(ByteView bytes) {
  Key k;
  crypto_hash_sha256(k.data(), bytes.data(), bytes.size());
  return k;
}

Key distance(const Key& a, const Key& b) {
  Key d;
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = a[i] ^ b[i];
  return d;
}

// Skips equal leading bytes, then counts the zero bits of the first one that differs. With d[0] =
// 0 and d[1] = 0x10, leading is 8 + 3 = 11 and the index 244.
int bucket_index(const Key& local, const Key& other) {
  auto d = distance(local, other);
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (d[i] == 0) continue;
    int leading = static_cast<int>(i) * 8 + std::countl_zero(d[i]);
    return 255 - leading;
  }
  return -1;
}

RoutingTable::RoutingTable(PeerId local, std::size_t k, std::size_t max_addrs)
    : local_(std::move(local)), local_key_(key_of(local_)), k_(k), max_addrs_(max_addrs) {}

// Writes the index to `bucket` even when the peer is not found, so add_address() can tell our own
// key (-1) from a peer it has yet to insert. The pointer goes into a vector, so inserting into or
// erasing from that bucket can invalidate it.
Entry* RoutingTable::find_mut(const PeerId& peer, int* bucket) {
  int b = bucket_index(local_key_, key_of(peer));
  if (bucket) *bucket = b;
  if (b < 0) return nullptr;
  for (auto& e : buckets_[b])
    if (e.peer == peer) return &e;
  return nullptr;
}

const Entry* RoutingTable::find(const PeerId& peer) const {
  return const_cast<RoutingTable*>(this)->find_mut(peer, nullptr);
}

RoutingTable::Update RoutingTable::add_address(const PeerId& peer, const Multiaddr& raw, Clock::time_point now) {
  int b = -1;
  Entry* e = find_mut(peer, &b);
  if (b < 0) return Update::Rejected;
  const Multiaddr addr = raw.without_peer_id();
  if (e) {
    e->last_seen = now;
    auto it = std::find(e->addrs.begin(), e->addrs.end(), addr);
    // The second test matters for an empty list, where begin() equals end() and nothing was found.
    if (it == e->addrs.begin() && it != e->addrs.end()) return Update::Unchanged;
    if (it != e->addrs.end()) e->addrs.erase(it);
    e->addrs.insert(e->addrs.begin(), addr);
    if (e->addrs.size() > max_addrs_) e->addrs.resize(max_addrs_);
    return Update::Updated;
  }
  auto& bucket = buckets_[b];
  if (bucket.size() >= k_) {
    // Looks for the lowest last_seen among disconnected entries. end() means none so far; if it is
    // still end() after the scan, the newcomer is turned away.
    auto victim = bucket.end();
    for (auto it = bucket.begin(); it != bucket.end(); ++it)
      if (!it->connected && (victim == bucket.end() || it->last_seen < victim->last_seen)) victim = it;
    if (victim == bucket.end()) return Update::Rejected;
    bucket.erase(victim);
    --size_;
  }
  bucket.push_back(Entry{peer, key_of(peer), {addr}, now, false});
  ++size_;
  return Update::Added;
}

void RoutingTable::set_connected(const PeerId& peer, bool connected, Clock::time_point now) {
  if (auto* e = find_mut(peer, nullptr)) {
    e->connected = connected;
    e->last_seen = now;
  }
}

bool RoutingTable::remove_address(const PeerId& peer, const Multiaddr& raw) {
  int b = -1;
  Entry* e = find_mut(peer, &b);
  if (!e) return false;
  auto addr = raw.without_peer_id();
  std::erase(e->addrs, addr);
  if (!e->addrs.empty()) return false;
  remove(peer);
  return true;
}

void RoutingTable::remove(const PeerId& peer) {
  int b = bucket_index(local_key_, key_of(peer));
  if (b < 0) return;
  // erase_if returns how many entries it took out, so size_ stays right when the peer was not
  // there.
  size_ -= std::erase_if(buckets_[b], [&](const Entry& e) { return e.peer == peer; });
}

std::vector<Entry> RoutingTable::closest(const Key& target, std::size_t n) const {
  std::vector<std::pair<Key, const Entry*>> all;
  all.reserve(size_);
  for (const auto& bucket : buckets_)
    for (const auto& e : bucket) all.emplace_back(distance(e.key, target), &e);
  const std::size_t take = std::min(n, all.size());
  // Keys compare byte by byte from the first, which is the numeric order of the distances. Just
  // the first `take` places are sorted, and full entries are copied only for those.
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(take), all.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Entry> out;
  out.reserve(take);
  for (std::size_t i = 0; i < take; ++i) out.push_back(*all[i].second);
  return out;
}

std::vector<Entry> RoutingTable::all() const {
  std::vector<Entry> out;
  for (const auto& bucket : buckets_) out.insert(out.end(), bucket.begin(), bucket.end());
  return out;
}

}  // namespace p2p::kad
