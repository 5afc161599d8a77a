// Threads that sign and check gossip messages for a single-threaded owner, and hand the results back.
//
// What costs here is the hand-over, not the queue: every wake-up of a sleeping thread is a futex
// call and a context switch on each side, which for a check of some 70 µs was a third again of its
// price when every job woke a thread and every result woke the owner. So a thread is woken only
// when the queue holds more jobs than there are threads awake to take them (a thread that finishes
// a job takes the next without sleeping), and results are handed back in batches: one post to the
// owner's executor carries every result that is ready before the owner gets to it.
//
// Jobs wait in two queues: the owner's peers' first, strangers' only when that one is empty, so a
// stranger's flood never delays the checks of the peers the owner works with.
//
// Each job's `work` runs once on one of the threads, then its `done` once on the owner's executor,
// in the order the works finished. Jobs still queued when the object is destroyed are dropped
// unrun, and so are the `done`s of those that ran (the destructor waits for a running `work`).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace p2p {

class SignatureThreads {
 public:
  SignatureThreads(std::size_t threads, boost::asio::any_io_executor owner);
  ~SignatureThreads();
  SignatureThreads(const SignatureThreads&) = delete;
  SignatureThreads& operator=(const SignatureThreads&) = delete;

  enum class Queue { peers, strangers };
  void submit(std::function<void()> work, std::function<void()> done, Queue queue = Queue::peers);
  // Every thread asleep and nothing queued: a job now would cost a wake-up, and its result another.
  bool idle() const;

  struct Stats {
    std::uint64_t jobs = 0;       // submitted
    std::uint64_t strangers_jobs = 0;  // of them, to the strangers' queue
    std::uint64_t wakeups = 0;    // sleeping threads woken for them
    std::uint64_t handbacks = 0;  // posts to the owner carrying results
  };
  Stats stats() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace p2p
