// Whole-process figures of the agent binary: exec until the headless agent waits for Ctrl+C
// ("Press Ctrl+C to shutdown" on its output), and SIGINT until the process has exited; each with
// registry use off, and on against a loopback chain endpoint that refuses every call at once.
// Each iteration is a fresh process with a fresh HOME; report medians (--benchmark_repetitions).
// Then SIGINT until exit of one member of a committee of three while signing requests are in
// flight, each with a callback to a receiver that never answers: with registry use off, and on
// against a chain endpoint that takes every call and never answers (fee payments hang).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/committee.h"
#include "tests/process/harness.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid;
  int out;  // read end of the child's stdout
};

// `rpc_url` empty: --no-registry; otherwise registry use on against that endpoint.
Child spawn(const fs::path& home, const std::string& rpc_url) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> args{TALLOWMAR_AGENT_BIN, "--daemon", "--network", "testnet", "--external-ip", "203.0.113.5",
                                "-p", std::to_string(harness::free_port()), "-a", std::to_string(harness::free_port())};
  if (rpc_url.empty()) {
    args.push_back("--no-registry");
  } else {
    args.insert(args.end(), {"--rpc-url", rpc_url});
  }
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
    // A fixed node key: the figures leave out the one-off Argon2 of a generated wallet.
    ::setenv("TALLOWMAR_WALLET_KEY", "59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d", 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(TALLOWMAR_AGENT_BIN, argv.data());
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

void run(benchmark::State& state, bool measure_start, const std::string& rpc_url) {
  for (auto _ : state) {
    fs::path home = fresh_home();
    auto t0 = Clock::now();
    Child c = spawn(home, rpc_url);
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

// A loopback chain endpoint that answers every call at once with a JSON-RPC error: the registry
// phase runs in full (discovery, registration attempt, deactivation) without waiting on a chain.
harness::HttpFixture& refusing_chain() {
  static harness::HttpFixture chain([](const harness::HttpFixture::Seen&) {
    return harness::HttpFixture::Reply{200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"bench"}})"};
  });
  return chain;
}

void BM_ExecToRunningWait(benchmark::State& state) { run(state, true, ""); }
void BM_SigintToExit(benchmark::State& state) { run(state, false, ""); }
void BM_ExecToRunningWaitWithRegistry(benchmark::State& state) { run(state, true, refusing_chain().url("/")); }
void BM_SigintToExitWithRegistry(benchmark::State& state) { run(state, false, refusing_chain().url("/")); }

BENCHMARK(BM_ExecToRunningWait)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ExecToRunningWaitWithRegistry)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10)
    ->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_SigintToExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SigintToExitWithRegistry)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10)
    ->Repetitions(3)->ReportAggregatesOnly(true);

// The committee is built afresh each iteration (a member that exited cannot rejoin), outside the
// timed span; the span is SIGINT to member 0's exit, with requests still arriving at it.
void sigint_while_signing(benchmark::State& state, bool stalled_chain) {
  for (auto _ : state) {
    e2e::Committee committee({.stalled_chain = stalled_chain});
    if (!committee.create_wallet("bench-stop", "ed25519")) {
      state.SkipWithError("no wallet");
      break;
    }
    auto receiver = harness::HttpFixture::silent();
    const std::string body = R"({"wallet_id":"bench-stop","message":"0x01ff","callback_url":")" +
                             receiver->url("/cb") + R"("})";
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i)
      clients.emplace_back([&] {
        while (!stop) e2e::http("POST", committee[0].api("/sign"), body);
      });
    // Enough time for signatures to complete, fee payments and webhooks to start, and more to queue.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto t0 = Clock::now();
    committee[0].agent->signal(SIGINT);
    const int status = committee[0].agent->wait(std::chrono::seconds(120));
    auto t1 = Clock::now();
    stop = true;
    for (auto& t : clients) t.join();
    if (status != 0) state.SkipWithError("the agent did not exit cleanly");
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

void BM_SigintToExitWhileSigning(benchmark::State& state) { sigint_while_signing(state, false); }
void BM_SigintToExitWhileSigningOnAStalledChain(benchmark::State& state) { sigint_while_signing(state, true); }

BENCHMARK(BM_SigintToExitWhileSigning)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SigintToExitWhileSigningOnAStalledChain)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
