// Running an io_context on a thread that rations its wake-ups.
//
// A thread that sleeps until the next event and wakes for each one pays, per event, an epoll or
// futex call, a context switch and, when the waker is on another core, an interprocessor
// interrupt; on a virtual machine each of those is a trip through the hypervisor. At a steady,
// moderate rate of events that price is much of the work: three agents signing 1,000 times a
// second spent a quarter of their CPU on it, against handlers that mostly ran for microseconds.
//
// So the threads' wake-ups are rationed like tokens, one ration for all the threads of a context
// (each thread's own would let the others wake in its place). After a round of whatever handlers
// are ready, a thread waits for the next event with a blocking wake-up as long as a token is left
// (one comes back every `window`, at most `burst` are saved); without one it sleeps out the rest of
// the window and handles whatever came meanwhile in one round. Work that arrives now and then finds tokens saved
// and waits for nothing; under a steady stream a handler waits at most one window; a thread whose
// rounds take a whole window never sleeps, so the ration costs no capacity. A thread out of
// tokens never blocks, so no event can wake it early: two workers out of tokens gather together.
//
// Threads that sleep out windows have time to spare; `spare` says so to whoever would otherwise
// hand work to another thread (a hand-over costs the wake-ups this saves): true after a round cut
// short by the ration, false after a round that filled its window (the one handler that ends a
// blocking wait is not timed; the round after it is).
#pragma once

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace async {

class WakeRation {
 public:
  using Clock = std::chrono::steady_clock;

  WakeRation(Clock::duration window, double burst, Clock::time_point now)
      : window_(window), burst_(std::max(burst, 1.0)), tokens_(burst_), refilled_(now) {}

  // Takes a token if one is there; false: gather for the rest of the window first.
  bool take(Clock::time_point now) {
    if (now > refilled_) {
      tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - refilled_) / window_);
      refilled_ = now;
    }
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

  Clock::duration window() const { return window_; }

 private:
  Clock::duration window_;
  double burst_;
  double tokens_;
  Clock::time_point refilled_;
};

// The runtime's own measure of spare time, shared by its workers.
inline std::atomic<bool>& runtime_spare_time() {
  static std::atomic<bool> spare{false};
  return spare;
}

// One ration for the threads that run one io_context, and where they say whether they have time.
class SharedRation {
 public:
  SharedRation(WakeRation::Clock::duration window, double burst, std::atomic<bool>& spare)
      : ration_(window, burst, WakeRation::Clock::now()), spare_(spare) {}

  bool take(WakeRation::Clock::time_point now) {
    std::lock_guard lock(mutex_);
    return ration_.take(now);
  }
  WakeRation::Clock::duration window() const { return ration_.window(); }
  void set_spare(bool spare) { spare_.store(spare, std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  WakeRation ration_;
  std::atomic<bool>& spare_;
};

// Runs `io` on this thread until it is stopped or runs out of work, as io_context::run does,
// rationing the wake-ups as above. Handlers' exceptions leave it as they leave run().
inline void run_rationed(boost::asio::io_context& io, SharedRation& ration) {
  using Clock = WakeRation::Clock;
  const auto window = ration.window();
  for (;;) {
    const auto start = Clock::now();
    io.poll();  // a round: everything ready now
    const auto now = Clock::now();
    const auto took = now - start;
    if (took >= window) {  // busy: no waiting of any kind
      ration.set_spare(false);  // before the stop test: a busy last round is told too
      if (io.stopped()) return;
      continue;
    }
    if (io.stopped()) return;
    // Then a wait for more: a wake-up at the next event if one is saved, else the rest of the
    // window asleep. A thread out of wake-ups never blocks, so nothing can wake it early either.
    if (ration.take(now)) {
      if (io.run_one() == 0) return;
      continue;
    }
    ration.set_spare(true);
    std::this_thread::sleep_for(window - took);
  }
}

}  // namespace async
