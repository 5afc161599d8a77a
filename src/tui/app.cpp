/*
 * Runs the terminal dashboard on its own thread and feeds it from the agent's coroutines. run_tui
 * starts the thread, passes bus events into a shared Inbox and waits for the thread's result.
 * ui_thread sleeps in poll on the terminal and a wake pipe, then handles keys, inbox contents and
 * timers, and redraws. Helper threads for the balance and the update check answer through the same
 * Inbox, whose mutex guards what crosses threads; TuiApp belongs to the dashboard thread once that
 * runs. When run_tui ends, the thread is stopped and joined before the pipe closes.
 */
#include "src/tui/app.h"

#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "libs/async/oneshot.h"
#include "libs/async/select.h"
#include "libs/term/restore.h"
#include "src/api/rest/version.h"
#include "src/network/lookups/balance.h"
#include "src/network/lookups/release.h"
#include "src/tui/commands.h"
#include "src/tui/ui.h"

namespace tallowmar::tui::app {
namespace asio = boost::asio;
using base::Error;
using base::Result;
using Clock = std::chrono::steady_clock;

namespace {

// Also bounds the sleep in ui_thread's poll, so anything put in the inbox without a wake is seen
// within about this time.
constexpr auto kRefreshEvery = std::chrono::milliseconds(250);
constexpr auto kBalanceEvery = std::chrono::seconds(30);
// The dashboard's own update check, asked once at start: a slow registry must not hold up leaving.
constexpr auto kUpdateCheckLimit = std::chrono::seconds(3);
// How long a lone ESC waits for the rest of a sequence before it counts as the Esc key.
constexpr auto kEscWait = std::chrono::milliseconds(30);

// Write end of the wake pipe for the signal handler, which gets no argument to carry it; -1 while
// no dashboard is up. Atomic because a signal can arrive on any thread.
std::atomic<int> g_resize_fd{-1};

// Only does what is allowed in a signal handler: one write to the pipe. That wakes the poll, and
// the draw at the end of the round reads the new size.
void on_winch(int) {
  const int fd = g_resize_fd.load();
  if (fd >= 0) {
    const char b = 'w';
    (void)!::write(fd, &b, 1);
  }
}

// A terminal may take only part of a write, so the rest is sent again until nothing is left. An
// interrupted write is retried; any other failure gives false with errno still set for the
// caller's message.
bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<unsigned __int128> parse_u128_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tests for overflow before multiplying. The largest value ends in 5: with all its earlier
    // digits in `v`, a last digit of 5 gives equality and passes, while 6 lowers the quotient by
    // one and is refused.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Everything the UI thread takes from outside, under one lock.
struct Inbox {
  std::mutex m;
  EventInbox events;
  std::optional<std::string> balance;  // a finished balance query's text
  // Kept apart from the text so that a query that ended without one still clears the running mark
  // in ui_thread.
  bool balance_done = false;
  std::optional<base::Result<std::string>> latest_release;  // the dashboard's update check's answer
  bool update_done = false;
  bool stop = false;
  // Set before the threads start and not changed afterwards, so wake() may read it without the
  // lock.
  int wake_fd = -1;  // write end of the wake pipe

  // The pipe does not block. If it is full the byte is lost, which does no harm: a full pipe is
  // readable already and the poll returns anyway.
  void wake() {
    const char b = 'x';
    (void)!::write(wake_fd, &b, 1);
  }
};

// The dashboard thread's terminal: raw mode and the alternate screen, both given back however the
// thread ends.
class Screen {
 public:
  // Each step is recorded in `s` as soon as it has worked, so an early return lets the destructor
  // undo exactly the steps taken. The crash restore is armed with the saved settings right after
  // raw mode is on.
  static Result<Screen> open() {
    // /dev/tty is the controlling terminal even when standard input is redirected.
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Error{std::string{"no terminal: "} + std::strerror(errno)};
    Screen s(fd);
    if (::tcgetattr(fd, &s.saved_) != 0) return Error{std::string{"terminal: "} + std::strerror(errno)};
    termios raw = s.saved_;
    // Raw mode also turns off signal keys, so Ctrl+C arrives as an ordinary key and goes through
    // handle_key_event.
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    term::install_crash_restore();
    if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) return Error{std::string{"raw mode: "} + std::strerror(errno)};
    term::restore_arm(fd, s.saved_);
    s.raw_ = true;
    if (!write_all(STDOUT_FILENO, "\x1b[?1049h")) return Error{std::string{"alternate screen: "} + std::strerror(errno)};
    term::restore_set_alt_screen(true);
    s.alt_ = true;
    return s;
  }
  // The source is left with no descriptor and both flags off, so its destructor does nothing to
  // the terminal the new object now owns. open() needs this to return the screen by value.
  Screen(Screen&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), saved_(o.saved_), raw_(std::exchange(o.raw_, false)), alt_(std::exchange(o.alt_, false)) {}
  ~Screen() { (void)close(); }

