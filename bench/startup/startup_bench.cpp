// Whole-process figures of the agent binary: exec until the headless agent waits for Ctrl+C
// ("Press Ctrl+C to shutdown" on its output), and SIGINT until the process has exited.
// Each iteration is a fresh process with a fresh HOME; report medians (--benchmark_repetitions).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid;
  int out;  // read end of the child's stdout
};

Child spawn(const fs::path& home) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(p[1], 1);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 2);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    ::setenv("TALLOWMAR_UPDATE_URL", "http://127.0.0.1:1/latest", 1);
    ::execl(TALLOWMAR_AGENT_BIN, TALLOWMAR_AGENT_BIN, "--daemon", "--network", "testnet", "--no-registry",
            "--external-ip", "127.0.0.1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(p[1]);
  return {pid, p[0]};
}

bool read_until(int fd, const std::string& needle) {
  std::string seen;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find(needle) != std::string::npos) return true;
  }
}

fs::path fresh_home() {
  std::string tmpl = (fs::temp_directory_path() / "tallowmar-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

void run(benchmark::State& state, bool measure_start) {
  for (auto _ : state) {
    fs::path home = fresh_home();
    auto t0 = Clock::now();
    Child c = spawn(home);
    if (!read_until(c.out, "Press Ctrl+C to shutdown")) state.SkipWithError("agent did not start");
    auto t1 = Clock::now();
    ::kill(c.pid, SIGINT);
    ::waitpid(c.pid, nullptr, 0);
    auto t2 = Clock::now();
    ::close(c.out);
    fs::remove_all(home);
    state.SetIterationTime(std::chrono::duration<double>(measure_start ? t1 - t0 : t2 - t1).count());
  }
}

void BM_ExecToRunningWait(benchmark::State& state) { run(state, true); }
void BM_SigintToExit(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_ExecToRunningWait)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SigintToExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
