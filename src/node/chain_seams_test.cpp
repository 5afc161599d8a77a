// The wallet registrar: the back-off between attempts, a registration that keeps failing is
// retried, listed in the shared state (GET /status) and logged until the factory records it, and
// a factory record that is not the wallet's is a conflict, reported once and not tried again.
#include "src/node/chain_seams.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <thread>

#include "libs/base/test_log.h"

namespace tallowmar::node {
namespace {

using namespace std::chrono_literals;

struct DelayCase {
  std::size_t failures;
  std::chrono::seconds delay;
};
constexpr DelayCase kDelayCases[] = {
    {0, 5s},    // asked before any failure: the first wait
    {1, 5s},    // after the first failure
    {2, 10s},   // doubling
    {3, 20s},
    {7, 320s},
    {8, 600s},  // 640 s would pass the ceiling
    {9, 600s},
    {1000, 600s},  // no overflow however long it keeps failing
};
struct RetryDelay : ::testing::TestWithParam<DelayCase> {};
TEST_P(RetryDelay, FiveSecondsDoublingToTenMinutes) {
  EXPECT_EQ(registration_retry_delay(GetParam().failures), GetParam().delay) << GetParam().failures;
}
INSTANTIATE_TEST_SUITE_P(Table, RetryDelay, ::testing::ValuesIn(kDelayCases));

bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(WalletRegistrar, RetriesUntilTheFactoryRecordsTheWalletAndListsItMeanwhile) {
  base::testing::LogCapture log("tallowmar_agent");
  boost::asio::thread_pool pool(2);
  std::atomic<bool> authorised{false};
  std::atomic<int> attempts{0};
  auto registrar = std::make_shared<ChainWalletRegistrar>(
      pool.get_executor(),
      [&](const network::registry::WalletRegistration& r) {
        ++attempts;
        EXPECT_EQ(r.creator, "0x00000000000000000000000000000000000000aa");
        if (!authorised) return RegistrationAttempt{false, "Not authorized registrar: call setRegistrar"};
        return RegistrationAttempt{true, "the wallet factory names owner 0xaa"};
      },
      [](std::size_t) { return 1ms; });
  auto shared = api::rest::make_shared_state();
  registrar->set_status_sink(shared);
  const protocol::WalletRegistration reg{"http://rpc", "0xf", "w1", {1, 2, 3}, {"a", "b"}, 2,
                                         "0x00000000000000000000000000000000000000aa"};
  registrar->register_wallet(reg);
  auto listed = [&] {
    return api::rest::read_state(*shared, [](const auto& s) { return s.pending_registrations; });
  };
  ASSERT_TRUE(wait_for([&] { return !listed().empty() && listed()[0].failed_attempts >= 2; }));
  registrar->register_wallet(reg);  // already waiting: not a second job
  EXPECT_EQ(registrar->pending().size(), 1u);
  const auto entry = listed().at(0);
  EXPECT_EQ(entry.wallet_id, "w1");
  EXPECT_EQ(entry.last_error, "Not authorized registrar: call setRegistrar");
  EXPECT_GE(log.count("Wallet w1 is not registered on-chain yet (attempt 2): Not authorized registrar"), 1u)
      << log.dump();

  authorised = true;
  ASSERT_TRUE(wait_for([&] { return listed().empty() && registrar->pending().empty(); }));
  EXPECT_EQ(log.count("Wallet w1 is registered on-chain after"), 1u) << log.dump();
  const int done_after = attempts;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(attempts, done_after) << "attempts went on after the factory recorded the wallet";
  registrar.reset();
  pool.join();
}

// Destroyed while a retry waits (the agent stops): the timer goes with it and nothing runs later.
TEST(WalletRegistrar, StopsRetryingWhenDestroyed) {
  boost::asio::thread_pool pool(1);
  std::atomic<int> attempts{0};
  auto registrar = std::make_shared<ChainWalletRegistrar>(
      pool.get_executor(),
      [&](const network::registry::WalletRegistration&) {
        ++attempts;
        return RegistrationAttempt{false, "RPC request failed: down"};
      },
      [](std::size_t) { return 200ms; });
  registrar->register_wallet({"http://rpc", "0xf", "w2", {1}, {"a"}, 1, "0x00000000000000000000000000000000000000aa"});
  ASSERT_TRUE(wait_for([&] { return attempts >= 1; }));
  registrar.reset();
  pool.join();  // would wait for a live timer
  EXPECT_LE(attempts, 2);
}

constexpr const char* kCreator = "0x00000000000000000000000000000000000000aa";
constexpr const char* kRegistrar = "0x00000000000000000000000000000000000000bb";

network::registry::WalletRegistration registration() {
  network::registry::WalletRegistration r;
  r.rpc_url = "http://rpc";
  r.factory = "0xf";
  r.wallet_id = "w1";
  r.public_key = {2, 7, 7};
  r.committee = {"peer-b", "peer-a", "peer-c"};  // the key generation's order, not sorted
  r.threshold = 2;
  r.creator = kCreator;
  return r;
}

// What the factory holds for the wallet id, judged: only the whole record of the wallet, under its
// creator, completes the registration. A registrar's record may carry the real key, committee and
// threshold (all public): naming someone else is enough to make it a conflict.
struct RecordCase {
  const char* why;
  std::function<void(network::registry::FactoryRecord&)> change;
  bool done, waiting;
  const char* conflict;  // the detail, or nothing
};
TEST(WalletRegistrar, OnlyTheWalletsOwnRecordCompletesARegistration) {
  const RecordCase cases[] = {
      {"the wallet's record", [](auto&) {}, true, false, nullptr},
      {"the creator's address in upper case", [](auto& f) { f.owner = "0x00000000000000000000000000000000000000AA"; },
       true, false, nullptr},
      {"no record yet", [](auto& f) { f = {std::string(storage::kNoOwner), network::registry::FactoryWallet{}}; }, false, true, nullptr},
      {"a registrar names itself, the rest copied", [](auto& f) { f.owner = kRegistrar; }, false, false,
       "the wallet answers to its creator 0x00000000000000000000000000000000000000aa"},
      {"the creator with another group key", [](auto& f) { f.wallet->public_key = {2, 7, 8}; }, false, false,
       "its group key is not the wallet's"},
      {"the creator with another committee", [](auto& f) { f.wallet->committee = {"peer-a", "peer-b", "peer-c"}; },
       false, false, "its committee is not the wallet's"},
      {"the creator with another threshold", [](auto& f) { f.wallet->threshold = 3; }, false, false,
       "its threshold is not the wallet's"},
      {"the wallet's key and committee under no owner", [](auto& f) { f.owner = std::string(storage::kNoOwner); },
       false, false, "it names no owner; the wallet answers to its creator 0x00000000000000000000000000000000000000aa"},
  };
  const auto reg = registration();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    network::registry::FactoryRecord found{kCreator, network::registry::FactoryWallet{reg.public_key, reg.committee, reg.threshold}};
    c.change(found);
    const auto judged = judge_record(found, reg);
    EXPECT_EQ(judged.done, c.done);
    EXPECT_EQ(judged.waiting, c.waiting);
    ASSERT_EQ(judged.conflict.has_value(), c.conflict != nullptr) << judged.detail;
    if (!c.conflict) continue;
    EXPECT_EQ(*judged.conflict, (api::rest::OwnerConflict{"w1", found.owner, c.conflict}));
  }
}

// A factory that answers only the owner query (getWallet reverts or gives nothing readable): the
// owner alone decides. A zero owner is an unknown id to register; the creator completes it; anyone
// else is a conflict. A wallet made without a creator is registered under the zero owner, so there a
// zero owner with a readable record is done, and any owner at all is a conflict.
TEST(WalletRegistrar, WhereTheFactoryTellsOnlyTheOwnerTheOwnerDecides) {
  struct Case {
    const char* why;
    const char* creator;
    std::string owner;
    std::optional<network::registry::FactoryWallet> wallet;
    bool done, waiting;
    const char* conflict;
  };
  const auto r = registration();
  const network::registry::FactoryWallet same{r.public_key, r.committee, r.threshold};
  const std::string zero(storage::kNoOwner);
  const Case cases[] = {
      {"unknown id", kCreator, zero, std::nullopt, false, true, nullptr},
      {"the creator, nothing more to compare", kCreator, kCreator, std::nullopt, true, false, nullptr},
      {"the creator in upper case", kCreator, "0x00000000000000000000000000000000000000AA", std::nullopt, true, false,
       nullptr},
      {"a registrar", kCreator, kRegistrar, std::nullopt, false, false,
       "the wallet answers to its creator 0x00000000000000000000000000000000000000aa"},
      {"ownerless: unknown or taken, the same to this factory", "0x0000000000000000000000000000000000000000", zero,
       std::nullopt, false, true, nullptr},
      {"ownerless: a registrar names itself", "0x0000000000000000000000000000000000000000", kRegistrar, std::nullopt,
       false, false, "the wallet was made without a creator and has no owner"},
      {"ownerless: the whole record under no owner", "0x0000000000000000000000000000000000000000", zero, same, true,
       false, nullptr},
      {"ownerless: another key under no owner", "0x0000000000000000000000000000000000000000", zero,
       network::registry::FactoryWallet{{9}, r.committee, r.threshold}, false, false, "its group key is not the wallet's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto wallet = r;
    wallet.creator = c.creator;
    const auto judged = judge_record(network::registry::FactoryRecord{c.owner, c.wallet, 7}, wallet);
    EXPECT_EQ(judged.done, c.done) << judged.detail;
    EXPECT_EQ(judged.waiting, c.waiting) << judged.detail;
    ASSERT_EQ(judged.conflict.has_value(), c.conflict != nullptr) << judged.detail;
    if (!c.conflict) continue;
    EXPECT_EQ(*judged.conflict, (api::rest::OwnerConflict{"w1", c.owner, c.conflict}));
  }
}

// A conflict ends the job: the factory keeps the first record of an id, so no attempt could change
// it. It is listed once in the shared state (GET /status) with an ERROR line, and the registration
// is no longer pending.
TEST(WalletRegistrar, AConflictIsReportedOnceAndNotTriedAgain) {
  base::testing::LogCapture log("");
  boost::asio::thread_pool pool(1);
  std::atomic<int> attempts{0};
  const api::rest::OwnerConflict conflict{"w1", kRegistrar, "the wallet answers to its creator 0xaa"};
  auto registrar = std::make_shared<ChainWalletRegistrar>(
      pool.get_executor(),
      [&](const network::registry::WalletRegistration&) {
        if (++attempts == 1) return RegistrationAttempt{false, "RPC request failed: down"};
        return RegistrationAttempt{false, "the wallet factory's record does not count", false, conflict};
      },
      [](std::size_t) { return 1ms; });
  auto shared = api::rest::make_shared_state();
  registrar->set_status_sink(shared);
  registrar->register_wallet({"http://rpc", "0xf", "w1", {1}, {"a"}, 1, kCreator});
  auto conflicts = [&] { return api::rest::read_state(*shared, [](const auto& s) { return s.owner_conflicts; }); };
  ASSERT_TRUE(wait_for([&] { return !conflicts().empty() && registrar->pending().empty(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(attempts, 2) << "attempts went on after the conflict";
  EXPECT_EQ(conflicts(), std::vector<api::rest::OwnerConflict>{conflict});
  EXPECT_TRUE(api::rest::read_state(*shared, [](const auto& s) { return s.pending_registrations.empty(); }));
  EXPECT_EQ(log.count("Wallet w1: the wallet factory's record names " + std::string(kRegistrar) + " as its owner"), 1u)
      << log.dump();
  // Seen again (a restart resumes the registration, an API check reads the same record): listed once.
  api::rest::report_owner_conflict(*shared, conflict);
  EXPECT_EQ(conflicts().size(), 1u);
  EXPECT_EQ(log.count("Wallet w1: the wallet factory's record names"), 1u);
  registrar.reset();
  pool.join();
}

}  // namespace
}  // namespace tallowmar::node
