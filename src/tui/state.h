// The dashboard's state: copies of the node figures, the wallet's address and balance text, the
// activity log, the command line with its history, and where keys go.
//
// One record owned by the dashboard loop alone (no lock). The node figures are copied from the
// shared state every 250 ms; everything else changes only through the key handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/api/rest/shared_state.h"
#include "src/crypto/wallet.h"

namespace tallowmar::tui::app {

inline constexpr std::size_t kActivityCapacity = 200;

struct ActivityEntry {
  std::string time;  // "HH:MM", UTC
  std::string kind;
  std::string message;
};

enum class LineStyle : std::uint8_t { Normal = 0, Highlight = 1, Muted = 2, Success = 3, Error = 4 };

struct CommandLine {
  std::string text;
  LineStyle style = LineStyle::Normal;
};

struct CommandResult {
  std::string title;
  std::vector<CommandLine> lines;
  CommandResult& line(std::string text, LineStyle style = LineStyle::Normal);
  CommandResult& blank();
  // A result that shows a secret (the private key) wipes its texts when it goes.
  bool secret = false;
  CommandResult() = default;
  explicit CommandResult(std::string t) : title(std::move(t)) {}
  CommandResult(CommandResult&&) noexcept = default;
  CommandResult& operator=(CommandResult&&) noexcept;
  CommandResult(const CommandResult&) = default;
  CommandResult& operator=(const CommandResult&) = default;
  ~CommandResult();
};

namespace focus {
struct Normal {};
struct ShowResult {
  CommandResult result;
};
struct ConfirmQuit {};
struct ConfirmReveal {};
}  // namespace focus
using FocusMode = std::variant<focus::Normal, focus::ShowResult, focus::ConfirmQuit, focus::ConfirmReveal>;

struct TuiApp {
  TuiApp(api::rest::SharedStateHandle shared, crypto::NodeWallet wallet, std::string network_name,
         std::uint64_t chain_id, std::uint16_t api_port, std::string rpc_url, std::string fee_collector);

  std::string peer_id;
  std::vector<std::string> connected_peer_ids;
  std::string wallet_address;
  std::string balance_text = "Loading...";
  std::string earned_text = "0 ETH";
  std::string network_name;
  std::string rpc_url;
  std::string fee_collector;
  std::deque<ActivityEntry> activity;
  std::u32string input;  // code points, so the cursor counts characters
  std::vector<std::u32string> history;
  FocusMode focus = focus::Normal{};
  std::string uptime_text = "0s";
  std::optional<std::string> update_notice;
  // The dashboard's own update check: asked and not answered yet; or why it failed.
  bool update_check_pending = false;
  std::optional<std::string> update_check_error;
  std::vector<api::rest::CommitteeHealth> committee_health;
  std::vector<upgrade_monitor::ProposalAlert> upgrade_alerts;
  std::vector<std::string> paused_contracts;
  api::rest::SharedStateHandle shared_state;
  crypto::NodeWallet wallet;
  std::optional<std::size_t> history_index;
  std::uint64_t connected_peers = 0;
  std::uint64_t wallets_serving = 0;
  std::uint64_t active_dkg_sessions = 0;
  std::uint64_t active_signing_sessions = 0;
  std::uint64_t chain_id = 0;
  std::size_t cursor = 0;
  std::uint16_t api_port = 0;
  std::uint8_t pulse = 0;
  bool registry_enabled = true;  // the command loop's withdrawals run only while it is
  // This agent's registry entry, copied every 250 ms; absent while registry use is off.
  std::optional<api::rest::AgentRegistration> registration;
  std::uint64_t registration_failures_logged = 0;  // failed tries already in the activity log
  bool registration_success_logged = false;

  // The clock for activity time stamps; tests set it.
  std::function<std::int64_t()> now_secs;

  void push_activity(std::string kind, std::string message);
  // Copies the node figures and rewrites the shared log buffer with the newest 100 activity
  // lines, newest first. The lock is held only for the copy.
  void refresh_stats();
  std::string input_text() const;
};

std::string format_duration(std::uint64_t secs);
// The registry entry as the dashboard words it ("failed: {why}; next try in 4m 10s"); empty when
// registry use is off.
std::string registration_text(const std::optional<api::rest::AgentRegistration>& r,
                              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
std::string short_id(std::string_view id);
// "HH:MM" of a time in whole seconds since the epoch (UTC); negative counts as 0.
std::string clock_text(std::int64_t secs);

std::u32string to_u32(std::string_view utf8);
std::string to_utf8(std::u32string_view s);

}  // namespace tallowmar::tui::app
