/*
 * Exercises SettlementEngine through its public calls under a clock the tests control, and
 * compares refusals by their exact text. The engine starts with cycle 1 open, and the tests file
 * intents into it until a content, capacity or share rule refuses one. The capacity and share
 * tests then look at the cycle again, since a refused intent must leave the count as it was. The
 * other tests pin the text an intent is hashed from and the opening time under a clock before
 * 1970.
 */
#include "src/settlement/settlement.h"

#include <gtest/gtest.h>

#include "libs/base/hex.h"

namespace tallowmar::settlement {
namespace {

// Leaves the first and last fields empty, so a test names only the wallets and, where it matters,
// the amount. The default of 5 passes the greater-than-zero check.
Intent intent(std::string from, std::string to, u128 amount = 5) { return {{}, std::move(from), std::move(to), "ethereum", amount, {}}; }

TEST(Settlement, IntentStringAndHash) {
  // Independent answer: ethers.keccak256(toUtf8Bytes("w-owned:w-payee:ethereum:5::1760000000")).
  const auto s = intent_string("w-owned", "w-payee", "ethereum", *engines::parse_u128("+005"), "", 1760000000);
  // The amount is printed from its parsed value, so "+005" comes out as 5. The empty argument
  // keeps its place, hence the two colons in a row before the timestamp.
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
  EXPECT_EQ(e.current_cycle()->intent_count, 1u);
  EXPECT_EQ(e.find_cycle(1), &*e.current_cycle());
  EXPECT_EQ(e.find_cycle(2), nullptr);
}

// A full cycle keeps what it accepted and refuses what comes next, whatever that is: the capacity
// check comes before the content checks, and no refusal moves the cycle on.
TEST(Settlement, AFullCycleRefusesNewcomersAndKeepsWhatItAccepted) {
  std::int64_t now = 1700000000;
  // The share is raised to the capacity of 3 because wallet a files every intent; a smaller share
  // would refuse it before the cycle is full.
  SettlementEngine e(100, [&] { return now; }, 3, /*share=*/3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(e.full());
    ASSERT_EQ(e.submit_intent(intent("a", "b", 10 + i))->cycle_id, 1u);
  }
  EXPECT_TRUE(e.full());
  struct Case {
    const char* why;
    Intent intent;
  } cases[] = {
      {"a valid intent", intent("a", "b")},
      {"same wallet", intent("a", "a")},
      {"zero amount", intent("a", "b", 0)},
  };
  for (auto& c : cases) {
    now += 60;
    auto refused = e.submit_intent(std::move(c.intent));
    ASSERT_FALSE(refused) << c.why;
    EXPECT_EQ(refused.error(), "Cycle 1 is full (3 intents max)") << c.why;
  }
  ASSERT_TRUE(e.current_cycle());
  EXPECT_EQ(e.current_cycle()->cycle_id, 1u);
  EXPECT_EQ(e.current_cycle()->status.text(), "open");
  EXPECT_FALSE(e.current_cycle()->closed_at);
  EXPECT_TRUE(e.history().empty());
  ASSERT_EQ(e.current_cycle()->intents.size(), 3u);
  EXPECT_EQ(e.current_cycle()->intent_count, 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(e.current_cycle()->intents[i].amount, static_cast<u128>(10 + i));
}

// No sender wallet and no client address files more than its share of a cycle; the newcomer past
// it is refused and nothing else changes, and everyone else still files.
TEST(Settlement, EachSenderAndClientFilesItsShareOfACycle) {
  // Capacity 16 without a share argument gives the default share: 16 / 8 = 2.
  SettlementEngine e(100, [] { return std::int64_t{1700000000}; }, 16);
  EXPECT_EQ(e.share(), 2u);  // an eighth
  struct Step {
    const char* why;
    const char* sender;
    const char* client;
    const char* refusal;  // nullptr: filed
  };
  // The steps run in order against one cycle, and a refused one uses up nothing: c is turned away
  // at an address that a and b have filled, then still files its own two.
  const Step steps[] = {
      {"a sender's first", "a", "10.0.0.1", nullptr},
      {"its second, from another address", "a", "10.0.0.2", nullptr},
      {"its third", "a", "10.0.0.3", "Cycle 1 holds 2 intents of sender wallet a (max 2 per sender wallet)"},
      {"another sender from a used address", "b", "10.0.0.1", nullptr},
      {"a third sender from that address", "c", "10.0.0.1", "Cycle 1 holds 2 intents filed from this address (max 2 per client)"},
      {"that sender from elsewhere", "c", "10.0.0.4", nullptr},
      {"what the agent files itself counts against the sender only", "c", "", nullptr},
      {"and not past it", "c", "", "Cycle 1 holds 2 intents of sender wallet c (max 2 per sender wallet)"},
  };
  std::size_t filed = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.why);
    // Asked before submitting, because a filed intent changes the counts; the answer must match
    // what submit_intent then does.
    const auto spent = e.share_refusal(s.sender, s.client);
    auto r = e.submit_intent(intent(s.sender, "payee"), s.client);
    if (!s.refusal) {
      EXPECT_FALSE(spent) << *spent;
      ASSERT_TRUE(r) << r.error();
      ++filed;
    } else {
      ASSERT_TRUE(spent);
      EXPECT_EQ(*spent, s.refusal);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), s.refusal);
    }
    EXPECT_EQ(e.current_cycle()->intent_count, filed);
  }
}

TEST(Settlement, ClockBeforeTheEpoch) {
  // A reading of -1 must become 0, not wrap to a huge unsigned time.
  SettlementEngine e(100, [] { return std::int64_t{-1}; });
  EXPECT_EQ(e.current_cycle()->opened_at, 0u);
}

}  // namespace
}  // namespace tallowmar::settlement
