// The wallet registrar: the back-off between attempts, and a registration that keeps failing is
// retried, listed in the shared state (GET /status) and logged until the factory records it.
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

}  // namespace
}  // namespace tallowmar::node
