/*
 * Runs submitted jobs on worker threads and posts their results to one executor in batches. submit
 * queues a job and grants at most one wake-up; a worker in run takes jobs until both queues are
 * empty and puts each `done` into a list that hand_back empties on the owner's executor. One mutex
 * guards the queues, counters and flags, and it is released while a `work` or a `done` runs.
 */
#include "libs/p2p/signature_threads.h"

#include <boost/asio/post.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace p2p {

struct SignatureThreads::State : std::enable_shared_from_this<State> {
  struct Job {
    std::function<void()> work, done;
  };
  explicit State(boost::asio::any_io_executor ex) : owner(std::move(ex)) {}

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (stopping) return;
      if (jobs.empty() && strangers_jobs.empty()) {
        ++sleeping;
        // A permit, not the notification, lets a thread go on, so a spurious wake-up just waits
        // again. The loop then looks at the queues afresh, since a thread already awake may have
        // taken the job.
        wake.wait(lock, [&] { return permits > 0 || stopping; });
        --sleeping;
        if (permits > 0) --permits;
        continue;
      }
      auto& from = jobs.empty() ? strangers_jobs : jobs;
      Job job = std::move(from.front());
      from.pop_front();
      lock.unlock();
      job.work();
      lock.lock();
      if (stopping) return;
      finished.push_back(std::move(job.done));
      if (!handback_pending) {
        handback_pending = true;
        ++stats.handbacks;
        // The flag keeps one post outstanding at a time. The shared pointer keeps State alive for
        // a post that runs after the destructor, where hand_back finds `stopping` set and returns.
        boost::asio::post(owner, [self = shared_from_this()] { self->hand_back(); });
      }
    }
  }

  // On the owner's executor: every result ready by now, in one go.
  void hand_back() {
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      // Swapped out so the callbacks run without the mutex: a `done` may then call submit.
      ready.swap(finished);
      handback_pending = false;
    }
    for (auto& f : ready) f();
  }

  boost::asio::any_io_executor owner;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs, strangers_jobs;
  std::size_t queued() const { return jobs.size() + strangers_jobs.size(); }
  std::vector<std::function<void()>> finished;
  std::vector<std::thread> threads;
  std::size_t sleeping = 0;  // threads waiting for a permit
  std::size_t permits = 0;   // wake-ups granted and not yet taken
  bool handback_pending = false;
  bool stopping = false;
  Stats stats;
};

SignatureThreads::SignatureThreads(std::size_t threads, boost::asio::any_io_executor owner)
    : state_(std::make_shared<State>(std::move(owner))) {
  for (std::size_t i = 0; i < threads; ++i) state_->threads.emplace_back([s = state_.get()] { s->run(); });
}

SignatureThreads::~SignatureThreads() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->jobs.clear();
    state_->strangers_jobs.clear();
    state_->finished.clear();
  }
  state_->wake.notify_all();
  for (auto& t : state_->threads) t.join();
}

void SignatureThreads::submit(std::function<void()> work, std::function<void()> done, Queue queue) {
  auto& s = *state_;
  bool notify = false;
  {
    std::lock_guard lock(s.mutex);
    (queue == Queue::peers ? s.jobs : s.strangers_jobs).push_back({std::move(work), std::move(done)});
    ++s.stats.jobs;
    if (queue == Queue::strangers) ++s.stats.strangers_jobs;
    // Awake: running a job, looking for one, or granted a wake-up it has not taken yet.
    const std::size_t awake = s.threads.size() - s.sleeping + s.permits;
    // With two threads, one busy and one asleep, awake is 1: the first queued job waits for the
    // busy thread, the second makes the queue 2 and grants a permit.
    if (s.sleeping > s.permits && s.queued() > awake) {
      ++s.permits;
      ++s.stats.wakeups;
      notify = true;
    }
  }
  if (notify) s.wake.notify_one();
}

bool SignatureThreads::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleeping == state_->threads.size() && state_->permits == 0 && state_->queued() == 0;
}

SignatureThreads::Stats SignatureThreads::stats() const {
  std::lock_guard lock(state_->mutex);
  return state_->stats;
}

}  // namespace p2p