  // Leaves the alternate screen and raw mode; the first failure is the result.
  Result<void> close() {
    // Each flag is cleared before its step and the descriptor is exchanged for -1, so a second
    // call, such as the destructor's after an explicit close, does nothing.
    Result<void> r;
    if (alt_) {
      alt_ = false;
      term::restore_set_alt_screen(false);
      // Resets the text style, shows the cursor and leaves the alternate screen, in that order.
      if (!write_all(STDOUT_FILENO, "\x1b[0m\x1b[?25h\x1b[?1049l")) r = Error{std::string{"leave alternate screen: "} + std::strerror(errno)};
    }
    if (raw_) {
      raw_ = false;
      // The `&& r` keeps an earlier failure from being overwritten; the settings are restored
      // either way.
      if (::tcsetattr(fd_, TCSAFLUSH, &saved_) != 0 && r) r = Error{std::string{"leave raw mode: "} + std::strerror(errno)};
      term::restore_disarm();
    }
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    return r;
  }
  int fd() const { return fd_; }
  std::pair<std::uint16_t, std::uint16_t> size() const {
    winsize ws{};
    // A terminal that cannot tell its size is drawn as 80 by 24.
    if (::ioctl(fd_, TIOCGWINSZ, &ws) != 0) return {80, 24};
    return {ws.ws_col, ws.ws_row};
  }

