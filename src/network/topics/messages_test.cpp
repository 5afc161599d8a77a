/*
 * Pins the wire format of the topic messages from several sides. Hand-written hex vectors fix the
 * exact bytes, round trips check that each variant survives encoding and decoding, and malformed
 * inputs check the error texts. Local copies of older structures are encoded and decoded against
 * the current ones to show that appended fields stay compatible in both directions. A seeded
 * mutation loop then checks that whatever still decodes re-encodes to the bytes it consumed.
 * Strict checks use decode_exact, which refuses leftover bytes, while the tests of tolerance for
 * newer senders use decode, which ignores them.
 */
#include "src/network/topics/messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "libs/base/hex.h"
#include "src/network/topics/topics.h"

namespace {

using namespace tallowmar::network::topics;
namespace compact = base::compact;

// Takes the parsed value without looking for an error, so callers must pass well-formed hex: an
// even number of hex digits and no spaces.
Bytes hex(std::string_view h) { return base::from_hex(h).value(); }

// Length-prefixed texts, written out so each golden vector below reads field by field.
constexpr const char* kW = "0100000000000000" "77";  // "w"
// The length is a little-endian u64: 0100000000000000 is 1, and 72 is the single byte that
// follows.
constexpr const char* kR = "0100000000000000" "72";  // "r"
constexpr const char* kS = "0100000000000000" "73";  // "s"
constexpr const char* kEmpty = "0000000000000000";   // ""

// Takes views so that literals, the constants above and std::string pieces can be mixed in one
// list. Nothing is put between the parts, so each must be whole bytes of hex.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s += p;
  return s;
}

// One vector. The encoding is held as a callable, so it runs inside the checking loop and a
// mismatch is reported under the name in `what`.
struct Golden {
  const char* what;
  std::function<Bytes()> encode;
  std::string expected_hex;
};

