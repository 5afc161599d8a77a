/*
 * Tests the building blocks of the REST API in one process, without opening a socket: the rate
 * limiter, the record of used ownership proofs, the key-generation shares, event encoding and
 * broadcast, the statistics file, JSON body parsing and the earnings route. Where a rule depends
 * on time, most tests pass the time in as an argument, so they hit exact boundaries without
 * sleeping. Many are tables of cases run by one loop, with SCOPED_TRACE or a streamed message
 * naming the case that failed. Expected texts are compared whole, so a change of wording, member
 * order or rounding fails here too.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <limits>
#include <set>

#include "libs/base/test_log.h"
#include "src/api/rest/app_state.h"

namespace tallowmar::api::rest {
namespace {

using boost::asio::ip::make_address;
namespace fs = std::filesystem;

// ---- limiter ----

constexpr std::int64_t kSec = 1'000'000'000;

// kDkg has a burst of 10 and an interval of 6 s. Ten requests at 0 move the stored time to 66 s,
// and 66 - 60 = 6 s is the first moment another one fits. It takes the single unit that came back,
// so a second request at 6 s is refused again.
TEST(RateLimiter, BurstThenOnePerInterval) {
  ClientRateLimiter l(quotas::kDkg);
  auto ip = make_address("10.0.0.1");
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(l.check_at(ip, 0)) << i;
  EXPECT_FALSE(l.check_at(ip, 0));             // the eleventh within the same instant
  EXPECT_FALSE(l.check_at(ip, 6 * kSec - 1));  // a refusal takes nothing, and the unit is not back yet
  EXPECT_TRUE(l.check_at(ip, 6 * kSec));
  EXPECT_FALSE(l.check_at(ip, 6 * kSec));
}

TEST(RateLimiter, PerMinuteFigureNeverPromisesMoreNorReadsAsNone) {
  using namespace std::chrono_literals;
  // The figure is one minute divided by the interval in whole numbers, raised to 1 when the
  // division gives 0. The burst does not enter into it, so quotas with different bursts and the
  // same interval report the same number.
  const struct {
    Quota quota;
    std::uint64_t per_minute;
  } kCases[] = {
      {quotas::kDkg, 10},
      {quotas::kSign, 60000},
      {quotas::kRefresh, 5},
      {Quota{1, 8s}, 7},       // 7.5 a minute: rounded down
      {Quota{3, 1h}, 1},       // 1 every 20 minutes: admitted after an idle spell, not "0"
      {Quota{1, 24h}, 1},
      {Quota{2, 60s}, 1},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.quota.per_minute(), c.per_minute) << c.quota.interval.count() << " ns";
}

// The first request leaves a stored time of 12 s, which is long past at 3600 s, so the limiter
// starts again from now plus one interval. Counting from the stale time would let more than ten
// through. The loop ends because the time stands still while every admitted request moves the
// stored time on.
TEST(RateLimiter, IdleKnownKeyGetsTheSameBurstAsANewOne) {
  ClientRateLimiter l(quotas::kDkg);
  auto ip = make_address("10.0.0.1");
  ASSERT_TRUE(l.check_at(ip, 0));
  int passed = 0;
  while (l.check_at(ip, 3600 * kSec)) ++passed;
  EXPECT_EQ(passed, 10);
}

// kReshare allows a burst of 5. The address is built anew for every call, so the budget is found
// by the address value and not by an object's identity.
TEST(RateLimiter, AddressesHaveTheirOwnBudgetAndPortsDoNotCount) {
  ClientRateLimiter l(quotas::kReshare);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(l.check_at(make_address("10.0.0.1"), 0));
  EXPECT_FALSE(l.check_at(make_address("10.0.0.1"), 0));
  EXPECT_TRUE(l.check_at(make_address("10.0.0.2"), 0));
  EXPECT_TRUE(l.check_at(make_address("::1"), 0));
}

// One key per client for every per-client table of the API: both spellings of an IPv4 address are
// one client, and distinct addresses are distinct clients.
TEST(RateLimiter, AClientsKeyIsItsAddressAsIPv6) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } rows[] = {
      {"10.0.0.1", "::ffff:10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"10.0.0.1", "::a00:1", false},  // IPv4-compatible, not mapped: another address
      {"2001:db8::1", "2001:db8::1", true},
      {"2001:db8::1", "2001:db8::2", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
    EXPECT_EQ(client_key(make_address(r.a)) == client_key(make_address(r.b)), r.same);
  }
  const ClientKey mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  EXPECT_EQ(client_key(make_address("10.0.0.1")), mapped);
  // The limiter keys by it too: both spellings share one budget.
  ClientRateLimiter l(Quota{1, std::chrono::seconds(60)});
  EXPECT_TRUE(l.check_at(make_address("10.0.0.1"), 0));
  EXPECT_FALSE(l.check_at(make_address("::ffff:10.0.0.1"), 0));
}

TEST(RateLimiter, KeyMapStaysBounded) {
  ClientRateLimiter l(quotas::kDkg, /*max_keys=*/64);
  // 64 keys over 16 shards leave 4 entries a shard. Everything happens at 0, where a new entry
  // stores 12 s and would be idle only at 6 s or less, so no sweep frees anything and the later
  // addresses are turned away. Their refusals are expected, which is why the result is ignored.
  for (std::uint32_t i = 0; i < 10000; ++i) l.check_at(boost::asio::ip::address_v4(0x0A000000u + i), 0);
  EXPECT_LE(l.key_count(), 64u);
}

// A client that rotates its source addresses must not win back its spent budget by pushing its own
// entry out: only entries whose budget is full again may go, and a newcomer is refused while none is.
TEST(RateLimiter, AFullMapEvictsOnlyIdleEntriesAndRefusesNewcomersOtherwise) {
  ClientRateLimiter l(quotas::kDkg, /*max_keys=*/64);
  auto addr = [](std::uint32_t i) { return boost::asio::ip::address_v4(0x0A000000u + i); };
  std::vector<std::uint32_t> spent;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    if (!l.check_at(addr(i), 0)) continue;  // refused while its shard is full of busy clients
    // Draining the budget moves the entry's stored time to 66 s, far beyond the one interval up to
    // which a sweep at 0 may drop it.
    while (l.check_at(addr(i), 0)) {
    }
    spent.push_back(i);
  }
  EXPECT_LE(l.key_count(), 64u);
  // There are 16 shards and at most 64 entries, so this guards against a test that passes because
  // hardly anyone was admitted.
  EXPECT_GE(spent.size(), 16u);
  // Had a newcomer pushed one of these entries out, the client would count as new here and be
  // admitted with a full burst.
  for (auto i : spent) EXPECT_FALSE(l.check_at(addr(i), 0)) << "address " << i << " got its budget back";
  // Once the spent budgets have come back, their entries make room for anyone.
  EXPECT_TRUE(l.check_at(addr(5000), 3600 * kSec));
}

// ---- used owner proofs ----

