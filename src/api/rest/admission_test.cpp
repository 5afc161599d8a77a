#include "src/api/rest/admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "src/api/rest/http.h"
#include "src/api/rest/shared_state.h"

namespace tallowmar::api::rest {
namespace {

using namespace std::chrono_literals;
using Clock = SigningAdmission::Clock;

const Clock::time_point kT0 = Clock::time_point{} + 1h;

std::string id_of(std::size_t i) { return "req-" + std::to_string(i); }

TEST(SigningAdmission, RefusesPastTheLimitAndAgainWhenRequestsEnd) {
  SigningAdmission a;
  for (std::size_t i = 0; i < kInitialAdmissionLimit; ++i) {
    ASSERT_FALSE(a.check(kT0)) << i;
    a.hold(1);
    a.admitted(id_of(i), kT0);
  }
  auto refused = a.check(kT0);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "signing capacity reached (64 requests in flight, max 64)");
  EXPECT_GE(refused->retry_after_secs, 1u);
  // A place held by a request still being checked counts as in flight.
  a.ended(id_of(0), "w", "aa", kT0 + 5ms);
  a.hold(1);
  EXPECT_TRUE(a.check(kT0 + 5ms));
  a.release(1);
  EXPECT_FALSE(a.check(kT0 + 5ms));
  // A pending result ends nothing; a request not ours is not kept.
  a.ended(id_of(1), "w", "", kT0 + 6ms);
  a.ended("someone-elses", "w", "bb", kT0 + 6ms);
  EXPECT_EQ(a.in_flight(), kInitialAdmissionLimit - 1);
  EXPECT_EQ(a.answered("someone-elses"), nullptr);
}

// An open-loop client offering twice what a committee can sign, against a committee modelled as one
// queue served at a fixed rate behind a fixed network delay. Whatever the rate, the limit must
// settle by itself where the committee stays busy (goodput near its rate) and the requests taken do
// not queue for long (the deadline is far away).
struct OverloadRun {
  double goodput_per_s = 0;
  double p99_ms = 0;
  std::size_t refused = 0;
  std::size_t taken = 0, failed = 0;  // after the warm-up
};

// `stall`: every two seconds the committee stops serving for that long (a loop held by one long
// piece of work), then goes on with what waits. `wallet_per_s`: the wallet takes at most that many
// requests in any second and fails the rest 1 ms after they were taken, reporting itself busy as
// the agent does (zero: no such limit).
OverloadRun overload(double capacity_per_s, Clock::duration delay, double offered_factor,
                     Clock::duration stall = Clock::duration::zero(), std::size_t wallet_per_s = 0) {
  SigningAdmission a;
  const auto service = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / capacity_per_s));
  const auto gap =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / (capacity_per_s * offered_factor)));
  const auto length = 40s, warm_up = 10s;
  std::deque<std::pair<Clock::time_point, std::size_t>> done_at;  // in order, one server
  std::vector<Clock::time_point> taken_at;
  std::vector<double> latencies;
  std::deque<std::pair<Clock::time_point, std::size_t>> fail_at;  // in order too
  std::deque<Clock::time_point> wallet_window;
  const std::vector<std::string> wallets{"w"};
  Clock::time_point server_free = kT0;
  std::size_t finished_after_warm_up = 0;
  OverloadRun run;
  for (Clock::time_point now = kT0; now < kT0 + length; now += gap) {
    while (!done_at.empty() && done_at.front().first <= now) {
      const auto [at, i] = done_at.front();
      done_at.pop_front();
      a.ended(id_of(i), "w", "aa", at);
      if (at >= kT0 + warm_up) {
        ++finished_after_warm_up;
        latencies.push_back(std::chrono::duration<double, std::milli>(at - taken_at[i]).count());
      }
    }
    while (!fail_at.empty() && fail_at.front().first <= now) {
      const auto [at, i] = fail_at.front();
      fail_at.pop_front();
      // As the agent reports it: until a tenth of the window is free again, at least 100 ms.
      const auto tenth =
          wallet_window.empty() ? at : wallet_window[std::min(wallet_window.size() - 1, wallet_per_s / 10)] + 1s;
      a.wallet_busy("w", std::max(at + 100ms, tenth), "1000/1000 sign requests in the last second");
      a.ended(id_of(i), "w", "FAILED:Rate limit exceeded for signing on this wallet", at);
    }
    if (a.check(now, 1, {}, wallets)) {
      if (now >= kT0 + warm_up) ++run.refused;
      continue;
    }
    const std::size_t i = taken_at.size();
    taken_at.push_back(now);
    a.hold(1);
    a.admitted(id_of(i), now);
    if (now >= kT0 + warm_up) ++run.taken;
    if (wallet_per_s > 0) {
      while (!wallet_window.empty() && now - wallet_window.front() >= 1s) wallet_window.pop_front();
      if (wallet_window.size() >= wallet_per_s) {
        fail_at.emplace_back(now + 1ms, i);
        if (now >= kT0 + warm_up) ++run.failed;
        continue;
      }
      wallet_window.push_back(now);
    }
    Clock::time_point start = std::max(server_free, now);
    if (stall > Clock::duration::zero()) {
      const auto stall_at = kT0 + (start - kT0) / 2s * 2s;
      if (start < stall_at + stall) start = stall_at + stall;
    }
    server_free = start + service;
    done_at.emplace_back(server_free + delay, i);
  }
  std::sort(latencies.begin(), latencies.end());
  run.goodput_per_s = static_cast<double>(finished_after_warm_up) /
                      std::chrono::duration<double>(length - warm_up).count();
  run.p99_ms = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
  return run;
}

