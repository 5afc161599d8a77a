// The dashboard of the real binary as an operator's terminal sees it, through a pseudo-terminal:
// how many bytes an idle dashboard writes per second, and how long a key takes to show on screen
// (from writing the key to the pty until the redrawn cell arrives), with a chain RPC that answers at
// once and with one that takes 4 s per answer (the balance query must not hold keys up).
// Prints medians and p99 with the number of cores this process may run on.
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/process/harness.h"

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// anvil's first account: a fixed, public test key.
constexpr const char* kTermBenchKey = "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
constexpr const char* kBalanceReply = R"({"jsonrpc":"2.0","id":1,"result":"0x21e19e0c9bab2400000"})";

class PtyAgent {
 public:
  PtyAgent(const harness::TempHome& home, const std::string& rpc_url, int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    const std::string api = std::to_string(harness::free_port()), p2p = std::to_string(harness::free_port()),
                      mdns = std::to_string(harness::free_port());
    pid_ = ::forkpty(&fd_, nullptr, nullptr, &ws);
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::setenv("HOME", home.path().c_str(), 1);
      ::setenv("LANG", "C.UTF-8", 1);
      ::setenv("TERM", "xterm", 1);
      ::setenv("TALLOWMAR_WALLET_KEY", kTermBenchKey, 1);
      ::setenv("TALLOWMAR_MDNS_PORT", mdns.c_str(), 1);
      ::execl(TALLOWMAR_AGENT_BIN, TALLOWMAR_AGENT_BIN, "--network", "testnet", "--no-registry", "--external-ip",
              "127.0.0.1", "--rpc-url", rpc_url.c_str(), "--api-port", api.c_str(), "--port", p2p.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~PtyAgent() {
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + 30s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      drain(50ms);
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
    }
    ::close(fd_);
  }

  // Reads what arrives within `limit`; appends it to the whole output and returns it.
  std::string drain(std::chrono::milliseconds limit) {
    std::string got;
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[65536];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    all_ += got;
    return got;
  }
  // Reads until `needle` has arrived after `from` in the whole output; false after `limit`.
  bool wait_for(const std::string& needle, std::size_t from, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (all_.find(needle, from) == std::string::npos) {
      if (Clock::now() > deadline) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      all_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void write(std::string_view bytes) const {
    if (::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  }
  std::size_t seen() const { return all_.size(); }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string all_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Key-to-screen times in ms: a letter that appears nowhere else on the dashboard is typed, its cell
// awaited, then erased (the placeholder text comes back) before the next one.
std::vector<double> key_latencies(PtyAgent& agent, std::chrono::seconds duration) {
  std::vector<double> out;
  const char letters[] = {'z', 'q', 'j'};
  const auto end = Clock::now() + duration;
  for (std::size_t i = 0; Clock::now() < end; ++i) {
    const char c = letters[i % sizeof letters];
    std::size_t from = agent.seen();
    const auto t0 = Clock::now();
    agent.write(std::string(1, c));
    if (!agent.wait_for(std::string(1, c), from, 10s)) {
      std::fprintf(stderr, "key %c never showed\n", c);
      break;
    }
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    from = agent.seen();
    agent.write("\x7f");
    if (!agent.wait_for("for commands", from, 10s)) break;
    // Land at different points of the 250 ms refresh.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + static_cast<int>(i * 37 % 60)));
  }
  return out;
}

int cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

}  // namespace

int main() {
  std::printf("cores available: %d\n", cores());
  {
    harness::HttpFixture rpc([](const harness::HttpFixture::Seen&) { return harness::HttpFixture::Reply{200, kBalanceReply}; });
    harness::TempHome home;
    PtyAgent agent(home, rpc.url(), 120, 40);
    if (!agent.wait_for("for commands", 0, 120s) || !agent.wait_for("10000.0000 ETH", 0, 60s)) {
      std::fprintf(stderr, "the dashboard did not come up\n");
      return 1;
    }
    agent.drain(2s);
    const auto t0 = Clock::now();
    const std::string idle = agent.drain(10s);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("idle dashboard 120x40: %.0f bytes/s written (%.1f s)\n", static_cast<double>(idle.size()) / secs, secs);
    const auto lat = key_latencies(agent, 15s);
    std::printf("key to screen, RPC answering at once: p50 %.2f ms, p90 %.2f ms, p99 %.2f ms (%zu keys)\n",
                percentile(lat, 0.5), percentile(lat, 0.9), percentile(lat, 0.99), lat.size());
  }
  {
    harness::HttpFixture rpc([](const harness::HttpFixture::Seen&) {
      std::this_thread::sleep_for(4s);
      return harness::HttpFixture::Reply{200, kBalanceReply};
    });
    harness::TempHome home;
    PtyAgent agent(home, rpc.url(), 120, 40);
    if (!agent.wait_for("for commands", 0, 120s)) {
      std::fprintf(stderr, "the dashboard did not come up\n");
      return 1;
    }
    // Keys typed at once, while the first balance query waits for its answer, and after it.
    const auto t0 = Clock::now();
    const auto lat = key_latencies(agent, 12s);
    const bool answered = agent.wait_for("10000.0000 ETH", 0, 1s);
    std::printf("key to screen, RPC answering after 4 s: p50 %.2f ms, p90 %.2f ms, p99 %.2f ms (%zu keys over %.1f s; "
                "balance %s)\n",
                percentile(lat, 0.5), percentile(lat, 0.9), percentile(lat, 0.99), lat.size(),
                std::chrono::duration<double>(Clock::now() - t0).count(), answered ? "shown" : "not yet shown");
  }
  return 0;
}
