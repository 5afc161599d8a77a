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

// Request i of the client sends bodies[(first + i) % bodies.size()] (an empty body: none).
inline asio::awaitable<void> http_client(tcp::endpoint ep, http::verb method, std::string target,
                                         const std::vector<std::string>& bodies, std::size_t first, int n,
                                         std::atomic<int>& failures) {
  beast::tcp_stream s(co_await asio::this_coro::executor);
  co_await s.async_connect(ep, asio::use_awaitable);
  beast::flat_buffer buf;
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (int i = 0; i < n; ++i) {
    const std::string& body = bodies[(first + static_cast<std::size_t>(i)) % bodies.size()];
    if (!body.empty() && (i == 0 || bodies.size() > 1)) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
      req.prepare_payload();
    }
    co_await http::async_write(s, req, asio::use_awaitable);
    http::response<http::string_body> res;
    co_await http::async_read(s, buf, res, asio::use_awaitable);
    if (res.result_int() != 200 && res.result_int() != 404) ++failures;
  }
}

// One round of load: `connections` clients at once, each sending `n` requests in a row, run to the
// end on `io` (the caller's own, not the server's). Over the round the requests take `bodies` in
// turn (requests that must differ, such as ones carrying a one-use proof, each get their own).
inline void load_round(asio::io_context& io, tcp::endpoint ep, http::verb method, const std::string& target,
                       const std::vector<std::string>& bodies, int connections, int n, std::atomic<int>& failures) {
  std::vector<std::future<void>> done;
  for (int c = 0; c < connections; ++c)
    done.push_back(asio::co_spawn(
        io, http_client(ep, method, target, bodies, static_cast<std::size_t>(c) * static_cast<std::size_t>(n), n, failures),
        asio::use_future));
  io.restart();
  io.run();
  for (auto& f : done) f.get();
}

}  // namespace tallowmar::bench
