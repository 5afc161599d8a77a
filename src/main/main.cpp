// Entry point: one multi-threaded Asio runtime, the main body on it, its outcome as exit status.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "libs/async/rationed_run.h"
#include "src/main/cli.h"
#include "src/main/commands.h"
#include "libs/term/prompt.h"

namespace {

constexpr unsigned kMaxRuntimeWorkers = 2;
// How long a worker under a steady stream of events may gather them before it handles them, and
// how many wake-ups the workers may take at once before that (async::run_rationed, one ration for
// all of them). Against no ration, a 1 ms window took a quarter off the three agents' CPU per
// signature at 1,000 signatures/s for about a millisecond of median latency; 2 ms takes a further
// 3-21 % off at 250-1,000/s (as much as a wake-up costs the machine at the time) for 1-2 ms more at
// p50; 3 ms would take only a further 3-6 % for 1.5 ms more.
constexpr auto kWakeWindow = std::chrono::milliseconds(2);
constexpr double kWakeBurst = 4;

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

int main(int argc, char** argv) {
  term::set_theme(term::tallowmar_theme());
  using namespace tallowmar::main;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }

  std::optional<boost::asio::io_context> io;
  try {
    io.emplace();
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 1;
  }
  std::optional<base::Result<int>> outcome;
  std::exception_ptr failure;
  auto body = [&](Cli cli) -> boost::asio::awaitable<void> { outcome.emplace(co_await dispatch(std::move(cli))); };
  boost::asio::co_spawn(*io, body(std::move(std::get<Cli>(parsed))), [&](std::exception_ptr e) {
    failure = e;
    io->stop();  // detached tasks (the update check) end with the runtime
  });
  // At most one worker per core this process may run on, and no more than kMaxRuntimeWorkers: the
  // work on these threads is carried by a few strands (the command loop, the network task, the API
  // connections), and blocking or CPU-heavy work has pools of its own (the blocking pool, gossip's
  // signature threads), so further workers would mostly sleep, and every hand-over to a sleeping
  // one costs a wake-up and a context switch (with six per agent, a third of the agents' CPU).
  unsigned n = std::min(usable_cores(), kMaxRuntimeWorkers);
  async::SharedRation ration(kWakeWindow, kWakeBurst, async::runtime_spare_time());
  auto work = [&] { async::run_rationed(*io, ration); };
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < n; ++i) workers.emplace_back(work);
  work();
  for (auto& w : workers) w.join();

  // The exit skips the destructors of what is still alive: by now run_agent has released the node,
  // its key store and the log writer (flushed), and what remains are abandoned tasks and library
  // threads (an aborted network task, a chain call past its limit) whose teardown would only race
  // with each other or make the process wait for a router that does not answer.
  int code = 0;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::cerr << "Error: " << e.what() << "\n";
    }
    code = 1;
  } else if (!outcome || !*outcome) {
    std::cerr << "Error: " << (outcome ? outcome->error() : std::string{"the main task did not finish"}) << "\n";
    code = 1;
  } else {
    code = outcome->value();
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}
