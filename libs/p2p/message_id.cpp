#include "libs/p2p/message_id.h"

#include <algorithm>
#include <array>
#include <optional>
#include <bit>
#include <cstring>

namespace p2p {
namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  SipState(std::uint64_t k0, std::uint64_t k1)
      : v0(0x736f6d6570736575ull ^ k0), v1(0x646f72616e646f6dull ^ k1), v2(0x6c7967656e657261ull ^ k0),
        v3(0x7465646279746573ull ^ k1) {}
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void block(std::uint64_t m) {
    v3 ^= m;
    round();  // c = 1
    v0 ^= m;
  }
};

void put_le64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::uint64_t siphash13_zero_key(std::initializer_list<ByteView> parts) { return siphash13(0, 0, parts); }

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::initializer_list<ByteView> parts) {
  // Every received message is hashed for its id, most of them twice: whole words are taken
  // straight from the input, and only the bytes that straddle a part boundary go through buf.
  static_assert(std::endian::native == std::endian::little, "words are loaded as little-endian");
  SipState s(k0, k1);
  std::uint64_t total = 0;
  std::uint8_t buf[8];
  std::size_t fill = 0;
  for (auto part : parts) {
    if (part.empty()) continue;
    total += part.size();
    const std::uint8_t* p = part.data();
    std::size_t n = part.size();
    if (fill > 0) {
      const std::size_t take = std::min(n, 8 - fill);
      std::memcpy(buf + fill, p, take);
      fill += take;
      p += take;
      n -= take;
      if (fill < 8) continue;
      std::uint64_t m;
      std::memcpy(&m, buf, 8);
      s.block(m);
      fill = 0;
    }
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t m;
      std::memcpy(&m, p, 8);
      s.block(m);
    }
    if (n > 0) std::memcpy(buf, p, n);
    fill = n;
  }
  std::uint64_t last = (total & 0xff) << 56;
  for (std::size_t i = 0; i < fill; ++i) last |= static_cast<std::uint64_t>(buf[i]) << (8 * i);
  s.block(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();  // d = 3
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

Bytes committee_message_id(ByteView payload, ByteView author_multihash) {
  std::array<std::uint8_t, 8> prefix{};
  put_le64(prefix.data(), payload.size());
  std::array<std::uint8_t, 16> author_head{};
  ByteView head, digest;
  if (!author_multihash.empty()) {
    if (auto mh = multihash::decode_view(author_multihash)) {
      put_le64(author_head.data(), mh->code);
      put_le64(author_head.data() + 8, mh->digest.size());
      head = author_head;
      digest = mh->digest;
    }
  }
  std::uint64_t h = siphash13_zero_key({prefix, payload, head, digest});
  Bytes id(8);
  for (int i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(h >> (56 - 8 * i));
  return id;
}

Bytes committee_message_id_fn(const gossipsub::IdInput& m) { return committee_message_id(m.data, m.from); }

gossipsub::Config committee_gossip_config(const std::vector<std::string>& scored_topics) {
  gossipsub::Config c;
  c.mesh_n = 3;
  c.mesh_n_low = 2;
  c.mesh_n_high = 12;
  c.mesh_outbound_min = 1;
  c.retain_scores = 4;  // more than D: the whole pruned mesh is chosen by score
  c.gossip_lazy = 3;
  c.gossip_factor = 0.25;
  c.history_length = 5;
  c.history_gossip = 3;
  c.heartbeat_interval = std::chrono::seconds(1);
  c.heartbeat_initial_delay = std::chrono::seconds(5);
  c.fanout_ttl = std::chrono::seconds(60);
  c.seen_ttl = std::chrono::seconds(60);
  c.published_ids_ttl = std::chrono::seconds(10);
  c.prune_backoff = std::chrono::seconds(60);
  c.unsubscribe_backoff = std::chrono::seconds(10);
  c.graft_flood_threshold = std::chrono::seconds(10);
  c.flood_publish = true;
  c.max_transmit_bytes = 2 * 1024 * 1024;
  c.max_ihave_length = 5000;
  c.max_ihave_messages = 10;
  c.gossip_retransmission = 3;
  c.opportunistic_graft_ticks = 60;
  c.opportunistic_graft_peers = 2;
  c.message_id = committee_message_id_fn;
  gossipsub::ScoreParams sp;  // the defaults in score.h are the committee's, but for P3 and P3b
  gossipsub::TopicScoreParams tp;
  // No mesh-delivery (P3) or mesh-failure (P3b) penalty: the committee topics are bursty and mostly
  // quiet, far below 20 deliveries per decayed window, so every mesh peer runs a deficit. A peer
  // that left (a member killed and restarted) took that deficit away as a failure penalty of
  // several hundred, below the graylist, and was ignored for minutes after it came back. Spam
  // still pays through P4 (invalid messages), P6 (IP colocation) and P7 (behaviour).
  tp.mesh_message_deliveries_weight = 0;
  tp.mesh_failure_penalty_weight = 0;
  for (const auto& t : scored_topics) sp.topics[t] = tp;
  c.score = sp;
  c.thresholds = gossipsub::ScoreThresholds{};
  return c;
}

}  // namespace p2p
