/*
 * Checks the text and binary encodings, multiaddrs, keys, peer ids, signed peer records and
 * message ids against fixed vectors and by round trip. Tables drive the varint and multiaddr
 * cases, and lists of malformed input check that decoders return an error. The message id tests at
 * the end compare the production hash with a slow second implementation kept here.
 */
#include <gtest/gtest.h>

#include "libs/base/hex.h"
#include "libs/p2p/identity.h"
#include "libs/p2p/multiaddr.h"
#include "libs/p2p/multiformats.h"

namespace p2p {
namespace {

Bytes hex(std::string_view s) { return base::from_hex(s).value(); }

struct VarintCase {
  std::uint64_t value;
  std::string_view hex;
};
// The examples of multiformats/unsigned-varint.
constexpr VarintCase kVarints[] = {
    {1, "01"}, {127, "7f"}, {128, "8001"}, {255, "ff01"}, {300, "ac02"}, {16384, "808001"},
    {(1ull << 63) - 1, "ffffffffffffffff7f"},  // the largest value 9 bytes allow
};

// Besides the value, this checks that decoding leaves the view empty, which callers reading
// several fields in a row depend on.
TEST(Varint, SpecExamplesRoundTrip) {
  for (const auto& c : kVarints) {
    EXPECT_EQ(base::to_hex(encode_varint(c.value)), c.hex);
    Bytes b = hex(c.hex);
    ByteView in = b;
    auto v = read_varint(in);
    ASSERT_TRUE(v) << c.hex;
    EXPECT_EQ(v.value(), c.value);
    EXPECT_TRUE(in.empty());
  }
}

TEST(Varint, RefusesNonMinimalOverlongAndTruncated) {
  // In turn: a needless zero group, a ninth byte that still announces another, a continuation bit
  // with nothing after it, and no input at all.
  for (auto bad : {"8100", "ffffffffffffffffff01", "80", ""}) {
    Bytes b = hex(bad);
    ByteView in = b;
    EXPECT_FALSE(read_varint(in)) << bad;
  }
}

// Leading zero bytes need their own case because they vanish from the number and survive only as
// '1' characters.
TEST(Base58, KnownValuesAndLeadingZeros) {
  EXPECT_EQ(base58_encode(base::as_bytes("Hello World!")), "2NEpo7TZRRrLZSi2U");
  EXPECT_EQ(base58_encode(hex("00000f")), "11G");
  EXPECT_EQ(base58_encode({}), "");
  EXPECT_EQ(base58_decode("11G").value(), hex("00000f"));
  EXPECT_FALSE(base58_decode("0OIl"));  // characters outside the alphabet
}

struct AddrCase {
  std::string_view text;
  std::string_view hex;  // binary form; empty when not checked
};
// In the first row 04 is ip4, 7f000001 the address, 06 tcp and 0fa1 port 4001 in big-endian order.
// Codes are varints, so udp (273) takes two bytes, 9102, and quic-v1 (461) is cd03 with no
// argument after it.
constexpr AddrCase kAddrs[] = {
    {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
    {"/ip4/1.2.3.4/udp/1234/quic-v1", "0401020304910204d2cd03"},
    {"/ip6/::1/tcp/9000", "2900000000000000000000000000000001062328"},
    {"/dns4/example.com/tcp/443", ""},
    {"/dnsaddr/bootstrap.libp2p.io", ""},
    {"/ip4/127.0.0.1/tcp/9000/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit", ""},
    {"/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N", ""},
};

TEST(Multiaddr, TextAndBinaryRoundTrip) {
  for (const auto& c : kAddrs) {
    auto m = Multiaddr::parse(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error();
    EXPECT_EQ(m->to_string(), c.text);
    auto back = Multiaddr::from_bytes(m->to_bytes());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back.value(), m.value());
    if (!c.hex.empty()) {
      EXPECT_EQ(base::to_hex(m->to_bytes()), c.hex) << c.text;
    }
  }
}

TEST(Multiaddr, RefusesMalformed) {
  // Covers a missing leading slash, an octet and a port out of range, a missing argument, an
  // unknown protocol, an empty component, text that is not base58 and a port with trailing
  // letters.
  for (auto bad : {"", "ip4/1.2.3.4", "/ip4/256.0.0.1", "/tcp/70000", "/tcp", "/foo/1", "/ip4/1.2.3.4//tcp/1",
                   "/p2p/notbase58!", "/tcp/12a"}) {
    EXPECT_FALSE(Multiaddr::parse(bad)) << bad;
  }
  // Binary: truncated ip4, length beyond the input, unknown code, a dns4 or dnsaddr name holding
  // '/' (its text would name other components: "/dns4/a/tcp/1").
  for (auto bad : {"047f00", "3505abc", "ff7f", "3607612f7463702f31", "38032f2f2f"}) {
    // An odd number of hex digits is padded with one zero: "3505abc" becomes 35 05 ab c0, a dns
    // name that claims five bytes and has two.
    auto b = base::from_hex(std::string(bad) + (std::string_view(bad).size() % 2 ? "0" : ""));
    if (b) {
      EXPECT_FALSE(Multiaddr::from_bytes(b.value())) << bad;
    }
  }
}

TEST(Multiaddr, IpfsIsTheOldNameOfP2p) {
  // Parsing accepts the old name but stores the p2p code, so the text printed back differs from
  // the text read.
  auto m = Multiaddr::parse("/ipfs/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->to_string(), "/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
}

// The Ed25519 vector of peer-ids.md.
constexpr std::string_view kEd25519Private =
    "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8be8fd4b47bf3d3b3"
    "4b871c3cacf6010f0e42d474fce27e";
// 08 01 is the key type field, 12 20 announces 32 bytes, and the key itself follows. The same 32
// bytes end the private vector above.
constexpr std::string_view kEd25519Public = "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";

TEST(Identity, SpecKeyVectorLoadsAndRoundTrips) {
  auto id = Identity::from_protobuf(hex(kEd25519Private));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(base::to_hex(id->public_key().to_protobuf()), kEd25519Public);
  auto back = id->to_protobuf();
  EXPECT_EQ(base::to_hex(back.expose()), kEd25519Private);
  EXPECT_EQ(id->peer_id().bytes().size(), 38u);  // 00 24 ‖ 36-byte protobuf key
  EXPECT_TRUE(id->peer_id().to_base58().starts_with("12D3KooW"));
  EXPECT_EQ(id->peer_id().to_base58().size(), 52u);
  auto sig = id->sign(base::as_bytes("m"));
  EXPECT_TRUE(id->public_key().verify(base::as_bytes("m"), sig));
  EXPECT_FALSE(id->public_key().verify(base::as_bytes("n"), sig));
}

TEST(Identity, RefusesMismatchedPublicHalf) {
  Bytes b = hex(kEd25519Private);
  // The last byte belongs to the public key stored after the private seed, so the two halves no
  // longer match.
  b.back() ^= 1;
  EXPECT_FALSE(Identity::from_protobuf(b));
  // One byte fewer than the 64 (hex 40) that the length field declares.
  EXPECT_FALSE(Identity::from_protobuf(Bytes(b.begin(), b.end() - 1)));
}

TEST(PeerId, SpecExamplesParse) {
  auto ed = PeerId::parse("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ASSERT_TRUE(ed) << ed.error();
  EXPECT_EQ(ed->to_base58(), "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  // An id starting 12D3KooW embeds the whole public key, so it can be recovered from the id alone.
  EXPECT_TRUE(ed->public_key().has_value());

  auto rsa = PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(rsa) << rsa.error();
  EXPECT_FALSE(rsa->public_key().has_value());  // hashed, so the key must come from elsewhere

  auto cid = PeerId::parse("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ASSERT_TRUE(cid) << cid.error();
  // 0x12 is the sha2-256 multihash code, so the CID's own prefix is gone and only the multihash is
  // kept.
  EXPECT_EQ(cid->bytes()[0], 0x12);
  // The CID and base58 forms name the same multihash.
  EXPECT_EQ(PeerId::parse(cid->to_base58()).value(), cid.value());
}

TEST(PeerId, GeneratedKeyRoundTripsThroughText) {
  auto id = Identity::generate();
  auto text = id.peer_id().to_base58();
  auto parsed = PeerId::parse(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed.value(), id.peer_id());
  EXPECT_EQ(parsed->public_key().value(), id.public_key());
}

// The wrong-domain check runs while the envelope is still intact; after the byte is flipped, a
// failure would no longer show that the domain matters.
TEST(Envelope, PeerRecordSealsAndOpens) {
  auto id = Identity::generate();
  auto addr = Multiaddr::parse("/ip4/127.0.0.1/tcp/1").value();
  auto env = make_peer_record(id, 7, {addr});
  auto rec = open_peer_record(env);
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(rec->peer, id.peer_id());
  EXPECT_EQ(rec->seq, 7u);
  ASSERT_EQ(rec->addrs.size(), 1u);
  EXPECT_EQ(rec->addrs[0], addr);
  // Under another domain the same envelope does not verify.
  EXPECT_FALSE(open_envelope(env, "libp2p-other"));
  env[env.size() - 1] ^= 1;  // the signature is the last field
  EXPECT_FALSE(open_peer_record(env));
}

}  // namespace
}  // namespace p2p

#include "libs/p2p/message_id.h"

namespace p2p {
namespace {

TEST(MessageId, SipHash13VectorsAndByteOrder) {
  EXPECT_EQ(siphash13_zero_key({}), 0xd1fba762150c532cull);  // the reference value for no input
  // Splitting the input differently must not change the hash.
  Bytes all(23);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  ByteView v = all;
  // The cuts at 5 and 14 fall inside the first and second 8-byte words, so both must be assembled
  // from two parts.
  EXPECT_EQ(siphash13_zero_key({v}), siphash13_zero_key({v.first(5), v.subspan(5, 9), v.subspan(14)}));
  // The id is the hash written big-endian, fed u64 LE length then bytes.
  Bytes len0(8, 0);
  // Empty data still contributes its eight-byte length of zero, and an empty author adds nothing,
  // so these eight bytes are the whole hash input.
  auto h = siphash13_zero_key({len0});
  auto id = committee_message_id({}, {});
  ASSERT_EQ(id.size(), 8u);
  EXPECT_EQ(id[0], static_cast<std::uint8_t>(h >> 56));
  EXPECT_EQ(id[7], static_cast<std::uint8_t>(h));
  auto author = Identity::generate().peer_id().bytes();
  // The author is part of the hash, so equal data from different authors gets different ids.
  EXPECT_NE(committee_message_id(base::as_bytes("x"), author), committee_message_id(base::as_bytes("x"), {}));
}

// SipHash-1-3 one byte at a time, straight from its definition: the oracle for the word-at-a-time
// hash, whose input arrives in parts that split words anywhere.
std::uint64_t siphash13_bytewise(ByteView in) {
  // SipHash XORs its key into these four constants; with a zero key they are the starting state as
  // they stand.
  std::uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull, v2 = 0x6c7967656e657261ull,
                v3 = 0x7465646279746573ull;
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  // One round for each message word, the 1 in SipHash-1-3. The word goes into v3 before the round
  // and into v0 after it.
  auto block = [&](std::uint64_t m) { v3 ^= m; round(); v0 ^= m; };
  std::size_t i = 0;
  for (; i + 8 <= in.size(); i += 8) {
    std::uint64_t m = 0;
    // Goes from the highest byte down so that the word is read as little-endian whatever the host
    // order.
    for (int k = 7; k >= 0; --k) m = (m << 8) | in[i + static_cast<std::size_t>(k)];
    block(m);
  }
  // The last word is hashed even when no bytes are left over. Its top byte is the length modulo
  // 256, so 257 bytes give 01 there, with the one remaining byte at the bottom.
  std::uint64_t last = static_cast<std::uint64_t>(in.size() & 0xff) << 56;
  for (std::size_t k = 0; i + k < in.size(); ++k) last |= static_cast<std::uint64_t>(in[i + k]) << (8 * k);
  block(last);
  // Finalization: the constant marks the end of input, and three rounds follow, the 3 in the name.
  v2 ^= 0xff;
  round(); round(); round();
  return v0 ^ v1 ^ v2 ^ v3;
}

TEST(MessageId, SipHash13MatchesTheBytewiseDefinitionForEveryLengthAndSplit) {
  Bytes all(300);
  // 131 is odd, so any 256 consecutive bytes all differ, and a swapped or repeated byte changes
  // the input.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 131 + 7);
  // The lengths sit on both sides of word boundaries and of 256, where the length byte wraps to
  // zero.
  for (std::size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 255, 256, 257, 300}) {
    ByteView v = ByteView(all).first(len);
    const auto want = siphash13_bytewise(v);
    EXPECT_EQ(siphash13_zero_key({v}), want) << len;
    // Short inputs try every pair of cuts. Longer ones step by 7 and 11, which are odd, so the
    // cuts still move through different offsets within a word. The empty second part checks that a
    // part without bytes changes nothing.
    for (std::size_t a = 0; a <= len; a += (len > 20 ? 7 : 1))
      for (std::size_t b = a; b <= len; b += (len > 20 ? 11 : 1))
        ASSERT_EQ(siphash13_zero_key({v.first(a), {}, v.subspan(a, b - a), v.subspan(b)}), want) << len << " " << a << " " << b;
  }
}

}  // namespace
}  // namespace p2p
