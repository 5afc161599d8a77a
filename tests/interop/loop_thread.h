// Our nodes live on one loop thread; the test thread drives the js peers and hands work over.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <string>
#include <optional>
#include <thread>

namespace interop {

class LoopThread {
 public:
  LoopThread() : thread_([this] { io_.run(); }) {}
  // The loop runs on a thread inside the named network namespace (ip netns), so every socket our
  // nodes open on it lives there.
  explicit LoopThread(const std::string& netns) {
    std::promise<bool> entered;
    thread_ = std::thread([this, netns, &entered] {
      int fd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      entered.set_value(ok);
      if (ok) io_.run();
    });
    if (!entered.get_future().get()) {
      thread_.join();
      throw std::runtime_error("cannot enter network namespace " + netns);
    }
  }
  ~LoopThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  boost::asio::io_context& io() { return io_; }

  // Runs the awaitable that `f` makes on the loop and waits for its value.
  template <class F>
  auto on_loop(F f) {
    using T = typename decltype(f())::value_type;
    std::promise<T> done;
    boost::asio::co_spawn(io_, [&done, f]() -> boost::asio::awaitable<void> { done.set_value(co_await f()); },
                          boost::asio::detached);
    return done.get_future().get();
  }
  // Runs `f` on the loop and waits for what it returns.
  template <class F>
  auto sync(F f) {
    std::promise<decltype(f())> done;
    boost::asio::post(io_, [&] { done.set_value(f()); });
    return done.get_future().get();
  }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;  // last: starts once the context and its work guard exist
};

}  // namespace interop
