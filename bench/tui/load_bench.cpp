// The dashboard under a busy event bus, as an operator's terminal sees it: the dashboard runs in a
// child process on a pseudo-terminal, fed 5,000 events a second (a node serving 1,000 wallets with
// as many committee-health records), and this process types keys into the pty and times each one
// until its cell arrives, reads the bytes written per second, and reads the child's CPU time.
// Prints medians and p99 with the number of cores this process may run on.
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/tui/app.h"

namespace {
using namespace std::chrono_literals;
using namespace tallowmar;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// Used only to build the wallet that the dashboard is started with, so nothing in the measurements
// depends on which key it is.
constexpr const char* kLoadBenchKey = "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
// Split by feed into bursts of 5000 / 100 = 50 events, one burst every 10 ms; the wallet numbering
// there steps by the same 50.
constexpr int kEventsPerSecond = 5000;

// 50 events every 10 ms on the agent's own executor, as the node's handlers broadcast them.
asio::awaitable<void> feed(api::rest::BroadcasterHandle bus) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  auto next = Clock::now();
  for (std::uint64_t n = 0;; ++n) {
    for (int i = 0; i < kEventsPerSecond / 100; ++i) {
      // Burst 0 names wallets 0 to 49, burst 19 names 950 to 999 and burst 20 starts again at 0,
      // so each wallet comes up once every 200 ms. As n * 50 is even, even-numbered wallets get
      // signings and odd ones fees.
      const std::string w = "wallet-" + std::to_string((n * 50 + static_cast<std::uint64_t>(i)) % 1000);
      if (i % 2 == 0) bus->broadcast(api::rest::ev::SigningComplete{"req", w, "sig"});
      else bus->broadcast(api::rest::ev::FeeCollected{w, "0x", "30000000000000"});
    }
    // Deadlines advance from the previous deadline, not from the current time, so time spent
    // broadcasting does not lower the rate; after a delay the waits end at once until the feed has
    // caught up.
    next += 10ms;
    t.expires_at(next);
    co_await t.async_wait(asio::use_awaitable);
  }
}

// Runs in the forked child and must not return into main's parent path. Only the end of run_tui
// stops the context, because feed loops for ever.
[[noreturn]] void dashboard_child() {
  asio::io_context io;
  auto shared = api::rest::make_shared_state();
  {
    std::lock_guard lk(shared->mutex);
    auto& s = shared->state;
    s.peer_id = "12D3KooWAbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcdefgh";
    s.connected_peers = 200;
    for (int i = 0; i < 200; ++i) s.connected_peer_ids.push_back("12D3KooWPeer" + std::to_string(i));
    for (int i = 0; i < 1000; ++i) {
      s.wallet_ids.push_back("wallet-" + std::to_string(i));
      api::rest::CommitteeHealth h;
      h.wallet_id = s.wallet_ids.back();
      h.status = "healthy", h.total_members = 3, h.threshold = 2, h.alive_count = 3;
      s.committee_health.push_back(std::move(h));
    }
  }
  auto bus = std::make_shared<api::rest::WsBroadcaster>();
  tui::app::TuiConfig cfg{shared, bus, "testnet", "http://127.0.0.1:1", "", 800800, 18080};
  auto wallet = crypto::NodeWallet::from_private_key(kLoadBenchKey);
  asio::co_spawn(io, tui::app::run_tui(std::move(cfg), std::move(wallet).value()),
                 [&](std::exception_ptr, base::Result<void>) { io.stop(); });
  // Shares the one thread of io.run() with the dashboard, so events and drawing compete for it,
  // and the child's CPU time includes the cost of producing the events.
  asio::co_spawn(io, feed(bus), asio::detached);
  io.run();
  ::_exit(0);
}