// 65 bytes of signature text whose r||s is `n`, with v as given.
std::string proof_text(int n, const char* v = "1b") {
  // 128 hex digits for the 64 bytes of r and s, and one more char for the terminating NUL. The
  // format pads with zeros on the left, so different values of n give different signatures of the
  // same length.
  char rs[129];
  std::snprintf(rs, sizeof rs, "%0128x", n);
  return std::string("0x") + rs + v;
}

// An entry is kept through the second timestamp + 300, whenever the proof was first used. A proof
// dated 300 s ago and used now is therefore held only for the current second, while one dated 300
// s ahead is held until T + 600. Each case tests the last second of that span and the one after
// it.
TEST(UsedProofs, AnEntryLastsUntilItsOwnWindowCloses) {
  constexpr std::uint64_t T = 1'760'000'000;
  const auto client = client_key(make_address("10.0.0.1"));
  struct Case {
    const char* why;
    std::uint64_t timestamp;  // the proof's
    std::uint64_t used_at;    // the first use
    std::uint64_t last_kept;  // the last second a second use is still refused
  } cases[] = {
      {"dated now", T, T, T + 300},
      {"dated 300 s ago", T - 300, T, T},
      {"dated 300 s ahead: kept 600 s", T + 300, T, T + 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    UsedProofs used(100);
    EXPECT_EQ(used.consume(proof_text(1), c.timestamp, c.used_at, client), UsedProofs::Outcome::Fresh);
    EXPECT_EQ(used.consume(proof_text(1), c.timestamp, c.last_kept, client), UsedProofs::Outcome::AlreadyUsed);
    // Rewriting v does not make the proof new, and a text that is no signature is never recorded.
    EXPECT_EQ(used.consume(proof_text(1, "00"), c.timestamp, c.last_kept, client), UsedProofs::Outcome::AlreadyUsed);
    EXPECT_EQ(used.consume("0xzz", c.timestamp, c.used_at, client), UsedProofs::Outcome::Fresh);
    // Once the window has closed, the entry leaves (another proof's use sweeps it out).
    EXPECT_EQ(used.consume(proof_text(2), c.last_kept + 1, c.last_kept + 1, client), UsedProofs::Outcome::Fresh);
    // Only the second proof is left: the first was swept out, and the text that is no signature
    // was never stored.
    EXPECT_EQ(used.size(), 1u);
    EXPECT_EQ(used.held_by(client), 1u);
  }
}

TEST(UsedProofs, EachClientHasItsOwnShareAndAReleasedProofIsFreshAgain) {
  constexpr std::uint64_t T = 1'760'000'000;
  const auto a = client_key(make_address("10.0.0.1")), b = client_key(make_address("10.0.0.2"));
  UsedProofs used(3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(used.consume(proof_text(i), T, T, a), UsedProofs::Outcome::Fresh);
  // The client already holds its three proofs, so a fresh fourth one is turned away for lack of
  // room and not because it was seen before.
  EXPECT_EQ(used.consume(proof_text(3), T, T, a), UsedProofs::Outcome::Full);
  EXPECT_EQ(used.consume(proof_text(3), T, T, b), UsedProofs::Outcome::Fresh);  // another client is not affected
  // A proof another client spent is used, whoever sends it again.
  EXPECT_EQ(used.consume(proof_text(3), T, T, a), UsedProofs::Outcome::AlreadyUsed);
  // Giving a proof back frees a place in a's share and forgets the proof itself, so that b can
  // spend it as new in the next step.
  used.release(proof_text(0));
  EXPECT_EQ(used.held_by(a), 2u);
  EXPECT_EQ(used.consume(proof_text(0), T, T, b), UsedProofs::Outcome::Fresh);
  used.release("not a signature");
  // A's share comes back as its proofs' windows close.
  EXPECT_EQ(used.consume(proof_text(9), T + 301, T + 301, a), UsedProofs::Outcome::Fresh);
  EXPECT_EQ(used.size(), 1u);
}

// A client past its share is refused 503 with the figures, and only it: entries the members'
// requests brought in are charged to those members, never to a client, and the figures name the
// whole record once that is what is full.
TEST(UsedProofs, TheAPIsRefusalSaysWhoseShareIsFull) {
  constexpr std::uint64_t T = 1'760'000'000;
  AppState app(make_shared_state(), command_channel().first, std::make_shared<WsBroadcaster>());
  app.used_proofs = std::make_shared<UsedProofs>(/*per_author=*/2, /*total=*/5);
  // The fixed clock keeps every proof dated T inside its window for the whole test, so nothing
  // expires between the steps.
  app.unix_clock = [] { return T; };
  Request a, b;
  a.peer = make_address("10.0.0.1");
  b.peer = make_address("10.0.0.2");
  const auto member = UsedProofs::Author::member("12D3KooWMember");
  // The member's two proofs take two of the five places in all but none of any client's two, which
  // is what the later steps rely on.
  EXPECT_EQ(app.used_proofs->consume(proof_text(100), T, T, member), UsedProofs::Outcome::Fresh);
  EXPECT_EQ(app.used_proofs->consume(proof_text(101), T, T, member), UsedProofs::Outcome::Fresh);
  // The steps build on each other and must stay in this order. Client a brings the record from 2
  // to 4 entries, and its third proof hits its own share. Proof 3 is then still new for b, because
  // the refusal did not record it, and it fills the fifth place. At proof 4, b holds just one of
  // its two, so only the total can be the reason.
  const struct {
    const Request* caller;
    int proof;
    std::optional<unsigned> status;
    std::string message;
  } steps[] = {
      {&a, 1, std::nullopt, ""},
      {&a, 2, std::nullopt, ""},
      {&a, 3, 503, "Too many recent ownership proofs: this client holds 2 (max 2); try again later"},
      {&a, 1, 403, kProofUsed},
      {&b, 3, std::nullopt, ""},
      {&b, 4, 503, "Too many recent ownership proofs: the agent holds 5 in all (max 5); try again later"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.proof);
    auto refused = spend_refusal(app, *step.caller, proof_text(step.proof), T);
    ASSERT_EQ(refused.has_value(), step.status.has_value()) << (refused ? refused->message : "");
    // For an admitted step there is no refusal to look into, and the proof has been spent, which
    // the following steps count on.
    if (!refused) continue;
    EXPECT_EQ(refused->status, *step.status);
    EXPECT_EQ(refused->message, step.message);
  }
}

// The share a client gets is what its limiters admit at most over a proof's lifetime: drive each
// limiter as fast as it allows for 600 s and count.
TEST(UsedProofs, TheShareCoversEveryLimiterDrivenFlatOut) {
  // Each limiter is polled at least once a second from 0 to 600 s inclusive and emptied every
  // time. For kDkg that gives 10 at the start and 600 / 6 = 100 units that come back, 110 in all;
  // for kReshare it gives 5 + 50 = 55.
  const Quota limiters[] = {quotas::kDkg,      quotas::kRefresh,    quotas::kReshare,   quotas::kDelegationWrite,
                            quotas::kSettlement, quotas::kProofWrite, quotas::kAtomic};
  for (const Quota& q : limiters) {
    ClientRateLimiter l(q);
    const auto ip = make_address("10.0.0.1");
    std::size_t admitted = 0;
    // A step no longer than the interval means the budget never refills unnoticed, so the count is
    // the most the limiter can admit. The cap of one second keeps the slower quotas polled often
    // enough too.
    const std::int64_t step = std::min<std::int64_t>(q.interval.count(), kSec);
    for (std::int64_t t = 0; t <= 600 * kSec; t += step)
      while (l.check_at(ip, t)) ++admitted;
    EXPECT_LE(admitted, proof_share({q})) << q.interval.count();
    EXPECT_GE(admitted + 1, proof_share({q})) << q.interval.count();  // and not much more
  }
  EXPECT_EQ(proof_share({quotas::kDkg, quotas::kReshare}), 110u + 55u);
  // An atomic manifest spends a proof per operation and its own.
  EXPECT_EQ(proof_share({{quotas::kAtomic, 17}}), 17 * proof_share({quotas::kAtomic}));
  AppState app(make_shared_state(), command_channel().first, std::make_shared<WsBroadcaster>());
  // The expected share is the sum over the listed limiters, cut at kMaxProofShare. kProofWrite is
  // listed twice on purpose of the sum, and the atomic quota is weighted by its largest number of
  // operations plus one for the manifest. A change in the limiters that spend proofs has to be
  // mirrored here.
  EXPECT_EQ(app.used_proofs->per_author(),
            std::min(proof_share({quotas::kDkg, quotas::kSign, quotas::kRefresh, quotas::kReshare,
                                  {quotas::kAtomic, kMaxAtomicOperations + 1}, quotas::kDelegationWrite,
                                  quotas::kSettlement, quotas::kProofWrite, quotas::kProofWrite}),
                     kMaxProofShare));
  // Beside the shares, the record has a bound of its own, above any one client's share.
  EXPECT_GT(app.used_proofs->total(), app.used_proofs->per_author());
  // The signing limiter alone would let two clients fill the record; the cap takes eight.
  EXPECT_GT(2 * proof_share({quotas::kSign}), app.used_proofs->total());
  // Integer division rounds down, so passing means that eight clients can each hold a full share
  // at the same time.
  EXPECT_GE(app.used_proofs->total() / app.used_proofs->per_author(), 8u);
}

// ---- key-generation shares ----

// Each case: the starts taken before (all admitted), then one more start, and what becomes of it.
TEST(KeygenShares, EachClientHasAShareOfTheRunningSlotsAndOfTheHourAndTheAgentItsTotals) {
  using F = KeygenShares::Family;
  // One earlier start. The loop below names the wallet of the i-th one "w" followed by i, and the
  // numbers in held and released refer to those positions.
  struct Prior {
    int client;
    F family;
    int at;  // seconds
  };
  // n starts, the i-th by client i % clients at i * step seconds, FROST.
  auto spread = [](int n, int clients, int step) {
    // spread(8, 4, 1) gives eight starts at 0 to 7 s, two for each of four clients. spread(7, 1,
    // 31) gives one client's starts at 0, 31, up to 186 s, so far apart that each run of 30 s is
    // over before the next one begins.
    std::vector<Prior> out;
    for (int i = 0; i < n; ++i) out.push_back({i % clients, F::Frost, i * step});
    return out;
  };
  struct Case {
    const char* what;
    std::vector<Prior> prior;
    std::vector<int> held;      // priors whose wallet is held by now
    std::optional<int> released;  // a prior given back
    int client;
    F family;
    int at;
    unsigned status;  // 0: admitted
    std::string message;
    std::uint32_t retry_after = 0;
  };
  const std::string running_share = "This client has 2 FROST key generations running (max 2 per client of this agent's 8 slots)";
  // Status 429 stands for a client's own share being full and 503 for the agent's totals. The
  // waiting time runs until the oldest start that counts drops out: a FROST run holds its slot for
  // 30 s, so at 2 s the answer is 28; a threshold-ECDSA run holds it for 900 s, so at 600 s it is
  // 300; the hourly count gives 3600 - 200 = 3400. At exactly 30 s or 3600 s the place is free
  // again.
  const Case cases[] = {
      {"a client's third run", {{0, F::Frost, 0}, {0, F::Frost, 1}}, {}, {}, 0, F::Frost, 2, 429, running_share, 28},
      {"one second before its first run's limit", {{0, F::Frost, 0}, {0, F::Frost, 1}}, {}, {}, 0, F::Frost, 29, 429,
       running_share, 1},
      {"its first run's limit reached", {{0, F::Frost, 0}, {0, F::Frost, 1}}, {}, {}, 0, F::Frost, 30, 0, ""},
      {"a run whose wallet is held here", {{0, F::Frost, 0}, {0, F::Frost, 1}}, {0}, {}, 0, F::Frost, 2, 0, ""},
      {"a start given back", {{0, F::Frost, 0}, {0, F::Frost, 1}}, {}, 1, 0, F::Frost, 2, 0, ""},
      {"the other family's slots", {{0, F::Frost, 0}, {0, F::Frost, 1}}, {}, {}, 0, F::Ecdsa, 2, 0, ""},
      {"another client's share", {{0, F::Frost, 0}, {0, F::Frost, 1}}, {}, {}, 1, F::Frost, 2, 0, ""},
      {"threshold-ECDSA runs hold their slots for their own limit", {{0, F::Ecdsa, 0}, {0, F::Ecdsa, 1}}, {}, {}, 0,
       F::Ecdsa, 600, 429,
       "This client has 2 threshold-ECDSA key generations running (max 2 per client of this agent's 8 slots)", 300},
      {"every running slot taken by four clients", spread(8, 4, 1), {}, {}, 4, F::Frost, 8, 503,
       "8 FROST key generations started through this API are running (max 8)", 22},
      {"a client's share of the hour", spread(7, 1, 31), {}, {}, 0, F::Frost, 200, 429,
       "This client started 7 key generations within the last 3600 s (max 7 per client of the 30 an hour the other "
       "members take from this agent)",
       3400},
      {"the hour over for its first start", spread(7, 1, 31), {}, {}, 0, F::Frost, 3600, 0, ""},
      {"both families count against the hour", {{0, F::Ecdsa, 0}, {0, F::Ecdsa, 1000}, {0, F::Ecdsa, 1900},
                                                {0, F::Frost, 2000}, {0, F::Frost, 2100}, {0, F::Frost, 2200},
                                                {0, F::Frost, 2300}},
       {0, 1, 2}, {}, 0, F::Frost, 2400, 429,
       "This client started 7 key generations within the last 3600 s (max 7 per client of the 30 an hour the other "
       "members take from this agent)",
       1200},
      {"the peers' hour taken by five clients", spread(30, 5, 31), {}, {}, 5, F::Frost, 30 * 31, 503,
       "This agent started 30 key generations within the last 3600 s (max 30: the other members refuse more)",
       3600 - 30 * 31},
  };
  const auto t0 = KeygenShares::Clock::time_point{} + std::chrono::hours(100);
  auto client = [](int i) { return client_key(make_address("10.0.1." + std::to_string(i + 1))); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeygenShares shares;
    std::set<std::string> held;
    // Built before the starts are made, but consulted only by the final one: the earlier starts
    // are given a predicate that says no wallet is held, so they all count as running when their
    // turn comes.
    for (int i : c.held) held.insert("w" + std::to_string(i));
    auto is_held = [&](const std::string& w) { return held.contains(w); };
    for (std::size_t i = 0; i < c.prior.size(); ++i) {
      const Prior& p = c.prior[i];
      ASSERT_FALSE(shares.admit(client(p.client), p.family, "w" + std::to_string(i), t0 + std::chrono::seconds(p.at),
                                [](const std::string&) { return false; }))
          << "prior " << i;
    }
    if (c.released) shares.release(client(c.prior[*c.released].client), "w" + std::to_string(*c.released));
    auto refused = shares.admit(client(c.client), c.family, "probe", t0 + std::chrono::seconds(c.at), is_held);
    if (c.status == 0) {
      // gtest evaluates the streamed message only when the check fails, so refused is not
      // dereferenced while it is empty.
      EXPECT_FALSE(refused) << refused->message;
      continue;
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, c.status);
    EXPECT_EQ(refused->message, c.message);
    EXPECT_EQ(refused->retry_after_secs, c.retry_after);
    // A refused start takes nothing: the client's next one is refused for the same reason.
    const auto again = shares.admit(client(c.client), c.family, "probe", t0 + std::chrono::seconds(c.at), is_held);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->message, c.message);
  }
  // What is remembered is bounded by the peers' hour.
  KeygenShares shares;
  // One start every 40 s would be 90 an hour, well over the agent's total, so refusals are
  // expected and ignored. Each of the 50 clients comes round only every 2000 s, which keeps it
  // below its own share, and since every wallet counts as held, no running slot gets in the way
  // either. What is left to limit the record is the total for the hour.
  for (int i = 0; i < 200; ++i)
    (void)shares.admit(client(i % 50), F::Frost, "x" + std::to_string(i), t0 + std::chrono::seconds(i * 40),
                       [](const std::string&) { return true; });
  EXPECT_LE(shares.remembered(), kKeygenStartsPerHour);
}

// ---- events ----

TEST(Events, JsonFormTypeFirstFieldsInOrder) {
  EXPECT_EQ(to_json(ev::SigningStarted{"r1", "w1"}), R"({"type":"SigningStarted","request_id":"r1","wallet_id":"w1"})");
  EXPECT_EQ(to_json(ev::ReshareTriggered{"w", {"a"}, {}}),
            R"({"type":"ReshareTriggered","wallet_id":"w","removed_members":["a"],"new_members":[]})");
  EXPECT_EQ(to_json(ev::CommitteeHealthChanged{"w", "degraded", 2, 3, 2}),
            R"({"type":"CommitteeHealthChanged","wallet_id":"w","status":"degraded","alive_count":2,"total_members":3,"threshold":2})");
  EXPECT_EQ(to_json(ev::DkgRoundProgress{"w", 2, 1, 3}),
            R"({"type":"DkgRoundProgress","wallet_id":"w","round":2,"received":1,"required":3})");
  EXPECT_EQ(to_json(ev::SigningFailed{"r", "a\"b\n\x01"}),
            R"({"type":"SigningFailed","request_id":"r","reason":"a\"b\n\u0001"})");
}

