// The dashboard's slash commands: parsing, Tab completion, and what each command shows or asks.
// No command sends anything to the network or the chain.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/tui/state.h"

namespace tallowmar::tui::app {

namespace cmd {
struct Help {};
struct Wallet {};
struct Status {};
struct Peers {};
// private_key set leads to a confirmation, not to a result.
struct Keys { bool private_key = false; };
struct Withdraw {};
struct Send { std::string to, amount; };
struct Balance {};
struct Receive {};
struct Stats {};
struct Version {};
struct Export {};
// No data stands for the agent's own wallet address.
struct Qr { std::optional<std::string> data; };
struct Network {};
struct Earnings {};
// No wallet_id asks for the list of all committees.
struct Health { std::optional<std::string> wallet_id; };
struct Clear {};
struct Quit {};
// An empty message means blank input, which is dropped without a log line.
struct Invalid { std::string message; };
}  // namespace cmd
using SlashCommand = std::variant<cmd::Help, cmd::Wallet, cmd::Status, cmd::Peers, cmd::Keys, cmd::Withdraw, cmd::Send,
                                  cmd::Balance, cmd::Receive, cmd::Stats, cmd::Version, cmd::Export, cmd::Qr,
                                  cmd::Network, cmd::Earnings, cmd::Health, cmd::Clear, cmd::Quit, cmd::Invalid>;

namespace action {
// Nothing is left for the caller to do; any effect is already in the activity log.
struct None {};
struct ShowResult { CommandResult result; };
struct ConfirmReveal {};
struct ConfirmQuit {};
struct RefreshBalance {};
struct Withdraw {};
// Both fields are still the operator's text, not parsed values.
struct Send { std::string to, amount; };
}  // namespace action
using CommandAction = std::variant<action::None, action::ShowResult, action::ConfirmReveal, action::ConfirmQuit,
                                   action::RefreshBalance, action::Withdraw, action::Send>;

SlashCommand parse(std::string_view input);
// nullopt when the input does not start with "/" or no longer entry begins with it.
std::optional<std::string> autocomplete(std::string_view input);
CommandResult help_result();
std::vector<CommandLine> generate_qr_lines(std::string_view data);
// Takes the command by value so its strings can be moved on; app must outlive the call only.
CommandAction execute_command(TuiApp& app, SlashCommand command);

}  // namespace tallowmar::tui::app