TEST(SigningAdmission, SettlesAtTheCommitteesRateWhateverItIs) {
  struct Case {
    double capacity;
    Clock::duration delay;
    double offered;
  } cases[] = {
      {2000, 5ms, 2}, {2000, 5ms, 4}, {300, 5ms, 2}, {300, 5ms, 4}, {60, 20ms, 4},
      // A slow machine: a signature takes 200 ms end to end even when idle.
      {400, 200ms, 2},
  };
  for (const auto& c : cases) {
    const OverloadRun r = overload(c.capacity, c.delay, c.offered);
    SCOPED_TRACE(testing::Message() << c.capacity << "/s capacity, " << c.offered << "x offered");
    EXPECT_GE(r.goodput_per_s, 0.9 * c.capacity);
    EXPECT_LT(r.p99_ms, 1000);
    EXPECT_GT(r.refused, 0u);
  }
}

// Below its capacity a committee that stops for a moment now and then, well inside the latency it
// keeps, is refused nothing: what arrives meanwhile is finished in time once it goes on.
TEST(SigningAdmission, AShortStopBelowCapacityRefusesNothing) {
  struct Case {
    double capacity;
    Clock::duration delay;
    double offered;
    Clock::duration stall;
  } cases[] = {
      {2000, 5ms, 0.7, 150ms}, {2000, 5ms, 0.8, 200ms}, {1000, 20ms, 0.8, 200ms}, {300, 5ms, 0.8, 200ms},
  };
  for (const auto& c : cases) {
    const OverloadRun r = overload(c.capacity, c.delay, c.offered, c.stall);
    SCOPED_TRACE(testing::Message() << c.capacity << "/s capacity, " << c.offered << "x offered, stops of "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(c.stall).count() << " ms");
    EXPECT_EQ(r.refused, 0u);
    EXPECT_GE(r.goodput_per_s, 0.95 * c.offered * c.capacity);
  }
  // Past its capacity the stops change nothing of what the limit is for.
  const OverloadRun over = overload(2000, 5ms, 2, 150ms);
  EXPECT_GE(over.goodput_per_s, 0.85 * 2000);
  EXPECT_LT(over.p99_ms, 1000);
  EXPECT_GT(over.refused, 0u);
}

// A wallet whose own limit is below the committee's capacity fails what passes it within a
// millisecond. Those quick failures are neither a reason to take more (as quick ends they would
// raise the limit) nor places to fill again at once: once the wallet reports itself busy its
// requests are refused at the API, and few of those taken fail.
TEST(SigningAdmission, AWalletAtItsOwnLimitIsRefusedAtOnceNotTakenToFail) {
  for (const double offered : {2.0, 4.0}) {
    const OverloadRun r = overload(2000, 5ms, offered, Clock::duration::zero(), 1000);
    SCOPED_TRACE(testing::Message() << offered * 2000 << "/s offered to a wallet that takes 1000/s");
    EXPECT_GE(r.goodput_per_s, 0.9 * 1000);
    EXPECT_LT(r.p99_ms, 1000);
    EXPECT_LT(static_cast<double>(r.failed), 0.05 * static_cast<double>(r.taken)) << r.failed << " of " << r.taken;
    EXPECT_GT(r.refused, 0u);
  }
}