 private:
  explicit Screen(int fd) : fd_(fd) {}
  int fd_ = -1;
  termios saved_{};
  bool raw_ = false, alt_ = false;
};

// Decides whether a drawn frame must be wiped and the next one painted in full.
bool secret_shown(const TuiApp& app) {
  const auto* s = std::get_if<focus::ShowResult>(&app.focus);
  return s != nullptr && s->result.secret;
}

CommandResult reveal_result(const TuiApp& app) {
  CommandResult r{"Private Key"};
  r.secret = true;
  r.line("  Address:      " + app.wallet_address);
  std::string key_line;
  key_line.reserve(96);
  key_line = "  Private Key:  0x";
  // The hex stays in a SecretString and is appended through a view, with no plain string in
  // between.
  const base::SecretString hex = app.wallet.private_key_hex();
  key_line.append(hex.view());
  r.line(std::move(key_line), LineStyle::Highlight);
  r.blank();
  r.line("  WARNING: Never share your private key!", LineStyle::Error);
  r.line("  Anyone with this key can access your funds.", LineStyle::Error);
  return r;
}

// Takes the action by value so that the visitor can move a result out of it into the focus.
void carry_out(TuiApp& app, CommandAction action) {
  struct V {
    TuiApp& app;
    void operator()(action::None) {}
    void operator()(action::ShowResult& s) { app.focus = focus::ShowResult{std::move(s.result)}; }
    void operator()(action::ConfirmReveal) { app.focus = focus::ConfirmReveal{}; }
    void operator()(action::ConfirmQuit) { app.focus = focus::ConfirmQuit{}; }
    void operator()(action::RefreshBalance) { app.balance_text = "Refreshing..."; }
    // The command's own line said how withdrawals run; there is nothing to queue.
    void operator()(action::Withdraw) {}
    // Nothing sends a transfer from here: say so rather than call it queued.
    void operator()(action::Send& s) {
      app.push_activity("error", "Send " + s.amount + " ETH to " + short_id(s.to) +
                                     ": not sent — the dashboard cannot send transfers");
    }
  };
  std::visit(V{app}, action);
}

// Edits the input line while no dialog is open. It returns false in every branch: Ctrl+C only
// opens the quit dialog, and the answer to that is what ends the loop. The cursor is an index into
// 32-bit characters, from 0 to the input's size, so one step is one code point and not one byte.
bool normal_key(TuiApp& app, const term::Key& k) {
  using term::KeyCode;
  switch (k.code) {
    case KeyCode::Char:
      if (k.ctrl && k.ch == U'c') {
        app.focus = focus::ConfirmQuit{};
        return false;
      }
      if (k.ctrl && k.ch == U'l') {
        app.activity.clear();
        return false;
      }
      app.input.insert(app.input.begin() + static_cast<std::ptrdiff_t>(app.cursor), k.ch);
      ++app.cursor;
      // Typing ends the walk through the history; the next Up starts at the newest entry again.
      app.history_index.reset();
      return false;
    case KeyCode::Backspace:
      if (app.cursor > 0) {
        app.input.erase(app.cursor - 1, 1);
        --app.cursor;
      }
      return false;
    case KeyCode::Delete:
      if (app.cursor < app.input.size()) app.input.erase(app.cursor, 1);
      return false;
    case KeyCode::Left:
      if (app.cursor > 0) --app.cursor;
      return false;
    case KeyCode::Right:
      if (app.cursor < app.input.size()) ++app.cursor;
      return false;
    case KeyCode::Home: app.cursor = 0; return false;
    case KeyCode::End: app.cursor = app.input.size(); return false;
    case KeyCode::Up:
      if (app.history.empty()) return false;
      // The first Up takes the newest entry, later ones go back and stop at the oldest: with three
      // entries the index runs 2, 1, 0, 0.
      app.history_index = !app.history_index ? app.history.size() - 1 : (*app.history_index == 0 ? 0 : *app.history_index - 1);
      app.input = app.history[*app.history_index];
      app.cursor = app.input.size();
      return false;
    case KeyCode::Down:
      if (!app.history_index) return false;
      // Down moves towards the newest entry; one step past it ends the walk and leaves an empty
      // line.
      if (*app.history_index + 1 < app.history.size()) {
        ++*app.history_index;
        app.input = app.history[*app.history_index];
        app.cursor = app.input.size();
      } else {
        app.history_index.reset();
        app.input.clear();
        app.cursor = 0;
      }
      return false;
    case KeyCode::Tab:
      if (auto c = autocomplete(app.input_text())) {
        app.input = to_u32(*c);
        app.cursor = app.input.size();
      }
      return false;
    case KeyCode::Enter: {
      if (app.input.empty()) return false;
      // Taken before the input is cleared below. The line enters the history whether or not the
      // command is a valid one.
      const std::string text = app.input_text();
      app.history.push_back(app.input);
      app.history_index.reset();
      app.input.clear();
      app.cursor = 0;
      carry_out(app, execute_command(app, parse(text)));
      return false;
    }
    case KeyCode::Esc:
      app.input.clear();
      app.cursor = 0;
      return false;
    default: return false;
  }
}

// The loop of the dashboard thread.
Result<void> ui_thread(TuiApp& app, Inbox& inbox, int wake_read, const TuiConfig& cfg) {
  auto screen = Screen::open();
  if (!screen) return std::move(screen).take_error();
  // Set before the handler is installed, so the first signal already finds a descriptor.
  g_resize_fd.store(inbox.wake_fd);
  struct sigaction sa {}, old_winch{};
  sa.sa_handler = on_winch;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &sa, &old_winch);
  // Puts the old handler back before clearing the descriptor.
  struct Unhook {
    struct sigaction old;
    ~Unhook() {
      ::sigaction(SIGWINCH, &old, nullptr);
      g_resize_fd.store(-1);
    }
  } unhook{old_winch};

