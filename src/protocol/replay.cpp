#include "src/protocol/replay.h"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <vector>

namespace tallowmar::protocol {

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Streaming SipHash-1-3, so the replay key needs no joined copy of the payload.
class SipHasher13 {
 public:
  SipHasher13(std::uint64_t k0, std::uint64_t k1)
      : s_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
           k1 ^ 0x7465646279746573ULL} {}
  void write(std::span<const std::uint8_t> data) {
    for (std::uint8_t b : data) {
      tail_ |= static_cast<std::uint64_t>(b) << (8 * (len_ % 8));
      ++len_;
      if (len_ % 8 == 0) {
        s_.compress(tail_);
        tail_ = 0;
      }
    }
  }
  std::uint64_t finish() {
    s_.compress(tail_ | (static_cast<std::uint64_t>(len_ & 0xff) << 56));
    s_.v2 ^= 0xff;
    s_.round();
    s_.round();
    s_.round();
    return s_.v0 ^ s_.v1 ^ s_.v2 ^ s_.v3;
  }

 private:
  SipState s_;
  std::uint64_t tail_ = 0;
  std::uint64_t len_ = 0;
};

}  // namespace

std::uint64_t siphash13(std::span<const std::uint8_t> data, std::uint64_t k0, std::uint64_t k1) {
  SipHasher13 h(k0, k1);
  h.write(data);
  return h.finish();
}

std::uint64_t replay_key(std::string_view source, std::span<const std::uint8_t> payload, std::uint64_t k0,
                         std::uint64_t k1) {
  SipHasher13 h(k0, k1);
  h.write({reinterpret_cast<const std::uint8_t*>(source.data()), source.size()});
  const std::uint8_t sep = 0xFF;
  h.write({&sep, 1});
  std::uint8_t len[8];
  std::uint64_t n = payload.size();
  for (int i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(n >> (8 * i));
  h.write(len);
  h.write(payload);
  return h.finish();
}

const ReplayHashKey& process_replay_key() {
  static const ReplayHashKey key = [] {
    ReplayHashKey k;
    // sodium_init has run by the time any message arrives (the node starts with it); randombytes
    // initialises itself on first use anyway.
    randombytes_buf(&k.k0, sizeof k.k0);
    randombytes_buf(&k.k1, sizeof k.k1);
    return k;
  }();
  return key;
}

std::uint64_t ReplayFilter::key_of(std::string_view source, std::span<const std::uint8_t> payload) {
  const auto& k = process_replay_key();
  return replay_key(source, payload, k.k0, k.k1);
}

ReplayFilter::ReplayFilter() : seen_(0, SeededHash{[] {
                                     std::uint64_t seed = 0;
                                     randombytes_buf(&seed, sizeof seed);
                                     return seed;
                                   }()}) {}

std::size_t ReplayFilter::SeededHash::operator()(std::uint64_t key) const {
  // splitmix64's finaliser over the seeded key: a bijection that spreads every input bit.
  std::uint64_t z = key ^ seed;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(z ^ (z >> 31));
}

bool ReplayFilter::check_and_record(std::uint64_t key, std::uint64_t now_seconds) {
  if (seen_.contains(key)) return false;
  seen_.emplace(key, now_seconds + kLifetimeSeconds);
  order_.emplace_back(now_seconds + kLifetimeSeconds, key);
  if (++prune_counter_ >= kPruneEvery) {
    prune_counter_ = 0;
    prune(now_seconds);
  }
  return true;
}

// Records are made with expiry = now + 30 s, so insertion order is expiry order while the clock
// runs forward; after a step back, a later record can expire first and simply waits for the ones
// in front of it (it keeps rejecting its copies a little longer, never shorter).
void ReplayFilter::prune(std::uint64_t now_seconds) {
  while (!order_.empty() && (order_.front().first <= now_seconds || order_.size() > kMaxRecords)) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
}

}  // namespace tallowmar::protocol
