// The committee network's gossip message id: 8 bytes, SipHash-1-3 with a zero key over the payload
// and the author, written big-endian. Every agent must compute it identically, so its exact input
// is fixed here: u64 LE payload length, the payload, then (with an author) u64 LE multihash code,
// u64 LE digest length and the digest. The topic and sequence number are deliberately not part of
// it.
#pragma once

#include <cstdint>

#include "libs/p2p/gossipsub.h"

namespace p2p {

// SipHash-1-3 with a 128-bit key of zero, over the concatenation of `parts`.
std::uint64_t siphash13_zero_key(std::initializer_list<ByteView> parts);
// The same under the key (k0, k1), each half read as SipHash reads its key's little-endian words.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::initializer_list<ByteView> parts);

Bytes committee_message_id(ByteView payload, ByteView author_multihash);
// As a gossipsub::Config::message_id.
Bytes committee_message_id_fn(const gossipsub::IdInput& m);

// The committee network's gossipsub settings: D=3 (2..12, 1 outbound, 3 lazy, D_score 4), mcache 5/3, seen 60 s,
// own published ids 10 s, flood publish, 2 MiB messages, first heartbeat after 5 s, backoffs 60 s / 10 s, IHAVE ≤ 5000 ids and
// ≤ 10 per peer per heartbeat, IWANT ≤ 3 retransmits, opportunistic graft of 2 every 60 heartbeats,
// the committee message id, and scoring with the same parameters on each of `scored_topics` (no
// mesh-delivery or mesh-failure penalty: see the .cpp).
gossipsub::Config committee_gossip_config(const std::vector<std::string>& scored_topics);

}  // namespace p2p
