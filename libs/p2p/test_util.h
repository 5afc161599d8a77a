// Helpers for the libs/p2p tests: run a coroutine to completion and make loopback stream pairs.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <type_traits>
#include <thread>

#include "libs/p2p/stream.h"

namespace p2p::testing {

// Waits, polling every 20 ms, until `cond` holds (true) or `limit` passes (false).
inline asio::awaitable<bool> wait_until(std::function<bool()> cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// Runs `io` until `f` completes (or a generous deadline passes) and returns its value.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> f, std::chrono::seconds limit = std::chrono::seconds(60)) {
  using Slot = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Slot> out;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(f);
    } else {
      out.emplace(co_await std::move(f));
    }
    done = true;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done) {
    io.run_for(std::chrono::milliseconds(20));
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("test coroutine did not finish");
  }
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// Two connected TCP streams on 127.0.0.1.
inline asio::awaitable<std::pair<std::unique_ptr<TcpStream>, std::unique_ptr<TcpStream>>> tcp_pair() {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket a(ex);
  auto accepted = acc.async_accept(asio::use_awaitable);
  co_await a.async_connect(acc.local_endpoint(), asio::use_awaitable);
  auto b = co_await std::move(accepted);
  co_return std::make_pair(std::make_unique<TcpStream>(std::move(a)), std::make_unique<TcpStream>(std::move(b)));
}

}  // namespace p2p::testing