  app.push_activity("info", "Tallowmar Agent started");
  app.push_activity("info", "Wallet: " + app.wallet_address);

  term::Buffer shown;  // what the terminal shows (empty: repaint everything)
  // A position that differs from the first real one, so the first draw counts the cursor as moved.
  ui::CursorPos last_cursor{0xffff, 0xffff};
  term::KeyDecoder keys;
  // Both timers are due at once, so the first round refreshes the figures and starts a balance
  // query without waiting.
  auto next_refresh = Clock::now();
  auto next_balance = Clock::now();
  bool balance_running = false;
  bool update_noticed = false;
  std::thread balance_thread, update_thread;
  // Destroying a joinable std::thread ends the process, and the helpers hold a reference to the
  // inbox, so every way out of the function must join them.
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join_balance{balance_thread}, join_update{update_thread};
  // A newer release is shown once, whether the dashboard's own check or the agent's finds it first.
  auto notice_update = [&](const std::optional<std::string>& latest) {
    // Called with each answer from either source; the flag stops a second notice, and a missing or
    // not newer version changes nothing.
    if (update_noticed || !latest || !network::lookups::is_newer_version(*latest, api::rest::kAgentVersion)) return;
    update_noticed = true;
    std::string notice = std::string{"Update available: "} + api::rest::kAgentVersion + " -> " + *latest + "  Run: fernquill update";
    app.push_activity("info", notice);
    app.update_notice = std::move(notice);
  };
  if (!cfg.update_url.empty()) {
    app.update_check_pending = true;
    // The URL is copied into the thread, while the inbox is held by reference and outlives it
    // through the join.
    update_thread = std::thread([&inbox, url = cfg.update_url] {
      auto latest = network::lookups::fetch_latest_version(url, kUpdateCheckLimit);
      std::lock_guard lk(inbox.m);
      inbox.latest_release = std::move(latest);
      inbox.update_done = true;
      inbox.wake();
    });
  }
  std::optional<Clock::time_point> esc_deadline;

  auto draw = [&]() -> Result<void> {
    // Read anew for every frame, which is how a resize takes effect.
    auto [w, h] = screen->size();
    term::Buffer frame(w, h);
    const ui::CursorPos c = ui::render(frame, app);
    const bool moved = c.x != last_cursor.x || c.y != last_cursor.y;
    std::string out = term::render_diff(shown, frame, c.x, c.y, moved);
    const bool ok = out.empty() || write_all(STDOUT_FILENO, out);
    // The output may contain the revealed key, so it is wiped whether or not the write worked.
    sodium_memzero(out.data(), out.size());
    if (!ok) return Error{std::string{"draw: "} + std::strerror(errno)};
    // A frame with the key on it is not kept for comparison. The price is a full repaint each
    // round while it is shown.
    if (secret_shown(app)) frame.wipe(), shown = term::Buffer{};  // repaint in full next time
    else shown = std::move(frame);
    last_cursor = c;
    return {};
  };
  if (auto r = draw(); !r) return r;

