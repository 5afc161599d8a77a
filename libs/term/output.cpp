/*
 * Builds each piece of framed output as one string and hands it to write_raw, the single place
 * that touches the stream. Stream, colour flag and terminal flag live in one process-wide Sink,
 * probed from standard output on first use. Its mutex is held for one write at a time, so a
 * spinner thread and the caller can interleave whole strings but never parts of them. A Spinner
 * owns a heap-allocated Impl that its thread reads, and stop() joins that thread before freeing
 * it.
 */
#include "libs/term/output.h"

#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace term {
namespace {

struct Sink {
  std::FILE* out = stdout;
  bool colour = false;
  bool tty = false;
  std::mutex m;
  Sink() {
    tty = ::isatty(::fileno(stdout)) == 1;
    const char* nc = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset, so colour stays on for a terminal.
    colour = tty && !(nc != nullptr && *nc != '\0');
  }
};

Sink& sink() {
  static Sink s;
  return s;
}

// With colour off the text comes back unchanged. The closing reset ends every active style, so
// text wrapped inside another wrapped string also ends the outer style.
std::string wrap(const char* code, std::string_view s) {
  if (!sink().colour) return std::string{s};
  return std::string{"\x1b["} + code + "m" + std::string{s} + "\x1b[0m";
}

// Errors are deliberately ignored: see the header.
void write_raw(std::string_view text) {
  auto& s = sink();
  // The mutex is not recursive, so a caller must not hold it. The flush matters for spinner
  // frames, which end without a newline.
  std::lock_guard lk(s.m);
  (void)std::fwrite(text.data(), 1, text.size(), s.out);
  (void)std::fflush(s.out);
}

std::string rail() { return wrap("90", "│"); }

void line(std::string_view symbol, std::string_view message) {
  std::string text = rail() + "\n";
  bool first = true;
  std::size_t pos = 0;
  for (;;) {
    // Only the first part gets the symbol; later ones get the rail. "a\nb" gives a rail row, the
    // symbol with "a", then the rail with "b". A trailing newline adds one empty railed row.
    std::size_t nl = message.find('\n', pos);
    std::string_view part = message.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    text += first ? std::string{symbol} + "  " : rail() + "  ";
    text += part;
    text += "\n";
    first = false;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  write_raw(text);
}

// Display width in terminal columns, counting each code point as one (box texts are plain).
std::size_t width(std::string_view s) {
  std::size_t n = 0;
  bool esc = false;
  for (unsigned char c : s) {
    if (c == 0x1b) { esc = true; continue; }
    // Skipping ends at the letter m, so only colour and style sequences are understood:
    // "\x1b[1mhé\x1b[0m" counts as 2.
    if (esc) { if (c == 'm') esc = false; continue; }
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

std::string Style::cyan(std::string_view s) { return wrap("36", s); }
std::string Style::green(std::string_view s) { return wrap("32", s); }
std::string Style::red(std::string_view s) { return wrap("31", s); }
std::string Style::yellow(std::string_view s) { return wrap("33", s); }
std::string Style::bold(std::string_view s) { return wrap("1", s); }
std::string Style::dim(std::string_view s) { return wrap("2", s); }

void intro(std::string_view title) { write_raw(wrap("90", "┌") + "  " + wrap("30;46", title) + "\n"); }
void info(std::string_view message) { line(wrap("34", "●"), message); }
void success(std::string_view message) { line(wrap("32", "◆"), message); }
void warning(std::string_view message) { line(wrap("33", "▲"), message); }
void error(std::string_view message) { line(wrap("31", "■"), message); }

void note(std::string_view text, std::string_view title) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  for (;;) {
    std::size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // w is at least the title width plus one and at least the widest line, so the unsigned
  // subtractions below cannot wrap. Every row spans w + 6 columns: title "Update" (6) over a
  // widest line of 18 gives w = 18, 13 dashes after the title and rows of 24.
  std::size_t w = width(title) + 1;
  for (auto l : lines) w = std::max(w, width(l));
  auto repeat = [](std::string_view s, std::size_t n) {
    std::string r;
    for (std::size_t i = 0; i < n; ++i) r += s;
    return r;
  };
  std::string out = rail() + "\n";
  out += wrap("32", "◇") + "  " + std::string{title} + " " + wrap("90", repeat("─", w + 1 - width(title)) + "╮") + "\n";
  out += rail() + std::string(w + 4, ' ') + rail() + "\n";
  for (auto l : lines)
    out += rail() + "  " + std::string{l} + std::string(w - width(l) + 2, ' ') + rail() + "\n";
  out += rail() + std::string(w + 4, ' ') + rail() + "\n";
  out += wrap("90", "├" + repeat("─", w + 4) + "╯") + "\n";
  write_raw(out);
  // A note may show a key (the backup step): its copy here does not outlive the call.
  sodium_memzero(out.data(), out.size());
}

void clear_screen(bool scrollback) {
  if (!sink().tty) return;
  write_raw(scrollback ? "\x1b[H\x1b[2J\x1b[3J" : "\x1b[H\x1b[2J");
}

void outro(std::string_view message) {
  write_raw(rail() + "\n" + wrap("90", "└") + "  " + std::string{message} + "\n\n");
}

struct Spinner::Impl {
  std::string message;
  std::atomic<bool> running{false};
  std::thread thread;
};

Spinner::Spinner(std::string_view message) : impl_(new Impl) {
  impl_->message = std::string{message};
  write_raw(rail() + "\n");
  // Without a thread, running stays false and stop() writes just the outcome line.
  if (!sink().tty || sink().out != stdout) return;
  impl_->running = true;
  // The thread captures the Impl pointer rather than the Spinner. The message is set before the
  // thread starts and not changed afterwards, so only the running flag needs to be atomic.
  impl_->thread = std::thread([impl = impl_] {
    static constexpr const char* kFrames[] = {"◒", "◐", "◓", "◑"};
    for (int i = 0; impl->running; ++i) {
      write_raw("\r" + wrap("35", kFrames[i % 4]) + "  " + impl->message);
      std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
  });
}

void Spinner::stop(std::string_view final_message) {
  if (!impl_) return;
  if (impl_->running) {
    // Joining before the row is cleared ensures that no late frame lands on the outcome. The wait
    // can last one 80 ms frame.
    impl_->running = false;
    impl_->thread.join();
    write_raw("\r\x1b[2K");
  }
  write_raw(wrap("32", "◇") + "  " + std::string{final_message} + "\n");
  delete impl_;
  impl_ = nullptr;
}

Spinner::~Spinner() {
  // After an explicit stop() impl_ is null and nothing more is written; otherwise the original
  // message becomes the outcome.
  if (impl_) stop(impl_->message);
}

void set_output_for_testing(std::FILE* out, bool colour) {
  auto& s = sink();
  std::lock_guard lk(s.m);
  s.out = out;
  s.colour = colour;
  // Turns off spinner animation and clear_screen, and stays false even when the stream is set back
  // to stdout. The caller keeps ownership of the stream.
  s.tty = false;
}

}  // namespace term
