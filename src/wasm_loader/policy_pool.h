// Policy evaluations away from the command loop.
//
// A wallet's programs may take seconds; the loop must go on serving every other wallet meanwhile.
// Evaluations queue here and run on a few threads of their own. The queue is bounded as a whole and
// per wallet, and one wallet's evaluations hold at most `per_wallet_running` of the threads at a
// time, so a wallet whose programs always run to their deadline delays only its own requests.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tallowmar::wasm_loader {

struct PoolLimits {
  std::size_t threads = 4;
  std::size_t per_wallet_running = 2;
  std::size_t queued = 1024;           // waiting, over all wallets
  std::size_t per_wallet_queued = 64;  // waiting, for one wallet

  // Half the machine's cores (2 to 8 threads); one wallet gets half of them.
  static PoolLimits for_this_machine();
};

class PolicyPool {
 public:
  using Job = std::function<void()>;
  explicit PolicyPool(PoolLimits limits = PoolLimits::for_this_machine());
  // Jobs still queued are dropped; running ones finish on their own threads, which then end.
  ~PolicyPool();
  PolicyPool(const PolicyPool&) = delete;
  PolicyPool& operator=(const PolicyPool&) = delete;

  // Queues `job` for `wallet`; why not, when a bound is reached.
  std::optional<std::string> submit(const std::string& wallet, Job job);
  const PoolLimits& limits() const { return limits_; }

 private:
  struct State;
  PoolLimits limits_;
  std::shared_ptr<State> state_;
};

}  // namespace tallowmar::wasm_loader