  for (;;) {
    const auto now = Clock::now();
    auto deadline = std::min(next_refresh, next_balance);
    if (esc_deadline) deadline = std::min(deadline, *esc_deadline);
    // The cast drops the fraction, so one is added: with 7.6 ms left the wait is 8 ms. Waiting 7
    // would wake too early and then spin with a timeout of 0 until the deadline.
    const int timeout_ms =
        deadline <= now ? 0 : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    pollfd fds[2] = {{screen->fd(), POLLIN, 0}, {wake_read, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout_ms);
    // An interrupted poll is not an error: `n` is -1, both descriptor checks are skipped, and the
    // round goes on with timers and drawing.
    if (n < 0 && errno != EINTR) return Error{std::string{"poll: "} + std::strerror(errno)};
    // Noted before keys are handled, since a key may close the dialog that shows the secret.
    const bool had_secret = secret_shown(app);
    bool quit = false;

    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[256];
      const ssize_t got = ::read(screen->fd(), buf, sizeof buf);
      if (got <= 0 && !(got < 0 && errno == EINTR)) break;  // the terminal's input ended
      if (got > 0) {
        // Once a key has confirmed quitting, the `||` skips the keys after it in the same read.
        for (const term::Key& k : keys.feed(std::string_view(buf, static_cast<std::size_t>(got))))
          quit = quit || handle_key_event(app, k);
        // Set again after each read that leaves a sequence unfinished, so the wait counts from the
        // latest bytes; a completed sequence cancels it.
        esc_deadline = keys.pending() ? std::optional{Clock::now() + kEscWait} : std::nullopt;
      }
    }
    if (esc_deadline && Clock::now() >= *esc_deadline) {
      for (const term::Key& k : keys.flush()) quit = quit || handle_key_event(app, k);
      esc_deadline.reset();
    }
    // Bytes beyond 64 stay in the pipe and only make the next poll return at once. Draining comes
    // before the inbox is read, so a wake sent after that read is kept for the next round.
    if (n > 0 && (fds[1].revents & POLLIN)) {
      char drain[64];
      (void)!::read(wake_read, drain, sizeof drain);
    }
    // The contents are moved out under the lock and applied after it is released, so senders do
    // not wait for the screen work.
    EventInbox::Taken events;
    std::optional<std::string> balance;
    std::optional<base::Result<std::string>> latest_release;
    bool balance_done = false;
    {
      std::lock_guard lk(inbox.m);
      if (inbox.stop) break;
      events = inbox.events.take();
      // Exchanging the flag makes each answer count once.
      if (std::exchange(inbox.update_done, false)) latest_release = std::move(inbox.latest_release);
      balance_done = std::exchange(inbox.balance_done, false);
      balance = std::move(inbox.balance);
      inbox.balance.reset();
    }
    apply_events(app, events);
    if (latest_release) {
      app.update_check_pending = false;
      if (*latest_release) notice_update(latest_release->value());
      else app.update_check_error = latest_release->error();
    }
    if (balance_done) {
      balance_running = false;
      // The thread has released the lock by now and is about to end, so this wait is short. It
      // must be joined before the next query, because assigning to a joinable std::thread ends the
      // process.
      if (balance_thread.joinable()) balance_thread.join();
      if (balance) app.balance_text = std::move(*balance);
    }
    if (Clock::now() >= next_refresh) {
      app.refresh_stats();
      next_refresh = Clock::now() + kRefreshEvery;
      if (!update_noticed && app.shared_state) {
        // The agent's own update check records a newer release here.
        std::optional<std::string> latest;
        {
          std::lock_guard lk(app.shared_state->mutex);
          latest = app.shared_state->state.update_available;
        }
        notice_update(latest);
      }
    }
    if (Clock::now() >= next_balance) {
      next_balance = Clock::now() + kBalanceEvery;
      // A query that takes longer than the interval is not doubled: this turn is skipped and the
      // next one tries again.
      if (!balance_running) {
        balance_running = true;
        balance_thread = std::thread([&inbox, url = cfg.rpc_url, addr = app.wallet_address] {
          auto text = network::lookups::fetch_balance_rpc(url, addr);
          std::lock_guard lk(inbox.m);
          inbox.balance = std::move(text);
          inbox.balance_done = true;
          inbox.wake();
        });
      }
    }
    // Forces a full repaint in the round in which the secret is closed, so nothing of it stays on
    // the screen.
    if (had_secret && !secret_shown(app)) shown = term::Buffer{};
    if (auto r = draw(); !r) return r;
    if (quit) break;
  }
  app.focus = focus::Normal{};  // drops a revealed key before the terminal is given back
  // The return value is computed before the locals are destroyed, so the terminal is given back
  // before the helper threads are joined and a slow lookup does not keep the dashboard on screen.
  return screen->close();
}

}  // namespace

