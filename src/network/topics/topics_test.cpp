/*
 * Checks topic names, routing and the sorting of direct payloads. The topic tests compare against
 * literal names, so an edited constant shows up as a failure. The payload tests encode a message,
 * pass the bytes to decode_direct_payload and ask which family came back, through payload_as when
 * the content matters and through is when only the family does. The difficult cases are payloads
 * that more than one family could read.
 */
#include "src/network/topics/topics.h"

#include <gtest/gtest.h>

namespace {

using namespace tallowmar::network::topics;
namespace compact = base::compact;

const std::string kTopicPeer = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";

TEST(Topics, FixedTopicsInSubscriptionOrder) {
  const std::array<std::string_view, 7> expected = {
      "tallowmar/signing/v1",   "tallowmar/dkg/v1",     "tallowmar/ecdsa/dkg/v1", "tallowmar/ecdsa/presign/v1",
      "tallowmar/refresh/v1",   "tallowmar/heartbeat/v1", "tallowmar/committee/v1",
  };
  EXPECT_EQ(kFixedTopics, expected);
  // The sizes include the final "/": 10 + 7 + 3 for the direct prefix and 10 + 6 + 8 + 3 for the
  // presign one. Losing the slash would let a name such as ".../v1x" match.
  EXPECT_EQ(kDirectTopicPrefix.size(), 20u);
  EXPECT_EQ(kEcdsaPresignTopicPrefix.size(), 27u);
}

TEST(Topics, DirectTopicNamesItsPeer) {
  const std::string topic = direct_topic(kTopicPeer);
  EXPECT_EQ(topic, "tallowmar/direct/v1/" + kTopicPeer);
  EXPECT_EQ(direct_topic_peer(topic), std::optional<std::string_view>{kTopicPeer});
  // Without the final slash this is not a direct topic, so no peer is returned, not even an empty
  // one.
  EXPECT_EQ(direct_topic_peer("tallowmar/direct/v1"), std::nullopt);
  EXPECT_EQ(direct_topic_peer("tallowmar/signing/v1"), std::nullopt);
}

TEST(Topics, RoutesByExactTopicThenPrefix) {
  struct Case {
    std::string_view topic;
    std::optional<TopicRoute> route;
  };
  const Case cases[] = {
      {"tallowmar/dkg/v1", TopicRoute::Dkg},
      {"tallowmar/ecdsa/dkg/v1", TopicRoute::EcdsaDkg},
      {"tallowmar/heartbeat/v1", TopicRoute::Heartbeat},
      {"tallowmar/signing/v1", TopicRoute::Signing},
      {"tallowmar/refresh/v1", TopicRoute::Refresh},
      {"tallowmar/ecdsa/presign/v1", TopicRoute::EcdsaPresign},
      {"tallowmar/ecdsa/presign/v1/", TopicRoute::EcdsaPresign},       // the bare prefix counts
      {"tallowmar/ecdsa/presign/v1/sess-1", TopicRoute::EcdsaPresign},
      {"tallowmar/ecdsa/presign/v1x", std::nullopt},                   // prefix needs its "/"
      {"tallowmar/direct/v1/", TopicRoute::Direct},
      {"tallowmar/direct/v1/12D3KooWabc", TopicRoute::Direct},
      {"tallowmar/signing/v1/wallet-1", std::nullopt},                 // subscribed, never dispatched
      {"tallowmar/committee/v1", std::nullopt},                        // subscribed, never dispatched
      {"tallowmar/dkg/v2", std::nullopt},
      {"", std::nullopt},
  };
  // Prints the topic on failure, since the rows have no other label.
  for (const Case& c : cases) EXPECT_EQ(route_topic(c.topic), c.route) << c.topic;
}

TEST(Topics, WalletSigningTopicRefusesUnfitIds) {
  EXPECT_EQ(wallet_signing_topic("wallet-1").value(), "tallowmar/signing/v1/wallet-1");
  EXPECT_TRUE(wallet_signing_topic("2b7c9a1e-54d3-4e1f-9d0a-8f3e2c1b0a99"));
  EXPECT_TRUE(wallet_signing_topic("0xAbC:ok_1.2"));
  // One id for each reason to refuse: empty, a slash, a space, a control character, a letter
  // outside ASCII, and one character over the limit.
  for (std::string bad : {std::string{}, std::string{"a/b"}, std::string{"a b"}, std::string{"w\n"},
                          std::string{"wället"}, std::string(kMaxWireIdBytes + 1, 'a')}) {
    EXPECT_FALSE(wallet_signing_topic(bad)) << bad;
  }
  // The longest accepted id, 128 characters, pairs with the refused one of 129 above.
  EXPECT_TRUE(is_valid_wire_id(std::string(kMaxWireIdBytes, 'a')));
}

// Returns a pointer into `r`, or null on an error or another family. The result must be a named
// variable that outlives the pointer, which is why callers store it first.
template <class T>
const T* payload_as(const base::Result<DirectPayload>& r) {
  return r ? std::get_if<T>(&r.value()) : nullptr;
}

// Returns only a bool, so it can be given a temporary result.
template <class T>
bool is(const base::Result<DirectPayload>& r) {
  return r && std::holds_alternative<T>(r.value());
}

TEST(DirectPayloads, TaggedFormsGoToTheirFamilyOnly) {
  const EcdsaDkgMessage keygen{EcdsaDkgMessage::KeygenRound{"w", "", 2, 0, {1, 2, 3}}};
  const Bytes tagged = encode_direct(keygen);
  // ASSERT, because the rest of the test means nothing if the tag is wrong.
  ASSERT_EQ(tagged[0], kEcdsaDkgTag);
  const auto from_tagged = decode_direct_payload(tagged);
  const auto* got = payload_as<EcdsaDkgMessage>(from_tagged);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, keygen);