// The vectors share one layout: a variant starts with its index as a little-endian u32, strings
// and lists start with a u64 count, an optional is one tag byte (00 absent, 01 followed by the
// value), and fields follow in declaration order without padding. Changing an expected string here
// means changing what other agents must be able to read.
TEST(WireMessages, GoldenBytesWorkedOutByHand) {
  const Golden cases[] = {
      {"DkgMessage::Complete, 22 bytes",
       [] { return compact::encode(DkgMessage{DkgMessage::Complete{"w", {0xAB}}}); },
       cat({"03000000", kW, "0100000000000000", "ab"})},
      {"InitDkg, Ed25519, no creator",
       [] { return compact::encode(DkgMessage{DkgMessage::InitDkg{"w", {"r", "s"}, 2, CurveType::Ed25519, {}}}); },
       cat({"00000000", kW, "0200000000000000", kR, kS, "0200", "01000000", "00"})},
      {"SignRequest with every optional absent ends in five zero tags",
       [] { return compact::encode(SigningMessage{SigningMessage::SignRequest{"r", "w", {0x01, 0x02}, {}, {}, {}, {}, {}}}); },
       cat({"00000000", kR, kW, "0200000000000000", "0102", "00", "00", "00", "00", "00"})},
      {"SignRequest with the owner proof",
       [] {
         // The three present optionals each get tag 01 before their value. The time 1700000000 is
         // 0x6553f100, written low byte first in eight bytes as 00f1536500000000. The message
         // itself is empty, so only its zero count appears.
         return compact::encode(SigningMessage{
             SigningMessage::SignRequest{"r", "w", {}, "0xA", "s", 1'700'000'000, std::nullopt, std::nullopt}});
       },
       cat({"00000000", kR, kW, kEmpty, "01", "0300000000000000", "307841", "01", kS, "01", "00f1536500000000",
            "00", "00"})},
      {"SelectedSigners: a list of (bytes, bytes) pairs",
       [] { return compact::encode(SigningMessage{SigningMessage::SelectedSigners{"r", "s", {{{0x01}, {0x02}}}}}); },
       cat({"04000000", kR, kS, "0100000000000000", "0100000000000000", "01", "0100000000000000", "02"})},
      {"RefreshMessage::Complete with its transcript",
       [] { return compact::encode(RefreshMessage{RefreshMessage::Complete{"w", 7, Bytes(32, 0xAB)}}); },
       cat({"02000000", kW, "0700000000000000", "2000000000000000", "abababababababababababababababababababababababababababababababab"})},
      {"KeygenRound: empty agent id, round 0",
       [] { return compact::encode(EcdsaDkgMessage{EcdsaDkgMessage::KeygenRound{"w", "", 1, 0, {0xAA, 0xBB}}}); },
       cat({"01000000", kW, kEmpty, "0100", "00", "0200000000000000", "aabb"})},
      {"PresignRound to party 3: tag 1 then 03 00",
       [] {
         // The threshold-like 3 and the recipient 3 are both u16 and both print as 0300, but only
         // the recipient is optional, so only it has a 01 in front.
         return compact::encode(
             EcdsaPresignMessage{EcdsaPresignMessage::PresignRound{"s", "w", "", 3, 0, 3, {0xFF}}});
       },
       cat({"01000000", kS, kW, kEmpty, "0300", "00", "01", "0300", "0100000000000000", "ff"})},
      {"PresignRound broadcast: the single tag 0",
       [] {
         // Differs from the case above in the recipient alone: one byte 00 replaces the three
         // bytes 01 03 00, so the broadcast form is two bytes shorter.
         return compact::encode(
             EcdsaPresignMessage{EcdsaPresignMessage::PresignRound{"s", "w", "", 3, 0, std::nullopt, {0xFF}}});
       },
       cat({"01000000", kS, kW, kEmpty, "0300", "00", "00", "0100000000000000", "ff"})},
      {"InitPresign: a list of u16",
       [] { return compact::encode(EcdsaPresignMessage{EcdsaPresignMessage::InitPresign{"s", "w", {0, 2}}}); },
       cat({"00000000", kS, kW, "0200000000000000", "0000", "0200"})},
      {"HeartbeatMessage: a record, no variant index; 28 bytes plus the strings",
       [] { return compact::encode(HeartbeatMessage{"r", 1000, 0, "2.4.4"}); },
       cat({kR, "e803000000000000", "00000000", "0500000000000000", "322e342e34"})},
  };
  // Compares hex text rather than byte vectors so that a failure prints in the same form as the
  // table. EXPECT lets the remaining vectors run after a mismatch.
  for (const Golden& g : cases) {
    EXPECT_EQ(base::to_hex(g.encode()), g.expected_hex) << g.what;
  }
  // Four bytes of index, then 8 + 1 for "w" and 8 + 1 for the key byte, which makes 22.
  EXPECT_EQ(compact::encode(DkgMessage{DkgMessage::Complete{"w", {0xAB}}}).size(), 22u);
  // A Complete from before the transcript was appended no longer decodes.
  EXPECT_FALSE(compact::decode<RefreshMessage>(Bytes{0x02, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 'w', 7, 0, 0, 0, 0, 0, 0, 0}));
  // The fixed 28 are the two string counts (8 + 8), the u64 timestamp (8) and a u32 (4). The
  // strings add 1 for "r" and 5 for "2.4.4", giving 34.
  EXPECT_EQ(compact::encode(HeartbeatMessage{"r", 1000, 0, "2.4.4"}).size(), 28u + 1 + 5);
}

// The fields key generation appended meet agents of the version before them both ways: without
// them a message is byte for byte what that version wrote, and what this one writes with them still
// reads there (that version's structures stop before them and ignore what follows).
TEST(WireMessages, KeyGenerationRunFieldsMeetTheVersionBeforeThem) {
  // Has the fields of InitDkg up to the creator and lacks the run. The field list in the macro
  // decides what is written and in which order, so it has to match the old layout exactly.
  struct OldInit {
    std::string wallet_id;
    std::vector<std::string> participants;
    std::uint16_t threshold = 0;
    CurveType curve = CurveType::Secp256k1;
    std::optional<std::string> creator;
    BASE_COMPACT_FIELDS(wallet_id, participants, threshold, curve, creator)
  };
  // Stops at the public key, where the current Complete can go on with a proof.
  struct OldComplete {
    std::string wallet_id;
    Bytes public_key;
    BASE_COMPACT_FIELDS(wallet_id, public_key)
  };
  // The two rounds keep their current types because this test encodes neither. They still have to
  // be listed, since an alternative's position is its wire index: without them OldComplete would
  // be 1 instead of 3.
  struct OldDkg {
    std::variant<OldInit, DkgMessage::Round1, DkgMessage::Round2, OldComplete> body;
    BASE_COMPACT_FIELDS(body)
  };
  const Bytes run(dkg::kDkgRunTagSize, 0x5a);
  const DkgMessage::InitDkg init{"w", {"a", "b"}, 2, CurveType::Ed25519, std::string("0xaa"), {run}};
  DkgMessage::InitDkg untagged = init;
  // Clears the appended field. An absent trailing field writes nothing, not even a tag byte,
  // unlike an absent optional, which writes 00; the equality below depends on that.
  untagged.run = {};
  const Bytes old_init = compact::encode(OldDkg{OldInit{"w", {"a", "b"}, 2, CurveType::Ed25519, std::string("0xaa")}});
  EXPECT_EQ(compact::encode(DkgMessage{untagged}), old_init);
  const Bytes tagged = compact::encode(DkgMessage{init});
  // The run adds only its own u64 count and its bytes, with no presence tag before them.
  EXPECT_EQ(tagged.size(), old_init.size() + 8 + run.size());
  // Must be decode and not decode_exact: the old structure stops after the creator and leaves the
  // run unread.
  auto read_there = compact::decode<OldDkg>(tagged);
  ASSERT_TRUE(read_there);
  EXPECT_EQ(std::get<OldInit>(read_there->body).creator, "0xaa");
  // The opposite direction. The input ends where the run would begin, and that has to count as an
  // absent run, not as an unexpected end of input.
  auto read_here = compact::decode_exact<DkgMessage>(old_init);
  ASSERT_TRUE(read_here);
  // An absent run stays distinguishable from one that was sent, because the wrapper holds an
  // optional.
  EXPECT_FALSE(std::get<DkgMessage::InitDkg>(read_here->body).run.value);

  // The three signatures are filled with 1, 2 and 3 and the two lists name different members, so a
  // codec that swapped or merged them would fail the equality below.
  const DkgMessage::Complete notice{
      "w", {'{', '}'}, {DkgMessage::CompleteProof{run, Bytes(64, 1), {{"a", Bytes(64, 2)}}, {{"b", Bytes(64, 3)}}, {}}}};
  const Bytes signed_notice = compact::encode(DkgMessage{notice});
  // The old reader takes the wallet id and the key, then ignores the whole proof.
  auto old_notice = compact::decode<OldDkg>(signed_notice);
  ASSERT_TRUE(old_notice);
  EXPECT_EQ(std::get<OldComplete>(old_notice->body).public_key, (Bytes{'{', '}'}));
  auto back = compact::decode_exact<DkgMessage>(signed_notice);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<DkgMessage::Complete>(back->body), notice);
  // Without a proof the current notice must be byte for byte the old one, the same rule as for the
  // run above.
  EXPECT_EQ(compact::encode(DkgMessage{DkgMessage::Complete{"w", {0xAB}}}),
            compact::encode(OldDkg{OldComplete{"w", {0xAB}}}));
}

// What a member signs differs by domain, and by every field.
TEST(WireMessages, CompletionAndRelayStatementsBindEachField) {
  // Baseline inputs. The next four checks each change just one thing from them (the domain, wallet
  // id, run or key), so a failure tells which one the statement does not cover.
  const Bytes run(16, 1), key{'k'};
  const Bytes base = dkg::dkg_completion_statement("w", run, key);
  EXPECT_NE(dkg::dkg_relay_statement("w", run, key), base);
  EXPECT_NE(dkg::dkg_completion_statement("v", run, key), base);
  EXPECT_NE(dkg::dkg_completion_statement("w", Bytes(16, 2), key), base);
  EXPECT_NE(dkg::dkg_completion_statement("w", run, Bytes{'j'}), base);
  // Lengths are part of it: moving a byte from one field to the next changes the statement.
  EXPECT_NE(dkg::dkg_completion_statement("wk", run, {}), dkg::dkg_completion_statement("w", run, Bytes{'k'}));
}

// Encodes and decodes each sample, then checks that the samples cover the family. `variant_count`
// must be at least the number of alternatives in the body, because `seen` is indexed by the
// variant index without a bounds check. A family needs a `body` variant and equality.
template <class Family>
void expect_round_trips(const std::vector<Family>& messages, std::size_t variant_count) {
  std::vector<bool> seen(variant_count, false);
  for (const Family& m : messages) {
    seen[m.body.index()] = true;
    const Bytes bytes = compact::encode(m);
    auto back = compact::decode_exact<Family>(bytes);
    // A failed ASSERT returns from this helper only: the rest of this family and its coverage
    // check are skipped, while the caller goes on to the next family.
    ASSERT_TRUE(back) << "variant " << m.body.index() << ": " << back.error();
    EXPECT_EQ(back.value(), m) << "variant " << m.body.index();
  }
  // Catches an alternative with no sample. The count comes from the caller, so adding an
  // alternative means raising the number there as well as adding a sample.
  for (std::size_t i = 0; i < variant_count; ++i) EXPECT_TRUE(seen[i]) << "variant " << i << " not covered";
}

const Bytes kJson = base::compact::Bytes{'{', '"', 'a', '"', ':', '1', '}'};
// The same bytes as kJson, in the type that secret fields take. It must stay below kJson, since
// globals in one file are initialized in the order they are written.
const WipedBytes kSecret{kJson.begin(), kJson.end()};
const std::string kPeer = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";

TEST(WireMessages, EveryVariantOfEveryFamilyRoundTrips) {
  using D = DkgMessage;
  // InitDkg appears twice to cover a present and an absent creator, the second time with an empty
  // participant list and a zero threshold.
  expect_round_trips<D>({D{D::InitDkg{"wallet-1", {kPeer, "b"}, 2, CurveType::Secp256k1, "0xabc"}},
                         D{D::InitDkg{"wallet-1", {}, 0, CurveType::Ed25519, std::nullopt}},
                         D{D::Round1{"w", kPeer, kJson}},
                         D{D::Round2{"w", kPeer, {{"b", kSecret}}}},
                         D{D::Complete{"w", Bytes(68, 0x30)}}},
                        4);
  using S = SigningMessage;
  // The first request has all five optionals set and the second only the fourth, so a codec that
  // shifted a value to a neighbouring optional would not compare equal. SelectedSigners includes a
  // pair of empty byte strings.
  expect_round_trips<S>({S{S::SignRequest{"req", "w", Bytes(1024, 7), "0xowner", "0xsig", 42, "d", "0xdel"}},
                         S{S::SignRequest{"req", "w", {}, {}, {}, {}, "d", {}}},
                         S{S::Commitment{"req", kPeer, kJson, kJson}},
                         S{S::PartialSignature{"req", kPeer, kJson, kJson}},
                         S{S::FinalSignature{"req", Bytes(65, 1)}},
                         S{S::SelectedSigners{"req", kPeer, {{kJson, kJson}, {{}, {}}}}},
                         S{S::PolicyRejection{"req", kPeer, "amount above limit"}},
                         S{S::DelegationRejection{"req", "d", "Delegation d not found"}}},
                        7);
  using R = RefreshMessage;
  // ReshareShare comes three times because its owner has three states that must not merge: not
  // sent, sent with an address, and sent as nobody.
  expect_round_trips<R>({R{R::InitRefresh{"w", 3, "0xowner", "0xsig", 99}},
                         R{R::RefreshRound{"w", kPeer, 4, kSecret}},
                         R{R::Complete{"w", 5, Bytes(32, 1)}},
                         R{R::InitReshare{"w", 6, {"a", "b"}, {"b", "c"}, {"a"}, CurveType::Ed25519, 2, "o", "s", 7}},
                         R{R::ReshareShare{"w", 6, "a", "c", kSecret}},
                         R{R::ReshareShare{"w", 6, "a", "c", kSecret, {std::optional<std::string>("0xabc")}}},
                         R{R::ReshareShare{"w", 6, "a", "c", kSecret, {std::optional<std::string>()}}},
                         R{R::ReshareComplete{"w", 6, {"b", "c"}}},
                         R{R::ReshareAborted{"w", 6, "timed out"}}},
                        7);
  using E = EcdsaDkgMessage;
  // The lengths 300 and 3000 do not fit in one byte: 300 is 0x012c, so its count begins 2c 01. A
  // codec that kept only the low byte would fail here.
  expect_round_trips<E>({E{E::InitEcdsaDkg{"w", {"a", "b", "c"}, 2, "0xc"}},
                         E{E::KeygenRound{"w", "", 2, 0, WipedBytes(300, 9)}},
                         E{E::AuxInfoRound{"w", "", 1, 0, Bytes(3000, 8)}},
                         E{E::Complete{"w", Bytes(33, 2)}}},
                        4);
  using P = EcdsaPresignMessage;
  // 65535 is the largest u16 and checks the upper end of the party index. The two PresignRound
  // samples cover a named recipient and a broadcast with an empty payload.
  expect_round_trips<P>({P{P::InitPresign{"sess", "w", {0, 1, 65535}}},
                         P{P::PresignRound{"sess", "w", "", 1, 0, 2, Bytes(500, 3)}},
                         P{P::PresignRound{"sess", "w", "", 1, 0, std::nullopt, {}}},
                         P{P::PresignComplete{"sess", "w"}},
                         P{P::EcdsaPartialSig{"req", "w", 1, "sess", kJson}},
                         P{P::EcdsaFinalSig{"req", Bytes(65, 4)}}},
                        5);
  // The helper above needs a body variant, which a heartbeat does not have, so it is checked on
  // its own.
  auto hb = compact::decode_exact<HeartbeatMessage>(compact::encode(HeartbeatMessage{kPeer, 1, 0, "2.4.4"}));
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb.value().peer_id, kPeer);
}

using Trailing = compact::Trailing<std::optional<std::string>>;

// Turns the result into text for the table below. A successful decode gives "<decoded>", which
// matches no expected error, so input that is accepted by mistake fails the comparison and says
// why.
template <class T>
std::string error_of(std::string_view h) {
  auto r = compact::decode<T>(hex(h));
  return r ? std::string{"<decoded>"} : r.error();
}

TEST(WireMessages, DecodeFailuresPerFamily) {
  // `got` is filled while the array is being built, so all the decoding is done before the first
  // comparison.
  struct Case {
    const char* why;
    std::string got;
    std::string want;
  };
  const std::string eof{compact::kUnexpectedEof};
  // In the two InitDkg rows kEmpty is the empty participant list, as lists and strings begin with
  // the same u64 count. In the last row the count ffffffff00000000 is 4294967295 with one byte
  // behind it, and the reader has to report the end of input.
  const Case cases[] = {
      {"empty DKG payload", error_of<DkgMessage>(""), eof},
      {"empty signing payload", error_of<SigningMessage>(""), eof},
      {"empty refresh payload", error_of<RefreshMessage>(""), eof},
      {"empty ECDSA DKG payload", error_of<EcdsaDkgMessage>(""), eof},
      {"empty presign payload", error_of<EcdsaPresignMessage>(""), eof},
      {"empty heartbeat", error_of<HeartbeatMessage>(""), eof},
      {"InitDkg with curve index 2",
       error_of<DkgMessage>(cat({"00000000", kW, kEmpty, "0200", "02000000", "00"})),
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"InitDkg with creator tag 2", error_of<DkgMessage>(cat({"00000000", kW, kEmpty, "0200", "00000000", "02"})),
       "tag for enum is not valid, found 2"},
      {"DkgMessage index 4", error_of<DkgMessage>("04000000"),
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"SigningMessage index 7", error_of<SigningMessage>("07000000"),
       "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {"RefreshMessage index 7", error_of<RefreshMessage>("07000000"),
       "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {"EcdsaDkgMessage index 4", error_of<EcdsaDkgMessage>("04000000"),
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"EcdsaPresignMessage index 5", error_of<EcdsaPresignMessage>("05000000"),
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"heartbeat cut inside its timestamp", error_of<HeartbeatMessage>(cat({kR, "e803"})), eof},
      {"heartbeat version not UTF-8",
       error_of<HeartbeatMessage>(cat({kR, "e803000000000000", "00000000", "0100000000000000", "ff"})),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"SignRequest message length beyond the input",
       error_of<SigningMessage>(cat({"00000000", kR, kW, "ffffffff00000000", "01"})), eof},
  };
  // Compares the whole error text, so rewording a codec message breaks these rows.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.why;
}

// The refresh family as an agent of the previous version has it: its dealing ends at the share.
namespace previous {
// The current ReshareShare without its last field, the owner.
struct ReshareShare {
  std::string wallet_id;
  std::uint64_t epoch = 0;
  std::string from_agent;
  std::string for_agent;
  WipedBytes share_data;
  BASE_COMPACT_FIELDS(wallet_id, epoch, from_agent, for_agent, share_data)
};
// Keeps all seven alternatives in their current order and replaces just the fifth, so a dealing
// still has index 4 and the others keep theirs.
struct RefreshMessage {
  std::variant<refresh::InitRefresh, refresh::RefreshRound, refresh::Complete, refresh::InitReshare, ReshareShare,
               refresh::ReshareComplete, refresh::ReshareAborted>
      body;
  BASE_COMPACT_FIELDS(body)
};
}  // namespace previous

// A dealing names the owner its dealer checked (an address, or nobody) after the share; one from an
// agent of the previous version names nothing, and each version reads the other's.
TEST(WireMessages, ADealingNamesItsOwnerWhereAPreviousVersionReadsPastIt) {
  using R = RefreshMessage;
  // The bytes common to all three cases: index 4, wallet "w", epoch 6, from "r", for "s", and a
  // share of the single byte 7b, which is '{'. Only what follows depends on the owner.
  const std::string head = cat({"04000000", kW, "0600000000000000", kR, kS, "0100000000000000", "7b"});
  struct Case {
    const char* what;
    // Two layers of absence: an empty wrapper means the dealer named nothing, and a wrapper around
    // an empty option means it named nobody.
    Trailing owner;
    std::string tail;  // after the share
  };
  const Case cases[] = {
      {"an agent of the previous version: nothing after the share", {}, ""},
      {"a wallet without an owner: the tag of an empty option", {std::optional<std::string>()}, "00"},
      {"an owner: the tag, then the address text", {std::optional<std::string>("0xA")}, cat({"01", "0300000000000000", "307841"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const R m{R::ReshareShare{"w", 6, "r", "s", WipedBytes{'{'}, c.owner}};
    const Bytes bytes = compact::encode(m);
    EXPECT_EQ(base::to_hex(bytes), head + c.tail);
    auto back = compact::decode_exact<R>(bytes);
    ASSERT_TRUE(back) << back.error();
    // Compares the wrapper itself, so a missing owner read back as "nobody", or the reverse, is a
    // failure.
    EXPECT_EQ(std::get<R::ReshareShare>(back->body).owner, c.owner);
    // The direct topic takes it as a refresh message, not as another family's.
    auto direct = decode_direct_payload(bytes);
    ASSERT_TRUE(direct) << direct.error();
    // SigningMessage is tried first and also has an index 4, SelectedSigners. Read that way, the
    // epoch 6 becomes the length of its second string and the counts after it no longer fit, so
    // the trial goes on to the refresh family.
    EXPECT_TRUE(std::holds_alternative<R>(*direct));

    // The previous version: its direct topic's exact match fails on what follows the share, and it
    // then reads the message as a refresh message, which ignores it.
    EXPECT_EQ(static_cast<bool>(compact::decode_exact<previous::RefreshMessage>(bytes)), c.tail.empty());
    // The tolerant read has to succeed in all three cases and still give the fields before the
    // owner unchanged.
    auto old = compact::decode<previous::RefreshMessage>(bytes);
    ASSERT_TRUE(old) << old.error();
    const auto& share = std::get<previous::ReshareShare>(old->body);
    EXPECT_EQ(share.wallet_id, "w");
    EXPECT_EQ(share.for_agent, "s");
    EXPECT_EQ(share.share_data, WipedBytes{'{'});
  }
  // A dealing cut inside the owner is an error, not a dealing without one.
  EXPECT_FALSE(compact::decode<R>(hex(head + "01" + "0300000000000000" + "3078")));
}

// A curve on its own has the same four-byte index it has inside InitDkg, so 01000000 is Ed25519
// and 00000000 is Secp256k1. Reordering the enum would change the meaning of stored and sent
// bytes.
TEST(WireMessages, CurveTypeIndexAndText) {
  auto ed = compact::decode<CurveType>(hex("01000000"));
  ASSERT_TRUE(ed);
  EXPECT_EQ(ed.value(), CurveType::Ed25519);
  EXPECT_EQ(to_string(ed.value()), "ed25519");
  EXPECT_EQ(to_string(CurveType::Secp256k1), "secp256k1");
  EXPECT_EQ(base::to_hex(compact::encode(CurveType::Secp256k1)), "00000000");
}

TEST(WireMessages, HeartbeatIgnoresBytesAfterItsFourFields) {
  Bytes bytes = compact::encode(HeartbeatMessage{"p", 5, 0, "2.4.4"});
  // One byte past the version string; decode_exact would refuse this input.
  bytes.push_back(0x42);
  auto hb = compact::decode<HeartbeatMessage>(bytes);
  ASSERT_TRUE(hb) << hb.error();
  EXPECT_EQ(hb.value().version, "2.4.4");
}

// The encoding is canonical: whatever decodes re-encodes to exactly the bytes it consumed. Mutated
// and truncated messages must either fail cleanly or obey that, which catches a codec that reads one
// thing and writes another, and any crash or overread (run under sanitizers).
template <class Family>
void expect_canonical_under_mutation(const Family& seed, std::mt19937_64& rng) {
  // Each round starts again from these bytes, so damage does not build up from one round to the
  // next.
  const Bytes original = compact::encode(seed);
  for (int round = 0; round < 400; ++round) {
    Bytes b = original;
    const int edits = 1 + static_cast<int>(rng() % 3);
    // The emptiness test keeps the remainder from dividing by zero. A drawn byte may equal the old
    // one, so some rounds decode the seed unchanged.
    for (int e = 0; e < edits && !b.empty(); ++e) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    // About one round in four is also cut, to a length from 0 up to and including the full size,
    // hence the + 1.
    if (rng() % 4 == 0) b.resize(rng() % (b.size() + 1));
    // Uses the reader directly because the check needs to know how many bytes were consumed.
    base::compact::Reader reader(b);
    Family value{};
    // A refusal is a valid outcome as long as it carries an error text.
    if (!base::compact::Codec<Family>::read(reader, value)) {
      EXPECT_FALSE(reader.error().empty());
      continue;
    }
    const Bytes again = compact::encode(value);
    // Has to be an ASSERT: the comparison below walks the length of `again` over `b`, which is
    // only in range once the sizes agree.
    ASSERT_EQ(again.size(), reader.position());
    // Compares with the mutated bytes, not the seed. This is why an optional tag of 02 has to be
    // refused: read as "present", it would be written back as 01.
    EXPECT_TRUE(std::equal(again.begin(), again.end(), b.begin()));
  }
}

TEST(WireMessages, EncodingIsCanonicalAndDecodingSurvivesMutation) {
  // The fixed seed gives the same mutations on each run, so a failure can be repeated. The
  // generator is shared by reference, so inserting or removing a call shifts the mutations of the
  // calls after it.
  std::mt19937_64 rng(20261215);
  expect_canonical_under_mutation(
      DkgMessage{DkgMessage::InitDkg{"w", {"ab", "c"}, 2, CurveType::Ed25519, "0xc"}}, rng);
  expect_canonical_under_mutation(DkgMessage{DkgMessage::Round2{"w", "a", {{"b", kSecret}}}}, rng);
  expect_canonical_under_mutation(
      SigningMessage{SigningMessage::SignRequest{"r", "w", {1, 2, 3}, "o", "s", 5, "d", "x"}}, rng);
  expect_canonical_under_mutation(SigningMessage{SigningMessage::SelectedSigners{"r", "c", {{{1}, {2}}}}}, rng);
  expect_canonical_under_mutation(
      RefreshMessage{RefreshMessage::InitReshare{"w", 1, {"a"}, {"b"}, {}, CurveType::Secp256k1, 2, "o", "s", 3}},
      rng);
  // Covers the appended owner. A cut exactly at the end of the share decodes as a dealing that
  // names nothing, and it must re-encode without a tail.
  expect_canonical_under_mutation(
      RefreshMessage{RefreshMessage::ReshareShare{"w", 1, "a", "b", kSecret, {std::optional<std::string>("0xo")}}}, rng);
  expect_canonical_under_mutation(EcdsaDkgMessage{EcdsaDkgMessage::AuxInfoRound{"w", "", 1, 0, {9, 9}}}, rng);
  expect_canonical_under_mutation(
      EcdsaPresignMessage{EcdsaPresignMessage::PresignRound{"s", "w", "", 1, 0, 2, {7}}}, rng);
  // A heartbeat fits here although it has no variant, since this helper needs only a codec and a
  // default value.
  expect_canonical_under_mutation(HeartbeatMessage{"p", 1, 0, "2.4.4"}, rng);
}

}  // namespace
