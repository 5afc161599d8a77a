/*
 * Builds and recognizes topic names, sorts received payloads into message families, and lays out
 * the bytes that members sign when key generation ends. Names go out through direct_topic and
 * wallet_signing_topic and come back through route_topic and direct_topic_peer, which compare
 * against the same constants. Payloads from encode_direct start with a tag byte that
 * decode_direct_payload checks before it tries the untagged families. The functions keep no state.
 */
#include "src/network/topics/topics.h"

namespace tallowmar::network::topics {

namespace compact = base::compact;

std::string direct_topic(std::string_view peer_id) {
  std::string topic{kDirectTopicPrefix};
  topic += peer_id;
  return topic;
}

// The result is a view into `topic`, so it is valid only as long as that text. The bare prefix
// gives an empty peer, not nullopt.
std::optional<std::string_view> direct_topic_peer(std::string_view topic) {
  if (!topic.starts_with(kDirectTopicPrefix)) return std::nullopt;
  return topic.substr(kDirectTopicPrefix.size());
}

bool is_valid_wire_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxWireIdBytes) return false;
  for (char c : id) {
    // Spelled out as ASCII ranges so the answer does not depend on the locale. "/" is left out, so
    // an id cannot add a level to a topic name.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

base::Result<std::string> wallet_signing_topic(std::string_view wallet_id) {
  if (!is_valid_wire_id(wallet_id)) {
    return base::Error{"invalid wallet id for a topic name (1 to " + std::to_string(kMaxWireIdBytes) +
                       " characters of A-Z a-z 0-9 - _ . :)"};
  }
  std::string topic{kSigningTopic};
  topic += '/';
  topic += wallet_id;
  return topic;
}

std::optional<TopicRoute> route_topic(std::string_view topic) {
  if (topic == kDkgTopic) return TopicRoute::Dkg;
  if (topic == kEcdsaDkgTopic) return TopicRoute::EcdsaDkg;
  if (topic == kHeartbeatTopic) return TopicRoute::Heartbeat;
  if (topic == kSigningTopic) return TopicRoute::Signing;
  if (topic == kRefreshTopic) return TopicRoute::Refresh;
  // Both tests are needed: the prefix ends in "/", so it does not match the plain topic, and
  // ".../v1x" matches neither.
  if (topic == kEcdsaPresignTopic || topic.starts_with(kEcdsaPresignTopicPrefix)) {
    return TopicRoute::EcdsaPresign;
  }
  if (topic.starts_with(kDirectTopicPrefix)) return TopicRoute::Direct;
  return std::nullopt;
}

namespace {

template <class Message>
Bytes encode_tagged(std::uint8_t tag, const Message& message) {
  Bytes out;
  // Room for the tag and the body, so the appends below need not reallocate.
  out.reserve(1 + compact::encoded_size(message));
  out.push_back(tag);
  compact::append(out, message);
  return out;
}

// Lifts one family's result into the common variant, moving the message or the error instead of
// copying it.
template <class Message>
base::Result<DirectPayload> as_payload(base::Result<Message> decoded) {
  if (!decoded) return std::move(decoded).take_error();
  return DirectPayload{std::move(decoded).value()};
}

}  // namespace

Bytes encode_direct(const EcdsaDkgMessage& message) { return encode_tagged(kEcdsaDkgTag, message); }
Bytes encode_direct(const EcdsaPresignMessage& message) { return encode_tagged(kEcdsaPresignTag, message); }

base::Result<DirectPayload> decode_direct_payload(std::span<const std::uint8_t> payload) {
  // The size test comes first because payload[0] needs at least one byte. Tags cannot be confused
  // with untagged messages, which begin with the low byte of a variant index, at most 6 in these
  // families.
  if (!payload.empty() && payload[0] == kEcdsaDkgTag) {
    return as_payload(compact::decode<EcdsaDkgMessage>(payload.subspan(1)));
  }
  if (!payload.empty() && payload[0] == kEcdsaPresignTag) {
    return as_payload(compact::decode<EcdsaPresignMessage>(payload.subspan(1)));
  }
  if (auto signing = compact::decode_exact<SigningMessage>(payload)) return DirectPayload{std::move(signing).value()};
  if (auto dkg = compact::decode_exact<DkgMessage>(payload)) return DirectPayload{std::move(dkg).value()};
  return as_payload(compact::decode_exact<RefreshMessage>(payload));
}

}  // namespace tallowmar::network::topics

namespace tallowmar::network::topics::dkg {

namespace {
// The domain is written bare, then each field with its length. For "w", a 16-byte run and a
// one-byte key, the completion statement is 25 + 9 + 24 + 9 = 67 bytes.
Bytes statement(std::string_view domain, std::string_view wallet_id, std::span<const std::uint8_t> run,
                std::span<const std::uint8_t> public_key) {
  Bytes out(domain.begin(), domain.end());
  auto field = [&out](std::span<const std::uint8_t> bytes) {
    const std::uint64_t n = bytes.size();
    // Shifting writes the length low byte first whatever the host's byte order, so signer and
    // verifier build the same bytes.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), bytes.begin(), bytes.end());
  };
  field({reinterpret_cast<const std::uint8_t*>(wallet_id.data()), wallet_id.size()});
  field(run);
  field(public_key);
  return out;
}
}  // namespace

Bytes dkg_completion_statement(std::string_view wallet_id, std::span<const std::uint8_t> run,
                               std::span<const std::uint8_t> public_key) {
  return statement("tallowmar/dkg/complete/v1", wallet_id, run, public_key);
}

Bytes dkg_relay_statement(std::string_view wallet_id, std::span<const std::uint8_t> run,
                          std::span<const std::uint8_t> public_key) {
  // Differs from the completion domain at the fifteenth character, so the two statements can never
  // be equal, whatever the fields.
  return statement("tallowmar/dkg/relay/v1", wallet_id, run, public_key);
}

}  // namespace tallowmar::network::topics::dkg
