/*
 * Drives the rotation schedule with a fake clock, so that intervals of days pass instantly and
 * each limit can be tested one second before and exactly at its value. The fixture's manager and
 * the tests share that clock, and advancing it is the only way time moves for them. Most tests
 * register a wallet, advance to the due time, run a check, report an outcome and then read the
 * status text or the state. The coordinator choice is tested on its own from a table, without a
 * manager.
 */
#include "src/maintenance/key_rotation.h"

#include <gtest/gtest.h>

namespace tallowmar::maintenance {
namespace {

using std::chrono::seconds;

// The clock is declared before the manager because the manager's initialiser uses it. The manager
// acts as peer "A-self", which sorts first in the default committee and therefore coordinates.
struct RotationFixture : ::testing::Test {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  KeyRotationManager manager{"A-self", clock};

  static std::map<std::string, RotationWallet> held(int count, std::vector<std::string> committee = {"A-self", "B", "C"}) {
    std::map<std::string, RotationWallet> out;
    // Each wallet has epoch 1 and is not ECDSA. Ids sort in numeric order only up to "w9", since
    // "w10" would come before "w2".
    for (int i = 0; i < count; ++i) out["w" + std::to_string(i)] = RotationWallet{committee, 1, false};
    return out;
  }
  std::string status_of(const std::string& wallet) const {
    for (const auto& row : manager.statuses())
      if (row.wallet_id == wallet) return row.status;
    return "(none)";
  }
};

TEST_F(RotationFixture, DueAtTheIntervalAndNotASecondBeforeAndNeverInTheGrace) {
  const auto wallets = held(1);
  for (const auto& [id, w] : wallets) manager.register_wallet(id, w.epoch);
  // One second inside the 300 s grace, which began when the fixture built the manager.
  clock->advance(seconds(299));
  EXPECT_TRUE(manager.check_rotations_due(wallets).empty());
  // Brings the total to 604799 s: 299 already passed, plus 604800 − 299 − 1.
  clock->advance(KeyRotationManager::kRotationInterval - seconds(299) - seconds(1));
  EXPECT_TRUE(manager.check_rotations_due(wallets).empty()) << "604799 s";
  EXPECT_EQ(status_of("w0"), "scheduled");
  clock->advance(seconds(1));
  EXPECT_EQ(status_of("w0"), "due");
  auto due = manager.check_rotations_due(wallets);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].wallet_id, "w0");
  EXPECT_EQ(due[0].epoch, 1u);
  EXPECT_EQ(status_of("w0"), "rotating");
  // The clock has not moved and the wallet is still past its interval, so only the in-progress
  // mark set by the previous check holds it back.
  EXPECT_TRUE(manager.check_rotations_due(wallets).empty()) << "in progress";
}

TEST_F(RotationFixture, AtMostFivePerCheck) {
  const auto wallets = held(6);
  clock->advance(KeyRotationManager::kRotationInterval);
  manager.check_rotations_due(wallets);  // registers them now
  // Registration happened one interval after the manager was built, so the wallets need a second
  // full interval before they are due.
  clock->advance(KeyRotationManager::kRotationInterval);
  EXPECT_EQ(manager.check_rotations_due(wallets).size(), 5u);
  // 60 s is well below the 900 s limit, so w0 to w4 are still in progress. They are skipped
  // without using up any of the five places, and w5 gets its turn.
  clock->advance(seconds(60));
  auto next = manager.check_rotations_due(wallets);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].wallet_id, "w5");
}

// Every member computes the same coordinator from the committee alone, so the members of a wallet
// nobody owns can refuse a refresh from anyone else; an offline coordinator is not skipped.
TEST(MaintenanceCoordinator, TheFirstSortedMemberNotLeaving) {
  // The rows also cover a committee that is leaving entirely and an empty one, both of which give
  // an empty string.
  const struct {
    std::vector<std::string> committee, leaving;
    std::string coordinator;
  } rows[] = {
      {{"C", "A", "B"}, {}, "A"},
      {{"C", "A", "B"}, {"A"}, "B"},
      {{"C", "A", "B"}, {"A", "B"}, "C"},
      {{"b", "B", "a"}, {}, "B"},  // byte order: upper case first
      {{"A"}, {"A"}, ""},
      {{}, {}, ""},
  };
  for (const auto& r : rows) EXPECT_EQ(maintenance_coordinator(r.committee, r.leaving), r.coordinator);
}

TEST_F(RotationFixture, OnlyTheFirstSortedMemberCoordinatesLiveOrNot) {
  // '0' (0x30) sorts before 'A' (0x41), so "0-other" coordinates here.
  const auto also_zero = held(1, {"0-other", "A-self"});
  manager.register_wallet("w0", 1);
  clock->advance(KeyRotationManager::kRotationInterval);
  EXPECT_TRUE(manager.check_rotations_due(also_zero).empty()) << "a lower member coordinates";
  // Being skipped as a non-coordinator leaves no mark on the wallet, so the same wallet is
  // returned at once when the committee makes this agent first.
  EXPECT_EQ(manager.check_rotations_due(held(1, {"C", "A-self", "B"})).size(), 1u);
  KeyRotationManager other("B", clock);
  other.register_wallet("w0", 1);
  // The second manager registered the wallet only now, so it needs its own full interval. After
  // that, the coordinator test is what keeps its result empty.
  clock->advance(KeyRotationManager::kRotationInterval);
  EXPECT_TRUE(other.check_rotations_due(held(1, {"C", "A-self", "B"})).empty());
}

