/*
 * Runs the agent's registry work as coroutines that hand blocking chain calls to a pool and wait
 * for each within a limit. Registration passes through the shared state: try_once writes each
 * outcome there, and retry_registration reads it to decide whether to wait, try again or end.
 * Registry writes share one mutex, and shutdown sets `stopped` before it takes that mutex, so no
 * try can follow the deactivation when a shared state is given.
 */
#include "src/main/registry_phase.h"

#include <arpa/inet.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include <spdlog/spdlog.h>

#include "src/main/blocking.h"
#include "src/main/external_ip.h"
#include "src/network/registry/registry.h"

namespace tallowmar::main {
namespace asio = boost::asio;
using network::registry::DiscoveredPeer;

using api::rest::AgentRegistration;
using RegState = AgentRegistration::State;
using SteadyClock = std::chrono::steady_clock;

namespace {
// Truncates to whole seconds, so 1500 ms is logged as 1 s.
long long seconds_of(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

constexpr std::chrono::seconds kFirstRetry{60};
constexpr std::chrono::seconds kMaxRetry{1800};
// How often the retry task looks again while a try abandoned by start-up's limit still runs.
constexpr std::chrono::seconds kRunningPoll{5};

// The process's registry writes, one at a time.
std::mutex& registry_writes() {
  static std::mutex m;
  return m;
}

// Without a shared state the outcome is dropped. The first call creates the registration entry;
// later ones change it in place.
void record(const api::rest::SharedStateHandle& shared, const std::function<void(AgentRegistration&)>& f) {
  if (!shared) return;
  api::rest::with_state(*shared, [&](api::rest::SharedState& s) {
    if (!s.registration) s.registration.emplace();
    f(*s.registration);
  });
}

// Gives a copy, which may be out of date as soon as it is returned. Empty means either no shared
// state or no registration entry yet.
std::optional<AgentRegistration> current(const api::rest::SharedStateHandle& shared) {
  if (!shared) return std::nullopt;
  return api::rest::read_state(*shared, [](const api::rest::SharedState& s) { return s.registration; });
}

// One try on the calling (blocking-pool) thread: nothing once the registration was stopped.
void try_once(const RegisterFn& attempt, const api::rest::SharedStateHandle& shared, const RetryDelayFn& delay) {
  // Held through the whole attempt, and `stopped` is read only once it is taken: a try that waited
  // behind the deactivation sees the flag and sends nothing.
  std::lock_guard writes(registry_writes());
  if (auto now = current(shared); now && now->stopped) return;
  auto outcome = attempt();
  record(shared, [&](AgentRegistration& r) {
    if (outcome) {
      r.state = RegState::Registered;
      r.detail = registration_reason(outcome.value());
      r.next_attempt.reset();
      return;
    }
    // Counted before the delay is asked for, so the first failure passes 1 and waits 60 s with the
    // default delay.
    ++r.failed_attempts;
    r.state = RegState::Failed;
    r.detail = registration_reason(outcome.error());
    const auto wait = delay(r.failed_attempts);
    r.next_attempt = SteadyClock::now() + wait;
    // If the agent began to leave while the attempt ran, no next try is announced, because the
    // retry task ends on `stopped`.
    if (!r.stopped)
      spdlog::warn("\u26a0\ufe0f Not registered on-chain ({}); next try in {} s", r.detail, wait.count());
  });
}

asio::awaitable<void> sleep_for(SteadyClock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Each round reads the state afresh and does one thing: end, poll, sleep until the next try is
// due, or run it. Going back to the top after a sleep lets a stop that came meanwhile be seen
// before anything is sent.
asio::awaitable<void> retry_registration(asio::any_io_executor pool, RegisterFn attempt,
                                         api::rest::SharedStateHandle shared, RetryDelayFn delay) {
  for (;;) {
    auto now = current(shared);
    if (!now || now->stopped || now->state == RegState::Registered) co_return;
    if (now->state != RegState::Failed || !now->next_attempt) {
      co_await sleep_for(kRunningPoll);  // a try is still under way
      continue;
    }
    if (*now->next_attempt > SteadyClock::now()) {
      co_await sleep_for(*now->next_attempt - SteadyClock::now());
      continue;
    }
    // An empty next_attempt marks a try as under way. Should the wait below end before the try
    // does, the next round polls instead of starting a second one.
    record(shared, [](AgentRegistration& r) { r.next_attempt.reset(); });
    // Copies rather than moves, since a later round may need the same callables again.
    auto run = [attempt, shared, delay] { try_once(attempt, shared, delay); };
    // No limit of its own: the chain client bounds each exchange, and the next look waits for it.
    (void)co_await run_blocking(pool, std::move(run), std::chrono::hours(1));
  }
}
}  // namespace

// Doubles once for each failure after the first: 1 gives 60 s, 2 gives 120 s, 5 gives 960 s, and 6
// reaches 1920 s and is cut to 1800 s. The loop stops at the cap, so a large count cannot overflow
// the duration.
std::chrono::seconds self_registration_retry_delay(std::uint64_t failures) {
  std::chrono::seconds d = kFirstRetry;
  for (std::uint64_t i = 1; i < failures && d < kMaxRetry; ++i) d *= 2;
  return std::min(d, kMaxRetry);
}

// Works byte by byte, so a two-byte UTF-8 character becomes two spaces. A text of exactly 240
// bytes is kept whole; at 241 the result is the first 237 and "...".
std::string registration_reason(std::string_view text) {
  constexpr std::size_t kMax = 240;
  std::string out;
  for (char c : text) {
    if (out.size() == kMax) {
      out.replace(kMax - 3, 3, "...");
      break;
    }
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u >= 0x20 && u < 0x7f ? c : ' ');
  }
  return out;
}

asio::awaitable<void> keep_registered(asio::any_io_executor pool, RegisterFn attempt,
                                      api::rest::SharedStateHandle shared, std::chrono::milliseconds first_limit,
                                      RetryDelayFn delay) {
  // Set before the first try is posted, so a retry task that starts while that try still runs
  // finds Registering and polls. `stopped` is not reset here: a registration already stopped stays
  // so.
  record(shared, [](AgentRegistration& r) {
    r.state = RegState::Registering;
    r.next_attempt.reset();
  });
  auto first = [attempt, shared, delay] { try_once(attempt, shared, delay); };
  // An empty result means only that the limit passed; whether the try succeeded is in the shared
  // state, written by try_once.
  auto done = co_await run_blocking(pool, std::move(first), first_limit);
  if (!done)
    spdlog::warn("\u26a0\ufe0f Registration did not finish within {} s; going on (it may still land)",
                 seconds_of(first_limit));
  // The retry task takes all its decisions from the shared state, so without one there is just the
  // single try. After a first success the task ends at its first look.
  if (shared)
    asio::co_spawn(co_await asio::this_coro::executor,
                   retry_registration(std::move(pool), std::move(attempt), std::move(shared), std::move(delay)),
                   asio::detached);
}

std::optional<std::string> unregistrable_reason(std::string_view ip, std::uint16_t port) {
  std::string text(ip.substr(0, 64));
  in_addr parsed{};
  // 15 characters is the longest dotted IPv4 form. inet_pton needs a terminated string, hence the
  // bounded copy above.
  if (ip.size() > 15 || ::inet_pton(AF_INET, text.c_str(), &parsed) != 1)
    return "the external IP is not an IPv4 address";
  if (text == kFallbackExternalIp) return "no external IP is known (127.0.0.1)";
  // Zero is the same in either byte order, so no conversion is needed.
  if (parsed.s_addr == 0) return "the external IP is the unspecified address";
  if (port == 0) return "the P2P port is 0";
  return std::nullopt;
}

// Keeps the order of the list; entries left out are logged one by one.
std::vector<DiscoveredPeer> entries_to_dial(std::vector<DiscoveredPeer> found, bool own_address_public) {
  if (!own_address_public) return found;
  std::vector<DiscoveredPeer> out;
  for (auto& p : found) {
    if (network::registry::is_non_public_address(p.multiaddr)) {
      spdlog::warn("Not dialling registry peer {}: its address is not public", p.peer_id);
      continue;
    }
    out.push_back(std::move(p));
  }
  return out;
}

asio::awaitable<std::vector<DiscoveredPeer>> discover_registered_agents(asio::any_io_executor pool,
                                                                        RegistryTarget target,
                                                                        std::chrono::milliseconds limit) {
  // Named callables throughout: g++ 12 destroys a lambda temporary inside a co_await expression twice.
  auto discover = [t = std::move(target)] { return network::registry::discover_peers(t.rpc_url, t.registry, t.peer_id); };
  auto found = co_await run_blocking(pool, std::move(discover), limit);
  if (!found) {
    spdlog::warn("\u26a0\ufe0f Registry discovery did not finish within {} s; going on without it", seconds_of(limit));
    co_return std::vector<DiscoveredPeer>{};
  }
  co_return std::move(*found);
}

// Both parameters are references, so the caller must keep them alive until the coroutine ends.
// Each dial is awaited before the next begins.
asio::awaitable<void> dial_registered_agents(const std::vector<DiscoveredPeer>& peers, const DialFn& dial) {
  for (const auto& p : peers) {
    if (auto error = co_await dial(p.multiaddr)) spdlog::warn("Failed to dial registry peer {}: {}", p.peer_id, *error);
  }
}

asio::awaitable<void> register_this_agent(asio::any_io_executor pool, RegistryTarget target, std::string external_ip,
                                          std::uint16_t port, std::chrono::milliseconds limit,
                                          api::rest::SharedStateHandle shared) {
  // A skipped registration never reaches keep_registered, so no retry task is started for it.
  if (auto why = unregistrable_reason(external_ip, port)) {
    spdlog::warn("\u26a0\ufe0f Not registering on-chain: {}; start with --external-ip <public IPv4> to register", *why);
    record(shared, [&](AgentRegistration& r) {
      r.state = RegState::Skipped;
      r.detail = *why;
    });
    co_return;
  }
  // Must be built before `target` is moved into the closure below, as it reads the peer id.
  std::string multiaddr = "/ip4/" + external_ip + "/tcp/" + std::to_string(port) + "/p2p/" + target.peer_id;
  RegisterFn attempt = [t = std::move(target), m = std::move(multiaddr)] {
    return network::registry::register_self_outcome(t.rpc_url, t.registry, t.peer_id, m);
  };
  co_await keep_registered(std::move(pool), std::move(attempt), std::move(shared), limit);
}

// The flag is set on the calling side, before the pool task is queued, so a try that has not yet
// passed its check gives up.
asio::awaitable<void> deactivate_this_agent(asio::any_io_executor pool, RegistryTarget target,
                                            std::chrono::milliseconds limit, api::rest::SharedStateHandle shared) {
  if (shared)
    api::rest::with_state(*shared, [](api::rest::SharedState& s) {
      if (s.registration) s.registration->stopped = true;
    });
  auto deactivate = [t = std::move(target)] {
    // Waits here for a try still running. That wait counts against `limit`, so the caller may go
    // on before the deactivation has been sent.
    std::lock_guard writes(registry_writes());
    network::registry::deactivate_self(t.rpc_url, t.registry, t.peer_id);
  };
  auto done = co_await run_blocking(pool, std::move(deactivate), limit);
  if (!done) spdlog::warn("\u26a0\ufe0f Deactivation did not finish within {} s; shutting down anyway", seconds_of(limit));
}

}  // namespace tallowmar::main