TEST(SigningAdmission, ABusyWalletRefusesItsOwnRequestsOnlyAndOnlyForAWhile) {
  SigningAdmission a;
  const std::vector<std::string> busy{"w1"}, other{"w2"}, both{"w2", "w1"};
  a.wallet_busy("w1", kT0 + 50ms, "1000/1000 sign requests in the last second");
  auto refused = a.check(kT0, 1, {}, busy);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "signing capacity reached for wallet w1 (1000/1000 sign requests in the last second)");
  EXPECT_EQ(refused->retry_after_secs, 1u);
  EXPECT_TRUE(a.check(kT0 + 10ms, 2, {}, both));  // an atomic manifest with one busy wallet
  EXPECT_FALSE(a.check(kT0 + 10ms, 1, {}, other));
  EXPECT_FALSE(a.check(kT0 + 10ms));
  // An earlier end never shortens a later one.
  a.wallet_busy("w1", kT0 + 20ms, "1024 unfinished sessions, max 1024");
  EXPECT_TRUE(a.check(kT0 + 30ms, 1, {}, busy));
  EXPECT_FALSE(a.check(kT0 + 50ms, 1, {}, busy));
  // A client refused for a wallet is owed nothing of the limit: alone beside another client, the
  // other still has all of it.
  const SigningAdmission::Client c1 = boost::asio::ip::make_address("10.0.0.1"),
                                 c2 = boost::asio::ip::make_address("10.0.0.2");
  a.wallet_busy("w1", kT0 + 1s, "1000/1000 sign requests in the last second");
  EXPECT_TRUE(a.check(kT0 + 60ms, 1, c1, busy));
  for (std::size_t i = 0; i < kInitialAdmissionLimit; ++i) {
    ASSERT_FALSE(a.check(kT0 + 60ms, 1, c2, other)) << i;
    a.hold(1, c2);
    a.admitted(id_of(i), kT0 + 60ms, c2);
  }
}

// Requests that fail within milliseconds teach the limit nothing; requests that fail past the
// target (their deadline) are counted as slow.
TEST(SigningAdmission, QuickFailuresDoNotRaiseTheLimitSlowOnesCutIt) {
  SigningAdmission quick;
  Clock::time_point now = kT0;
  for (std::size_t i = 0; i < 20'000; ++i, now += 100us) {
    if (quick.check(now)) continue;
    quick.hold(1);
    quick.admitted(id_of(i), now);
    quick.ended(id_of(i), "w", "FAILED:Policy rejected: denied", now + 1ms);
  }
  EXPECT_EQ(quick.limit(), kInitialAdmissionLimit);
  SigningAdmission slow;
  for (std::size_t i = 0; i < 32; ++i) {
    slow.hold(1);
    slow.admitted(id_of(i), kT0);
  }
  for (std::size_t i = 0; i < 32; ++i) slow.ended(id_of(i), "w", "FAILED:Signing timed out after 10s", kT0 + 10s);
  slow.check(kT0 + 10s + 200ms);
  EXPECT_LT(slow.limit(), kInitialAdmissionLimit);
}

TEST(SigningAdmission, ANoLongerAnsweringCommitteeIsReportedByTheAgeOfTheOldestRequest) {
  SigningAdmission a;
  for (std::size_t i = 0; i < 8; ++i) {
    a.hold(1);
    a.admitted(id_of(i), kT0);
  }
  EXPECT_FALSE(a.check(kT0 + 4s));
  auto refused = a.check(kT0 + 6s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "signing capacity reached (oldest request waiting 6000 ms, max 5000 ms)");
  // One ending is progress again.
  a.ended(id_of(3), "w", "FAILED:Signing timed out after 10s", kT0 + 10s);
  EXPECT_FALSE(a.check(kT0 + 10s));
  // What never ends is let go after the deadline and a grace, so it cannot refuse for ever.
  EXPECT_TRUE(a.check(kT0 + 16s));
  EXPECT_FALSE(a.check(kT0 + 31s));
  EXPECT_EQ(a.in_flight(), 0u);
}

