#include "src/rate_limit/rate_limiter.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "libs/base/test_log.h"

namespace tallowmar::rate_limit {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A clock the test moves by hand: no sleeps, and instants exactly on the window edge are reachable.
struct ManualClock {
  Instant now = Instant{} + 1h;
  NowFn fn() {
    return [this] { return now; };
  }
};

struct WindowCase {
  const char* why;
  int burst;              // requests admitted first, `spacing` apart, starting at t0
  nanoseconds spacing;
  nanoseconds probe_at;   // offset from t0 of the request under test
  bool admitted;
  nanoseconds retry_after;  // when refused
  friend void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.why; }
};

const WindowCase kWindowCases[] = {
    {"the 1000th in one second is admitted", 999, 1ms, 999ms, true, 0ns},
    {"the 1001st is refused until the oldest leaves", 1000, 500us, 600ms, false, 400ms},
    {"one nanosecond before the edge still counts the oldest", 1000, 0ns, 1s - 1ns, false, 1ns},
    {"exactly one window later the earlier ones no longer count", 1000, 0ns, 1s, true, 0ns},
    {"a spread burst frees one slot per expired request", 1000, 1ms, 1s, true, 0ns},
};

struct RateLimitWindow : ::testing::TestWithParam<WindowCase> {};

TEST_P(RateLimitWindow, AdmitsUpToTheLimitPerWindow) {
  const auto& c = GetParam();
  ManualClock clock;
  ProtocolRateLimiter limiter(clock.fn());
  const Instant t0 = clock.now;
  for (int i = 0; i < c.burst; ++i) {
    clock.now = t0 + i * c.spacing;
    ASSERT_FALSE(limiter.check_sign("w").has_value()) << c.why << ": burst request " << i;
  }
  clock.now = t0 + c.probe_at;
  auto refused = limiter.check_sign("w");
  EXPECT_EQ(!refused.has_value(), c.admitted) << c.why;
  if (refused) {
    EXPECT_EQ(refused->operation, "signing");
    EXPECT_EQ(refused->current, 1000u);
    EXPECT_EQ(refused->limit, 1000u);
    EXPECT_EQ(refused->retry_after, c.retry_after) << c.why;
  }
}
INSTANTIATE_TEST_SUITE_P(Table, RateLimitWindow, ::testing::ValuesIn(kWindowCases));

struct TextCase {
  nanoseconds retry_after;
  const char* expected_tail;
  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.expected_tail; }
};
const TextCase kTextCases[] = {
    {300ms, "retry after 0s"},  // rounded to the nearest second
    {700ms, "retry after 1s"},
    {1s, "retry after 1s"},
    {0ns, "retry after 0s"},
};
struct RateLimitText : ::testing::TestWithParam<TextCase> {};
TEST_P(RateLimitText, RoundsRetryToWholeSeconds) {
  RateLimitExceeded e{"signing", GetParam().retry_after, 1000, 1000};
  EXPECT_EQ(e.text(), std::string("Rate limit exceeded for signing on this wallet: 1000/1000 requests in window, ") +
                          GetParam().expected_tail);
}
INSTANTIATE_TEST_SUITE_P(Table, RateLimitText, ::testing::ValuesIn(kTextCases));

TEST(RateLimit, RefusedRequestsAreNotCounted) {
  ManualClock clock;
  ProtocolRateLimiter limiter(clock.fn());
  const Instant t0 = clock.now;
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(limiter.check_sign("w"));
  clock.now = t0 + 500ms;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(limiter.check_sign("w"));
  // Had the refusals been recorded, they would still fill the window here.
  clock.now = t0 + 1s;
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(limiter.check_sign("w")) << i;
  EXPECT_TRUE(limiter.check_sign("w"));
}