// Small fees get eight decimals so that they do not show as zero: 50000000000000 wei gives
// "0.00005000 ETH", 1500000000000000000 gives "1.5000 ETH". A text that is not a plain decimal
// number, or is too large for 128 bits, is shown as it came with " wei" after it.
std::string fee_amount_text(std::string_view fee_wei) {
  const auto wei = parse_u128_decimal(fee_wei);
  if (!wei) return std::string{fee_wei} + " wei";
  const double eth = static_cast<double>(*wei) / 1e18;
  char buf[64];
  std::snprintf(buf, sizeof buf, eth < 0.0001 ? "%.8f ETH" : "%.4f ETH", eth);
  return buf;
}

// Drops from the front when over capacity, so the newest events stay and the loss is counted.
void EventInbox::push(api::rest::BusItem item) {
  events_.push_back(std::move(item));
  while (events_.size() > capacity_) {
    events_.pop_front();
    ++dropped_;
  }
}

// Hands over the events and the loss count together and resets both, so each loss is reported
// once.
EventInbox::Taken EventInbox::take() { return Taken{std::exchange(events_, {}), std::exchange(dropped_, 0)}; }

void apply_events(TuiApp& app, const EventInbox::Taken& taken) {
  if (taken.dropped > 0)
    app.push_activity("info", std::to_string(taken.dropped) + (taken.dropped == 1 ? " event" : " events") +
                                  " dropped while the screen was busy");
  for (const auto& e : taken.events) handle_ws_event(app, e->event);
}

// Turns an event into one activity line, chosen by type at compile time. A type without a branch
// adds no line.
void handle_ws_event(TuiApp& app, const api::rest::WsEvent& event) {
  namespace ev = api::rest::ev;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::SigningStarted>)
          app.push_activity("sign", "Signing started: " + short_id(e.request_id) + " (" + short_id(e.wallet_id) + ")");
        else if constexpr (std::is_same_v<T, ev::SigningComplete>)
          app.push_activity("sign", "Signed tx for wallet " + short_id(e.wallet_id));
        else if constexpr (std::is_same_v<T, ev::SigningFailed>)
          app.push_activity("error", "Signing failed: " + e.reason);
        else if constexpr (std::is_same_v<T, ev::DkgStarted>)
          app.push_activity("dkg", "DKG started: " + short_id(e.wallet_id) + " (" + std::to_string(e.threshold) + "/" +
                                       std::to_string(e.participants) + ")");
        else if constexpr (std::is_same_v<T, ev::WalletCreated>)
          app.push_activity("wallet", "Wallet created: " + short_id(e.wallet_id) + " (" + e.curve + ")");
        else if constexpr (std::is_same_v<T, ev::DkgFailed>)
          app.push_activity("error", "DKG failed: " + short_id(e.wallet_id) + " — " + e.reason);
        else if constexpr (std::is_same_v<T, ev::DkgEquivocation>)
          app.push_activity("error", "Member " + short_id(e.member) + " equivocated in the DKG of " + short_id(e.wallet_id));
        else if constexpr (std::is_same_v<T, ev::KeyRefreshFailed>)
          app.push_activity("error", "Refresh failed: " + short_id(e.wallet_id) + " — " + e.reason);
        else if constexpr (std::is_same_v<T, ev::FeeCollected>)
          app.push_activity("fee", "Fee collected: " + fee_amount_text(e.fee_wei) + " (" + short_id(e.wallet_id) + ")");
        else if constexpr (std::is_same_v<T, ev::FeeCollectionFailed>)
          app.push_activity("error", "Fee collection failed: " + e.reason);
        else if constexpr (std::is_same_v<T, ev::UpgradeProposed>)
          app.push_activity("ALERT", "UPGRADE PROPOSED: " + e.proposal_type + " on " + e.contract_name + " — " + e.details);
        else if constexpr (std::is_same_v<T, ev::Heartbeat>)
          app.push_activity("heartbeat", "Heartbeat — " + std::to_string(e.connected_peers) + " peers, " +
                                             std::to_string(e.active_wallets) + " wallets");
      },
      event);
}

