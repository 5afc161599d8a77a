/*
 * Asks the operator questions on the controlling terminal: text, hidden text, a choice from a
 * list, or yes and no. Each prompt opens a Tty, which changes the terminal mode and puts it back
 * when it goes out of scope, then loops over keys and redraws its rows in place. On Enter the rows
 * collapse into the label and the answer; framed prompts that are cancelled or lose their input go
 * through cancelled(), which also supplies the error to return. Row counts passed to submitted()
 * must match what header() and the prompt have drawn. The colour theme is shared by all prompts
 * under a mutex.
 */
#include "libs/term/prompt.h"

#include "libs/term/restore.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace term {
namespace {

constexpr std::string_view kGreen = "\x1b[32m", kDim = "\x1b[2m",
                           kReset = "\x1b[0m", kClearLine = "\r\x1b[2K", kUp = "\x1b[1A";

PromptTheme g_theme{{"36", "2", "2;31", "31"}, {"36", "32", "31", "31"}};
std::mutex g_theme_mutex;

std::string sgr(const std::string& params) { return "\x1b[" + params + "m"; }
std::string bar(PromptTheme::State s) {
  // The lock covers only the building of the string, so it is never held during terminal output
  // and one expression may call bar() and symbol() in turn.
  std::lock_guard lk(g_theme_mutex);
  return sgr(g_theme.bar[s]) + "│" + std::string{kReset};
}
std::string symbol(PromptTheme::State s, std::string_view glyph) {
  std::lock_guard lk(g_theme_mutex);
  return sgr(g_theme.symbol[s]) + std::string{glyph} + std::string{kReset};
}

// The terminal for one prompt: opened, switched to raw mode, restored and closed on every path.
class Tty {
 public:
  static base::Result<Tty> open(bool raw) {
    // /dev/tty is the controlling terminal, so prompts still work when standard input or output is
    // redirected.
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return base::Error{std::string{"no terminal: "} + std::strerror(errno)};
    // From here the destructor closes fd on an early return. restore_ is still false, so it does
    // not write back settings that were never read.
    Tty t{fd};
    if (::tcgetattr(fd, &t.saved_) != 0) return base::Error{std::string{"no terminal: "} + std::strerror(errno)};
    termios mode = t.saved_;
    // Without ICANON bytes arrive as they are typed, not line by line. Without ISIG Ctrl+C arrives
    // as byte 0x03 instead of raising a signal, so prompts can end in an orderly way.
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    if (!raw) mode.c_lflag |= ICANON;  // line mode, echo still off
    // With ICRNL off, Enter arrives as '\r'. With IXON off, Ctrl+S does not freeze the output.
    mode.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    // TCSAFLUSH discards unread input, so keys typed before the prompt appeared cannot answer it.
    if (::tcsetattr(fd, TCSAFLUSH, &mode) != 0)
      return base::Error{std::string{"no terminal: "} + std::strerror(errno)};
    // Set only once the mode has really changed. The restore_arm call below is paired with
    // restore_disarm in the destructor.
    t.restore_ = true;
    install_crash_restore();
    restore_arm(fd, t.saved_);
    return t;
  }
  // The source gives up both the descriptor and the duty to restore, so its destructor does
  // nothing and the terminal is restored once.
  Tty(Tty&& o) noexcept : fd_(std::exchange(o.fd_, -1)), saved_(o.saved_), restore_(std::exchange(o.restore_, false)) {}
  Tty(const Tty&) = delete;
  ~Tty() {
    if (fd_ < 0) return;
    // Restoring needs the open descriptor, so closing comes last.
    if (restore_) {
      ::tcsetattr(fd_, TCSAFLUSH, &saved_);
      restore_disarm();
    }
    ::close(fd_);
  }

