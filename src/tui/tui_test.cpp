/*
 * Drives the dashboard without a terminal: key events and commands go into a TuiApp, and the
 * checks read its activity log, its focus, the returned results and frames rendered into a text
 * buffer. Most tests start from make_app, which fixes the wallet, the network and the clock, so
 * that addresses and time stamps are known in advance. Node figures enter through the shared state
 * and reach the app when refresh_stats runs, or are set on the app directly when the copy is not
 * what is being tested. Many expected texts are compared whole, so a change of wording or layout
 * has to be made here as well.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "src/tui/app.h"
#include "src/tui/commands.h"
#include "src/tui/ui.h"

namespace tallowmar::tui::app {
namespace {

// anvil's first account: a fixed, public test key.
constexpr const char* kKey = "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
// The address that belongs to kKey, in lower-case hex as the wallet reports it; the rendered
// frames shorten it, while /receive shows it in full.
constexpr const char* kAddress = "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266";

// The clock stands still at 09:05:59. Stamps therefore read "09:05", which also shows that seconds
// are cut and not rounded up to 09:06.
TuiApp make_app() {
  auto w = crypto::NodeWallet::from_private_key(kKey);
  EXPECT_TRUE(w) << w.error();
  TuiApp app(api::rest::make_shared_state(), std::move(w).value(), "testnet", 800800, 18080, "http://127.0.0.1:8545", "");
  app.now_secs = [] { return std::int64_t{9 * 3600 + 5 * 60 + 59}; };
  return app;
}

// Ctrl travels as a flag beside the plain character, so Ctrl+C is the letter c with ctrl set and
// not the control code 3.
term::Key ch(char32_t c, bool ctrl = false) { return term::Key{term::KeyCode::Char, c, ctrl}; }
term::Key key(term::KeyCode k) { return term::Key{k}; }
// Feeds the text through the key handler one code point at a time, as a keyboard would, so cursor
// movement and insertion are exercised too. It does not press Enter.
void type(TuiApp& app, std::string_view s) {
  for (char32_t c : to_u32(s)) handle_key_event(app, ch(c));
}

// std::get throws if the focus is not a shown result, which fails the calling test. The reference
// points into app.focus and must not be used after the focus changes.
const CommandResult& overlay(const TuiApp& app) { return std::get<focus::ShowResult>(app.focus).result; }
// Drops the styles so that a whole result can be compared with a plain list; tests that care about
// colour check the style of a line separately.
std::vector<std::string> texts(const CommandResult& r) {
  std::vector<std::string> out;
  for (const auto& l : r.lines) out.push_back(l.text);
  return out;
}

// The durations sit on both sides of each change of unit: 59 and 60, 3599 and 3600, 86399 and
// 86400.
TEST(State, DurationsShortIdsAndClock) {
  const std::pair<std::uint64_t, const char*> durations[] = {{0, "0s"},         {59, "59s"},      {60, "1m 0s"},
                                                             {3599, "59m 59s"}, {3600, "1h 0m"},  {86399, "23h 59m"},
                                                             {86400, "1d 0h"},  {90061, "1d 1h"}};
  for (auto [s, t] : durations) EXPECT_EQ(format_duration(s), t) << s;
  // Sixteen characters is the longest id left whole; the next line adds a seventeenth and gets the
  // shortened form.
  EXPECT_EQ(short_id("0123456789abcdef"), "0123456789abcdef");
  EXPECT_EQ(short_id("0123456789abcdefg"), "01234567...defg");
  EXPECT_EQ(short_id("ééééééééééééééééé"), "éééééééé...éééé");  // characters, not bytes
  EXPECT_EQ(clock_text(9 * 3600 + 5 * 60 + 59), "09:05");
  EXPECT_EQ(clock_text(-5), "00:00");
}

TEST(State, ActivityKeepsTheNewest200AndTheLogBufferTheNewest100NewestFirst) {
  TuiApp app = make_app();
  for (int i = 0; i < 250; ++i) app.push_activity("info", "line " + std::to_string(i));
  ASSERT_EQ(app.activity.size(), 200u);
  EXPECT_EQ(app.activity.front().message, "line 50");
  EXPECT_EQ(app.activity.back().time, "09:05");
  {
    // The lock is confined to this block because refresh_stats locks the same mutex further down.
    std::lock_guard lk(app.shared_state->mutex);
    app.shared_state->state.peer_id = "12D3KooWpeer";
    app.shared_state->state.connected_peers = 2;
    app.shared_state->state.wallet_ids = {"w1"};
    // A line from the node itself. It must be gone after the refresh, because the swap replaces
    // the whole buffer and does not append to it.
    app.shared_state->state.push_log({"00:00", "info", "from the node"});
  }
  EXPECT_FALSE(app.shared_state->state.dashboard);
  app.refresh_stats();
  EXPECT_TRUE(app.shared_state->state.dashboard);  // GET /logs then gives the lines without the headless note
  EXPECT_EQ(app.pulse, 1);
  EXPECT_EQ(app.connected_peers, 2u);
  EXPECT_EQ(app.wallets_serving, 1u);
  EXPECT_EQ(app.peer_id, "12D3KooWpeer");
  const auto& logs = app.shared_state->state.logs;
  ASSERT_EQ(logs.size(), 100u);
  EXPECT_EQ(logs.front().message, "line 249");
  EXPECT_EQ(logs.back().message, "line 150");
  // Ctrl+L empties the activity log. The shared buffer follows at the next refresh, when an empty
  // list is swapped in, which is why the refresh comes before the check.
  handle_key_event(app, ch(U'l', true));  // Ctrl+L
  app.refresh_stats();
  EXPECT_TRUE(app.shared_state->state.logs.empty());
}

// The expected number is the position of the alternative in the command variant, so adding or
// moving an alternative there shifts the numbers here. Plain text without a slash and empty input
// share index 18.
TEST(Commands, Parse) {
  struct Case {
    const char* in;
    std::size_t index;
  } cases[] = {{"/help", 0},  {"/HELP", 0},   {"/Help", 0},   {"/h", 0},      {"/w", 1},       {"/s", 2},     {"/p", 3},
               {"/k", 4},     {"/withdraw", 5}, {"/bal", 7},  {"/recv", 8},   {"/stats", 9},   {"/ver", 10},  {"/export", 11},
               {"/qr", 12},   {"/net", 13},   {"/earn", 14},  {"/health", 15}, {"/cls", 16},   {"/exit", 17}, {"/q", 17},
               {"  /status  ", 2}, {"hello", 18}, {"", 18}};
  for (const auto& c : cases) EXPECT_EQ(parse(c.in).index(), c.index) << c.in;
  EXPECT_TRUE(std::get<cmd::Keys>(parse("/keys --private")).private_key);
  EXPECT_TRUE(std::get<cmd::Keys>(parse("/k -p")).private_key);
  // Command names ignore case but flags do not: "/HELP" is help, while "-P" and "--PRIVATE" leave
  // the key hidden.
  EXPECT_FALSE(std::get<cmd::Keys>(parse("/keys -P")).private_key);
  EXPECT_FALSE(std::get<cmd::Keys>(parse("/keys --PRIVATE")).private_key);
  EXPECT_EQ(std::get<cmd::Invalid>(parse("/send 0xabc")).message, "/send requires: /send <address> <amount>");
  // Everything after the address belongs to the amount, spaces included, so "1.5 now" arrives in
  // one piece and the parser does not judge whether it is a number.
  auto s = std::get<cmd::Send>(parse("/send 0xabc 1.5 now"));
  EXPECT_EQ(s.to, "0xabc");
  EXPECT_EQ(s.amount, "1.5 now");
  s = std::get<cmd::Send>(parse("/send  0xabc 2"));
  EXPECT_EQ(s.to, "");
  EXPECT_EQ(s.amount, "0xabc 2");
  // The unknown name is reported in lower case and without its arguments. Blank input is invalid
  // as well, but its message is empty.
  EXPECT_EQ(std::get<cmd::Invalid>(parse("/FOO bar")).message, "Unknown command: /foo");
  EXPECT_EQ(std::get<cmd::Invalid>(parse("   ")).message, "");
  EXPECT_EQ(std::get<cmd::Qr>(parse("/qr hello")).data, "hello");
  EXPECT_EQ(std::get<cmd::Health>(parse("/health w-1")).wallet_id, "w-1");
}

TEST(Commands, Autocomplete) {
  // "/se" completes with a trailing space, ready for the address. A command already typed in full
  // may still gain its flag, as "/keys" does, or have nothing to add, as "/help" does. "/K" comes
  // back in lower case.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/s", "/status"}, {"/se", "/send "}, {"/keys", "/keys --private"}, {"/help", std::nullopt},
      {"/K", "/keys"},   {"help", std::nullopt}, {"", std::nullopt}, {"/w", "/wallet"}, {"/x", std::nullopt}};
  for (const auto& [in, out] : cases) EXPECT_EQ(autocomplete(in), out) << in;
}

// /withdraw queues nothing: it says how withdrawals run (or that they do not), in one line.
TEST(Commands, WithdrawSaysWhatHappensAndQueuesNothing) {
  struct Case {
    bool registry;
    const char* fee_collector;
    const char* says;
  } cases[] = {
      {true, "0x5FbDB2315678afecb367f032d93F642f64180aa3",
       "Earnings are withdrawn automatically every 300 s while registry use is on; nothing to queue"},
      {false, "0x5FbDB2315678afecb367f032d93F642f64180aa3",
       "Registry use is off (--no-registry): earnings are not withdrawn automatically; nothing to queue"},
      {true, "0x0000000000000000000000000000000000000000",
       "No fee collector is configured: earnings are not withdrawn; nothing to queue"},
      {true, "", "No fee collector is configured: earnings are not withdrawn; nothing to queue"},
  };
  for (const auto& c : cases) {
    // Names the row in the failure output, since the checks below are the same for all rows.
    SCOPED_TRACE(c.says);
    TuiApp app = make_app();
    app.registry_enabled = c.registry;
    app.fee_collector = c.fee_collector;
    // Needed to get past the earlier refusal: a new app has earned "0 ETH", and /withdraw then
    // answers that there are no earnings, whatever the other settings are.
    app.earned_text = "0.0001 ETH";
    const std::size_t before = app.activity.size();
    type(app, "/withdraw");
    handle_key_event(app, key(term::KeyCode::Enter));
    ASSERT_EQ(app.activity.size(), before + 1);  // one line, and nothing claims a queued request
    EXPECT_EQ(app.activity.back().kind, "withdraw");
    EXPECT_EQ(app.activity.back().message, c.says);
    // The earnings overlay must end with the same sentence, indented by two spaces, so the two
    // commands cannot tell the user different things.
    auto earnings = std::get<action::ShowResult>(execute_command(app, cmd::Earnings{})).result;
    EXPECT_EQ(texts(earnings).back(), std::string("  ") + c.says);
  }
}

// The inbox keeps the newest events up to its bound and reports how many went, once.
TEST(Inbox, BoundedAndCountsWhatItDropped) {
  // The number goes into the reason as well as the request id, so the activity text shows which
  // events survived and in what order.
  auto event = [](int i) {
    return std::make_shared<const api::rest::BusEvent>(
        api::rest::BusEvent{api::rest::ev::SigningFailed{"r" + std::to_string(i), "reason " + std::to_string(i)}, ""});
  };
  // The inbox holds 4. Five pushes lose one, which also covers the singular "1 event"; ten pushes
  // lose six. In the last row nothing overflows, yet the 7 events lost on the bus are reported
  // with the same wording.
  struct Case {
    int pushed;
    std::uint64_t lost_on_the_bus;
    std::size_t kept;
    std::string note;  // the activity line before the events; empty: none
  } cases[] = {
      {3, 0, 3, ""},
      {4, 0, 4, ""},
      {5, 0, 4, "1 event dropped while the screen was busy"},
      {10, 0, 4, "6 events dropped while the screen was busy"},
      {2, 7, 2, "7 events dropped while the screen was busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pushed);
    EventInbox inbox(4);
    for (int i = 0; i < c.pushed; ++i) inbox.push(event(i));
    // Tells the inbox of events that were lost before they could be pushed; they count as dropped
    // although they never took up room in it.
    inbox.lost(c.lost_on_the_bus);
    EXPECT_LE(inbox.size(), 4u);
    TuiApp app = make_app();
    auto taken = inbox.take();
    ASSERT_EQ(taken.events.size(), c.kept);
    // Writes the note about dropped events first and the surviving events after it, which is the
    // order the expected list is built in.
    apply_events(app, taken);
    std::vector<std::string> lines;
    for (const auto& a : app.activity) lines.push_back(a.message);
    std::vector<std::string> want;
    if (!c.note.empty()) want.push_back(c.note);
    // Starts at the first survivor: with 10 pushed and 4 kept that is 10 - 4 = 6, so reasons 6 to
    // 9 are expected.
    for (int i = c.pushed - static_cast<int>(c.kept); i < c.pushed; ++i)
      want.push_back("Signing failed: reason " + std::to_string(i));  // the newest, in order
    EXPECT_EQ(lines, want);
    // Counted once: the next take starts again from nothing.
    auto again = inbox.take();
    // Taking resets the count along with the events; otherwise the same loss would be announced
    // again on the next pass.
    EXPECT_EQ(again.dropped, 0u);
    EXPECT_TRUE(again.events.empty());
  }
}

TEST(Commands, RefusalsAndResults) {
  TuiApp app = make_app();
  // A refused command returns no action and explains itself in the activity log, so both are
  // checked.
  EXPECT_TRUE(std::holds_alternative<action::None>(execute_command(app, cmd::Withdraw{})));
  EXPECT_EQ(app.activity.back().message, "No earnings to withdraw. Earn fees by participating in signing operations.");
  // A balance that has not arrived yet is not treated as zero: the send goes on. The refusal below
  // comes once the text shows a zero amount.
  EXPECT_TRUE(std::holds_alternative<action::Send>(execute_command(app, cmd::Send{"0xabc", "1"})));  // "Loading..."
  app.balance_text = "0.0000 ETH";
  EXPECT_TRUE(std::holds_alternative<action::None>(execute_command(app, cmd::Send{"0xabc", "1"})));
  EXPECT_EQ(app.activity.back().kind, "error");

  // The total is read from the count and the list from the ids. The two may disagree, as here with
  // three peers and no ids, and the total still says 3 when two ids are known.
  app.connected_peers = 3;
  auto peers = std::get<action::ShowResult>(execute_command(app, cmd::Peers{})).result;
  EXPECT_EQ(texts(peers), (std::vector<std::string>{"  Total: 3", "", "  No peers connected"}));
  app.connected_peer_ids = {"12D3KooWA", "12D3KooWB"};
  peers = std::get<action::ShowResult>(execute_command(app, cmd::Peers{})).result;
  EXPECT_EQ(texts(peers), (std::vector<std::string>{"  Total: 3", "", "  1. 12D3KooWA", "  2. 12D3KooWB"}));

  auto health = std::get<action::ShowResult>(execute_command(app, cmd::Health{})).result;
  EXPECT_EQ(texts(health), std::vector<std::string>{"  No wallets to monitor"});
  // Two members alive with a threshold of 2: one more loss would leave too few to sign, and the
  // at_risk status is expected in the error style.
  api::rest::CommitteeHealth h;
  h.wallet_id = "wallet-0123456789abcdef";
  h.status = "at_risk";
  h.total_members = 3, h.threshold = 2, h.alive_count = 2, h.dead_count = 1;
  h.dead_members = {"12D3KooWdeadmember000000"};
  app.committee_health = {h};
  health = std::get<action::ShowResult>(execute_command(app, cmd::Health{})).result;
  EXPECT_EQ(texts(health), std::vector<std::string>{"  [AT RISK] wallet-0...cdef 2/3 alive (t=2)"});
  EXPECT_EQ(health.lines[0].style, LineStyle::Error);
  // The lookup is by exact id, case included. The refusal repeats the id as it was asked for,
  // unshortened, so the user can spot the difference.
  health = std::get<action::ShowResult>(execute_command(app, cmd::Health{"WALLET-0123456789abcdef"})).result;
  EXPECT_EQ(texts(health), std::vector<std::string>{"  Wallet WALLET-0123456789abcdef not found"});
  // With an id the result gives the details instead of one summary line. Ids of the wallet and of
  // dead members are shortened to 8 and 4 characters around the dots.
  health = std::get<action::ShowResult>(execute_command(app, cmd::Health{h.wallet_id})).result;
  EXPECT_EQ(texts(health),
            (std::vector<std::string>{"  Wallet:     wallet-0...cdef", "  Status:     at_risk", "  Alive:      2/3",
                                      "  Threshold:  2", "  Dead:       1", "", "  Dead members:", "    12D3KooW...0000"}));

  // The version number is part of the expected text here and in the rendered header, so a new
  // release has to update them together.
  auto version = std::get<action::ShowResult>(execute_command(app, cmd::Version{})).result;
  EXPECT_EQ(texts(version), (std::vector<std::string>{"  tallowmar-agent v2.4.4", "", "  You're on the latest version."}));
  auto qr = std::get<action::ShowResult>(execute_command(app, cmd::Qr{std::string(43, 'a')})).result;
  EXPECT_EQ(qr.lines[0].text, "  aaaaaaaa...aaaa");
  auto receive = std::get<action::ShowResult>(execute_command(app, cmd::Receive{})).result;
  EXPECT_EQ(receive.lines[0].text, std::string{"  Address:   "} + kAddress);
  // Searched for by text, so the check does not depend on where the line stands in the result.
  EXPECT_NE(std::find_if(receive.lines.begin(), receive.lines.end(),
                         [](const CommandLine& l) { return l.text == "  Type:      Testnet Faucet"; }),
            receive.lines.end());
  // Pins the number of help lines; adding or removing a help entry means changing this figure.
  EXPECT_EQ(help_result().lines.size(), 26u);
  // Asking for the private key yields a request for confirmation and not the key itself. /export
  // takes the same route as /keys --private.
  EXPECT_TRUE(std::holds_alternative<action::ConfirmReveal>(execute_command(app, cmd::Keys{true})));
  EXPECT_TRUE(std::holds_alternative<action::ConfirmReveal>(execute_command(app, cmd::Export{})));
}

TEST(Keys, EditingHistoryAndFocus) {
  TuiApp app = make_app();
  type(app, "abc");
  EXPECT_EQ(app.cursor, 3u);
  // Left puts the cursor between b and c, so Backspace removes the b before it. Home then puts it
  // at the start, where Delete removes the a after it.
  handle_key_event(app, key(term::KeyCode::Left));
  handle_key_event(app, key(term::KeyCode::Backspace));
  EXPECT_EQ(app.input_text(), "ac");
  handle_key_event(app, key(term::KeyCode::Home));
  handle_key_event(app, key(term::KeyCode::Delete));
  EXPECT_EQ(app.input_text(), "c");
  handle_key_event(app, ch(U'a', true));  // Ctrl+A inserts the bare character
  EXPECT_EQ(app.input_text(), "ac");
  handle_key_event(app, key(term::KeyCode::Esc));
  EXPECT_EQ(app.input_text(), "");

  // History: Up shows the newest, stays at the oldest; Down walks back and then empties.
  handle_key_event(app, key(term::KeyCode::Enter));  // empty: nothing
  // An empty line must not enter the history, or Up would stop on blanks.
  EXPECT_TRUE(app.history.empty());
  type(app, "/clear");
  handle_key_event(app, key(term::KeyCode::Enter));
  type(app, "/cls");
  handle_key_event(app, key(term::KeyCode::Enter));
  // The history is "/clear", "/cls". The third Up stays on the oldest entry instead of wrapping
  // round, and a Down past the newest entry leaves an empty line.
  const std::pair<term::KeyCode, const char*> walk[] = {{term::KeyCode::Up, "/cls"},     {term::KeyCode::Up, "/clear"},
                                                        {term::KeyCode::Up, "/clear"},   {term::KeyCode::Down, "/cls"},
                                                        {term::KeyCode::Down, ""}};
  for (auto [k, want] : walk) {
    handle_key_event(app, key(k));
    EXPECT_EQ(app.input_text(), want);
  }
  type(app, "/hea");
  handle_key_event(app, key(term::KeyCode::Tab));
  EXPECT_EQ(app.input_text(), "/health");
  // Completion has to move the cursor to the end of "/health", 7 characters in, so that typing
  // continues after it.
  EXPECT_EQ(app.cursor, 7u);

  // Overlays: Ctrl+C ignored in a result, Esc closes; in the quit confirmation a plain c does
  // nothing and Ctrl+C quits.
  app.input.clear(), app.cursor = 0;
  type(app, "/help");
  handle_key_event(app, key(term::KeyCode::Enter));
  ASSERT_TRUE(std::holds_alternative<focus::ShowResult>(app.focus));
  // The handler returns true when the program should quit. Here Ctrl+C is swallowed by the open
  // result, so neither the return value nor the focus changes.
  EXPECT_FALSE(handle_key_event(app, ch(U'c', true)));
  EXPECT_TRUE(std::holds_alternative<focus::ShowResult>(app.focus));
  handle_key_event(app, key(term::KeyCode::Esc));
  EXPECT_TRUE(std::holds_alternative<focus::Normal>(app.focus));
  // Outside an overlay Ctrl+C does not quit at once; it opens the confirmation, and the return
  // value stays false until that is accepted.
  EXPECT_FALSE(handle_key_event(app, ch(U'c', true)));
  EXPECT_TRUE(std::holds_alternative<focus::ConfirmQuit>(app.focus));
  EXPECT_FALSE(handle_key_event(app, ch(U'c')));
  EXPECT_FALSE(handle_key_event(app, key(term::KeyCode::Esc)));
  EXPECT_TRUE(std::holds_alternative<focus::Normal>(app.focus));
  handle_key_event(app, ch(U'c', true));
  // Enter accepts the confirmation, and the handler reports the quit to its caller.
  EXPECT_TRUE(handle_key_event(app, key(term::KeyCode::Enter)));

  // Reveal: the key only after Enter in the confirmation, in a result that wipes itself.
  app.focus = focus::Normal{};
  type(app, "/keys --private");
  handle_key_event(app, key(term::KeyCode::Enter));
  ASSERT_TRUE(std::holds_alternative<focus::ConfirmReveal>(app.focus));
  handle_key_event(app, key(term::KeyCode::Enter));
  // The flag makes the destructor of CommandResult overwrite the lines, so a result that shows the
  // key must carry it.
  EXPECT_TRUE(overlay(app).secret);
  EXPECT_EQ(overlay(app).lines[1].text, std::string{"  Private Key:  0x"} + kKey);
  handle_key_event(app, key(term::KeyCode::Esc));
  // Activity lines are copied into the shared log by refresh_stats, and the API gives that log
  // out, so the key must not turn up in any of them.
  for (const auto& e : app.activity) EXPECT_EQ(e.message.find(kKey), std::string::npos);

  // Send says plainly that nothing was sent.
  type(app, "/send 0x1234567890abcdef1234 1");
  handle_key_event(app, key(term::KeyCode::Enter));
  EXPECT_EQ(app.activity.back().kind, "error");
  EXPECT_NE(app.activity.back().message.find("not sent"), std::string::npos);
}

TEST(Events, LinesAndFeeAmounts) {
  // Amounts are in wei, 10^18 to one ETH. 3 * 10^13 wei would show as zero with four decimals and
  // gets eight; 10^14 wei is the first that four can show. Text that is not a plain number is kept
  // as it came, with "wei" added. So is 2^128, one more than an unsigned 128-bit integer can hold.
  const std::pair<const char*, const char*> fees[] = {{"30000000000000", "0.00003000 ETH"},
                                                      {"100000000000000", "0.0001 ETH"},
                                                      {"1000000000000000000", "1.0000 ETH"},
                                                      {"+1000000000000000000", "1.0000 ETH"},
                                                      {"12a", "12a wei"},
                                                      {"-1", "-1 wei"},
                                                      {"", " wei"},
                                                      {"+", "+ wei"},
                                                      {"340282366920938463463374607431768211456", "340282366920938463463374607431768211456 wei"}};
  for (auto [in, out] : fees) EXPECT_EQ(fee_amount_text(in), out) << in;
  TuiApp app = make_app();
  namespace ev = api::rest::ev;
  // Each event is paired with the kind and the text of the activity line it must produce. The DKG
  // counts 3 and 2 are printed the other way round, as "2/3", and the fee passes through the same
  // amount formatting as above.
  const std::pair<api::rest::WsEvent, std::pair<const char*, const char*>> cases[] = {
      {ev::SigningStarted{"req-0123456789abcdef", "w1"}, {"sign", "Signing started: req-0123...cdef (w1)"}},
      {ev::SigningComplete{"r", "wallet-1", "sig"}, {"sign", "Signed tx for wallet wallet-1"}},
      {ev::SigningFailed{"r", "timeout"}, {"error", "Signing failed: timeout"}},
      {ev::DkgStarted{"w2", 3, 2}, {"dkg", "DKG started: w2 (2/3)"}},
      {ev::WalletCreated{"w3", "pk", "secp256k1"}, {"wallet", "Wallet created: w3 (secp256k1)"}},
      {ev::DkgFailed{"w6", "no completion notice from 12D3KooWx by its deadline", {"12D3KooWx"}},
       {"error", "DKG failed: w6 — no completion notice from 12D3KooWx by its deadline"}},
      {ev::FeeCollected{"w4", "0x", "30000000000000"}, {"fee", "Fee collected: 0.00003000 ETH (w4)"}},
      {ev::FeeCollectionFailed{"w5", "no gas"}, {"error", "Fee collection failed: no gas"}},
      {ev::UpgradeProposed{"Registry", "upgrade", "v2", 0}, {"ALERT", "UPGRADE PROPOSED: upgrade on Registry — v2"}},
      {ev::Heartbeat{0, 2, 1}, {"heartbeat", "Heartbeat — 2 peers, 1 wallets"}},
  };
  for (const auto& [event, want] : cases) {
    handle_ws_event(app, event);
    EXPECT_EQ(app.activity.back().kind, want.first);
    EXPECT_EQ(app.activity.back().message, want.second);
  }
  const std::size_t n = app.activity.size();
  // Not every event is worth a line: a key refresh must leave the activity log as it was.
  handle_ws_event(app, ev::KeyRefreshed{"w", 1});
  EXPECT_EQ(app.activity.size(), n);
}

// Frames as text at two sizes: the five rows, figures, markers and overlays in their places.
TEST(Render, FramesAtTwoSizes) {
  // The narrow frame checks that long content is cut, the large one that it appears in full. Rows
  // near the bottom are addressed from h, so the same checks serve both heights.
  for (auto [w, h] : {std::pair<std::uint16_t, std::uint16_t>{80, 24}, {120, 50}}) {
    TuiApp app = make_app();
    app.peer_id = "12D3KooWAbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcdefgh";  // 52 characters
    app.connected_peers = 2;
    app.wallets_serving = 1;
    app.pulse = 1;
    // One default alert is enough, because the header shows just the number of alerts.
    app.upgrade_alerts.resize(1);
    app.paused_contracts = {"Registry"};
    app.update_notice = "Update available";
    app.push_activity("sign", "Signed tx for wallet w1");
    app.push_activity("ALERT", "UPGRADE PROPOSED");
    // Holds an escape sequence that would set the terminal's title if it were written out raw.
    // Messages can carry text from other nodes, so the renderer has to neutralise control
    // characters.
    app.push_activity("info", "evil \x1b]0;pwned\x07 id");
    term::Buffer f(w, h);
    const auto cursor = ui::render(f, app);
    const std::string full = f.text();
    EXPECT_EQ(f.row_text(0).rfind("┌──", 0), 0u);
    // At 80 columns the header runs out of room inside the first marker; at 120 all three fit.
    const std::string markers = w >= 120 ? "  [UPGRADE PROPOSED: 1]  [PAUSED]  [UPDATE]" : "  [UPGRADE PROP";
    EXPECT_EQ(f.row_text(1).rfind("│ Tallowmar Agent v2.4.4  ◉ Online  2 peers  1 wallets" + markers, 0), 0u) << f.row_text(1);
    EXPECT_NE(f.row_text(2).find(" testnet (800800) ┘"), std::string::npos);
    // The figures shorten ids in their own way, with more characters than short_id keeps: 8 and 6
    // for the wallet address, 10 and 6 for the peer id.
    EXPECT_NE(f.row_text(3).find("│  Wallet   0xf39fd6...b92266"), std::string::npos);
    EXPECT_NE(f.row_text(3).find("  Peer ID  12D3KooWAb...cdefgh"), std::string::npos);
    EXPECT_NE(f.row_text(4).find("  Balance  Loading..."), std::string::npos);
    EXPECT_EQ(f.row_text(9).rfind(" Activity ──", 0), 0u) << f.row_text(9);
    // The last message pushed is on top. Its ESC and BEL have each become U+FFFD, written here as
    // its three UTF-8 bytes, and the rest of the text is unchanged.
    EXPECT_EQ(f.row_text(10).rfind("  09:05  [i]  evil \xEF\xBF\xBD]0;pwned\xEF\xBF\xBD id   ", 0), 0u);
    EXPECT_NE(f.row_text(11).find("[-]  UPGRADE PROPOSED"), std::string::npos);
    EXPECT_NE(f.row_text(12).find("[ok]  Signed tx for wallet w1"), std::string::npos);
    EXPECT_NE(f.row_text(static_cast<std::uint16_t>(h - 3)).find("│  > Type /help for commands"), std::string::npos);
    EXPECT_EQ(f.row_text(static_cast<std::uint16_t>(h - 1)).substr(0, 12), "  /help  /wa");
    // The input row begins with the border, two spaces, ">" and a space, which fill columns 0 to
    // 4, so an empty input has its cursor in column 5.
    EXPECT_EQ(cursor.x, 5);
    EXPECT_EQ(cursor.y, h - 3);
    // The buffer's text holds the cells without colour codes, so an ESC found here could come from
    // nothing but the message above.
    EXPECT_EQ(full.find('\x1b'), std::string::npos);

    // Overlays are centred and cut at their border.
    app.focus = focus::ConfirmQuit{};
    term::Buffer q(w, h);
    ui::render(q, app);
    EXPECT_NE(q.text().find("  Shut down Tallowmar Agent?"), std::string::npos);
    // Repeats the overlay's own size calculation to learn where its borders fall, so these figures
    // have to match those used by the renderer.
    const term::Rect r = ui::centered_rect(70, 70, q.area());
    CommandResult wide{"Wide"};
    // Wider than either frame, so it has to be cut whatever the overlay's width is.
    wide.line(std::string(300, 'x'));
    app.focus = focus::ShowResult{std::move(wide)};
    term::Buffer s(w, h);
    ui::render(s, app);
    // Decoded first because the border character takes three bytes in UTF-8; after that an index
    // into the row is a screen column. r.y + 1 is the first row below the top border.
    const std::u32string row = to_u32(s.row_text(static_cast<std::uint16_t>(r.y + 1)));
    EXPECT_EQ(row[r.x], U'│');
    EXPECT_EQ(row[r.right() - 1], U'│');
    // The x's fill the r.w - 2 columns between the borders and do not overwrite either of them.
    EXPECT_EQ(row.substr(r.x + 1, r.w - 2), std::u32string(r.w - 2, U'x'));
  }
}

TEST(Render, QrThatDoesNotFitIsReplacedByOneLineAndTinySizesDoNotCrash) {
  TuiApp app = make_app();
  app.focus = focus::ShowResult{std::get<action::ShowResult>(execute_command(app, cmd::Qr{})).result};
  term::Buffer small(80, 24);
  ui::render(small, app);
  // A QR code that is cut off cannot be scanned, so a frame too small for it shows a hint and no
  // part of the code; the larger frame below must show the opposite.
  EXPECT_NE(small.text().find(ui::kEnlargeForQr), std::string::npos);
  EXPECT_EQ(small.text().find("█"), std::string::npos);
  term::Buffer big(120, 60);
  ui::render(big, app);
  EXPECT_EQ(big.text().find(ui::kEnlargeForQr), std::string::npos);
  EXPECT_NE(big.text().find("█"), std::string::npos);
  // Sizes below what the layout needs, down to no cells at all. The QR overlay is still open, so
  // its sizing is exercised along with the normal rows.
  for (auto [w, h] : {std::pair<std::uint16_t, std::uint16_t>{0, 0}, {1, 1}, {20, 5}, {3, 30}, {200, 2}}) {
    term::Buffer f(w, h);
    const auto c = ui::render(f, app);
    // The cursor must lie inside the frame. With a width of 0 no unsigned column could meet that,
    // so the check is skipped, and likewise for the height.
    if (w > 0) {
      EXPECT_LT(c.x, w);
    }
    if (h > 0) {
      EXPECT_LT(c.y, h);
    }
  }
}

// What the header, the figures and /status say of the agent's registry entry, and what reaches the
// activity log, for each state the registration can be in.
TEST(Registration, EveryStateIsShownAsItIs) {
  using State = api::rest::AgentRegistration::State;
  // Retry times are set from this moment but worded later by refresh_stats with its own reading of
  // the clock. 3630 s leaves 30 s to spare before "1h 0m" would change, so a slow run still
  // passes. In the row with stopped set, the retry time is present and must not be mentioned.
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    std::optional<api::rest::AgentRegistration> reg;
    const char* header;  // the status word after the dot
    const char* figure;  // the Registry line's value; empty: no such line
    const char* activity;  // the newest activity line after one refresh; empty: none added
  } cases[] = {
      {"registry use off", std::nullopt, " Online", "", ""},
      {"first try under way", api::rest::AgentRegistration{State::Registering, "", 0, std::nullopt, false},
       " Registering", "registering...", ""},
      {"failed for lack of funds",
       api::rest::AgentRegistration{State::Failed, "insufficient funds for gas * price + value", 1,
                                    now + std::chrono::seconds(3630), false},
       " Registration failed", "failed: insufficient funds for gas * price + value; next try in 1h 0m",
       "On-chain registration failed: insufficient funds for gas * price + value; next try in 1h 0m"},
      {"failed, retry running", api::rest::AgentRegistration{State::Failed, "reverted", 2, std::nullopt, false},
       " Registration failed", "failed: reverted; trying again now", "On-chain registration failed: reverted; trying again now"},
      {"failed, then the agent left the registry",
       api::rest::AgentRegistration{State::Failed, "reverted", 2, now + std::chrono::seconds(5), true},
       " Registration failed", "failed: reverted", "On-chain registration failed: reverted"},
      {"skipped", api::rest::AgentRegistration{State::Skipped, "no external IP is known (127.0.0.1)", 0, std::nullopt, false},
       " Not registered", "not registered: no external IP is known (127.0.0.1)", ""},
      {"registered", api::rest::AgentRegistration{State::Registered, "0xabc", 0, std::nullopt, false}, " Online",
       "registered", "Registered on-chain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TuiApp app = make_app();
    api::rest::with_state(*app.shared_state, [&](api::rest::SharedState& s) {
      // The header check below looks for the status word directly followed by "2 peers", which
      // ties the word to its place in the row.
      s.connected_peers = 2;
      s.registration = c.reg;
    });
    const std::size_t lines_before = app.activity.size();
    app.refresh_stats();
    // An empty string means no line is expected. Rows that expect one have a registration set,
    // which is why c.reg may be dereferenced inside this branch.
    if (*c.activity) {
      ASSERT_EQ(app.activity.size(), lines_before + 1);
      EXPECT_EQ(app.activity.back().message, c.activity);
      EXPECT_EQ(app.activity.back().kind, c.reg->state == State::Failed ? "error" : "info");
    } else {
      EXPECT_EQ(app.activity.size(), lines_before);
    }
    // The refresh runs several times a second while a state can last for hours, so the app
    // remembers what it has logged: the failure count and the success flag.
    app.refresh_stats();  // the same state again adds nothing
    EXPECT_EQ(app.activity.size(), lines_before + (*c.activity ? 1 : 0));

    // Wide enough for the longest failure text to fit in the figures row without being cut.
    term::Buffer f(160, 30);
    (void)ui::render(f, app);
    EXPECT_NE(f.row_text(1).find(std::string{c.header} + "  2 peers"), std::string::npos) << f.row_text(1);
    const std::string figures = f.row_text(7);
    auto status = std::get<action::ShowResult>(execute_command(app, cmd::Status{})).result;
    // The /status result must agree with the rendered figures: the same cases show a registry line
    // in both places, and a failure is styled as an error.
    const auto registry_line =
        std::find_if(status.lines.begin(), status.lines.end(), [](const CommandLine& l) { return l.text.starts_with("  Registry:"); });
    if (*c.figure) {
      EXPECT_NE(figures.find(std::string{"  Registry "} + c.figure), std::string::npos) << figures;
      ASSERT_NE(registry_line, status.lines.end());
      EXPECT_EQ(registry_line->style, c.reg->state == State::Failed ? LineStyle::Error : LineStyle::Normal);
    } else {
      // With registry use off the word must not appear at all; an empty value beside a label would
      // suggest that something is missing.
      EXPECT_EQ(figures.find("Registry"), std::string::npos) << figures;
      EXPECT_EQ(registry_line, status.lines.end());
    }
  }
}

// /version tells a check that failed, or has not answered yet, from one that found nothing newer.
TEST(Commands, VersionSaysWhatTheUpdateCheckFound) {
  // The three fields are set independently, as a check can leave them: still pending, failed with
  // a reason, or with a notice of a newer release. The last row sets both an error and a notice,
  // and the notice wins.
  struct Case {
    const char* name;
    bool pending;
    std::optional<std::string> error, notice;
    std::vector<std::string> lines;
  } cases[] = {
      {"answered, nothing newer", false, std::nullopt, std::nullopt,
       {"  tallowmar-agent v2.4.4", "", "  You're on the latest version."}},
      {"still asking", true, std::nullopt, std::nullopt, {"  tallowmar-agent v2.4.4", "", "  Checking for updates..."}},
      {"failed", false, "no answer from the release server: Couldn't connect to server", std::nullopt,
       {"  tallowmar-agent v2.4.4", "", "  Could not check for updates: no answer from the release server: Couldn't connect to server",
        "  The running version may not be the latest."}},
      // The agent's own check may still find a release after the dashboard's failed.
      {"failed here, found by the agent", false, "no answer", "Update available: 2.4.4 -> 9.9.9  Run: fernquill update",
       {"  tallowmar-agent v2.4.4", "", "  Update available: 2.4.4 -> 9.9.9  Run: fernquill update", "",
        "  Update: fernquill update"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TuiApp app = make_app();
    app.update_check_pending = c.pending;
    app.update_check_error = c.error;
    app.update_notice = c.notice;
    auto version = std::get<action::ShowResult>(execute_command(app, cmd::Version{})).result;
    EXPECT_EQ(texts(version), c.lines);
    // The third line carries the failure and must be styled as an error. With a notice present
    // that line announces the release instead, so such rows are left out.
    if (c.error && !c.notice) EXPECT_EQ(version.lines[2].style, LineStyle::Error);
  }
}

}  // namespace
}  // namespace tallowmar::tui::app
