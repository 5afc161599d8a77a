/*
 * Turns a typed line into something the dashboard can show or do. The text goes through parse,
 * which yields one SlashCommand alternative, and then execute_command, which visits that
 * alternative and returns a CommandAction for the caller to act on. Informational commands build
 * their lines from the figures already held in TuiApp, so they wait for nothing; the others return
 * a request, such as a confirmation or a balance refresh. The only part of TuiApp changed here is
 * the activity log. Tab completion stands apart from this path and works from a fixed table.
 */
#include "src/tui/commands.h"

#include <algorithm>
#include <array>

#include "libs/term/qr.h"
#include "src/api/rest/version.h"

namespace tallowmar::tui::app {
namespace {

using LS = LineStyle;

// Shifts only A to Z, whatever the locale, so the bytes of a multi-byte UTF-8 character pass
// through unchanged.
std::string lower_ascii(std::string_view s) {
  std::string out{s};
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Returns a view into the caller's text, not a copy, so it is valid only as long as that text.
// Input made of nothing but white space comes back empty.
std::string_view trim(std::string_view s) {
  // Spelled out instead of calling std::isspace, which depends on the locale and is undefined for
  // a negative char.
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The order matters, because autocomplete takes the first entry that fits: "/s" gives "/status",
// not "/send " or "/stats". Entries must be in lower case, since the typed text is lowered before
// it is compared. "/send " ends in a space so that the address can be typed straight after it.
constexpr std::array<std::string_view, 19> kCompletions = {
    "/help", "/wallet", "/status", "/peers",  "/keys",    "/keys --private", "/balance", "/receive", "/qr",   "/withdraw",
    "/send ", "/network", "/earnings", "/health", "/stats", "/version",        "/export",  "/clear",   "/quit"};

void add_qr(CommandResult& r, std::string_view data) {
  for (CommandLine& l : generate_qr_lines(data)) r.lines.push_back(std::move(l));
}

std::string network_line(const TuiApp& app) { return app.network_name + " (chain " + std::to_string(app.chain_id) + ")"; }
std::string api_url(const TuiApp& app) { return "http://localhost:" + std::to_string(app.api_port); }

// The dashboard sends nothing itself: the command loop withdraws on its own 300 s timer while
// registry use is on, and only to a fee collector that is set.
std::string withdrawal_text(const TuiApp& app) {
  // Tested before the collector, so when both conditions hold the operator reads only that
  // registry use is off.
  if (!app.registry_enabled)
    return "Registry use is off (--no-registry): earnings are not withdrawn automatically; nothing to queue";
  // The all-zero address counts as no collector, just as an empty text does.
  if (app.fee_collector.empty() || app.fee_collector == "0x0000000000000000000000000000000000000000")
    return "No fee collector is configured: earnings are not withdrawn; nothing to queue";
  return "Earnings are withdrawn automatically every 300 s while registry use is on; nothing to queue";
}

std::pair<std::string, LS> health_label(std::string_view status) {
  if (status == "healthy") return {"[OK]", LS::Success};
  if (status == "degraded") return {"[!!]", LS::Normal};
  if (status == "at_risk") return {"[AT RISK]", LS::Error};
  if (status == "critical") return {"[CRITICAL]", LS::Error};
  // Every status not matched above ends here, so a new status value needs its own line or it will
  // be shown as dead. The comparisons are case-sensitive.
  return {"[DEAD]", LS::Error};
}

// Without an id this lists one line per wallet; with one it shows that wallet in detail, or an
// error line when the id is not found.
CommandResult health_result(const TuiApp& app, const std::optional<std::string>& id) {
  CommandResult r{"Committee Health"};
  if (!id) {
    // r.line returns a reference to r, which a plain return would copy; the std::move hands the
    // lines over instead.
    if (app.committee_health.empty()) return std::move(r.line("  No wallets to monitor", LS::Muted));
    for (const auto& h : app.committee_health) {
      auto [label, style] = health_label(h.status);
      r.line("  " + label + " " + short_id(h.wallet_id) + " " + std::to_string(h.alive_count) + "/" +
                 std::to_string(h.total_members) + " alive (t=" + std::to_string(h.threshold) + ")",
             style);
    }
    return r;
  }
  // The match is exact and against the full wallet_id, not the short form that the list above
  // prints.
  auto it = std::find_if(app.committee_health.begin(), app.committee_health.end(),
                         [&](const api::rest::CommitteeHealth& h) { return h.wallet_id == *id; });
  if (it == app.committee_health.end()) return std::move(r.line("  Wallet " + *id + " not found", LS::Error));
  r.line("  Wallet:     " + short_id(it->wallet_id), LS::Highlight);
  // The status word is shown as received; only the colour is borrowed from health_label.
  r.line("  Status:     " + it->status, health_label(it->status).second);
  r.line("  Alive:      " + std::to_string(it->alive_count) + "/" + std::to_string(it->total_members));
  r.line("  Threshold:  " + std::to_string(it->threshold));
  r.line("  Dead:       " + std::to_string(it->dead_count));
  // This section depends on the list of members, not on dead_count, so a count without ids shows
  // no empty heading.
  if (!it->dead_members.empty()) {
    r.blank().line("  Dead members:", LS::Error);
    for (const auto& m : it->dead_members) r.line("    " + short_id(m), LS::Error);
  }
  return r;
}

}  // namespace

// Never fails: whatever cannot be understood becomes cmd::Invalid with a message. For example
// "/SEND 0xAb 1.5" splits into "/SEND", "0xAb" and "1.5", the first is lowered to "/send", and the
// result is Send with to "0xAb" and amount "1.5".
SlashCommand parse(std::string_view input) {
  const std::string_view t = trim(input);
  // The empty message is what keeps a blank line silent: execute_command logs an Invalid only when
  // it has some text.
  if (t.empty()) return cmd::Invalid{};
  // Up to three parts on single spaces; the third keeps the rest of the line.
  std::vector<std::string_view> parts;
  std::string_view rest = t;
  // At most two cuts are made, so parts ends up with one to three entries. In "/send 0xAb 1.5 x"
  // the cuts fall after "/send" and "0xAb", and "1.5 x" is left whole.
  while (parts.size() < 2) {
    const auto sp = rest.find(' ');
    if (sp == std::string_view::npos) break;
    parts.push_back(rest.substr(0, sp));
    rest = rest.substr(sp + 1);
  }
  // Runs even when no space was found, so parts[0] exists for the lookup below. Because the input
  // was trimmed, this last part is not empty.
  parts.push_back(rest);
  // Only the command word is lowered; arguments keep the case they were typed in, which matters
  // for ids that are compared exactly.
  const std::string word = lower_ascii(parts[0]);
  // Tells a missing argument from a given one: "/health" yields nullopt and lists all wallets,
  // while "/health abc" yields "abc". Callers ask for part 1 only, so a third part is ignored by
  // /qr and /health.
  auto arg = [&](std::size_t i) -> std::optional<std::string> {
    if (i < parts.size()) return std::string{parts[i]};
    return std::nullopt;
  };
  if (word == "/help" || word == "/h") return cmd::Help{};
  if (word == "/wallet" || word == "/w") return cmd::Wallet{};
  if (word == "/status" || word == "/s") return cmd::Status{};
  if (word == "/peers" || word == "/p") return cmd::Peers{};
  if (word == "/keys" || word == "/k") {
    // Only the second part counts, as typed (so "/keys --private x" keeps the option).
    std::string_view second = parts.size() > 1 ? parts[1] : std::string_view{};
    // The option is case-sensitive, and any other second word falls back to the public view.
    return cmd::Keys{second == "--private" || second == "-p"};
  }
  if (word == "/withdraw") return cmd::Withdraw{};
  if (word == "/send") {
    // Only the presence of both arguments is checked here; they travel on as the text that was
    // typed.
    if (parts.size() < 3) return cmd::Invalid{"/send requires: /send <address> <amount>"};
    return cmd::Send{std::string{parts[1]}, std::string{parts[2]}};
  }
  if (word == "/balance" || word == "/bal") return cmd::Balance{};
  if (word == "/receive" || word == "/recv") return cmd::Receive{};
  if (word == "/stats") return cmd::Stats{};
  if (word == "/version" || word == "/ver") return cmd::Version{};
  if (word == "/export") return cmd::Export{};
  if (word == "/qr") return cmd::Qr{arg(1)};
  if (word == "/network" || word == "/net") return cmd::Network{};
  if (word == "/earnings" || word == "/earn") return cmd::Earnings{};
  if (word == "/health") return cmd::Health{arg(1)};
  if (word == "/clear" || word == "/cls") return cmd::Clear{};
  if (word == "/quit" || word == "/q" || word == "/exit") return cmd::Quit{};
  return cmd::Invalid{"Unknown command: " + word};
}

// Matches the whole input as a prefix, ignoring ASCII case, and returns the complete entry to
// replace it: "/WA" gives "/wallet". An entry must be longer than the input, so "/keys" moves on
// to "/keys --private" and "/quit" gives nothing.
std::optional<std::string> autocomplete(std::string_view input) {
  if (input.empty() || input.front() != '/') return std::nullopt;
  const std::string low = lower_ascii(input);
  for (std::string_view c : kCompletions)
    if (c.size() > low.size() && c.substr(0, low.size()) == low) return std::string{c};
  return std::nullopt;
}

// This text is written by hand and not derived from parse. A command or alias added there has to
// be added here as well, and to kCompletions if Tab is to find it.
CommandResult help_result() {
  CommandResult r{"Commands"};
  for (const char* l : {"  /help, /h            Show this help", "  /wallet, /w          Wallet address, balance & QR",
                        "  /status, /s          Node status & stats", "  /peers, /p           Connected peers",
                        "  /keys, /k            Show public key", "  /keys --private      Reveal private key",
                        "  /balance, /bal       Refresh ETH balance", "  /receive, /recv      QR code + funding instructions",
                        "  /qr [address]        Show QR code for any address", "  /withdraw            Withdraw accrued earnings",
                        "  /send <to> <amt>     Send ETH transfer", "  /network, /net       Network & contract details",
                        "  /earnings, /earn     Earnings breakdown", "  /health [wallet]     Committee health status",
                        "  /stats               Detailed agent statistics", "  /version, /ver       Version & update check",
                        "  /export              Export private key", "  /clear, /cls         Clear activity log",
                        "  /quit, /q            Shutdown agent"})
    r.line(l);
  r.blank().line("  Shortcuts", LS::Highlight);
  for (const char* l : {"  Ctrl+C               Quit (confirm)", "  Ctrl+L               Clear activity log",
                        "  Up/Down              Command history", "  Tab                  Autocomplete",
                        "  Esc                  Close overlay"})
    r.line(l, LS::Muted);
  return r;
}

// The four leading spaces set the code in from the edge of the text; each row is a line of its
// own, so the rows must stay together and in order to be scannable.
std::vector<CommandLine> generate_qr_lines(std::string_view data) {
  std::vector<CommandLine> out;
  for (std::string& row : term::qr_rows(data)) out.push_back({"    " + row, LS::Normal});
  return out;
}

// The visitor has one overload for each alternative of SlashCommand, so a command added to the
// variant without an overload here does not compile.
CommandAction execute_command(TuiApp& app, SlashCommand command) {
  struct Visitor {
    TuiApp& app;
    CommandAction show(CommandResult r) { return action::ShowResult{std::move(r)}; }
    CommandAction operator()(cmd::Help) { return show(help_result()); }
    CommandAction operator()(cmd::Wallet) {
      CommandResult r{"Wallet"};
      r.line("  Address:   " + app.wallet_address).line("  Balance:   " + app.balance_text, LS::Highlight);
      r.line("  Earned:    " + app.earned_text, LS::Success).blank();
      add_qr(r, app.wallet_address);
      r.blank().line("  Network:   " + network_line(app), LS::Muted).line("  Peer ID:   " + app.peer_id, LS::Muted);
      return show(std::move(r));
    }
    // The lines are finished text built at this moment; later changes to app do not reach a result
    // already returned.
    CommandAction operator()(cmd::Status) {
      CommandResult r{"Status"};
      r.line("  Peer ID:           " + app.peer_id)
          .line("  Connected Peers:   " + std::to_string(app.connected_peers))
          .line("  Active DKG:        " + std::to_string(app.active_dkg_sessions))
          .line("  Active Signing:    " + std::to_string(app.active_signing_sessions))
          .line("  Wallets Served:    " + std::to_string(app.wallets_serving))
          .line("  Uptime:            " + app.uptime_text);
      // The row is left out while there is no registration to report, and a failed one is drawn in
      // the error style.
      if (app.registration)
        r.line("  Registry:          " + registration_text(app.registration),
               app.registration->state == api::rest::AgentRegistration::State::Failed ? LS::Error : LS::Normal);
      r.blank()
          .line("  Network:           " + network_line(app), LS::Muted)
          .line("  API:               " + api_url(app), LS::Muted)
          .line("  RPC:               " + app.rpc_url, LS::Muted);
      return show(std::move(r));
    }
    CommandAction operator()(cmd::Peers) {
      CommandResult r{"Connected Peers"};
      r.line("  Total: " + std::to_string(app.connected_peers), LS::Highlight).blank();
      // The total above comes from connected_peers and this list from connected_peer_ids, so the
      // message follows the ids and not the count.
      if (app.connected_peer_ids.empty()) r.line("  No peers connected", LS::Muted);
      for (std::size_t i = 0; i < app.connected_peer_ids.size(); ++i)
        r.line("  " + std::to_string(i + 1) + ". " + app.connected_peer_ids[i]);
      return show(std::move(r));
    }
    CommandAction operator()(cmd::Keys k) {
      // No key text is read or returned here. The caller gets a request to confirm, and /export
      // returns the same one, so both commands take a single path.
      if (k.private_key) return action::ConfirmReveal{};
      CommandResult r{"Keys"};
      r.line("  Address (Public):  " + app.wallet_address).blank();
      add_qr(r, app.wallet_address);
      r.blank().line("  Use /keys --private to reveal private key", LS::Muted);
      return show(std::move(r));
    }
    CommandAction operator()(cmd::Export) { return action::ConfirmReveal{}; }
    CommandAction operator()(cmd::Withdraw) {
      // The test is on the displayed text, so a change in how earned_text is formatted has to be
      // matched here, or a zero would no longer be recognised.
      if (app.earned_text == "0.0000 ETH" || app.earned_text == "0 ETH") {
        app.push_activity("error", "No earnings to withdraw. Earn fees by participating in signing operations.");
        return action::None{};
      }
      // The log line explains how withdrawals happen; the same action is returned whichever of the
      // three texts was chosen.
      app.push_activity("withdraw", withdrawal_text(app));
      return action::Withdraw{};
    }
    CommandAction operator()(cmd::Send s) {
      // Also a comparison of display text: it must agree with the way balance_text writes zero.
      if (app.balance_text == "0.0000 ETH") {
        app.push_activity("error", "Insufficient balance. Fund your wallet first — type /receive for instructions.");
        return action::None{};
      }
      // Has to come before the return, which moves both strings out of s and would leave nothing
      // to print.
      app.push_activity("info", "Sending " + s.amount + " ETH to " + short_id(s.to) + "...");
      return action::Send{std::move(s.to), std::move(s.amount)};
    }
    // Only asks for the refresh; balance_text keeps its old value when this returns.
    CommandAction operator()(cmd::Balance) {
      app.push_activity("info", "Refreshing balance...");
      return action::RefreshBalance{};
    }
    CommandAction operator()(cmd::Receive) {
      // Only the exact name "testnet" selects the faucet wording; every other network name gets
      // the mainnet text.
      const bool testnet = app.network_name == "testnet";
      CommandResult r{"Receive / Fund Wallet"};
      r.line("  Address:   " + app.wallet_address, LS::Highlight).blank();
      add_qr(r, app.wallet_address);
      r.blank()
          .line("  Network:   " + network_line(app), LS::Muted)
          .line(std::string{"  Type:      "} + (testnet ? "Testnet Faucet" : "Mainnet"))
          .blank()
          .line(std::string{"  "} + (testnet ? "Get free testnet ETH from the Tallowmar faucet."
                                             : "Send at least 0.1 ETH to fund your agent."))
          .blank()
          .line("  Scan the QR code or copy the address above.", LS::Muted)
          .line("  Your balance will update automatically.", LS::Muted);
      return show(std::move(r));
    }
    CommandAction operator()(cmd::Stats) {
      CommandResult r{"Agent Statistics"};
      r.line("  Uptime:            " + app.uptime_text)
          .line("  Balance:           " + app.balance_text, LS::Highlight)
          .line("  Earned:            " + app.earned_text, LS::Success)
          .blank()
          .line("  Connected Peers:   " + std::to_string(app.connected_peers))
          .line("  Active DKG:        " + std::to_string(app.active_dkg_sessions))
          .line("  Active Signing:    " + std::to_string(app.active_signing_sessions))
          .line("  Wallets Served:    " + std::to_string(app.wallets_serving))
          .blank()
          .line("  Network:           " + network_line(app), LS::Muted)
          .line("  API:               " + api_url(app), LS::Muted)
          .line("  RPC:               " + app.rpc_url, LS::Muted)
          .line("  Wallet:            " + app.wallet_address, LS::Muted);
      return show(std::move(r));
    }
    // The first condition that holds decides the text: a known update, then a failed check, then
    // one still running. With both a notice and an error set, only the notice is shown.
    CommandAction operator()(cmd::Version) {
      CommandResult r{"Version"};
      r.line(std::string{"  tallowmar-agent v"} + api::rest::kAgentVersion, LS::Highlight).blank();
      // Only a check that answered may say there is nothing newer.
      if (app.update_notice) r.line("  " + *app.update_notice).blank().line("  Update: fernquill update", LS::Muted);
      else if (app.update_check_error)
        r.line("  Could not check for updates: " + *app.update_check_error, LS::Error)
            .line("  The running version may not be the latest.", LS::Muted);
      else if (app.update_check_pending) r.line("  Checking for updates...", LS::Muted);
      else r.line("  You're on the latest version.", LS::Muted);
      return show(std::move(r));
    }
    CommandAction operator()(cmd::Qr q) {
      // Without an argument the code is for the agent's own wallet address.
      const std::string data = q.data.value_or(app.wallet_address);
      CommandResult r{"QR Code"};
      // Only the caption is shortened: 42 characters are still shown whole, 43 are not. The QR
      // code itself carries the full text either way.
      r.line("  " + (data.size() > 42 ? short_id(data) : data), LS::Highlight).blank();
      add_qr(r, data);
      r.blank().line("  Scan with any wallet app to send funds.", LS::Muted);
      return show(std::move(r));
    }
    CommandAction operator()(cmd::Network) {
      CommandResult r{"Network Details"};
      r.line("  Network:       " + network_line(app), LS::Highlight)
          .blank()
          .line("  RPC:           " + app.rpc_url)
          .line("  API:           " + api_url(app))
          .line("  Peer ID:       " + app.peer_id)
          .blank()
          .line("  Peers:         " + std::to_string(app.connected_peers) + " connected")
          .line("  Wallets:       " + std::to_string(app.wallets_serving) + " active")
          .blank()
          .line("  Contracts:", LS::Muted)
          .line("  FeeCollector:  " + (app.fee_collector.empty() ? std::string{"Not configured"} : app.fee_collector),
                LS::Muted);
      return show(std::move(r));
    }
    CommandAction operator()(cmd::Earnings) {
      // The fee and the split below are fixed text, not read from app, so they must be edited by
      // hand if the terms change. The accrued and balance figures and the last line do follow app.
      CommandResult r{"Earnings"};
      r.line("  Accrued:       " + app.earned_text, LS::Success)
          .line("  Balance:       " + app.balance_text, LS::Highlight)
          .blank()
          .line("  How Earnings Work:")
          .line("  ─────────────────", LS::Muted)
          .line("  Agents earn fees for signing transactions.")
          .line("  Fee per tx:  ~0.00003 ETH")
          .line("  Split:       80% signer / 10% operator / 10% protocol")
          .blank()
          .line("  " + withdrawal_text(app), LS::Muted);
      return show(std::move(r));
    }
    CommandAction operator()(cmd::Health h) { return show(health_result(app, h.wallet_id)); }
    CommandAction operator()(cmd::Clear) {
      // Nothing is logged afterwards, so the log is left empty.
      app.activity.clear();
      return action::None{};
    }
    // Quitting takes two steps: this only asks the caller for a confirmation.
    CommandAction operator()(cmd::Quit) { return action::ConfirmQuit{}; }
    CommandAction operator()(cmd::Invalid i) {
      if (!i.message.empty()) app.push_activity("error", std::move(i.message));
      return action::None{};
    }
  };
  // Moving the command passes each alternative as an rvalue, so the strings of Send, Qr, Health
  // and Invalid are moved into the by-value parameters, not copied.
  return std::visit(Visitor{app}, std::move(command));
}

}  // namespace tallowmar::tui::app
