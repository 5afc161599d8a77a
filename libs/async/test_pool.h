// Test helper: runs a coroutine on a pool of threads and hands back its result.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <future>
#include <thread>
#include <utility>
#include <vector>

namespace async::testing {

// Runs `body` as a coroutine on a pool of `threads` and returns its result, rethrowing its error.
template <class F>
auto run_on_pool(int threads, F body) {
  boost::asio::io_context io;
  using R = typename decltype(body())::value_type;
  std::promise<R> done;
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr e, R r) {
    if (e) done.set_exception(e); else done.set_value(std::move(r));
  });
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) t.join();
  return done.get_future().get();
}

}  // namespace async::testing
