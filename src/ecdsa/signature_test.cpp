/*
 * Tests signature formatting and address recovery against libsecp256k1 used directly as an oracle.
 * Keys come from hashed seeds or fixed bytes, the library signs, and the resulting r and s go
 * through the code under test, both as signed and with s negated. The output is then compared with
 * the oracle's values and recovered again by the library. Signing uses the library's default nonce
 * function without extra data, which is deterministic, so each run sees the same signatures.
 */
#include "src/ecdsa/signature.h"

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <string>

#include "libs/base/hex.h"
#include "libs/ec/keccak.h"
#include "src/crypto/secp.h"

namespace tallowmar::ecdsa {
namespace {

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns one.
Bytes32 b32(std::string_view hex) {
  Bytes32 out{};
  EXPECT_TRUE(base::from_hex_into(hex, out));
  return out;
}

// (n - 1) / 2 and the value after it add up to n, so each is the negation of the other: the exact
// boundary between low and high s.
const Bytes32 kHalf = b32("7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0");
const Bytes32 kHalfPlus1 = b32("7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a1");
const Bytes32 kN = b32("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
const Bytes32 kNMinus1 = b32("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140");
const Bytes32 kOne = b32("0000000000000000000000000000000000000000000000000000000000000001");

// Covers both sides of the boundary and both ends of the valid range 1..n-1.
TEST(RecoverableLowS, NormalisationTable) {
  struct Case {
    const char* why;
    Bytes32 in, out;
  };
  const Case cases[] = {
      {"half order stays", kHalf, kHalf},
      {"half order + 1 becomes half order", kHalfPlus1, kHalf},
      {"n - 1 becomes 1", kNMinus1, kOne},
      {"1 stays", kOne, kOne},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_low_s(c.in), c.out) << c.why;
}

struct Key {
  std::vector<std::uint8_t> compressed, uncompressed;
  Bytes32 secret;
};

// The Keccak-256 digest of the seed serves directly as the secret scalar. It has to lie in 1..n-1,
// which the key creation below checks.
Key make_key(std::string_view seed) {
  Key k;
  auto h = ec::keccak256(seed);
  std::copy(h.begin(), h.end(), k.secret.begin());
  secp256k1_pubkey pub;
  EXPECT_TRUE(secp256k1_ec_pubkey_create(crypto::secp_context(), &pub, k.secret.data()));
  std::array<std::uint8_t, 65> buf{};
  // The length is read as the buffer size and overwritten with the number of bytes written, so it
  // has to be set again before the larger encoding.
  std::size_t len = 33;
  secp256k1_ec_pubkey_serialize(crypto::secp_context(), buf.data(), &len, &pub, SECP256K1_EC_COMPRESSED);
  k.compressed.assign(buf.begin(), buf.begin() + 33);
  len = 65;
  secp256k1_ec_pubkey_serialize(crypto::secp_context(), buf.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  k.uncompressed.assign(buf.begin(), buf.end());
  return k;
}

// Signs with libsecp256k1 (always low s) and returns (r, s, recid).
std::tuple<Bytes32, Bytes32, int> oracle_sign(const Key& key, const Bytes32& hash) {
  // The null nonce function selects the library's default, and the last null adds no extra
  // entropy.
  secp256k1_ecdsa_recoverable_signature sig;
  EXPECT_TRUE(secp256k1_ecdsa_sign_recoverable(crypto::secp_context(), &sig, hash.data(), key.secret.data(),
                                               nullptr, nullptr));
  std::array<std::uint8_t, 64> rs{};
  int recid = -1;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(crypto::secp_context(), rs.data(), &recid, &sig);
  Bytes32 r{}, s{};
  std::copy(rs.begin(), rs.begin() + 32, r.begin());
  std::copy(rs.begin() + 32, rs.end(), s.begin());
  return {r, s, recid};
}

// s → n − s: the other, equally valid signature that chains refuse.
Bytes32 negate(const Bytes32& s) {
  Bytes32 out{};
  int borrow = 0;
  // Byte-wise n - s with a borrow, kept separate from normalize_low_s so that the test does not
  // rely on the code it checks. For s = 1 only the last byte changes, from 0x41 to 0x40.
  for (int i = 31; i >= 0; --i) {
    int d = int{kN[i]} - int{s[i]} - borrow;
    borrow = d < 0;
    out[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
  }
  return out;
}

Bytes32 hash_of(std::string_view text) { return ec::keccak256(text); }

// Each message gives four calls: s low or high, with the group key compressed or uncompressed. All
// four must produce the same 65 bytes.
TEST(RecoverableFormat, ValidSignaturesRecoverToTheGroupKey) {
  const Key key = make_key("group key");
  int seen_v[2] = {0, 0};
  for (int i = 0; i < 24; ++i) {
    const Bytes32 hash = hash_of("message " + std::to_string(i));
    auto [r, s, recid] = oracle_sign(key, hash);
    for (bool high : {false, true}) {
      const Bytes32 s_in = high ? negate(s) : s;
      for (const auto* pk : {&key.compressed, &key.uncompressed}) {
        auto out = format_ecdsa_signature(r, s_in, hash, *pk);
        ASSERT_TRUE(out) << out.error();
        EXPECT_TRUE(std::equal(r.begin(), r.end(), out->begin()));
        EXPECT_TRUE(std::equal(s.begin(), s.end(), out->begin() + 32)) << "s must come out low";
        // Also holds for the high input. Negating s flips the recovery id, but formatting negates
        // it back before searching, so the oracle's id for the low s applies again.
        EXPECT_EQ((*out)[64], 27 + recid);
        // Independent check: libsecp256k1 recovers the key from the 65 bytes.
        secp256k1_ecdsa_recoverable_signature sig;
        ASSERT_TRUE(secp256k1_ecdsa_recoverable_signature_parse_compact(crypto::secp_context(), &sig, out->data(),
                                                                        (*out)[64] - 27));
        secp256k1_pubkey rec;
        ASSERT_TRUE(secp256k1_ecdsa_recover(crypto::secp_context(), &rec, &sig, hash.data()));
        std::array<std::uint8_t, 33> c{};
        std::size_t len = 33;
        secp256k1_ec_pubkey_serialize(crypto::secp_context(), c.data(), &len, &rec, SECP256K1_EC_COMPRESSED);
        EXPECT_TRUE(std::equal(c.begin(), c.end(), key.compressed.begin()));
      }
    }
    // Two slots suffice: ids 2 and 3 need a nonce point whose x is at least n, a chance of about
    // 2^-128.
    ++seen_v[recid];
  }
  // 24 random nonces hit both recovery ids with overwhelming probability; both paths are exercised.
  EXPECT_GT(seen_v[0], 0);
  EXPECT_GT(seen_v[1], 0);
}

TEST(RecoverableFormat, RefusalTable) {
  const Key key = make_key("group key");
  const Key other = make_key("other key");
  const Bytes32 hash = hash_of("payload");
  auto [r, s, recid] = oracle_sign(key, hash);
  // A valid signature over the same hash by the other key. It passes the range checks and fails
  // only because it recovers to a different address.
  auto [r2, s2, recid2] = oracle_sign(other, hash);
  const Bytes32 zero{};
  struct Case {
    const char* why;
    Bytes32 r, s, hash;
    std::vector<std::uint8_t> key;
    std::string error_prefix;
  };
  const std::string no_recovery =
      "Could not find valid recovery ID — signature does not recover to group public key";
  // Drops the prefix byte, leaving the bare x coordinate.
  const std::vector<std::uint8_t> key32(key.compressed.begin() + 1, key.compressed.end());
  auto hybrid = key.uncompressed;
  // The hybrid prefix is 0x06 for an even y and 0x07 for an odd one, and the last byte of y gives
  // the parity. The encoding is therefore one libsecp256k1 itself would parse, so the refusal has
  // to come from the form check in front of it.
  hybrid[0] = 0x06 | (key.uncompressed[64] & 1);
  // Each row spoils one input of an otherwise good call, so the error prefix shows which check
  // refused it. The r = n row is the first value out of range, and s = 0 stays 0 through
  // normalisation.
  const Case cases[] = {
      {"signed by another key", r2, s2, hash, key.compressed, no_recovery},
      {"over another hash", r, s, hash_of("other payload"), key.compressed, no_recovery},
      {"r = 0", zero, s, hash, key.compressed, "Invalid ECDSA signature: "},
      {"s = 0", r, zero, hash, key.compressed, "Invalid ECDSA signature: "},
      {"r = n", kN, s, hash, key.compressed, "Invalid ECDSA signature: "},
      {"32-byte key", r, s, hash, key32, "Invalid group public key: "},
      {"empty key", r, s, hash, {}, "Invalid group public key: "},
      {"hybrid encoding", r, s, hash, hybrid, "Invalid group public key: "},
      {"compressed key with a bad prefix", r, s, hash,
       [&] {
         auto k = key.compressed;
         k[0] = 0x05;
         return k;
       }(),
       "Invalid group public key: "},
  };
  for (const auto& c : cases) {
    auto out = format_ecdsa_signature(c.r, c.s, c.hash, c.key);
    ASSERT_FALSE(out) << c.why;
    // Only the prefix is compared, because the text after it names the particular fault or length.
    EXPECT_TRUE(out.error().starts_with(c.error_prefix)) << c.why << ": " << out.error();
  }
}

TEST(RecoverableAddress, GeneratorPointAddress) {
  // The curve's generator is the public key of secret 1, so its address is a well-known fixed
  // value that does not depend on the helpers here.
  auto g = base::from_hex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  ASSERT_TRUE(g);
  auto addr = pubkey_to_eth_address(*g);
  ASSERT_TRUE(addr) << addr.error();
  EXPECT_EQ(base::to_hex(*addr), "7e5f4552091a69125d5dfcb7b8c2659029395bdf");
  const Key key = make_key("group key");
  auto a = pubkey_to_eth_address(key.compressed);
  auto b = pubkey_to_eth_address(key.uncompressed);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

}  // namespace
// recover_eth_address takes exactly the form format_ecdsa_signature writes.
TEST(RecoverableAddress, RecoversOnlyTheCanonicalForm) {
  std::array<std::uint8_t, 32> key{};
  // Starts with 0x21, well below the first byte of n, so the repeated byte is a valid secret key.
  key.fill(0x21);
  Bytes32 hash{};
  hash.fill(0x9c);
  secp256k1_pubkey pub;
  ASSERT_EQ(secp256k1_ec_pubkey_create(crypto::secp_context(), &pub, key.data()), 1);
  std::array<std::uint8_t, 33> compressed{};
  std::size_t len = compressed.size();
  secp256k1_ec_pubkey_serialize(crypto::secp_context(), compressed.data(), &len, &pub, SECP256K1_EC_COMPRESSED);
  secp256k1_ecdsa_recoverable_signature rs;
  ASSERT_EQ(secp256k1_ecdsa_sign_recoverable(crypto::secp_context(), &rs, hash.data(), key.data(), nullptr, nullptr), 1);
  // The library writes r and s into the first 64 bytes; the last one is left for v.
  std::array<std::uint8_t, 65> sig{};
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(crypto::secp_context(), sig.data(), &recid, &rs);
  sig[64] = static_cast<std::uint8_t>(27 + recid);
  auto expected = pubkey_to_eth_address(compressed);
  ASSERT_TRUE(expected);
  auto got = recover_eth_address(sig, hash);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, *expected);

  auto high_s = sig;  // n − s: the same signature in the form chains refuse
  Bytes32 s{};
  std::copy(sig.begin() + 32, sig.begin() + 64, s.begin());
  Bytes32 order_minus{};
  const Bytes32 n = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
                     0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
  int borrow = 0;
  // The borrow ends at 0 because s lies in 1..n-1.
  for (int i = 31; i >= 0; --i) {
    int d = int{n[i]} - int{s[i]} - borrow;
    borrow = d < 0;
    order_minus[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
  }
  std::copy(order_minus.begin(), order_minus.end(), high_s.begin() + 32);
  // Negating s corresponds to negating the nonce point, which flips the parity of its y and with
  // it the recovery id. With the id flipped too, this signature would recover to the same key, so
  // the high s is the only reason to refuse it.
  high_s[64] = static_cast<std::uint8_t>(27 + (1 - recid));
  auto other_v = sig;
  // Well-formed in every field, but the id selects the other nonce point, so the form checks let
  // it through.
  other_v[64] = static_cast<std::uint8_t>(27 + (1 - recid));
  auto v_zero = sig;
  // Carries the bare id 0 or 1 instead of 27 or 28.
  v_zero[64] = static_cast<std::uint8_t>(recid);
  EXPECT_FALSE(recover_eth_address(high_s, hash));
  EXPECT_FALSE(recover_eth_address(v_zero, hash));
  // r and s without the v byte.
  EXPECT_FALSE(recover_eth_address(std::span(sig).first(64), hash));
  auto wrong = recover_eth_address(other_v, hash);  // another key, never the signer's
  // Either outcome is accepted: recovery may fail, or succeed with a different address.
  EXPECT_TRUE(!wrong || *wrong != *expected);
}

}  // namespace tallowmar::ecdsa
