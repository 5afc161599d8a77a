// Running an io_context on a thread that rations its wake-ups.
//
// A thread that sleeps until the next event and wakes for each one pays, per event, an epoll or
// futex call, a context switch and, when the waker is on another core, an interprocessor
// interrupt; on a virtual machine each of those is a trip through the hypervisor. At a steady,
// moderate rate of events that price is much of the work: three agents signing 1,000 times a
// second spent a quarter of their CPU on it, against handlers that mostly ran for microseconds.
//
// So the thread's wake-ups are rationed like tokens. It may take the next event at once for as
// long as it holds a token (one comes back every `window`, at most `burst` are saved); without
// one, after a round of handlers that took less than the window, it sleeps out the rest of the
// window and handles whatever came meanwhile in one round. Work that arrives now and then finds
// tokens saved and waits for nothing; under a steady stream a handler waits at most one window;
// a thread whose rounds take a whole window never sleeps, so the ration costs no capacity.
//
// A thread that sleeps out windows has time to spare; `spare` says so to whoever would otherwise
// hand work to another thread (a hand-over costs the wake-ups this saves): true after a round cut
// short by the ration, false after a round that filled its window.
#pragma once

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// Runs `io` on this thread until it is stopped or runs out of work, as io_context::run does,
// rationing the wake-ups as above. Handlers' exceptions leave it as they leave run().
inline void run_rationed(boost::asio::io_context& io, WakeRation::Clock::duration window, double burst,
                         std::atomic<bool>& spare) {
  using Clock = WakeRation::Clock;
  WakeRation ration(window, burst, Clock::now());
  for (;;) {
    // A round: whatever is ready, or, with nothing ready, a sleep until something is and that.
    auto start = Clock::now();
    if (io.poll_one() == 0) {
      if (io.stopped() || io.run_one() == 0) return;
      start = Clock::now();  // the sleep is not the round's
    }
    io.poll();
    const auto now = Clock::now();
    const auto took = now - start;
    if (took >= window) spare.store(false, std::memory_order_relaxed);
    if (io.stopped()) return;
    if (took >= window || ration.take(now)) continue;
    spare.store(true, std::memory_order_relaxed);
    std::this_thread::sleep_for(window - took);
  }
}

}  // namespace async
