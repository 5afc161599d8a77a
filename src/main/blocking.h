// Calls that block a thread (libcurl exchanges with the chain and the what-is-my-IP services) run
// on the blocking pool, never on an I/O thread, and start-up and shutdown wait for them only so
// long: a chain endpoint that accepts and never answers must not hold the agent.
//
// When the limit passes the call is left to finish on its own; its result is dropped. The callable
// therefore owns everything it touches (capture by value).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "libs/async/oneshot.h"
#include "libs/async/select.h"

namespace tallowmar::main {

// The process's pool for blocking calls. It is never destroyed: a call abandoned past its limit
// must not hold up the process's exit.
inline boost::asio::any_io_executor blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(4);
  return pool->get_executor();
}

// The value of `f()` run on `pool`, or nothing when `limit` passed first.
template <class F, class R = std::invoke_result_t<F>>
boost::asio::awaitable<std::optional<async::SelectValue<R>>> run_blocking(boost::asio::any_io_executor pool, F f,
                                                                          std::chrono::milliseconds limit) {
  namespace asio = boost::asio;
  using V = async::SelectValue<R>;
  auto [tx, rx] = async::oneshot<V>();
  asio::post(pool, [f = std::move(f), tx = std::move(tx)]() mutable {
    if constexpr (std::is_void_v<R>) {
      f();
      (void)std::move(tx).send(std::monostate{});
    } else {
      (void)std::move(tx).send(f());
    }
  });
  auto ex = co_await asio::this_coro::executor;
  auto sleep = [](asio::any_io_executor e, std::chrono::milliseconds d) -> asio::awaitable<void> {
    asio::steady_timer t(e, d);
    co_await t.async_wait(asio::use_awaitable);
  };
  auto outcome = co_await async::select(rx.recv(), sleep(ex, limit));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

}  // namespace tallowmar::main