TEST(SigningAdmission, OneSlowRequestAmongQuickOnesNeitherRefusesNorShrinksTheLimit) {
  SigningAdmission a;
  a.hold(1);
  a.admitted("stuck", kT0);
  Clock::time_point now = kT0;
  for (std::size_t i = 0; i < 3000; ++i, now += 3ms) {
    ASSERT_FALSE(a.check(now)) << i;
    a.hold(1);
    a.admitted(id_of(i), now);
    a.ended(id_of(i), "w", "aa", now + 2ms);
  }
  a.ended("stuck", "w", "FAILED:Signing timed out after 10s", now);
  EXPECT_GE(a.limit(), kInitialAdmissionLimit);
}

TEST(SigningAdmission, KeepsTheOutcomesOfItsOwnRequests) {
  auto cell = make_shared_state();
  {
    auto held = hold_signing_places(*cell, 3);
    ASSERT_TRUE(std::holds_alternative<AdmissionHold>(held));
    EXPECT_EQ(cell->state.admission.in_flight(), 3u);
    with_state(*cell, [&](SharedState& s) {
      s.signing_results.try_emplace("a", "w", "");
      std::get<AdmissionHold>(held).take(s, "a");
      // The loop was quicker than the API: the result is there before the request is taken.
      s.signing_results.try_emplace("b", "w", "FAILED:no presignature");
      std::get<AdmissionHold>(held).take(s, "b");
    });
  }
  // The place not taken went back when the hold was dropped.
  EXPECT_EQ(cell->state.admission.in_flight(), 1u);
  auto& s = cell->state;
  s.signing_results["a"] = {"w", "cafe"};
  s.admission.ended("a", "w", "cafe", Clock::now());
  // The table lets both go (it holds everyone's results and is cut often); ours are still answered.
  s.signing_results.clear();
  EXPECT_EQ(find_sign_result(s, "a"), (std::pair<std::string, std::string>{"w", "cafe"}));
  EXPECT_EQ(find_sign_result(s, "b"), (std::pair<std::string, std::string>{"w", "FAILED:no presignature"}));
  // A failure a completion replaces is replaced in what is kept too.
  s.admission.ended("b", "w", "beef", Clock::now());
  EXPECT_EQ(find_sign_result(s, "b")->second, "beef");
  // Pending in the table, finished in ours: ours.
  s.signing_results.try_emplace("b", "w", "");
  EXPECT_EQ(find_sign_result(s, "b")->second, "beef");
  EXPECT_FALSE(find_sign_result(s, "c"));
}

// Each client asks for one place whenever it holds fewer than it wants; every round one request of
// each client ends first. What each holds after many rounds shows how the limit is shared.
struct Asker {
  SigningAdmission::Client client;
  std::size_t wants;
  std::deque<std::string> held = {};
};

void ask_rounds(SigningAdmission& a, std::vector<Asker>& askers, std::size_t rounds, Clock::time_point& now,
                std::size_t& next_id) {
  for (std::size_t r = 0; r < rounds; ++r) {
    now += 1ms;
    for (auto& k : askers)
      if (!k.held.empty() && r % 2 == 1) {
        a.ended(k.held.front(), "w", "aa", now);
        k.held.pop_front();
      }
    for (auto& k : askers)
      for (std::size_t tries = 0; tries < 4 && k.held.size() < k.wants; ++tries) {
        if (a.check(now, 1, k.client)) break;
        a.hold(1, k.client);
        k.held.push_back(id_of(next_id++));
        a.admitted(k.held.back(), now, k.client);
      }
  }
}