// The direct writer against the nlohmann document it replaced, byte for byte: every kind of event,
// and strings with each character that JSON escapes, every other control byte, DEL, valid UTF-8 and
// broken UTF-8 (nlohmann's replacement stays the answer there).
TEST(Events, DirectJsonEqualsTheDocumentForm) {
  // The text with a NUL inside is built with an explicit length of 6; from the plain literal,
  // std::string would stop at the NUL and the case would test only "nul".
  std::vector<std::string> texts = {"", "plain", "a\"b", "back\\slash", "\b\f\n\r\t", std::string("nul\0in", 6),
                                    "\x7f", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8c", "bad \xff byte",
                                    "cut \xe2\x82", "\xc0\xaf overlong", "lone \xed\xa0\x80 surrogate",
                                    "</script>", "{\"json\":[1,2]}"};
  std::string every_control;
  for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
  texts.push_back(every_control);
  std::vector<WsEvent> events;
  for (const auto& t : texts) {
    events.push_back(ev::SigningStarted{t, t + "w"});
    events.push_back(ev::CommitmentReceived{t, t, 1, 2});
    // The largest 64-bit count and the smallest one, 0, show that numbers are written in full and
    // not by way of a narrower or floating type.
    events.push_back(ev::PartialSignatureReceived{t, "a", 0, std::numeric_limits<std::uint64_t>::max()});
    events.push_back(ev::SigningComplete{t, "w", t});
    events.push_back(ev::SigningFailed{"r", t});
    events.push_back(ev::DkgStarted{t, 3, 2});
    events.push_back(ev::DkgRoundProgress{t, 255, 1, 3});
    events.push_back(ev::WalletCreated{t, t, "ed25519"});
    events.push_back(ev::DkgFailed{t, t, {t, "12D3KooW"}});
    events.push_back(ev::DkgFailed{"w", t, {}});
    events.push_back(ev::FeeCollected{t, t, "1000"});
    events.push_back(ev::FeeCollectionFailed{t, t});
    events.push_back(ev::KeyRefreshed{t, 7});
    events.push_back(ev::KeyRefreshFailed{t, 7, t});
    // Each of the two lists is empty once and filled once, here and in the next line, so the
    // separators are checked for both.
    events.push_back(ev::ReshareTriggered{t, {t, "b"}, {}});
    events.push_back(ev::ReshareTriggered{"w", {}, {t}});
    events.push_back(ev::CommitteeHealthChanged{t, t, 65535, 3, 2});
    events.push_back(ev::UpgradeProposed{t, t, t, 10});
    events.push_back(ev::AtomicManifestCreated{t, 2, 99});
    events.push_back(ev::AtomicManifestCommitted{t, 2});
    events.push_back(ev::AtomicManifestAborted{t, t});
    events.push_back(ev::SettlementIntentSubmitted{1, t, t, t});
    events.push_back(ev::SettlementCycleClosed{0, 5});
    events.push_back(ev::SettlementNettingComputed{4, 0});
    events.push_back(ev::Heartbeat{1700000000, 2, 3});
    events.push_back(ev::DkgEquivocation{t, "12D3KooW", t});
  }
  std::set<std::size_t> kinds;
  for (const auto& e : events) {
    kinds.insert(e.index());
    const std::string want = to_json_document(e);
    EXPECT_EQ(to_json(e), want);
  }
  // Collects the variant index of every event tried. A kind newly added to WsEvent makes this fail
  // until an example of it is added to the list above.
  EXPECT_EQ(kinds.size(), std::variant_size_v<WsEvent>);
}

