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
};

OverloadRun overload(double capacity_per_s, Clock::duration delay, double offered_factor) {
  SigningAdmission a;
  const auto service = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / capacity_per_s));
  const auto gap =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / (capacity_per_s * offered_factor)));
  const auto length = 40s, warm_up = 10s;
  std::deque<std::pair<Clock::time_point, std::size_t>> done_at;  // in order, one server
  std::vector<Clock::time_point> taken_at;
  std::vector<double> latencies;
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
    if (a.check(now)) {
      if (now >= kT0 + warm_up) ++run.refused;
      continue;
    }
    const std::size_t i = taken_at.size();
    taken_at.push_back(now);
    a.hold(1);
    a.admitted(id_of(i), now);
    server_free = std::max(server_free, now) + service;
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
  EXPECT_EQ(a.limit(), kInitialAdmissionLimit);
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

TEST(SigningAdmission, TheRefusalIsA503WithRetryAfter) {
  Response r = capacity_response({"signing capacity reached (3 requests in flight, max 3)", 2});
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, R"j({"error":"signing capacity reached (3 requests in flight, max 3)"})j");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Retry-After", "2"}));
}

}  // namespace
}  // namespace tallowmar::api::rest
