/*
 * Checks the one-shot hash against fixed digests, then the incremental class against the same
 * digest for the same text.
 */
#include "libs/ec/keccak.h"

#include <gtest/gtest.h>

#include "libs/base/hex.h"

namespace {
TEST(Keccak, KnownDigests) {
  // Empty input and the EIP-712 domain type hash, both widely published.
  EXPECT_EQ(base::to_hex(ec::keccak256("")),
            "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(base::to_hex(ec::keccak256(
                "EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)")),
            "8b73c3c69bb8fe3d512ecc4cf759cc79239f7b179b0ffacaa9a75d522b39400f");
  // The text is split in mid-list across two chained updates; an update that lost or reordered
  // bytes would change the digest.
  ec::Keccak256 h;
  h.update("EIP712Domain(string name,string version,").update("uint256 chainId,address verifyingContract)");
  EXPECT_EQ(base::to_hex(h.finish()), "8b73c3c69bb8fe3d512ecc4cf759cc79239f7b179b0ffacaa9a75d522b39400f");
}
}  // namespace
