#include "src/settlement/settlement.h"

#include <gtest/gtest.h>

#include "libs/base/hex.h"

namespace tallowmar::settlement {
namespace {

Intent intent(std::string from, std::string to, u128 amount = 5) { return {{}, std::move(from), std::move(to), "ethereum", amount, {}}; }

TEST(Settlement, IntentStringAndHash) {
  // Independent answer: ethers.keccak256(toUtf8Bytes("w-owned:w-payee:ethereum:5::1760000000")).
  const auto s = intent_string("w-owned", "w-payee", "ethereum", *engines::parse_u128("+005"), "", 1760000000);
  EXPECT_EQ(s, "w-owned:w-payee:ethereum:5::1760000000");
  EXPECT_EQ(base::to_hex(intent_hash(s)), "6a3580f34b807aa5e84df968fd7a369b7ca5d599180094f7b134d19a756e786f");
}

TEST(Settlement, RefusalsAndCycleOne) {
  std::int64_t now = 1700000000;
  SettlementEngine e(100, [&] { return now; });
  ASSERT_TRUE(e.current_cycle());
  EXPECT_EQ(e.current_cycle()->cycle_id, 1u);
  EXPECT_EQ(e.current_cycle()->status.text(), "open");
  EXPECT_EQ(e.submit_intent(intent("a", "a")).error(), "Sender and recipient cannot be the same wallet");
  EXPECT_EQ(e.submit_intent(intent("a", "b", 0)).error(), "Intent amount must be greater than zero");
  auto ok = e.submit_intent(intent("a", "A"));  // ids differ in case only: different wallets
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->cycle_id, 1u);
  EXPECT_FALSE(ok->closed);
  EXPECT_EQ(e.current_cycle()->intent_count, 1u);
  EXPECT_EQ(e.find_cycle(1), &*e.current_cycle());
  EXPECT_EQ(e.find_cycle(2), nullptr);
}

TEST(Settlement, AFullCycleClosesIntoHistoryAndTheNextOpens) {
  std::int64_t now = 1700000000;
  SettlementEngine e(100, [&] { return now; }, 3);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(e.submit_intent(intent("a", "b"))->cycle_id, 1u);
  // A refused intent does not close the full cycle.
  EXPECT_EQ(e.submit_intent(intent("a", "a")).error(), "Sender and recipient cannot be the same wallet");
  EXPECT_TRUE(e.history().empty());
  now += 60;
  auto fourth = e.submit_intent(intent("a", "b"));
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->cycle_id, 2u);
  ASSERT_TRUE(fourth->closed);
  EXPECT_EQ(fourth->closed->cycle_id, 1u);
  ASSERT_EQ(e.history().size(), 1u);
  const auto& closed = e.history().front();
  EXPECT_EQ(closed.status.text(), std::string("failed: ") + kClosedUnsettled);
  EXPECT_EQ(closed.intent_count, 3u);
  EXPECT_TRUE(closed.intents.empty());
  EXPECT_EQ(closed.closed_at, 1700000060u);
  EXPECT_EQ(e.current_cycle()->opened_at, 1700000060u);
  EXPECT_EQ(e.current_cycle()->intent_count, 1u);
  EXPECT_EQ(e.find_cycle(1), &closed);
}

TEST(Settlement, ClockBeforeTheEpoch) {
  SettlementEngine e(100, [] { return std::int64_t{-1}; });
  EXPECT_EQ(e.current_cycle()->opened_at, 0u);
}

}  // namespace
}  // namespace tallowmar::settlement
