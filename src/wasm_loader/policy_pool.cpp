/*
 * Runs queued jobs on detached worker threads that share one mutex-guarded state with the pool
 * object. submit() checks the bounds and queues a job; a worker takes the oldest one whose wallet
 * is below its running limit, runs it unlocked and then wakes the others. The workers co-own the
 * state, so the pool can be destroyed without waiting for running jobs.
 */
#include "src/wasm_loader/policy_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace tallowmar::wasm_loader {

struct PolicyPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::pair<std::string, Job>> queue;
  std::map<std::string, std::size_t> running, queued;
  bool stopping = false;

  // The oldest job whose wallet may take one more thread.
  std::deque<std::pair<std::string, Job>>::iterator runnable(std::size_t per_wallet) {
    // With a limit of 2 and two jobs of wallet A running, a queue of A, A, B yields B; A's jobs
    // keep their places.
    return std::find_if(queue.begin(), queue.end(), [&](const auto& j) {
      auto it = running.find(j.first);
      return it == running.end() || it->second < per_wallet;
    });
  }
};

PoolLimits PoolLimits::for_this_machine() {
  PoolLimits l;
  // 16 cores give 8 threads and 4 per wallet; an unknown core count reads as 0 and gives 2 and 1.
  l.threads = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 8);
  l.per_wallet_running = std::max<std::size_t>(1, l.threads / 2);
  return l;
}

PolicyPool::PolicyPool(PoolLimits limits) : limits_(limits), state_(std::make_shared<State>()) {
  limits_.threads = std::max<std::size_t>(1, limits_.threads);
  // At least 1, or no job could ever run. The thread count is raised first because it is the upper
  // bound here.
  limits_.per_wallet_running = std::clamp<std::size_t>(limits_.per_wallet_running, 1, limits_.threads);
  for (std::size_t i = 0; i < limits_.threads; i++) {
    std::thread([state = state_, per_wallet = limits_.per_wallet_running] {
      std::unique_lock lock(state->mutex);
      for (;;) {
        auto it = state->queue.end();
        state->wake.wait(lock, [&] {
          if (state->stopping) return true;
          it = state->runnable(per_wallet);
          return it != state->queue.end();
        });
        // Tested before `it` is used, since stopping clears the queue and may leave no job to
        // point to.
        if (state->stopping) return;
        auto [wallet, job] = std::move(*it);
        state->queue.erase(it);
        // Counters at zero are erased, so the maps do not grow with every wallet ever seen.
        if (--state->queued[wallet] == 0) state->queued.erase(wallet);
        state->running[wallet]++;
        lock.unlock();
        job();
        // Done while unlocked, so destructors of captured objects do not run under the pool's
        // mutex.
        job = nullptr;  // whatever it holds goes before the next one starts
        lock.lock();
        if (--state->running[wallet] == 0) state->running.erase(wallet);
        // The freed place may make a queued job of this wallet runnable for a waiting worker.
        state->wake.notify_all();
      }
    }).detach();
  }
}

PolicyPool::~PolicyPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->queue.clear();
  }
  state_->wake.notify_all();
}

std::optional<std::string> PolicyPool::submit(const std::string& wallet, Job job) {
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->queued.find(wallet);
    const std::size_t mine = it == state_->queued.end() ? 0 : it->second;
    // Counts waiting jobs only, not running ones: with a bound of 64, the 65th waiting job is
    // refused.
    if (mine >= limits_.per_wallet_queued)
      return fmt::format("{} policy evaluations already waiting for wallet {} (max {})", mine, wallet,
                         limits_.per_wallet_queued);
    if (state_->queue.size() >= limits_.queued)
      return fmt::format("{} policy evaluations already waiting (max {})", state_->queue.size(), limits_.queued);
    state_->queue.emplace_back(wallet, std::move(job));
    state_->queued[wallet]++;
  }
  state_->wake.notify_all();
  return std::nullopt;
}

}  // namespace tallowmar::wasm_loader