// The focus decides what a key means, and while a dialog is open the input line gets none. True,
// meaning leave, comes only from the quit dialog, on Enter or Ctrl+C, so pressing Ctrl+C twice
// from the input line leaves. The key text is built only after Enter in the reveal dialog.
bool handle_key_event(TuiApp& app, const term::Key& k) {
  using term::KeyCode;
  const bool ctrl_c = k.code == KeyCode::Char && k.ctrl && k.ch == U'c';
  if (std::holds_alternative<focus::Normal>(app.focus)) return normal_key(app, k);
  if (std::holds_alternative<focus::ShowResult>(app.focus)) {
    if (k.code == KeyCode::Enter || k.code == KeyCode::Esc) app.focus = focus::Normal{};
    return false;
  }
  if (std::holds_alternative<focus::ConfirmQuit>(app.focus)) {
    if (k.code == KeyCode::Enter || ctrl_c) return true;
    if (k.code == KeyCode::Esc) app.focus = focus::Normal{};
    return false;
  }
  // ConfirmReveal
  if (k.code == KeyCode::Enter) app.focus = focus::ShowResult{reveal_result(app)};
  else if (k.code == KeyCode::Esc) app.focus = focus::Normal{};
  return false;
}

asio::awaitable<Result<void>> run_tui(TuiConfig cfg, crypto::NodeWallet wallet) {
  int pipe_fds[2];
  // Non-blocking at both ends: the signal handler and the event forwarder must not hang on a full
  // pipe, nor the dashboard on an empty one.
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) co_return Error{std::string{"pipe: "} + std::strerror(errno)};
  auto inbox = std::make_shared<Inbox>();
  inbox->wake_fd = pipe_fds[1];
  auto app = std::make_shared<TuiApp>(cfg.shared, std::move(wallet), cfg.network_name, cfg.chain_id, cfg.api_port,
                                      cfg.rpc_url, cfg.fee_collector);
  // Set before the thread starts; from then on this coroutine leaves the app alone, so it needs no
  // lock.
  app->registry_enabled = cfg.registry_enabled;
  auto [done_tx, done_rx] = async::oneshot<Result<void>>();
  std::thread ui([app, inbox, rd = pipe_fds[0], cfg, tx = std::move(done_tx)]() mutable {
    Result<void> r = ui_thread(*app, *inbox, rd, cfg);
    (void)std::move(tx).send(std::move(r));
  });
  // Ends the dashboard on every way out, including when the coroutine is destroyed while
  // suspended. The flag is set before the wake so that the woken loop finds it, and the pipe is
  // closed only after the join, when the dashboard and its helpers no longer write to it. The join
  // blocks the calling thread until they are done.
  struct Stop {
    std::shared_ptr<Inbox> inbox;
    std::thread& ui;
    int fds[2];
    ~Stop() {
      {
        std::lock_guard lk(inbox->m);
        inbox->stop = true;
      }
      inbox->wake();
      if (ui.joinable()) ui.join();
      ::close(fds[0]);
      ::close(fds[1]);
    }
  } stop{inbox, ui, {pipe_fds[0], pipe_fds[1]}};

  api::rest::EventReceiver rx = cfg.broadcaster->subscribe();
  auto forward = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto item = co_await rx.recv();
      if (item.index() == 2) co_return;  // the bus closed: nothing more will come
      // Taken after the await and released at the end of each turn, so the lock is never held
      // while the coroutine is suspended.
      std::lock_guard lk(inbox->m);
      if (auto* lagged = std::get_if<1>(&item)) {
        inbox->events.lost(lagged->missed);  // fell behind: those events are lost, go on
        continue;
      }
      inbox->events.push(std::move(std::get<0>(item)));
      inbox->wake();
    }
  };
  auto finished = [&]() -> asio::awaitable<Result<void>> {
    auto r = co_await done_rx.recv();
    // Reached when the sending side went away without sending; the caller then gets an error
    // instead of waiting on.
    if (!r) co_return Error{"the dashboard thread ended without a result"};
    co_return std::move(*r);
  };
  // A closed bus ends `forward`; the dashboard then goes on without live events.
  auto winner = co_await async::select(finished(), forward());
  if (winner.index() == 0) co_return std::move(std::get<0>(winner));
  co_return co_await finished();
}

}  // namespace tallowmar::tui::app
