// The agent's own registration: what each try leaves in the shared state, the tries after a
// failure, and the end of them once the agent leaves the registry.
#include "src/main/registry_phase.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <deque>
#include <mutex>

#include "src/main/blocking.h"

namespace {
namespace asio = boost::asio;
namespace rest = tallowmar::api::rest;
using namespace std::chrono_literals;
using State = rest::AgentRegistration::State;
using tallowmar::main::keep_registered;

TEST(RegistryPhase, RetryDelaysDoubleFromAMinuteToHalfAnHour) {
  using tallowmar::main::self_registration_retry_delay;
  const std::pair<std::uint64_t, std::chrono::seconds> cases[] = {
      {1, 60s}, {2, 120s}, {3, 240s}, {5, 960s}, {6, 1800s}, {7, 1800s}, {1000, 1800s}};
  for (auto [failures, wait] : cases) EXPECT_EQ(self_registration_retry_delay(failures), wait) << failures;
}

TEST(RegistryPhase, AFailureTextIsPrintableAndBounded) {
  using tallowmar::main::registration_reason;
  EXPECT_EQ(registration_reason("insufficient funds"), "insufficient funds");
  EXPECT_EQ(registration_reason("a\x1b[2Jb\nc\x7f"), "a [2Jb c ");
  const std::string long_text = registration_reason(std::string(1000, 'x'));
  EXPECT_EQ(long_text.size(), 240u);
  EXPECT_TRUE(long_text.ends_with("...")) << long_text;
}

// A chain that refuses the first tries, then takes one; every state the tries pass through is seen.
struct ScriptedChain {
  std::mutex m;
  std::deque<base::Result<std::string>> answers;
  std::atomic<int> calls{0};
  tallowmar::main::RegisterFn fn() {
    return [this]() -> base::Result<std::string> {
      ++calls;
      std::lock_guard lk(m);
      if (answers.empty()) return base::Error{"unexpected try"};
      auto a = std::move(answers.front());
      answers.pop_front();
      return a;
    };
  }
};

std::optional<rest::AgentRegistration> registration(const rest::SharedStateHandle& shared) {
  return rest::read_state(*shared, [](const rest::SharedState& s) { return s.registration; });
}

// Runs `io` until `done` holds, at most `limit` (a generous bound: tries run on the blocking pool).
template <class F>
bool run_until(asio::io_context& io, F done, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    io.run_for(10ms);
    if (io.stopped()) io.restart();
  }
  return true;
}

TEST(RegistryPhase, FailedTriesAreRecordedAndRetriedUntilOneGoesThrough) {
  asio::io_context io;
  auto shared = rest::make_shared_state();
  ScriptedChain chain;
  chain.answers = {base::Error{"insufficient funds for gas * price + value"},
                   base::Error{"Insufficient registration fee"}, std::string{"0xfeed"}};
  std::vector<std::uint64_t> delays_asked;
  auto delay = [&](std::uint64_t failures) {
    delays_asked.push_back(failures);
    return std::chrono::seconds(0);
  };
  auto first = asio::co_spawn(io, keep_registered(tallowmar::main::blocking_pool(), chain.fn(), shared, 10s, delay),
                              asio::use_future);
  ASSERT_TRUE(run_until(io, [&] { return first.wait_for(0s) == std::future_status::ready; }));
  // Start-up saw the first try's failure, with its reason and its next try.
  auto after_first = registration(shared);
  ASSERT_TRUE(after_first);
  EXPECT_GE(after_first->failed_attempts, 1u);
  if (after_first->failed_attempts == 1) {  // the retry may have run already
    EXPECT_EQ(after_first->state, State::Failed);
    EXPECT_EQ(after_first->detail, "insufficient funds for gas * price + value");
  }
  ASSERT_TRUE(run_until(io, [&] {
    auto r = registration(shared);
    return r && r->state == State::Registered;
  }));
  auto done = registration(shared);
  EXPECT_EQ(done->detail, "0xfeed");
  EXPECT_EQ(done->failed_attempts, 2u);
  EXPECT_FALSE(done->next_attempt);
  EXPECT_EQ(delays_asked, (std::vector<std::uint64_t>{1, 2}));
  // Registered: nothing more is tried.
  io.run_for(200ms);
  EXPECT_EQ(chain.calls.load(), 3);
}

TEST(RegistryPhase, LeavingTheRegistryEndsTheTries) {
  asio::io_context io;
  auto shared = rest::make_shared_state();
  ScriptedChain chain;
  for (int i = 0; i < 100; ++i) chain.answers.push_back(base::Error{"reverted"});
  auto first = asio::co_spawn(io,
                              keep_registered(tallowmar::main::blocking_pool(), chain.fn(), shared, 10s,
                                              [](std::uint64_t) { return std::chrono::seconds(1); }),
                              asio::use_future);
  ASSERT_TRUE(run_until(io, [&] { return first.wait_for(0s) == std::future_status::ready; }));
  ASSERT_TRUE(run_until(io, [&] { return chain.calls.load() >= 2; }));
  // The deactivation's own exchange goes to an address nothing listens on: it fails at once.
  auto leave = asio::co_spawn(io,
                              tallowmar::main::deactivate_this_agent(tallowmar::main::blocking_pool(),
                                                                     {"http://127.0.0.1:1", "0x00", "peer"}, 10s, shared),
                              asio::use_future);
  ASSERT_TRUE(run_until(io, [&] { return leave.wait_for(0s) == std::future_status::ready; }));
  const int calls = chain.calls.load();
  EXPECT_TRUE(registration(shared)->stopped);
  // Well past the one-second wait: no try follows the deactivation.
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end) io.run_for(50ms);
  EXPECT_EQ(chain.calls.load(), calls);
  EXPECT_EQ(registration(shared)->state, State::Failed);
}

}  // namespace
