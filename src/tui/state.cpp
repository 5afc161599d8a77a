/*
 * Copies the node's figures out of the shared record, feeds the activity log back into it, and
 * turns raw values into display text. refresh_stats ties this together: it builds the log lines,
 * exchanges data under the shared mutex, then words the result and may call push_activity. That
 * call comes last, so a registration line added there reaches the shared log at the next refresh.
 * Results marked secret have their line texts overwritten before the memory is let go.
 */
#include "src/tui/state.h"

#include <sodium.h>

#include <chrono>

#include "libs/term/screen.h"

namespace tallowmar::tui::app {

namespace {

// Overwrites the whole capacity, not just size(), so remains of an earlier, longer text in the
// same buffer go too. sodium_memzero is used because a plain memset before a free may be optimised
// away.
void wipe(std::string& s) {
  if (s.capacity() > 0) sodium_memzero(s.data(), s.capacity());
  s.clear();
}

void wipe_lines(CommandResult& r) {
  for (CommandLine& l : r.lines) wipe(l.text);
}

std::int64_t system_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : s.count();
}

}  // namespace

CommandResult& CommandResult::line(std::string text, LineStyle style) {
  lines.push_back({std::move(text), style});
  return *this;
}

CommandResult& CommandResult::blank() { return line({}, LineStyle::Normal); }

CommandResult& CommandResult::operator=(CommandResult&& o) noexcept {
  if (this != &o) {
    // The old lines are wiped before the move replaces them, since the vector would free their
    // memory as it stands. Without the self-check above, a self-move would erase its own text.
    if (secret) wipe_lines(*this);
    title = std::move(o.title);
    lines = std::move(o.lines);
    secret = o.secret;
  }
  return *this;
}

CommandResult::~CommandResult() {
  if (secret) wipe_lines(*this);
}

// The address is read from w before w is moved from. This holds because wallet_address is declared
// before wallet in the struct: members initialise in declaration order, whatever the order of this
// list.
TuiApp::TuiApp(api::rest::SharedStateHandle shared, crypto::NodeWallet w, std::string network,
               std::uint64_t chain, std::uint16_t port, std::string rpc, std::string fee)
    : wallet_address(w.address()),
      network_name(std::move(network)),
      rpc_url(std::move(rpc)),
      fee_collector(std::move(fee)),
      shared_state(std::move(shared)),
      wallet(std::move(w)),
      chain_id(chain),
      api_port(port),
      now_secs(system_now) {}

void TuiApp::push_activity(std::string kind, std::string message) {
  if (activity.size() >= kActivityCapacity) activity.pop_front();
  activity.push_back({clock_text(now_secs()), std::move(kind), std::move(message)});
}

void TuiApp::refresh_stats() {
  std::deque<api::rest::LogEntry> logs;
  const std::size_t n = std::min(activity.size(), api::rest::kLogCapacity);
  for (std::size_t i = 0; i < n; ++i) {
    const ActivityEntry& e = activity[activity.size() - 1 - i];
    logs.push_back({e.time, e.kind, e.message});
  }
  // Built before taking the lock, swapped in under it: the API and the command loop wait only for
  // the copy of the figures.
  std::uint64_t uptime = 0;
  // Without a shared state the figures keep their last values, uptime shows "0s" and the pulse
  // still advances.
  if (shared_state) {
    std::lock_guard lock(shared_state->mutex);
    ++shared_state->version;  // the activity lines are swapped out
    api::rest::SharedState& s = shared_state->state;
    peer_id = s.peer_id;
    connected_peers = s.connected_peers;
    connected_peer_ids = s.connected_peer_ids;
    wallets_serving = s.wallet_ids.size();
    active_dkg_sessions = s.active_dkg_sessions;
    active_signing_sessions = s.active_signing_sessions;
    uptime = s.uptime_secs();
    committee_health = s.committee_health;
    upgrade_alerts = s.upgrade_alerts;
    paused_contracts = s.paused_contracts;
    registration = s.registration;
    // The previous lines land in the local deque and are freed after the lock is released.
    s.logs.swap(logs);
    s.dashboard = true;
  }
  uptime_text = format_duration(uptime);
  ++pulse;
  // Each failed try once in the activity log (the log file has them too), and the success.
  using State = api::rest::AgentRegistration::State;
  if (registration && registration->state == State::Failed &&
      registration->failed_attempts > registration_failures_logged) {
    registration_failures_logged = registration->failed_attempts;
    push_activity("error", "On-chain registration " + registration_text(registration));
  } else if (registration && registration->state == State::Registered && !registration_success_logged) {
    registration_success_logged = true;
    push_activity("info", "Registered on-chain");
  }
}

std::string registration_text(const std::optional<api::rest::AgentRegistration>& r,
                              std::chrono::steady_clock::time_point now) {
  using State = api::rest::AgentRegistration::State;
  if (!r) return {};
  switch (r->state) {
    case State::Registering: return "registering...";
    case State::Registered: return "registered";
    case State::Skipped: return "not registered: " + r->detail;
    case State::Failed: break;
  }
  std::string text = "failed: " + r->detail;
  if (r->stopped) return text;
  if (!r->next_attempt) return text + "; trying again now";
  // Rounds up, so 4.2 s left reads "5s"; a time already past reads "0s" instead of wrapping in the
  // unsigned cast.
  const auto left = std::chrono::ceil<std::chrono::seconds>(*r->next_attempt - now).count();
  return text + "; next try in " + format_duration(left > 0 ? static_cast<std::uint64_t>(left) : 0);
}

std::string TuiApp::input_text() const { return to_utf8(input); }

// Shows the two largest units and cuts the rest: 90061 s is one day with 3661 s over, giving "1d
// 1h".
std::string format_duration(std::uint64_t s) {
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
  if (s < 86400) return std::to_string(s / 3600) + "h " + std::to_string(s % 3600 / 60) + "m";
  return std::to_string(s / 86400) + "d " + std::to_string(s % 86400 / 3600) + "h";
}

// Lengths count code points, so a multi-byte character is not split. Up to 16 stay whole; 17
// become 8, "..." and 4.
std::string short_id(std::string_view id) {
  const std::u32string u = to_u32(id);
  if (u.size() <= 16) return std::string{id};
  return to_utf8(u.substr(0, 8)) + "..." + to_utf8(u.substr(u.size() - 4));
}

std::string clock_text(std::int64_t secs) {
  if (secs < 0) secs = 0;
  const auto h = secs % 86400 / 3600, m = secs % 3600 / 60;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(h), static_cast<int>(m));
  return buf;
}

std::u32string to_u32(std::string_view s) { return term::decode_utf8(s); }

std::string to_utf8(std::u32string_view s) { return term::encode_utf8(s); }

}  // namespace tallowmar::tui::app