TEST(SigningAdmission, OneClientCannotKeepTheLimitFromOthersYetAloneItHasAllOfIt) {
  const auto ip = [](const char* text) { return boost::asio::ip::make_address(text); };
  // What a client ends with: `fraction` of the limit less `less`, give or take `slack`.
  struct Hold {
    double fraction;
    std::size_t less;
    std::size_t slack;
  };
  struct Case {
    const char* name;
    std::vector<std::size_t> wants;  // per client, in the order they start asking
    std::vector<Hold> holds;
  };
  const std::vector<Case> cases = {
      {"one client alone takes the whole limit", {100'000}, {{1, 0, 0}}},
      // The heavy one may be kept off one place while the other was refused lately.
      {"beside a client that gets what it asks, the heavy one keeps the rest", {100'000, 2}, {{1, 2, 1}, {0, 0, 2}}},
      {"two heavy clients end with even shares", {100'000, 100'000}, {{0.5, 0, 2}, {0.5, 0, 2}}},
      {"four heavy clients, a quarter each",
       {100'000, 100'000, 100'000, 100'000},
       {{0.25, 0, 2}, {0.25, 0, 2}, {0.25, 0, 2}, {0.25, 0, 2}}},
      {"a modest client beside a heavy one gets all it asks", {100'000, 10}, {{1, 10, 1}, {0, 0, 10}}},
  };
  const char* addresses[] = {"127.0.0.1", "127.0.0.2", "::1", "10.0.0.7"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SigningAdmission a;
    std::vector<Asker> askers;
    Clock::time_point now = kT0;
    std::size_t next_id = 0;
    // The first client fills the limit before the others arrive.
    askers.push_back({ip(addresses[0]), c.wants[0]});
    ask_rounds(a, askers, 200, now, next_id);
    for (std::size_t i = 1; i < c.wants.size(); ++i) askers.push_back({ip(addresses[i]), c.wants[i]});
    ask_rounds(a, askers, 2000, now, next_id);
    // Requests end at once here, so the limit grows as the clients use it; the shares follow it.
    const double limit = static_cast<double>(a.limit());
    ASSERT_GE(a.in_flight() + 1, a.limit());
    for (std::size_t i = 0; i < askers.size(); ++i) {
      const Hold& h = c.holds[i];
      const double expected = h.fraction > 0 ? h.fraction * limit - static_cast<double>(h.less) : static_cast<double>(h.slack);
      const double slack = h.fraction > 0 ? static_cast<double>(h.slack) : 0;
      EXPECT_NEAR(static_cast<double>(askers[i].held.size()), expected, slack) << "client " << i;
      EXPECT_EQ(a.in_flight_of(askers[i].client), askers[i].held.size()) << "client " << i;
    }
  }
}

TEST(SigningAdmission, TheShareIsKeptOnlyWhileTheOthersStillAsk) {
  const auto a_ip = boost::asio::ip::make_address("127.0.0.1"), b_ip = boost::asio::ip::make_address("127.0.0.2");
  SigningAdmission a;
  Clock::time_point now = kT0;
  std::size_t n = 0;
  for (; n < kInitialAdmissionLimit; ++n) {
    ASSERT_FALSE(a.check(now, 1, a_ip));
    a.hold(1, a_ip);
    a.admitted(id_of(n), now, a_ip);
  }
  // B is refused by the full limit; from then on half of every place A frees is B's.
  ASSERT_TRUE(a.check(now, 1, b_ip));
  a.ended(id_of(0), "w", "aa", now);
  auto over = a.check(now, 1, a_ip);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->message, "signing capacity reached (63 requests in flight from this client, its share 32 of 64 while "
                           "others wait)");
  EXPECT_FALSE(a.check(now, 1, b_ip));
  // An atomic manifest is judged whole: A may not take two places at once either.
  EXPECT_TRUE(a.check(now, 2, a_ip));
  // B stops asking: a second later A may have the place again.
  now += 1001ms;
  EXPECT_FALSE(a.check(now, 1, a_ip));
  // Holds given back and requests abandoned are no longer counted as A's.
  a.hold(1, a_ip);
  a.release(1, a_ip);
  EXPECT_EQ(a.in_flight_of(a_ip), kInitialAdmissionLimit - 1);
  now += 2min;
  a.check(now, 1, a_ip);
  EXPECT_EQ(a.in_flight_of(a_ip), 0u);
}

TEST(SigningAdmission, TheRefusalIsA503WithRetryAfter) {
  Response r = capacity_response({"signing capacity reached (3 requests in flight, max 3)", 2});
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, R"j({"error":"signing capacity reached (3 requests in flight, max 3)"})j");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Retry-After", "2"}));
}

}  // namespace
}  // namespace tallowmar::api::rest
