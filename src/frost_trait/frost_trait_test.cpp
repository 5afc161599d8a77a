/*
 * Checks addresses against known Ethereum values, the committee numbering, and the identifier and
 * error behaviour of both FROST suites.
 */
#include <gtest/gtest.h>

#include "libs/base/hex.h"
#include "libs/ec/secp256k1.h"
#include "src/frost_trait/committee.h"
#include "src/frost_trait/suite.h"

namespace tallowmar::frost_trait {
namespace {

// The public key of private key 1 is the generator itself. Its compressed and uncompressed forms
// must give one address, since both are expanded to the same point before hashing.
TEST(FrostTraitAddress, Secp256k1MatchesEthereumForKeyOne) {
  const auto g = ec::secp256k1::Point::generator();
  const auto compressed = *g.to_bytes();
  const auto full = *g.to_uncompressed();
  auto a = derive_chain_address(compressed, CurveType::Secp256k1);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf");
  auto b = derive_chain_address(full, CurveType::Secp256k1);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, *a);
}

TEST(FrostTraitAddress, Secp256k1KeyTwoChecksum) {
  // Private key 2's address, as ethers' computeAddress writes it.
  const auto p = ec::secp256k1::Point::mul_base(ec::secp256k1::Scalar::from_u64(2));
  auto a = derive_chain_address(*p.to_bytes(), CurveType::Secp256k1);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "0x2B5AD5c4795c026514f8317c7a215E218DcCD6cF");
}

TEST(FrostTraitAddress, MalformedKeysAreErrorsNotAddresses) {
  std::vector<std::uint8_t> bad(33, 0x11);
  // A tag of 1 matches neither accepted form, so the key is refused before any point arithmetic.
  bad[0] = 1;
  auto r = derive_chain_address(bad, CurveType::Secp256k1);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Failed to parse compressed secp256k1 pubkey (33 bytes)"), std::string::npos);
  std::vector<std::uint8_t> off_curve(33, 0xff);
  // The tag 02 passes the shape check, but an x of 32 bytes of 0xff is larger than the field
  // prime, so the failure comes from the point parser with its other message.
  off_curve[0] = 2;
  auto o = derive_chain_address(off_curve, CurveType::Secp256k1);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), "Failed to decompress secp256k1 public key");
  EXPECT_FALSE(derive_chain_address({}, CurveType::Secp256k1));
  EXPECT_FALSE(derive_chain_address(std::vector<std::uint8_t>(31, 1), CurveType::Ed25519));
}

TEST(FrostTraitAddress, Ed25519IsRawHex) {
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  auto a = derive_chain_address(key, CurveType::Ed25519);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "0x" + base::to_hex(key));
  // Two characters of "0x" plus 64 hex digits.
  EXPECT_EQ(a->size(), 66u);
  // A leading zero byte makes 33 bytes; it is dropped, so the address must equal that of the bare
  // key.
  std::vector<std::uint8_t> padded{0};
  padded.insert(padded.end(), key.begin(), key.end());
  EXPECT_EQ(*derive_chain_address(padded, CurveType::Ed25519), *a);
}

TEST(FrostTraitPeerMap, SortsBytewiseAndRefusesDuplicates) {
  std::vector<std::string> c{"b", "a", "Qz", "c"};
  auto m = build_peer_map(c);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size, 4);
  // "Qz" comes first because upper-case letters have lower byte values than lower-case ones; the
  // order is Qz, a, b, c, numbered 1 to 4.
  EXPECT_EQ(Secp256k1Suite::identifier_to_u16(m->ids.at("Qz")), 1);
  EXPECT_EQ(Secp256k1Suite::identifier_to_u16(m->ids.at("a")), 2);
  EXPECT_EQ(Secp256k1Suite::identifier_to_u16(m->ids.at("c")), 4);
  std::vector<std::string> dup{"a", "b", "a"};
  EXPECT_FALSE(build_peer_map(dup));
  EXPECT_FALSE(build_peer_map(std::vector<std::string>{}));
}

// Runs the same checks on either suite; S supplies the conversions and its own error prefix.
template <class S>
void identifiers_round_trip() {
  auto zero = S::try_identifier_from_u16(0);
  // Zero is refused, which is why committee numbering starts at 1.
  ASSERT_FALSE(zero);
  // rfind with start position 0 can match just at the beginning, so this is a prefix test.
  EXPECT_EQ(zero.error().rfind(std::string(S::kIdentifierFailed) + "0: ", 0), 0u);
  // The values include both sides of the one-byte limit (255, 256) and the 16-bit maximum, where a
  // byte-order or truncation mistake would show.
  for (std::uint32_t n : {1u, 2u, 255u, 256u, 4097u, 65535u}) {
    auto id = S::try_identifier_from_u16(static_cast<std::uint16_t>(n));
    ASSERT_TRUE(id);
    EXPECT_EQ(S::identifier_to_u16(*id), n);
  }
}
TEST(FrostTraitSuite, IdentifiersRoundTrip) {
  identifiers_round_trip<Secp256k1Suite>();
  identifiers_round_trip<Ed25519Suite>();
}

TEST(FrostTraitSuite, ErrorTextsCarryTheSuitePrefix) {
  auto id = *Ed25519Suite::try_identifier_from_u16(1);
  // The final argument of 0 makes part 1 fail in both suites, which exposes the prefix each puts
  // before the error.
  auto r = Ed25519Suite::dkg_part1(id, 3, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Ed25519 DKG part1 failed: ", 0), 0u);
  auto s = Secp256k1Suite::dkg_part1(*Secp256k1Suite::try_identifier_from_u16(1), 3, 0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind("DKG part1 failed: ", 0), 0u);
}

}  // namespace
}  // namespace tallowmar::frost_trait
