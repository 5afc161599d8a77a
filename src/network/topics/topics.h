// Topic names, what each carries, and the payload forms of per-peer direct topics.
//
// Every agent subscribes to the seven fixed topics in kFixedTopics order, then to its own direct topic.
// A direct topic carries secret share material: the swarm delivers it only to the peer it names, and
// the receiver tells the family apart by a tag byte (threshold-ECDSA rounds) or, untagged, by trying
// SigningMessage, DkgMessage and RefreshMessage in that order. That trial accepts a family only when
// it consumes the whole payload: with trailing bytes ignored, a refresh share would otherwise decode
// as a DKG round-1 package and be lost.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "libs/base/result.h"
#include "src/network/topics/messages.h"

namespace tallowmar::network::topics {

inline constexpr std::string_view kSigningTopic = "tallowmar/signing/v1";
inline constexpr std::string_view kDkgTopic = "tallowmar/dkg/v1";
inline constexpr std::string_view kEcdsaDkgTopic = "tallowmar/ecdsa/dkg/v1";
inline constexpr std::string_view kEcdsaPresignTopic = "tallowmar/ecdsa/presign/v1";
inline constexpr std::string_view kRefreshTopic = "tallowmar/refresh/v1";
inline constexpr std::string_view kHeartbeatTopic = "tallowmar/heartbeat/v1";
// Subscribed and scored, but nothing is published on it and nothing received on it is dispatched.
inline constexpr std::string_view kCommitteeTopic = "tallowmar/committee/v1";

// Subscription order.
inline constexpr std::array<std::string_view, 7> kFixedTopics = {
    kSigningTopic, kDkgTopic, kEcdsaDkgTopic, kEcdsaPresignTopic, kRefreshTopic, kHeartbeatTopic,
    kCommitteeTopic,
};

inline constexpr std::string_view kDirectTopicPrefix = "tallowmar/direct/v1/";
// Receivers also treat sub-topics of the presign topic as carrying presign messages.
inline constexpr std::string_view kEcdsaPresignTopicPrefix = "tallowmar/ecdsa/presign/v1/";

// First byte of a tagged direct payload.
inline constexpr std::uint8_t kEcdsaDkgTag = 0xE1;
inline constexpr std::uint8_t kEcdsaPresignTag = 0xE2;

// Longest wallet, request or session id taken from the wire.
inline constexpr std::size_t kMaxWireIdBytes = 128;

// The direct topic of a peer: the prefix followed by its base58 peer id, no separator.
std::string direct_topic(std::string_view peer_id);
// The peer a direct topic names, or nothing when `topic` is not a direct topic.
std::optional<std::string_view> direct_topic_peer(std::string_view topic);

// Whether an id from another agent is fit for a topic name or a store key: 1 to kMaxWireIdBytes
// characters from A-Z a-z 0-9 and "-_.:" (UUIDs, hex addresses and the ids this system generates).
bool is_valid_wire_id(std::string_view id);

// The per-wallet signing topic, subscribed with an empty publish request; refused for an id that
// fails is_valid_wire_id.
base::Result<std::string> wallet_signing_topic(std::string_view wallet_id);

// Where a received payload goes, by its topic.
enum class TopicRoute {
  Dkg,
  EcdsaDkg,
  Heartbeat,
  Signing,
  Refresh,
  EcdsaPresign,  // the presign topic or one of its sub-topics
  Direct,
};
// Nothing for topics that are not dispatched (per-wallet signing topics, the committee topic, any
// unknown topic).
std::optional<TopicRoute> route_topic(std::string_view topic);

// What a direct-topic payload turned out to be.
using DirectPayload =
    std::variant<EcdsaDkgMessage, EcdsaPresignMessage, SigningMessage, DkgMessage, RefreshMessage>;

// Tagged forms for point-to-point threshold-ECDSA rounds.
Bytes encode_direct(const EcdsaDkgMessage& message);
Bytes encode_direct(const EcdsaPresignMessage& message);

// Classifies a direct payload. A tagged payload is decoded as its family only (trailing bytes ignored,
// as for gossip). An untagged one must decode exactly as SigningMessage, DkgMessage or RefreshMessage,
// tried in that order; when none fits, the error is RefreshMessage's, the family of last resort.
base::Result<DirectPayload> decode_direct_payload(std::span<const std::uint8_t> payload);

}  // namespace tallowmar::network::topics
