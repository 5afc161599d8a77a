#include "libs/term/restore.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace term {
namespace {

// Plain globals: a signal handler may read them at any point, so they are set before `armed`
// becomes true and read only after it was seen true.
int g_fd = -1;
termios g_saved{};
std::atomic<bool> g_armed{false};
std::atomic<bool> g_alt{false};
std::terminate_handler g_previous_terminate = nullptr;

constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGTERM, SIGHUP, SIGINT};

void write_all(int fd, const char* s, std::size_t n) noexcept {
  while (n > 0) {
    const ssize_t w = ::write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}

void on_fatal_signal(int sig) {
  restore_now();
  // The default action, as if nobody had caught the signal.
  std::signal(sig, SIG_DFL);
  ::raise(sig);
}

void on_terminate() {
  restore_now();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

void install_crash_restore() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : kSignals) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0) continue;
      if (old.sa_handler != SIG_DFL) continue;  // someone else's handler (or an ignore) stays
      struct sigaction sa {};
      sa.sa_handler = on_fatal_signal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESETHAND;
      ::sigaction(sig, &sa, nullptr);
    }
    g_previous_terminate = std::set_terminate(on_terminate);
  });
}

void restore_arm(int fd, const termios& saved) {
  g_armed.store(false);
  g_fd = fd;
  g_saved = saved;
  g_armed.store(true);
}

void restore_set_alt_screen(bool on) { g_alt.store(on); }

void restore_disarm() {
  g_armed.store(false);
  g_alt.store(false);
}

bool restore_armed() noexcept { return g_armed.load(); }

void restore_now() noexcept {
  if (g_alt.exchange(false)) {
    static constexpr char kLeave[] = "\x1b[0m\x1b[?25h\x1b[?1049l";
    write_all(STDOUT_FILENO, kLeave, sizeof kLeave - 1);
  }
  if (g_armed.exchange(false)) ::tcsetattr(g_fd, TCSAFLUSH, &g_saved);
}

}  // namespace term
