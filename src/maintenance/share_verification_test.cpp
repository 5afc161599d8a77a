/*
 * Drives the manager through simulated hours with a fake clock and canned checkers, so no key
 * material is needed. Tests advance the clock, call tick, and read the outcome from the opened
 * rounds, the alerts and the status rows. The fixture's round helper packs one full cycle of
 * opening and judging into a call; tests of exact deadlines step the clock by hand instead.
 */
#include "src/maintenance/share_verification.h"

#include <gtest/gtest.h>

namespace tallowmar::maintenance {
namespace {

using std::chrono::seconds;

ShareCheck passing(const std::string&) { return ShareCheck{true, 4, {}, "02ab"}; }
ShareCheck corrupt(const std::string&) {
  return ShareCheck{true, 4, {"signing share does not match its verifying share"}, ""};
}
ShareCheck nothing(const std::string&) { return ShareCheck{false, 0, {"wallet not held"}, ""}; }

// The clock is declared before the manager, which takes it in its constructor; both share one
// object, so advancing it here moves the manager's time.
struct VerificationFixture : ::testing::Test {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  ShareVerificationManager manager{"A-self", clock};

  static std::map<std::string, std::vector<std::string>> held(int count) {
    std::map<std::string, std::vector<std::string>> out;
    // The padding makes the map's text order match the numbers: w00 to w09 come before w10, which
    // the cap test relies on.
    for (int i = 0; i < count; ++i) out[i < 10 ? "w0" + std::to_string(i) : "w" + std::to_string(i)] = {"B", "A-self"};
    return out;
  }
  // The reference points into rows_, which the next call overwrites, so it must not be kept. An
  // unknown wallet gives a blank row.
  const WalletVerificationStatus& row(const std::string& wallet) {
    rows_ = manager.statuses();
    for (const auto& r : rows_)
      if (r.wallet_id == wallet) return r;
    static WalletVerificationStatus none;
    return none;
  }
  // One round of `wallet`: opened at the next due step, judged 60 s later.
  std::vector<CorruptShareAlert> round(const std::map<std::string, std::vector<std::string>>& wallets,
                                       const ShareChecker& checker) {
    // A full interval also outlasts the 120 s grace, so the first tick can open a round even on a
    // new manager.
    clock->advance(ShareVerificationManager::kVerificationInterval);
    manager.tick(wallets, checker);
    clock->advance(ShareVerificationManager::kRoundTimeout);
    return manager.tick(wallets, checker);
  }