// Events that name a wallet return it, and an intent is related to the first of its two parties. A
// failed signing carries only a request id and a reason, so it belongs to no wallet.
TEST(Events, WalletRelation) {
  EXPECT_EQ(event_wallet(ev::SigningComplete{"r", "w1", "s"}), "w1");
  EXPECT_EQ(event_wallet(ev::SettlementIntentSubmitted{1, "h", "alice", "bob"}), "alice");
  EXPECT_EQ(event_wallet(ev::SigningFailed{"r", "x"}), std::nullopt);
  EXPECT_EQ(event_wallet(ev::UpgradeProposed{}), std::nullopt);
  EXPECT_EQ(event_wallet(ev::Heartbeat{}), std::nullopt);
  EXPECT_EQ(event_wallet(ev::DkgEquivocation{"w2", "m", "d"}), "w2");
}

// The data members come in alphabetical order, unlike the other JSON form, which follows the
// declaration. The blank line at the end closes a server-sent event. Kinds that are not part of
// this stream give an empty result, which the caller must check before it dereferences.
TEST(Events, ServerSentFramesHaveSortedData) {
  EXPECT_EQ(*sse_frame(ev::SigningComplete{"r1", "w1", "s1"}),
            "event: signing_complete\ndata: {\"request_id\":\"r1\",\"signature\":\"s1\",\"status\":\"complete\",\"wallet_id\":\"w1\"}\n\n");
  EXPECT_EQ(*sse_frame(ev::SigningFailed{"r1", "boom"}),
            "event: signing_failed\ndata: {\"error\":\"boom\",\"request_id\":\"r1\",\"status\":\"failed\"}\n\n");
  EXPECT_EQ(*sse_frame(ev::PartialSignatureReceived{"r", "a", 1, 2}),
            "event: partial_signature\ndata: {\"agent_id\":\"a\",\"count\":1,\"request_id\":\"r\",\"required\":2}\n\n");
  EXPECT_FALSE(sse_frame(ev::WalletCreated{}));
  EXPECT_FALSE(sse_frame(ev::Heartbeat{}));
}

