// The real agent binary in a tmux pane (tmux -u, its own server socket) for the terminal tests:
// keys sent with send-keys, the screen read with capture-pane. Every wait polls the pane with a
// generous deadline; nothing sleeps a fixed time.
#pragma once

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tests/process/harness.h"

namespace tui_pane {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string{"'\\''"} : std::string(1, c);
  return out + "'";
}

inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One tmux server of our own, one pane running `command` under sh; the shell records the
// terminal's settings before and after and the exit status, then waits, so the pane stays.
class Pane {
 public:
  // Each pane has a server socket of its own: a server just killed may still hold the last one.
  Pane(const fs::path& dir, int cols, int rows, const std::string& command)
      : sock_(dir / ("tmux-" + std::to_string(++serial_) + ".sock")), dir_(dir) {
    fs::remove(dir / "stty.before");
    fs::remove(dir / "stty.after");
    const std::string script = "stty -g > " + quote((dir / "stty.before").string()) + "; " + command + "; echo EXIT=$?; stty -g > " +
                               quote((dir / "stty.after").string()) + "; exec sleep 100000";
    run(tmux() + " -f /dev/null new-session -d -s t -x " + std::to_string(cols) + " -y " + std::to_string(rows) + " " +
        quote("sh -c " + quote(script)));
    run(tmux() + " set -s escape-time 0");
    run(tmux() + " set -g history-limit 5000");
  }
  ~Pane() { run(tmux() + " kill-server 2>/dev/null"); }

  std::string tmux() const { return "tmux -u -S " + quote(sock_.string()); }
  std::string screen() const { return run(tmux() + " capture-pane -p -t t"); }
  std::string history() const { return run(tmux() + " capture-pane -p -S - -t t"); }
  // The whole history with lines the terminal wrapped joined again, for long messages.
  std::string joined() const { return run(tmux() + " capture-pane -p -J -S - -t t"); }
  std::string format(const std::string& f) const { return run(tmux() + " display -p -t t " + quote(f)); }
  void keys(const std::string& k) const { run(tmux() + " send-keys -t t " + k); }
  void text(const std::string& s) const { run(tmux() + " send-keys -t t -l " + quote(s)); }
  void enter(const std::string& s) const {
    text(s);
    keys("Enter");
  }
  void resize(int cols, int rows) const {
    run(tmux() + " resize-window -t t -x " + std::to_string(cols) + " -y " + std::to_string(rows));
  }
  // Polls the visible screen until `needle` shows (generous deadline: Argon2 and start-up are slow
  // on a loaded machine).
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit = 90s) const {
    return harness::wait_until([&] { return screen().find(needle) != std::string::npos; }, limit);
  }
  bool wait_gone(const std::string& needle, std::chrono::milliseconds limit = 30s) const {
    return harness::wait_until([&] { return screen().find(needle) == std::string::npos; }, limit);
  }
  // Waits for the next prompt showing `label`: prompts discard keys typed before they open, so
  // keys go only to a prompt that is drawn. Counts the label's appearances in the whole history,
  // because a finished prompt keeps its label on the screen.
  bool next(const std::string& label, std::chrono::milliseconds limit = 90s) {
    const std::size_t want = ++seen_[label];
    return harness::wait_until([&] { return count(history(), label) >= want; }, limit);
  }
  static std::size_t count(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
  }
  std::string stty_before() const { return read_file(dir_ / "stty.before"); }
  std::string stty_after() const { return read_file(dir_ / "stty.after"); }
  int pane_pid() const { return std::stoi(format("#{pane_pid}")); }

 private:
  fs::path sock_, dir_;
  std::map<std::string, std::size_t> seen_;
  static inline int serial_ = 0;
};

}  // namespace tui_pane