 private:
  std::vector<WalletVerificationStatus> rows_;
};

TEST_F(VerificationFixture, FirstRoundOpensAnIntervalAfterRegistrationAndNeverInTheGrace) {
  const auto wallets = held(1);
  manager.register_wallet("w00");
  clock->advance(seconds(119));
  manager.tick(wallets, passing);
  EXPECT_TRUE(manager.opened().empty());
  EXPECT_EQ(row("w00").status, "pending");
  // 119 + 3600 - 120 = 3599 s since registration, one second short of due.
  clock->advance(ShareVerificationManager::kVerificationInterval - seconds(120));
  manager.tick(wallets, passing);
  EXPECT_TRUE(manager.opened().empty()) << "3599 s";
  clock->advance(seconds(1));
  manager.tick(wallets, passing);
  ASSERT_EQ(manager.opened().size(), 1u);
  EXPECT_EQ(manager.opened()[0].second.rfind("verify-w00-", 0), 0u);
  EXPECT_EQ(row("w00").status, "verifying");
  EXPECT_TRUE(row("w00").verification_in_progress);
  // The round is now 59 s old and must stay open; one more second reaches the timeout.
  clock->advance(seconds(59));
  manager.tick(wallets, passing);
  EXPECT_EQ(row("w00").status, "verifying");
  clock->advance(seconds(1));
  EXPECT_TRUE(manager.tick(wallets, passing).empty());
  EXPECT_EQ(row("w00").status, "healthy (1x verified)");
  EXPECT_EQ(row("w00").total_rounds, 1u);
  // The interval runs from the opening, 60 s ago: 3600 - 60 = 3540.
  EXPECT_EQ(row("w00").next_verification_secs, 3540u);
}

TEST_F(VerificationFixture, AtMostTenRoundsPerTick) {
  const auto wallets = held(11);
  clock->advance(ShareVerificationManager::kStartupGrace);
  // None of the eleven is due yet, so the cap is not reached and all get registered with the same
  // start time.
  manager.tick(wallets, passing);  // registers
  clock->advance(ShareVerificationManager::kVerificationInterval);
  manager.tick(wallets, passing);
  EXPECT_EQ(manager.opened().size(), 10u);
  // The ten open rounds keep their wallets from being chosen again, so w10, still overdue, is the
  // one opened; the same tick then judges the ten.
  clock->advance(seconds(120));
  manager.tick(wallets, passing);
  ASSERT_EQ(manager.opened().size(), 1u);
  EXPECT_EQ(manager.opened()[0].first, "w10");
}

TEST_F(VerificationFixture, ACorruptShareRaisesAnAlertAndTheStatusSaysWhatFailed) {
  const auto wallets = held(1);
  manager.register_wallet("w00");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(round(wallets, passing).empty());
  EXPECT_EQ(row("w00").status, "healthy (3x verified)");
  // A single failure ends the streak of three: consecutive_valid falls to 0 and
  // consecutive_invalid becomes 1.
  auto alerts = round(wallets, corrupt);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].wallet_id, "w00");
  EXPECT_EQ(alerts[0].agent_id, "A-self");
  EXPECT_EQ(alerts[0].reporters, std::vector<std::string>{"A-self"});
  EXPECT_EQ(alerts[0].round_id.rfind("verify-w00-", 0), 0u);
  EXPECT_EQ(row("w00").status, "corruption_detected (1x): signing share does not match its verifying share");
  EXPECT_EQ(row("w00").consecutive_valid, 0u);
  EXPECT_EQ(row("w00").consecutive_invalid, 1u);
  EXPECT_EQ(manager.alerts().size(), 1u);
}

TEST_F(VerificationFixture, ARoundWhoseChecksCouldNotRunIsNoPass) {
  const auto wallets = held(1);
  manager.register_wallet("w00");
  EXPECT_TRUE(round(wallets, nothing).empty());
  EXPECT_EQ(row("w00").status, "unverified: wallet not held");
  EXPECT_EQ(row("w00").total_rounds, 0u);
  EXPECT_EQ(row("w00").consecutive_valid, 0u);
  // A round that does run clears the unverified reason, which would otherwise outrank the pass in
  // the status.
  round(wallets, passing);
  EXPECT_EQ(row("w00").status, "healthy (1x verified)");
}

TEST_F(VerificationFixture, HistoryKeepsTheLastHundredRounds) {
  const auto wallets = held(1);
  manager.register_wallet("w00");
  // The history is trimmed to 100 entries, but the streak is a separate counter and reaches 150.
  for (int i = 0; i < 150; ++i) round(wallets, passing);
  EXPECT_EQ(row("w00").total_rounds, 100u);
  EXPECT_EQ(row("w00").consecutive_valid, 150u);
}

TEST_F(VerificationFixture, WalletsThisAgentIsNotAMemberOfGetNoRound) {
  const std::map<std::string, std::vector<std::string>> wallets{{"x", {"B", "C"}}, {"empty", {}}};
  // Registered by hand so that rows exist; both become due, and the committee test alone keeps
  // them pending.
  manager.register_wallet("x");
  manager.register_wallet("empty");
  round(wallets, passing);
  EXPECT_EQ(row("x").status, "pending");
  EXPECT_EQ(row("empty").status, "pending");
  EXPECT_EQ(manager.start_round("unknown"), std::nullopt);
}

}  // namespace
}  // namespace tallowmar::maintenance