TEST(Events, LateSubscriberMissesEarlierAndLaggingReceiverIsTold) {
  WsBroadcaster bus;
  bus.broadcast(ev::Heartbeat{1, 0, 0});  // nobody listens: dropped
  auto rx = bus.subscribe();
  // One event more than the queue holds pushes out the one with timestamp 0. The receiver first
  // gets a notice of one missed event and then carries on with timestamp 1. The event sent before
  // the subscription is not counted, or the notice would say 2.
  for (std::uint64_t i = 0; i < kEventBusCapacity + 1; ++i) bus.broadcast(ev::Heartbeat{i, 0, 0});
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->index(), 1u);
  EXPECT_EQ(std::get<async::Lagged>(*first).missed, 1u);
  auto next = rx.try_recv();
  ASSERT_TRUE(next && next->index() == 0);
  EXPECT_EQ(std::get<ev::Heartbeat>(std::get<0>(*next)->event).timestamp, 1u);  // the oldest still held
}

// ---- shared state and stats file ----

struct TempDir {
  // The random name gives each test its own directory, so tests running side by side do not see
  // each other's files. The destructor removes it with everything inside, even when an ASSERT
  // leaves the test early.
  fs::path path = fs::temp_directory_path() / ("api_test_" + uuid_v4());
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

// The stream is a temporary, so the file is closed at the end of the statement and its text can be
// read back at once. Existing content is replaced.
void write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }
// A file that does not exist reads as an empty string, so a comparison with the expected text
// fails rather than crashes.
std::string read(const fs::path& p) {
  std::ifstream f(p);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(EventStreams, SlotsPerAddressAndInAll) {
  using Slots = rest::EventStreamSlots;
  const std::string per_address_full = "too many event streams from this address (max 2)";
  const std::string all_full = "Too many event stream clients";
  Slots slots;
  const Slots::Limits limits{/*total=*/5, /*per_address=*/2};
  std::vector<Slots::Slot> held;
  // A slot that was granted is moved into held, because it would be given back as soon as it was
  // destroyed; the vector is what keeps the streams open from one step to the next.
  auto take = [&](const char* address) -> std::string {
    auto r = slots.acquire(address, limits);
    if (auto* refused = std::get_if<std::string>(&r)) return *refused;
    held.push_back(std::get<Slots::Slot>(std::move(r)));
    return "ok";
  };
  struct Step {
    const char* what;
    const char* address;
    std::string answer;
  };
  const Step steps[] = {
      {"first from a", "10.0.0.1", "ok"},
      {"second from a", "10.0.0.1", "ok"},
      {"third from a: its own bound", "10.0.0.1", per_address_full},
      {"another address is not held back", "10.0.0.2", "ok"},
      {"an IPv6 address counts on its own", "::1", "ok"},
      {"fifth in all", "10.0.0.3", "ok"},
      {"sixth in all: the total bound", "10.0.0.4", all_full},
      {"a still refused by its own bound first", "10.0.0.1", per_address_full},
  };
  for (const auto& s : steps) EXPECT_EQ(take(s.address), s.answer) << s.what;
  EXPECT_EQ(slots.held(), 5u);
  EXPECT_EQ(slots.held_by("10.0.0.1"), 2u);

  // Erasing the first element moves each later slot one place forward, so this also relies on move
  // assignment giving back the slot it overwrites and leaving the source empty.
  held.erase(held.begin());  // one of a's streams ends
  EXPECT_EQ(slots.held_by("10.0.0.1"), 1u);
  EXPECT_EQ(take("10.0.0.4"), "ok") << "the freed slot serves anyone";
  EXPECT_EQ(take("10.0.0.1"), all_full);
  // A moved slot is held once and given back once.
  Slots::Slot moved = std::move(held.back());
  // What is destroyed here is the moved-from shell, which must not reduce the count; the count
  // falls only when the slot in moved is overwritten with an empty one.
  held.pop_back();
  EXPECT_EQ(slots.held(), 5u);
  moved = Slots::Slot{};
  EXPECT_EQ(slots.held(), 4u);
  held.clear();
  EXPECT_EQ(slots.held(), 0u);
  EXPECT_EQ(slots.held_by("10.0.0.1"), 0u);
  // A slot outliving the table it came from gives back nothing and does not crash.
  std::optional<Slots> gone(std::in_place);
  auto r = gone->acquire("10.0.0.1", limits);
  // The table is destroyed while r still holds one of its slots. The slot's own destructor runs at
  // the end of the test, when there is nothing left to give it back to.
  gone.reset();
}

TEST(Stats, LenientLoadSkipsBadValues) {
  TempDir dir;
  write(dir.path / "stats.json",
        R"({"total_signings":-5,"total_dkg":7,"wallet_counts":{"w1":3,"w2":"x","w3":1.5},"chain_counts":{"bitcoin":2}})");
  SharedState s;
  s.stats_path = (dir.path / "stats.json").string();
  s.load_stats();
  EXPECT_EQ(s.total_signings, 0u);
  EXPECT_EQ(s.total_dkg, 7u);
  // The size is checked before the lookup below, because operator[] would add a missing wallet and
  // change the count. Only w1 is a non-negative whole number; the negative total is skipped as
  // well and leaves 0, while the good values beside the bad ones are kept.
  EXPECT_EQ(s.wallet_counts.size(), 1u);
  EXPECT_EQ(s.wallet_counts["w1"], 3u);
  EXPECT_EQ(s.chain_counts["bitcoin"], 2u);
}

TEST(Stats, UnparsableFileIsKeptAsideNotOverwritten) {
  TempDir dir;
  write(dir.path / "stats.json", "{not json");
  auto cell = make_shared_state();
  cell->state.stats_path = (dir.path / "stats.json").string();
  cell->state.load_stats();
  EXPECT_EQ(read(dir.path / "stats.json.corrupt"), "{not json");
  // The path is free after the broken file was moved aside, so saving starts a new file and the
  // kept copy is left alone.
  save_stats(*cell);
  EXPECT_EQ(read(dir.path / "stats.json"), R"({"chain_counts":{},"total_dkg":0,"total_signings":0,"wallet_counts":{}})");

  // Corrupt again at a later start: the first file kept aside stays as it was.
  for (const char* text : {"[1,", "\x01\x02"}) {
    write(dir.path / "stats.json", text);
    SharedState later;
    later.stats_path = cell->state.stats_path;
    later.load_stats();
  }
  EXPECT_FALSE(fs::exists(dir.path / "stats.json"));
  EXPECT_EQ(read(dir.path / "stats.json.corrupt"), "{not json");
  EXPECT_EQ(read(dir.path / "stats.json.corrupt.1"), "[1,");
  EXPECT_EQ(read(dir.path / "stats.json.corrupt.2"), "\x01\x02");
}

TEST(Stats, AFileThatCannotBeReadIsReportedAndKeptAside) {
  TempDir dir;
  // Something at the path that reading fails on, whoever runs the test (root reads any file).
  fs::create_directories(dir.path / "stats.json");
  write(dir.path / "stats.json" / "inside", "kept");
  auto cell = make_shared_state();
  cell->state.stats_path = (dir.path / "stats.json").string();
  {
    // The capture lives only in this block, around the load, so that what the later save logs is
    // not mixed in.
    base::testing::LogCapture log("");  // the default logger
    cell->state.load_stats();
    const auto warnings =
        log.starting_with("warning Statistics file " + (dir.path / "stats.json").string() + " cannot be read (");
    EXPECT_FALSE(warnings.empty()) << log.dump();
    EXPECT_TRUE(log.contains("kept as " + (dir.path / "stats.json.unreadable").string())) << log.dump();
  }
  // The directory was renamed as a whole, so the file in it is still there under the new name, and
  // saving can then create a regular file at the old path.
  EXPECT_EQ(read(dir.path / "stats.json.unreadable" / "inside"), "kept");
  cell->state.total_dkg = 2;
  save_stats(*cell);
  EXPECT_EQ(read(dir.path / "stats.json"), R"({"chain_counts":{},"total_dkg":2,"total_signings":0,"wallet_counts":{}})");
}

TEST(Stats, SavedSortedCompactAndReloads) {
  TempDir dir;
  auto cell = make_shared_state();
  cell->state.stats_path = (dir.path / "stats.json").string();
  cell->state.total_signings = 3;
  // Inserted out of order on purpose of the check below, which expects the keys sorted and no
  // spaces between them.
  cell->state.wallet_counts = {{"wb", 1}, {"wa", 2}};
  cell->state.chain_counts = {{"solana", 3}};
  save_stats(*cell);
  EXPECT_EQ(read(dir.path / "stats.json"),
            R"({"chain_counts":{"solana":3},"total_dkg":0,"total_signings":3,"wallet_counts":{"wa":2,"wb":1}})");
  SharedState again;
  again.stats_path = cell->state.stats_path;
  again.load_stats();
  // Comparing the JSON of both states covers all the saved fields at once, so the round trip loses
  // nothing.
  EXPECT_EQ(again.stats_json(), cell->state.stats_json());
}

TEST(Stats, UnwritableDirectoryKeepsCountingInMemory) {
  auto cell = make_shared_state();
  cell->state.stats_path = "/nonexistent-dir/stats.json";
  cell->state.total_dkg = 1;
  save_stats(*cell);  // logs a warning, does not throw
  EXPECT_EQ(cell->state.total_dkg, 1u);
  // Text that failed to reach the disk must not be remembered as saved, while the count in memory
  // stays as it was.
  EXPECT_TRUE(cell->state.last_saved_stats.empty());
}

TEST(SharedStateTest, SignResultReading) {
  // One string carries all three states: empty means still pending, a FAILED: prefix means failed
  // with the rest as the reason, which may be empty, and other text is the finished signature.
  EXPECT_EQ(read_sign_result("").status, SignStatus::Pending);
  auto f = read_sign_result("FAILED:");
  EXPECT_EQ(f.status, SignStatus::Failed);
  EXPECT_EQ(f.text, "");
  EXPECT_EQ(read_sign_result("FAILED:timeout").text, "timeout");
  EXPECT_EQ(read_sign_result("abcd").status, SignStatus::Complete);
}

TEST(SharedStateTest, LogQueueHoldsTheNewestHundred) {
  SharedState s;
  for (int i = 0; i < 150; ++i) s.push_log({"t", "k", std::to_string(i)});
  ASSERT_EQ(s.logs.size(), 100u);
  // Of the messages 0 to 149 the oldest fifty are dropped, so the queue now begins with 50.
  EXPECT_EQ(s.logs.front().message, "50");
}

// ---- writer helpers ----

TEST(Writer, UuidV4Form) {
  // The fixed 4 is the version digit, and the first digit of the fourth group is limited to 8, 9,
  // a or b by the variant bits. The other digits are free, and ten thousand ids without a repeat
  // show that they really vary.
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    auto id = uuid_v4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 10000u);
}