TEST_F(RotationFixture, AnOwnedWalletLeavesTheScheduleAndStaysOffIt) {
  const auto wallets = held(1);
  manager.register_wallet("w0", 1);
  clock->advance(KeyRotationManager::kRotationInterval);
  ASSERT_EQ(manager.check_rotations_due(wallets).size(), 1u);
  // Arrives while the rotation is in progress: it clears the mark and takes the wallet off the
  // schedule without counting a failure.
  manager.on_owned("w0", "0xowner");
  EXPECT_EQ(status_of("w0"), kOwnedNotRotated);
  manager.register_wallet("w0", 2);  // the owner's refresh raised the epoch
  clock->advance(KeyRotationManager::kRotationInterval * 2);
  // held(1) still carries epoch 1, below the registered 2, so the check leaves the state as it is.
  // Two intervals have passed, and the owner alone keeps the wallet out.
  EXPECT_TRUE(manager.check_rotations_due(held(1)).empty());
  EXPECT_EQ(status_of("w0"), kOwnedNotRotated);
  EXPECT_EQ(manager.state("w0")->failed_attempts, 0u);
}

TEST_F(RotationFixture, EpochRiseEndsTheRotationAndRestartsTheSchedule) {
  manager.register_wallet("w0", 3);
  clock->advance(KeyRotationManager::kRotationInterval);
  ASSERT_EQ(manager.check_rotations_due({{"w0", {{"A-self"}, 3, false}}}).size(), 1u);
  // Two reports for one rotation count as two failures, since the count does not depend on a
  // rotation being in progress.
  manager.on_rotation_failed("w0");
  manager.on_rotation_failed("w0");
  EXPECT_EQ(status_of("w0"), "failed (attempt #2)");
  manager.register_wallet("w0", 3);
  manager.register_wallet("w0", 2);
  EXPECT_EQ(manager.state("w0")->failed_attempts, 2u) << "same or lower epoch changes nothing";
  manager.register_wallet("w0", 4);
  EXPECT_EQ(manager.state("w0")->failed_attempts, 0u);
  EXPECT_EQ(status_of("w0"), "scheduled");
  // The full interval remains because the clock has not moved since the epoch rose.
  EXPECT_EQ(manager.statuses()[0].next_rotation_secs, 604800u);
  EXPECT_EQ(manager.statuses()[0].current_epoch, 4u);
}

TEST_F(RotationFixture, FailureCooldownCountsFromTheFailure) {
  const std::map<std::string, RotationWallet> wallets{{"w0", {{"A-self", "B"}, 1, false}}};
  manager.register_wallet("w0", 1);
  clock->advance(KeyRotationManager::kRotationInterval);
  ASSERT_EQ(manager.check_rotations_due(wallets).size(), 1u);
  // The 30 s separate the check from the failure. A cooldown counted from the check would be over
  // at 30 + 3599 = 3629 s, so the empty result below shows that it counts from the failure.
  clock->advance(seconds(30));
  manager.on_rotation_failed("w0");
  clock->advance(KeyRotationManager::kFailureCooldown - seconds(1));
  EXPECT_TRUE(manager.check_rotations_due(wallets).empty());
  clock->advance(seconds(1));
  EXPECT_EQ(manager.check_rotations_due(wallets).size(), 1u);
}

TEST_F(RotationFixture, ARotationThatNeverRaisesTheEpochFailsAfterTheTimeLimit) {
  const std::map<std::string, RotationWallet> wallets{{"w0", {{"A-self", "B"}, 1, false}}};
  manager.register_wallet("w0", 1);
  clock->advance(KeyRotationManager::kRotationInterval);
  ASSERT_EQ(manager.check_rotations_due(wallets).size(), 1u);
  manager.on_rotation_started("w0");
  // 899 s after the start the rotation still runs; the limit itself, 900 s, already counts as
  // overdue.
  clock->advance(KeyRotationManager::kRotationTimeLimit - seconds(1));
  manager.expire_overdue();
  EXPECT_EQ(status_of("w0"), "rotating");
  clock->advance(seconds(1));
  manager.expire_overdue();
  EXPECT_EQ(status_of("w0"), "failed (attempt #1)");
}

TEST_F(RotationFixture, EcdsaWalletsAreNeverScheduled) {
  const std::map<std::string, RotationWallet> wallets{{"e", {{"A-self", "B"}, 0, true}}};
  manager.register_wallet("e", 0, true);
  clock->advance(KeyRotationManager::kRotationInterval * 2);
  EXPECT_TRUE(manager.check_rotations_due(wallets).empty());
  EXPECT_EQ(status_of("e"), kEcdsaNotRotated);
  // Reports for an unknown wallet must not create an entry, which the null state below confirms.
  manager.on_rotation_started("unknown");  // ignored
  manager.on_rotation_failed("unknown");
  EXPECT_EQ(manager.state("unknown"), nullptr);
}

TEST_F(RotationFixture, AShortenedIntervalAlsoShortensTheGrace) {
  KeyRotationManager quick("A-self", clock, seconds(20));
  const std::map<std::string, RotationWallet> wallets{{"w0", {{"A-self"}, 1, false}}};
  quick.register_wallet("w0", 1);
  clock->advance(seconds(19));
  EXPECT_TRUE(quick.check_rotations_due(wallets).empty());
  // At 20 s the grace and the interval end together. With the grace left at 300 s this check would
  // return nothing.
  clock->advance(seconds(1));
  EXPECT_EQ(quick.check_rotations_due(wallets).size(), 1u);
}

}  // namespace
}  // namespace tallowmar::maintenance
