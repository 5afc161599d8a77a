/*
 * Checks how a message becomes the 32 signed bytes, then walks the refusals of the combine and
 * issue calls by their error texts. Each refusal is asserted to be an error before its text is
 * read.
 */
#include "src/ecdsa/online_sign.h"

#include <gtest/gtest.h>

#include "libs/base/hex.h"
#include "libs/ec/keccak.h"

namespace tallowmar::ecdsa {
namespace {

// A digest is signed as it is; one byte more or less and it is a message, hashed with Keccak-256.
TEST(EcdsaMessageHash, ThirtyTwoBytesAreTheDigestItself) {
  for (std::size_t n : {0u, 31u, 32u, 33u}) {
    std::vector<std::uint8_t> m(n, 0x61);
    const auto got = message_hash(m);
    const auto want = n == 32 ? std::vector<std::uint8_t>(m) : [&] {
      auto k = ec::keccak256(m);
      return std::vector<std::uint8_t>(k.begin(), k.end());
    }();
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), want) << n << " bytes";
  }
  // A fixed digest for the empty message, so this check does not lean on the ec::keccak256 call
  // that the loop compares against.
  EXPECT_EQ(base::to_hex(message_hash({})), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
}

TEST(EcdsaCombine, RefusesWhatCannotBeASignature) {
  const std::vector<std::uint8_t> g = *base::from_hex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  const Bytes32 hash{};
  auto empty = combine_partial_signatures({}, g, hash);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "No partial signatures to combine");
  // Both fields are 64 hex digits, so this partial gets past parsing and later cases fail for the
  // reason they name.
  const std::string fine = R"({"r":")" + std::string(64, '1') + R"(","sigma":")" + std::string(64, '2') + R"("})";
  // The index in the error counts from zero: the good partial is 0, the broken one 1.
  auto bad_second = combine_partial_signatures({fine, "{"}, g, hash);
  ASSERT_FALSE(bad_second);
  EXPECT_TRUE(bad_second.error().starts_with("Failed to deserialize partial sig 1: ")) << bad_second.error();
  auto wrong = combine_partial_signatures({fine, fine}, g, hash);  // parses, but is nobody's signature
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Failed to combine partial signatures — possible signer misbehavior");
  auto bad_presig = issue_partial_signature("not json", hash);
  ASSERT_FALSE(bad_presig);
  EXPECT_TRUE(bad_presig.error().starts_with("Failed to deserialize presignature: ")) << bad_presig.error();
}

}  // namespace
}  // namespace tallowmar::ecdsa