// A coordinator's own requests stop at nine tenths of the window, which leaves the members (whose
// windows hold the same requests a moment later) the last tenth; the answer records nothing.
TEST(RateLimit, OwnRequestsStopAtNineTenthsOfTheWindow) {
  ManualClock clock;
  ProtocolRateLimiter limiter(clock.fn());
  const Instant t0 = clock.now;
  EXPECT_FALSE(limiter.own_sign_crowded("w"));  // never seen
  for (int i = 0; i < 899; ++i) {
    clock.now = t0 + i * 1ms;
    ASSERT_FALSE(limiter.check_sign("w"));
  }
  EXPECT_FALSE(limiter.own_sign_crowded("w"));
  ASSERT_FALSE(limiter.check_sign("w"));  // the 900th, at t0 + 898 ms
  auto crowded = limiter.own_sign_crowded("w");
  ASSERT_TRUE(crowded);
  EXPECT_EQ(crowded->count, 900u);
  // 800 once the 100 oldest (t0 .. t0 + 99 ms) have left: at t0 + 1099 ms.
  EXPECT_EQ(crowded->free_after, 1099ms - 898ms);
  // A peer's request still has the last tenth.
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(limiter.check_sign("w")) << i;
  EXPECT_TRUE(limiter.check_sign("w"));
  // The window moves on: the oldest leave and the own requests have room again.
  clock.now = t0 + 1s + 100ms;
  EXPECT_FALSE(limiter.own_sign_crowded("w"));
}

TEST(RateLimit, WalletsNeverShareACount) {
  ManualClock clock;
  ProtocolRateLimiter limiter(clock.fn());
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(limiter.check_sign("a"));
  EXPECT_TRUE(limiter.check_sign("a"));
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(limiter.check_sign("b")) << i;
  EXPECT_TRUE(limiter.check_sign("b"));
  EXPECT_TRUE(limiter.check_sign("a"));
}

TEST(RateLimit, HundredthCallSweepsQuietBuckets) {
  ManualClock clock;
  ProtocolRateLimiter limiter(clock.fn());
  ASSERT_FALSE(limiter.check_sign("quiet"));  // call 1
  clock.now += 2s;
  for (int call = 2; call <= 99; ++call) ASSERT_FALSE(limiter.check_sign("busy"));
  EXPECT_TRUE(limiter.is_tracked("quiet")) << "no sweep before the 100th call";
  ASSERT_FALSE(limiter.check_sign("busy"));  // call 100: sweep first
  EXPECT_FALSE(limiter.is_tracked("quiet"));
  EXPECT_TRUE(limiter.is_tracked("busy"));
  // The counter restarted: the next sweep is 100 calls later, not at once.
  ASSERT_FALSE(limiter.check_sign("quiet"));
  clock.now += 2s;
  for (int call = 2; call <= 99; ++call) ASSERT_FALSE(limiter.check_sign("other"));
  EXPECT_TRUE(limiter.is_tracked("quiet"));
}

TEST(RateLimit, EvictedWalletStartsFromZero) {
  ManualClock clock;
  ProtocolRateLimiter limiter(clock.fn());
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(limiter.check_sign("w"));
  ASSERT_TRUE(limiter.check_sign("w"));
  clock.now += 1s;
  limiter.maybe_cleanup();
  EXPECT_EQ(limiter.tracked_wallets(), 0u);
  EXPECT_FALSE(limiter.check_sign("w"));
}

struct EvictionCase {
  const char* why;
  bool recheck_first;  // touch wallet 0 again after all others
  const char* evicted;
  friend void PrintTo(const EvictionCase& c, std::ostream* os) { *os << c.why; }
};
const EvictionCase kEvictionCases[] = {
    {"the least recently active wallet goes", false, "w0"},
    {"a wallet seen again is no longer the oldest", true, "w1"},
};
struct RateLimitEviction : ::testing::TestWithParam<EvictionCase> {};
TEST_P(RateLimitEviction, KeepsTheTenThousandMostRecent) {
  const auto& c = GetParam();
  ManualClock clock;
  ProtocolRateLimiter limiter(clock.fn());
  for (int i = 0; i <= 10'000; ++i) {
    clock.now += 1us;  // all inside one window, each at its own instant
    ASSERT_FALSE(limiter.check_sign("w" + std::to_string(i)));
  }
  if (c.recheck_first) {
    clock.now += 1us;
    ASSERT_FALSE(limiter.check_sign("w0"));
  }
  ASSERT_EQ(limiter.tracked_wallets(), 10'001u);
  {
    base::testing::LogCapture log("tallowmar_agent::rate_limit");
    limiter.maybe_cleanup();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"debug Rate limiter cleanup: evicted 1 wallets, 10000 remaining"});
  }
  EXPECT_EQ(limiter.tracked_wallets(), 10'000u) << c.why;
  EXPECT_FALSE(limiter.is_tracked(c.evicted)) << c.why;
  EXPECT_TRUE(limiter.is_tracked("w10000"));
}
INSTANTIATE_TEST_SUITE_P(Table, RateLimitEviction, ::testing::ValuesIn(kEvictionCases));

}  // namespace
}  // namespace tallowmar::rate_limit
