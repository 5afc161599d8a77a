// A keep-alive HTTP/1.1 client for the API benchmarks: n requests in a row on one connection,
// counting answers other than 200 and 404.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <vector>

namespace tallowmar::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

inline asio::awaitable<void> http_client(tcp::endpoint ep, http::verb method, std::string target, std::string body, int n,
                             std::atomic<int>& failures) {
  beast::tcp_stream s(co_await asio::this_coro::executor);
  co_await s.async_connect(ep, asio::use_awaitable);
  beast::flat_buffer buf;
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    req.prepare_payload();
  }
  for (int i = 0; i < n; ++i) {
    co_await http::async_write(s, req, asio::use_awaitable);
    http::response<http::string_body> res;
    co_await http::async_read(s, buf, res, asio::use_awaitable);
    if (res.result_int() != 200 && res.result_int() != 404) ++failures;
  }
}

// One round of load: `connections` clients at once, each sending `n` requests in a row, run to the
// end on `io` (the caller's own, not the server's).
inline void load_round(asio::io_context& io, tcp::endpoint ep, http::verb method, const std::string& target,
                       const std::string& body, int connections, int n, std::atomic<int>& failures) {
  std::vector<std::future<void>> done;
  for (int c = 0; c < connections; ++c)
    done.push_back(asio::co_spawn(io, http_client(ep, method, target, body, n, failures), asio::use_future));
  io.restart();
  io.run();
  for (auto& f : done) f.get();
}

}  // namespace tallowmar::bench