// The parent's end of the terminal. Everything read is kept in one growing string, and callers use
// offsets into it to tell new output from old. It owns neither the process nor the descriptor;
// main reaps and closes them.
class Pty {
 public:
  explicit Pty(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  bool wait_for(const std::string& needle, std::size_t from, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // Searching again from the same offset finds text split across two reads. The limit is checked
    // between polls, so a timeout can come about 100 ms late.
    while (all_.find(needle, from) == std::string::npos) {
      if (Clock::now() > deadline) return false;
      if (!read_some(100)) return false;
    }
    return true;
  }
  std::size_t drain(std::chrono::milliseconds limit) {
    const std::size_t before = all_.size();
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Under a millisecond left truncates to 0, which would make poll return at once and this
      // loop spin; hence at least 1.
      if (!read_some(static_cast<int>(std::max<long>(1, left)))) break;
    }
    return all_.size() - before;
  }
  void write(std::string_view b) const {
    if (::write(fd_, b.data(), b.size()) != static_cast<ssize_t>(b.size())) std::abort();
  }
  std::size_t seen() const { return all_.size(); }
  // The child's user + system CPU seconds so far.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(in, line);
    // The process name before the last ')' may contain spaces, so splitting starts after it. f[0]
    // is then the state, and f[11] and f[12] are user and system time in clock ticks: 250 + 50
    // ticks at 100 per second give 3 s.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string x; rest >> x;) f.push_back(x);
    return f.size() > 12 ? (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK)) : 0;
  }

 private:
  bool read_some(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    // A quiet terminal is not a failure: true lets the callers check their own deadlines, while
    // false means that no more can be read.
    if (n == 0) return true;
    if (n < 0) return false;
    char buf[65536];
    const ssize_t got = ::read(fd_, buf, sizeof buf);
    if (got <= 0) return false;
    all_.append(buf, static_cast<std::size_t>(got));
    return true;
  }
  pid_t pid_;
  int fd_;
  std::string all_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // With 200 samples, p = 0.99 picks index 198; the min keeps p = 1 inside the vector.
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

int cores() {
  // Counts the cores in this process's affinity mask, which can be fewer than the machine has; 0
  // means the query failed.
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

}  // namespace

int main() {
  winsize ws{};
  ws.ws_col = 120;
  ws.ws_row = 50;
  int fd = -1;
  const pid_t pid = ::forkpty(&fd, nullptr, nullptr, &ws);
  if (pid < 0) return 1;
  if (pid == 0) dashboard_child();
  Pty pty(pid, fd);
  std::printf("cores available: %d\n", cores());
  if (!pty.wait_for("for commands", 0, 60s)) {
    std::fprintf(stderr, "the dashboard did not come up\n");
    ::kill(pid, SIGKILL);
    return 1;
  }
  // Keeps the output of starting up out of the rate measured next.
  pty.drain(1s);
  const double cpu0 = pty.cpu_seconds();
  const auto t0 = Clock::now();
  const std::size_t bytes = pty.drain(5s);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu1 = pty.cpu_seconds();
  std::printf("dashboard 120x50 fed %d events/s: %.0f KB/s written, %.0f%% of one core\n", kEventsPerSecond,
              static_cast<double>(bytes) / secs / 1024, 100 * (cpu1 - cpu0) / secs);

  // Letters that appear nowhere else on this dashboard (not even in "[ok]" or "tx"), each erased
  // again (the placeholder text returns) before the next.
  std::vector<double> lat, erase;
  const char letters[] = {'z', 'q', 'j'};
  const auto end = Clock::now() + 15s;
  for (std::size_t i = 0; Clock::now() < end; ++i) {
    const char c = letters[i % sizeof letters];
    // Taken before the key is written, so that only output arriving afterwards can match.
    std::size_t from = pty.seen();
    const auto k0 = Clock::now();
    pty.write(std::string(1, c));
    if (!pty.wait_for(std::string(1, c), from, 10s)) {
      std::fprintf(stderr, "key %c (#%zu) never showed; %zu bytes came after it\n", c, i, pty.seen() - from);
      break;
    }
    lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - k0).count());
    from = pty.seen();
    const auto b0 = Clock::now();
    pty.write("\x7f");
    if (!pty.wait_for("for commands", from, 10s)) {
      std::fprintf(stderr, "the placeholder never came back after key #%zu\n", i);
      break;
    }
    erase.push_back(std::chrono::duration<double, std::milli>(Clock::now() - b0).count());
    // Pauses of 20 to 79 ms (20, 57, 34, ...) keep the keys from falling into step with the 10 ms
    // bursts.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + static_cast<int>(i * 37 % 60)));
  }
  std::printf("key to screen under that load: p50 %.2f ms, p90 %.2f ms, p99 %.2f ms (%zu keys); erase to placeholder "
              "p50 %.2f ms\n",
              percentile(lat, 0.5), percentile(lat, 0.9), percentile(lat, 0.99), lat.size(), percentile(erase, 0.5));
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fd);
  return 0;
}