  void write(std::string_view s) const {
    while (!s.empty()) {
      const ssize_t n = ::write(fd_, s.data(), s.size());
      // A signal can interrupt the call and a write can be short; the loop carries on with
      // whatever is left.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a terminal that cannot be written shows nothing; reads then fail
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // One byte, or an error for end of input and read failures.
  base::Result<unsigned char> read_byte() const {
    for (;;) {
      unsigned char c = 0;
      const ssize_t n = ::read(fd_, &c, 1);
      if (n == 1) return c;
      if (n == 0) return base::Error{"end of input"};
      if (errno == EINTR) continue;
      if (errno == EIO) return base::Error{"terminal closed"};
      return base::Error{std::string{"terminal read failed: "} + std::strerror(errno)};
    }
  }

 private:
  explicit Tty(int fd) : fd_(fd) {}
  int fd_ = -1;
  termios saved_{};
  bool restore_ = false;
};

enum class Key { Char, Enter, Backspace, Up, Down, Left, Right, Cancel, Eof, Other };
struct KeyPress {
  Key key = Key::Other;
  unsigned char ch = 0;
};

// Turns one or more terminal bytes into a key. A read failure is passed on as the error, which the
// prompts treat as a cancellation.
base::Result<KeyPress> read_key(const Tty& tty) {
  auto c = tty.read_byte();
  if (!c) return std::move(c).take_error();
  switch (*c) {
    case '\r':
    case '\n': return KeyPress{Key::Enter};
    case 0x7f:
    case 0x08: return KeyPress{Key::Backspace};
    case 0x03: return KeyPress{Key::Cancel};  // Ctrl+C
    case 0x04: return KeyPress{Key::Eof};     // Ctrl+D
    case 0x1b: {
      // Esc alone cancels; Esc [ A..D are the arrows. A lone Esc blocks for the next byte, which
      // terminals deliver together with the sequence, so only a bare Esc waits for one more key.
      auto b = tty.read_byte();
      if (!b) return std::move(b).take_error();
      // The form with 'O' is what terminals send for arrows in application cursor mode. Any other
      // byte after Esc is used up and reported as Cancel.
      if (*b != '[' && *b != 'O') return KeyPress{Key::Cancel};
      auto d = tty.read_byte();
      if (!d) return std::move(d).take_error();
      switch (*d) {
        case 'A': return KeyPress{Key::Up};
        case 'B': return KeyPress{Key::Down};
        case 'C': return KeyPress{Key::Right};
        case 'D': return KeyPress{Key::Left};
        default: return KeyPress{Key::Other};
      }
    }
    default:
      // Bytes from 0x80 up also count as Char, one key press per byte: "é" arrives as 0xC3 and
      // then 0xA9. Callers that count characters must allow for this.
      if (*c >= 0x20) return KeyPress{Key::Char, *c};
      return KeyPress{Key::Other};
  }
}

// Replaces the current row with the label and a closing line. The reason in `why` is not shown; it
// goes back to the caller as the error.
base::Error cancelled(const Tty& tty, std::string_view label, std::string_view why) {
  tty.write(std::string{kClearLine} + symbol(PromptTheme::Cancelled, "■") + "  " + std::string{label} + "\r\n" +
            sgr("2;31") + "└" + std::string{kReset} + "  " + std::string{kDim} + "Operation cancelled." +
            std::string{kReset} + "\r\n");
  return base::Error{std::string{why}};
}

// Leaves the cursor at the start of the row below the label. Prompts draw from there, and
// submitted() relies on that layout.
void header(const Tty& tty, std::string_view label) {
  tty.write(std::string{kDim} + "│" + std::string{kReset} + "\r\n" + symbol(PromptTheme::Active, "◆") + "  " +
            std::string{label} + "\r\n");
}

void submitted(const Tty& tty, std::string_view label, std::string_view shown, int lines_to_clear) {
  // Each step clears a row and moves up one. The cursor must start below the prompt, and the count
  // must bring it to the label row. After input() that is 2: from the empty row to the edit row,
  // then to the label.
  for (int i = 0; i < lines_to_clear; ++i) tty.write(std::string{kClearLine} + std::string{kUp});
  tty.write(std::string{kClearLine} + symbol(PromptTheme::Submitted, "◇") + "  " + std::string{label} + "\r\n" +
            bar(PromptTheme::Submitted) + "  " + std::string{kDim} + std::string{shown} + std::string{kReset} + "\r\n");
}

// A one-line editor shared by input() and password(); `mask` replaces each typed character.
template <class Buffer>
base::Result<void> edit_line(const Tty& tty, std::string_view label, std::string_view placeholder, const char* mask,
                             Buffer& buf) {
  header(tty, label);
  std::size_t chars = 0;  // characters shown, counting a UTF-8 sequence once
  auto redraw = [&] {
    std::string line = std::string{kClearLine} + bar(PromptTheme::Active) + "  ";
    if (buf.size() == 0 && !placeholder.empty()) {
      // The carriage return and second bar put the cursor back at the start of the placeholder,
      // where typing will begin.
      line += std::string{kDim} + std::string{placeholder} + std::string{kReset} + "\r" + bar(PromptTheme::Active) + "  ";
    } else if (mask != nullptr) {
      // Marks follow the character count, so a two-byte "é" shows one. The typed bytes are not
      // copied into the line on this path.
      for (std::size_t i = 0; i < chars; ++i) line += mask;
    } else {
      line += std::string{buf.view()};
    }
    tty.write(line);
  };
  redraw();
  for (;;) {
    auto k = read_key(tty);
    if (!k) return cancelled(tty, label, k.error());
    switch (k->key) {
      // The cursor is still on the edit row here; the caller moves it down before calling
      // submitted().
      case Key::Enter: return {};
      case Key::Cancel: return cancelled(tty, label, "cancelled");
      case Key::Eof:
        // Ctrl+D ends the prompt only while nothing has been typed; otherwise it is ignored.
        if (buf.size() == 0) return cancelled(tty, label, "end of input");
        break;
      case Key::Backspace:
        // Drop one whole UTF-8 character.
        while (buf.size() > 0) {
          // Continuation bytes look like 10xxxxxx. For "é" the loop removes 0xA9, sees a
          // continuation byte and goes on, then removes 0xC3 and stops.
          const auto last = static_cast<unsigned char>(buf.view().back());
          buf.pop_back();
          if ((last & 0xc0) != 0x80) break;
        }
        if (chars > 0) --chars;
        redraw();
        break;
      case Key::Char:
        buf.push_back(static_cast<char>(k->ch));
        // Only the first byte of a UTF-8 sequence raises the count, which matches the single
        // decrement on Backspace.
        if ((k->ch & 0xc0) != 0x80) ++chars;
        redraw();
        break;
      default: break;
    }
  }
}

// Gives std::string the four operations edit_line uses, so that it and SecretString can share the
// same template.
struct StringBuf {
  std::string s;
  std::size_t size() const { return s.size(); }
  std::string_view view() const { return s; }
  void push_back(char c) { s.push_back(c); }
  void pop_back() { s.pop_back(); }
};

}  // namespace

base::Result<std::string> input(std::string_view label, std::string_view placeholder) {
  auto tty = Tty::open(/*raw=*/true);
  if (!tty) return std::move(tty).take_error();
  StringBuf buf;
  BASE_TRY(edit_line(*tty, label, placeholder, nullptr, buf));
  tty->write("\r\n");
  submitted(*tty, label, buf.s, 2);
  // A member of a local object is not moved implicitly on return, so the move is spelled out.
  return std::move(buf.s);
}

base::Result<base::SecretString> password(std::string_view label) {
  auto tty = Tty::open(/*raw=*/true);
  if (!tty) return std::move(tty).take_error();
  base::SecretString buf;
  BASE_TRY(edit_line(*tty, label, {}, "▪", buf));
  tty->write("\r\n");
  std::string masked;
  // Builds one mark per character by skipping continuation bytes, so the submitted row shows the
  // length of the password but none of its text.
  for (std::size_t i = 0, n = 0; i < buf.size(); ++i)
    if ((static_cast<unsigned char>(buf.view()[i]) & 0xc0) != 0x80 && ++n) masked += "▪";
  submitted(*tty, label, masked, 2);
  return buf;
}

namespace {

base::Result<std::size_t> select_impl(std::string_view label, std::span<const SelectItem> items, std::size_t initial) {
  // Checked before the terminal is touched. It also keeps the modulo below from dividing by zero.
  if (items.empty()) return base::Error{"nothing to select"};
  auto tty = Tty::open(/*raw=*/true);
  if (!tty) return std::move(tty).take_error();
  // A starting index out of range falls back to the first item.
  std::size_t at = initial < items.size() ? initial : 0;
  header(*tty, label);
  // Every pass ends one row below the last item, so a redraw first moves up by the number of
  // items. The first pass has nothing to move over.
  auto draw = [&](bool first) {
    if (!first)
      for (std::size_t i = 0; i < items.size(); ++i) tty->write(std::string{kUp});
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::string line = std::string{kClearLine} + bar(PromptTheme::Active) + "  ";
      if (i == at) {
        line += std::string{kGreen} + "●" + std::string{kReset} + " " + items[i].label;
        if (!items[i].hint.empty()) line += " " + std::string{kDim} + "(" + items[i].hint + ")" + std::string{kReset};
      } else {
        line += std::string{kDim} + "○ " + items[i].label + std::string{kReset};
      }
      tty->write(line + "\r\n");
    }
  };
  draw(true);
  for (;;) {
    auto k = read_key(*tty);
    if (!k) return cancelled(*tty, label, k.error());
    switch (k->key) {
      case Key::Up:
      // Movement wraps at both ends: with three items, Up from 0 gives 2 and Down from 2 gives 0.
      // The test for 0 keeps the unsigned index from underflowing.
      case Key::Left: at = at == 0 ? items.size() - 1 : at - 1; draw(false); break;
      case Key::Down:
      case Key::Right: at = (at + 1) % items.size(); draw(false); break;
      case Key::Enter:
        // One step per item plus one for the label row: three items need 4.
        submitted(*tty, label, items[at].label, static_cast<int>(items.size()) + 1);
        return at;
      case Key::Cancel: return cancelled(*tty, label, "cancelled");
      case Key::Eof: return cancelled(*tty, label, "end of input");
      default: break;
    }
  }
}

}  // namespace

base::Result<std::size_t> select(std::string_view label, std::span<const std::string> options, std::size_t initial) {
  std::vector<SelectItem> items;
  // Plain strings become items without a hint, so both overloads share one loop.
  for (const auto& o : options) items.push_back({o, {}});
  return select_impl(label, items, initial);
}

base::Result<std::size_t> select(std::string_view label, std::span<const SelectItem> items, std::size_t initial) {
  return select_impl(label, items, initial);
}

void set_theme(const PromptTheme& theme) {
  // Colours are looked up on each draw, so a prompt already on screen takes the new theme at its
  // next redraw.
  std::lock_guard lk(g_theme_mutex);
  g_theme = theme;
}

// Only builds the theme; it takes effect when passed to set_theme.
PromptTheme tallowmar_theme() {
  PromptTheme t;
  t.bar[PromptTheme::Active] = "36";
  t.symbol[PromptTheme::Active] = "36";
  t.bar[PromptTheme::Submitted] = "2;36";
  t.symbol[PromptTheme::Submitted] = "32";
  t.bar[PromptTheme::Cancelled] = "2;31";
  t.symbol[PromptTheme::Cancelled] = "2;31";
  t.bar[PromptTheme::Error] = "31";
  t.symbol[PromptTheme::Error] = "31";
  return t;
}

base::Result<bool> confirm(std::string_view label, bool default_yes) {
  auto tty = Tty::open(/*raw=*/true);
  if (!tty) return std::move(tty).take_error();
  bool yes = default_yes;
  header(*tty, label);
  // Both options share one row and no newline follows, so a redraw just clears and rewrites it.
  // That is why Enter writes a line break before submitted().
  auto draw = [&] {
    auto opt = [&](bool which, const char* text) {
      return which == yes ? std::string{kGreen} + "● " + std::string{kReset} + text
                          : std::string{kDim} + "○ " + text + std::string{kReset};
    };
    tty->write(std::string{kClearLine} + bar(PromptTheme::Active) + "  " + opt(true, "Yes") +
               " / " + opt(false, "No"));
  };
  draw();
  for (;;) {
    auto k = read_key(*tty);
    if (!k) return cancelled(*tty, label, k.error());
    switch (k->key) {
      // With two options every arrow means the other one.
      case Key::Left:
      case Key::Right:
      case Key::Up:
      case Key::Down: yes = !yes; draw(); break;
      case Key::Char:
        // The letters only move the mark; Enter is still needed to accept.
        if (k->ch == 'y' || k->ch == 'Y') yes = true, draw();
        if (k->ch == 'n' || k->ch == 'N') yes = false, draw();
        break;
      case Key::Enter:
        tty->write("\r\n");
        submitted(*tty, label, yes ? "Yes" : "No", 2);
        return yes;
      case Key::Cancel: return cancelled(*tty, label, "cancelled");
      case Key::Eof: return cancelled(*tty, label, "end of input");
      default: break;
    }
  }
}

// Shows just the given prompt text, without frame or marks, and reads bytes directly instead of
// going through read_key.
base::Result<base::SecretString> read_hidden_line(std::string_view prompt) {
  auto tty = Tty::open(/*raw=*/true);
  if (!tty) return std::move(tty).take_error();
  tty->write(prompt);
  base::SecretString line;
  for (;;) {
    auto c = tty->read_byte();
    if (!c) {
      // Echo is off, so the operator's Enter moves nothing on screen. Each way out writes the line
      // break itself to start later output on a fresh row.
      tty->write("\r\n");
      return std::move(c).take_error();
    }
    if (*c == '\r' || *c == '\n') break;
    if (*c == 0x03) {
      tty->write("\r\n");
      return base::Error{"cancelled"};
    }
    // On a line that already has text Ctrl+D falls through and is dropped below as a control byte.
    if (*c == 0x04 && line.empty()) {
      tty->write("\r\n");
      return base::Error{"end of input"};
    }
    if (*c == 0x7f || *c == 0x08) {
      line.pop_back();
      continue;
    }
    // Other control bytes are ignored, while bytes from 0x80 up are kept so that UTF-8 text passes
    // through whole.
    if (*c >= 0x20) line.push_back(static_cast<char>(*c));
  }
  tty->write("\r\n");
  return line;
}

}  // namespace term