  const EcdsaPresignMessage round{EcdsaPresignMessage::PresignRound{"s", "w", "", 1, 0, 2, {9}}};
  const Bytes presign = encode_direct(round);
  ASSERT_EQ(presign[0], kEcdsaPresignTag);
  const auto from_presign = decode_direct_payload(presign);
  ASSERT_NE(payload_as<EcdsaPresignMessage>(from_presign), nullptr);

  // 0xE1 followed by bytes that are a valid SigningMessage is still only tried as ECDSA DKG.
  Bytes e1_then_signing{kEcdsaDkgTag};
  // Appends after the tag already in the vector. Without that first byte the payload would be a
  // whole signing message.
  compact::append(e1_then_signing, SigningMessage{SigningMessage::FinalSignature{"r", {1}}});
  auto r = decode_direct_payload(e1_then_signing);
  EXPECT_EQ(payload_as<SigningMessage>(r), nullptr);
  ASSERT_NE(payload_as<EcdsaDkgMessage>(r), nullptr);  // index 3 = Complete{"r", [1]} as it happens
  EXPECT_TRUE(std::holds_alternative<EcdsaDkgMessage::Complete>(std::get<EcdsaDkgMessage>(r.value()).body));
}

TEST(DirectPayloads, UntaggedTrialTakesOnlyAWholeMatch) {
  // A refresh share read as a DKG Round1 of an agent before run tags succeeds when trailing bytes
  // are ignored (its epoch becomes the package length); the whole-payload rule makes it land where
  // it belongs, and the tag that a Round1 may now carry at its end does not swallow the rest.
  const RefreshMessage share{RefreshMessage::RefreshRound{"w", kTopicPeer, 3, WipedBytes(40, 0x7b)}};
  const Bytes bytes = compact::encode(share);
  struct UntaggedRound1 {
    std::string wallet_id, agent_id;
    Bytes package;
    BASE_COMPACT_FIELDS(wallet_id, agent_id, package)
  };
  // Two alternatives are enough: RefreshRound has index 1 in its own family, and index 1 here is
  // the old round-1 package.
  struct OlderDkg {
    std::variant<DkgMessage::InitDkg, UntaggedRound1> body;
    BASE_COMPACT_FIELDS(body)
  };
  // Wallet and agent read normally, then epoch 3 is taken as the package length. The package
  // becomes the first three bytes of the share's own count, 28 00 00, and the remaining 5 + 40
  // bytes are ignored.
  ASSERT_TRUE(compact::decode<OlderDkg>(bytes));  // the trap
  EXPECT_FALSE(compact::decode_exact<DkgMessage>(bytes));
  const auto decoded = decode_direct_payload(bytes);
  const auto* got = payload_as<RefreshMessage>(decoded);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, share);

  // Signing is tried before DKG, so this passes only if the signing trial refuses the bytes.
  const DkgMessage round2{DkgMessage::Round2{"w", kTopicPeer, {{kTopicPeer, {'{', '}'}}}}};
  EXPECT_TRUE(is<DkgMessage>(decode_direct_payload(compact::encode(round2))));

  // Refresh comes last, so both earlier families have to refuse this one.
  const RefreshMessage reshare{RefreshMessage::ReshareShare{"w", 1, "a", kTopicPeer, {1, 2}}};
  EXPECT_TRUE(is<RefreshMessage>(decode_direct_payload(compact::encode(reshare))));

  const SigningMessage signing{SigningMessage::Commitment{"r", kTopicPeer, {1}, {2}}};
  EXPECT_TRUE(is<SigningMessage>(decode_direct_payload(compact::encode(signing))));
}

TEST(DirectPayloads, NothingFitsReportsTheRefreshError) {
  // An empty payload has no tag byte to look at, so it goes through the untagged trials and fails
  // in the last one.
  auto empty = decode_direct_payload({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), compact::kUnexpectedEof);
  // Index 9 is beyond all three untagged families. The bound in the text is the refresh family's
  // 7; DKG's error would give 4.
  const Bytes index9 = {0x09, 0, 0, 0};
  auto bad = decode_direct_payload(index9);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid value: integer `9`, expected variant index 0 <= i < 7");
}

}  // namespace