TEST(Writer, ErrorBodyEscapes) {
  EXPECT_EQ(error_response(400, "a\"b\nc").body, R"({"error":"a\"b\nc"})");
}

TEST(Writer, DirectStringWriterMatchesTheGenericOne) {
  // The generic writer serves as the reference, so the shortcut has to agree with it on quotes,
  // backslashes, control bytes, DEL, valid UTF-8 and a broken byte. In the last case the two must
  // make the same replacement.
  for (std::string text : {std::string("plain"), std::string("q\"b\\s"), std::string("\x01\x1f\n\t\x7f"),
                           std::string("caf\xc3\xa9"), std::string("bad\xff")}) {
    std::string direct;
    append_json_string(direct, text);
    EXPECT_EQ(direct, dump_json(nlohmann::json(text))) << text;
  }
}

TEST(Writer, Loopback) {
  EXPECT_TRUE(is_loopback(make_address("127.0.0.2")));
  EXPECT_TRUE(is_loopback(make_address("127.255.0.1")));
  EXPECT_TRUE(is_loopback(make_address("::1")));
  EXPECT_FALSE(is_loopback(make_address("10.0.0.1")));
  EXPECT_FALSE(is_loopback(make_address("::ffff:127.0.0.1")));
}

// ---- JSON bodies ----

