/*
 * Checks that the signer built from a cloned wallet reports the same address and produces the same
 * signature bytes as the wallet itself.
 */
#include "src/crypto/tx_signer.h"

#include <gtest/gtest.h>

namespace tallowmar::crypto {
namespace {

TEST(TxSigner, SignsAsTheNodeWalletDoes) {
  auto wallet = NodeWallet::generate();
  auto signer = make_tx_signer(wallet.clone());
  EXPECT_EQ(signer->address(), wallet.address());
  ec::Hash32 hash{};
  hash.fill(0x42);
  // The two signatures are made separately, so the comparison relies on signing being
  // deterministic.
  auto ours = wallet.sign_hash(hash);
  auto theirs = signer->sign_hash(hash);
  ASSERT_TRUE(ours && theirs);
  EXPECT_TRUE(std::equal(ours->r.begin(), ours->r.end(), theirs->begin()));
  EXPECT_TRUE(std::equal(ours->s.begin(), ours->s.end(), theirs->begin() + 32));
  EXPECT_EQ((*theirs)[64], ours->recovery_id);
}

}  // namespace
}  // namespace tallowmar::crypto