std::variant<OrderedJson, Response> read_body(std::string text) {
  Request req;
  // Sets the JSON content type, so that the cases are decided by the body text alone.
  req.content_type = "application/json";
  req.body = std::move(text);
  return json_body(req);
}

// {"k0":0,"k1":0,…}: `n` distinct keys, each value `value`.
std::string object_of(std::size_t n, std::string_view value = "0") {
  std::string out = "{";
  // A comma goes before every key but the first. The value is inserted as it stands, so a string
  // value must bring its own quotes.
  for (std::size_t i = 0; i < n; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::string(value);
  return out + "}";
}

// `open` `depth` times, `inner`, then `close` as many times.
std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]",
                   std::string_view inner = "") {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += inner;
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

constexpr const char* kTooManyKeys = "Failed to parse the request body as JSON: more than 10000 keys (max 10000)";
constexpr const char* kTooDeep = "Failed to parse the request body as JSON: nested deeper than 64 levels (max 64)";
constexpr const char* kDuplicate = "Failed to deserialize the JSON body into the target type: duplicate field ";

TEST(JsonBody, KeyDepthAndDuplicateBounds) {
  // One body and the answer it should get. Too many keys give 413, too much depth and bad syntax
  // give 400, and a repeated key gives 422.
  struct Case {
    const char* what;
    std::string body;
    unsigned status;      // 200: parsed
    std::string refusal;  // the plain-text answer, or its start when it ends in a space
  };
  // Used twice in the mixed cases. For 10,001 keys, substr(1) drops the second copy's opening
  // brace, so its keys and closing brace carry on the outer object: 1 + 5000 + 5000. In the depth
  // cases each {"a":[ opens two levels, so 32 of them reach 64 and an empty object inside makes
  // 65.
  const std::string half = object_of(5000);
  const Case cases[] = {
      {"10,000 keys", object_of(10'000), 200, ""},
      {"10,001 keys", object_of(10'001), 413, kTooManyKeys},
      {"10,000 keys in two objects", "[" + half + "," + half + "]", 200, ""},
      {"10,001 keys, counted at every depth", R"({"inner":)" + half + "," + half.substr(1), 413, kTooManyKeys},
      {"depth 64", nested(64), 200, ""},
      {"depth 65", nested(65), 400, kTooDeep},
      {"depth 64, objects and arrays", nested(32, R"({"a":[)", "]}", "0"), 200, ""},
      {"depth 65, objects and arrays", nested(32, R"({"a":[)", "]}", "{}"), 400, kTooDeep},
      {"a key twice", R"({"a":1,"b":2,"a":3})", 422, std::string(kDuplicate) + "`a`"},
      {"a key twice, nested", R"({"a":{"b":[{"c":1,"c":1}]}})", 422, std::string(kDuplicate) + "`c`"},
      {"one key in sibling objects", R"([{"a":1},{"a":2}])", 200, ""},
      {"one key in an object and inside it", R"({"a":{"a":{"a":1}}})", 200, ""},
      {"not JSON", R"({"a":)", 400, "Failed to parse the request body as JSON: "},
      {"something after the value", R"({"a":1} x)", 400, "Failed to parse the request body as JSON: "},
      // Reading stops at the bound: what follows is never read, or it would be refused as bad JSON.
      {"stops at the 10,001st key", object_of(10'000).substr(0, object_of(10'000).size() - 1) + ",\"k10000\"\xff",
       413, kTooManyKeys},
      {"stops at the 65th level", std::string(65, '[') + "\xff", 400, kTooDeep},
      {"stops at the repeated key", R"({"a":1,"a")" "\xff", 422, std::string(kDuplicate) + "`a`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = read_body(c.body);
    if (c.status == 200) {
      ASSERT_TRUE(std::holds_alternative<OrderedJson>(got)) << std::get<Response>(got).body;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Response>(got));
    const Response& r = std::get<Response>(got);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    // For syntax errors only the fixed beginning is compared, since what follows is the parser's
    // own description of the problem.
    if (c.refusal.ends_with(' ')) {
      EXPECT_TRUE(r.body.starts_with(c.refusal)) << r.body;
    } else {
      EXPECT_EQ(r.body, c.refusal);
    }
  }
}

// nlohmann's own parser is the reference for what a document holds, members in the order sent.
TEST(JsonBody, TheDocumentIsTheOneSentMembersInOrder) {
  const char* bodies[] = {
      R"({"z":1,"a":-2,"m":3.5,"b":true,"n":null,"s":"t\u00e9\n","big":18446744073709551615,"neg":-9223372036854775808})",
      R"([{"b":[],"a":{}},[[1,[2,{"x":[3]}]],{"y":{"z":"w"}}],"",0,false])",
      R"(  "top-level string"  )",
      R"(17)",
      R"({"items":[{"wallet_id":"w","message":"0x01"},{"message":"0x02","wallet_id":"v"}]})",
  };
  for (const char* body : bodies) {
    auto got = read_body(body);
    ASSERT_TRUE(std::holds_alternative<OrderedJson>(got)) << body;
    // Both sides are dumped from an ordered document, so a change in member order shows up as a
    // difference. The bodies include the largest unsigned and the smallest signed 64-bit number,
    // which a detour through floating point would alter.
    EXPECT_EQ(std::get<OrderedJson>(got).dump(), OrderedJson::parse(body).dump()) << body;
  }
  // The largest body there may be, a key short of the bound: read whole, order kept.
  const std::string value = "\"" + std::string(kBodyLimitBytes / kBodyMaxKeys - 20, 'v') + "\"";
  const std::string full = object_of(kBodyMaxKeys, value);
  ASSERT_LE(full.size(), kBodyLimitBytes);
  auto got = read_body(full);
  ASSERT_TRUE(std::holds_alternative<OrderedJson>(got)) << std::get<Response>(got).body;
  const auto& doc = std::get<OrderedJson>(got);
  ASSERT_EQ(doc.size(), kBodyMaxKeys);
  EXPECT_EQ(doc.begin().key(), "k0");
  EXPECT_EQ((--doc.end()).key(), "k9999");
  // The two bytes taken off are the quotes around the JSON text, which are not part of the string
  // read back.
  EXPECT_EQ(doc.find("k5000")->get<std::string>().size(), value.size() - 2);
}

// The attack the key bound is for: a body of the largest size, all distinct keys, is refused at the
// 10,001st key, however many more it holds.
TEST(JsonBody, ALargestBodyOfDistinctKeysIsRefusedAtTheBound) {
  std::string body = "{";
  // An entry is its number plus five characters, well under the 20 bytes held back, so the last
  // one cannot cross the limit. The comma after it is then replaced by the closing brace.
  for (std::size_t i = 0; body.size() + 20 < kBodyLimitBytes; ++i) body += "\"" + std::to_string(i) + "\":0,";
  body.back() = '}';
  ASSERT_LE(body.size(), kBodyLimitBytes);
  auto got = read_body(body);
  ASSERT_TRUE(std::holds_alternative<Response>(got));
  EXPECT_EQ(std::get<Response>(got).status, 413u);
  EXPECT_EQ(std::get<Response>(got).body, kTooManyKeys);
}

TEST(JsonBody, ALimitedRouteTakesTheUnitBeforeReadingTheBody) {
  // One unit an hour, so the second request has nothing to spend, however slowly the test runs on
  // the real clock.
  ClientRateLimiter limiter(Quota{1, std::chrono::hours(1)});
  Request req;
  req.content_type = "application/json";
  req.peer = make_address("10.0.0.1");
  req.body = "{nope";
  auto first = limited_json_body(limiter, req, "limited");
  ASSERT_TRUE(std::holds_alternative<Response>(first));
  EXPECT_EQ(std::get<Response>(first).status, 400u);  // read, refused, and the unit is spent
  auto second = limited_json_body(limiter, req, "limited");
  ASSERT_TRUE(std::holds_alternative<Response>(second));
  EXPECT_EQ(std::get<Response>(second).status, 429u);  // not read at all: the same bad body, no 400
  EXPECT_EQ(std::get<Response>(second).body, R"({"error":"limited"})");
  // Another peer address has its own unit, and with a valid body the same call returns the parsed
  // document.
  req.peer = make_address("10.0.0.2");
  req.body = "{}";
  EXPECT_TRUE(std::holds_alternative<OrderedJson>(limited_json_body(limiter, req, "limited")));
}

// ---- earnings ----

struct EarningsCase {
  // One row of the table: the counts kept per chain label, the wallets held with the signings
  // counted for each, and the exact text expected for the "earnings" array.
  const char* why;
  std::vector<std::pair<std::string, std::uint64_t>> chains;
  std::vector<std::tuple<std::string, std::string, std::uint64_t>> wallets;  // id, chain, counted signings
  const char* earnings;  // the expected "earnings" array
};

// gtest finds this through the type's namespace and prints the short description instead of the
// raw bytes of the struct.
void PrintTo(const EarningsCase& c, std::ostream* os) { *os << c.why; }

class Earnings : public ::testing::TestWithParam<EarningsCase> {};

TEST_P(Earnings, Rows) {
  const auto& c = GetParam();
  auto [tx, rx] = command_channel();
  AppState app(make_shared_state(), std::move(tx), std::make_shared<WsBroadcaster>());
  // Fills the state through with_state, as one change. A wallet with 0 signings gets no entry in
  // wallet_counts, though it still appears among the held wallets.
  with_state(*app.shared_state, [&](SharedState& s) {
    for (const auto& [label, n] : c.chains) s.chain_counts[label] = n;
    for (const auto& [id, chain, n] : c.wallets) {
      storage::WalletRecord w;
      w.wallet_id = id;
      w.chain = chain;
      w.address = "a";
      s.wallets.push_back(w);
      if (n) s.wallet_counts[id] = n;
    }
  });
  auto router = create_router();
  // Looks the route up in the real router and calls its handler directly, so the path and method
  // are tested along with the figures.
  auto m = router.match(http::verb::get, "/earnings");
  ASSERT_TRUE(m.route);
  auto res = m.route->handler(app, Request{}, m.params);
  // The ordered type keeps the members as they were sent; a plain nlohmann::json would sort them,
  // and the comparison would no longer see their order.
  auto doc = nlohmann::ordered_json::parse(res.body);
  EXPECT_EQ(dump_json(doc["earnings"]), c.earnings) << c.why;
}

// Each signing counts for 0.005 USD. Signings of held wallets beyond what the chain labels account
// for are added to a default chain: with 10 for ethereum and 16 on a secp256k1 wallet, the other 6
// become a bitcoin row worth 0.03 and the total is 0.08. For ed25519 they go to solana. The total
// row is there only in the cases with a held wallet. The instances are named case0, case1 and so
// on, so inserting a row renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Table, Earnings,
    ::testing::Values(
        EarningsCase{"fresh node", {}, {}, "[]"},
        EarningsCase{"one chain row and the total",
                     {{"bitcoin", 2}},
                     {{"w1", "secp256k1", 2}},
                     R"([{"curve":"bitcoin","symbol":"BTC","amount":"0.00000012","signings":2,"estimated_usd":0.01,"indicative":true},{"curve":"all","symbol":"USD","amount":"$0.01","signings":2,"estimated_usd":0.01,"indicative":false}])"},
        EarningsCase{"unknown label", {{"mystery", 4}}, {}, R"([{"curve":"mystery","symbol":"TOKEN","amount":"0.02000000","signings":4,"estimated_usd":0.02,"indicative":true}])"},
        EarningsCase{"top-up to solana and a six-digit total",
                     {},
                     {{"w1", "ed25519", 1}},
                     R"([{"curve":"solana","symbol":"SOL","amount":"0.00003571","signings":1,"estimated_usd":0.005,"indicative":true},{"curve":"all","symbol":"USD","amount":"$0.005000","signings":1,"estimated_usd":0.005,"indicative":false}])"},
        EarningsCase{"surplus appended as bitcoin",
                     {{"ethereum", 10}},
                     {{"w1", "secp256k1", 16}},
                     R"([{"curve":"ethereum","symbol":"ETH","amount":"0.00001429","signings":10,"estimated_usd":0.05,"indicative":true},{"curve":"bitcoin","symbol":"BTC","amount":"0.00000035","signings":6,"estimated_usd":0.03,"indicative":true},{"curve":"all","symbol":"USD","amount":"$0.08","signings":16,"estimated_usd":0.08,"indicative":false}])"},
        EarningsCase{"surplus merged into the existing row",
                     {{"bitcoin", 1}},
                     {{"w1", "secp256k1", 3}},
                     R"([{"curve":"bitcoin","symbol":"BTC","amount":"0.00000018","signings":3,"estimated_usd":0.015,"indicative":true},{"curve":"all","symbol":"USD","amount":"$0.01","signings":3,"estimated_usd":0.015,"indicative":false}])"},
        EarningsCase{"chain counts without held wallets", {{"bitcoin", 2}}, {}, R"([{"curve":"bitcoin","symbol":"BTC","amount":"0.00000012","signings":2,"estimated_usd":0.01,"indicative":true}])"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
}  // namespace tallowmar::api::rest
