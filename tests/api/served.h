// The API fixture behind a real HTTP server on a free port, with one I/O thread (a request that
// blocked it would stall every other one), and a blocking HTTP/1.1 client for the tests.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "src/api/server/server.h"
#include "tests/api/signing_fixture.h"

namespace tallowmar::api::testing {

// Runs the API on a background thread for as long as the object lives, so a test can send it
// blocking requests from its own. The test passes the port Served obtained to http_call, which
// opens one connection per request and returns an HttpAnswer. Error statuses come back as answers;
// connection and transport failures throw.
struct Served {
  Api api;
  boost::asio::io_context io;
  std::shared_ptr<server::ApiServer> server;
  std::thread thread;
  unsigned short port = 0;

  explicit Served(std::vector<rest::Route> routes = rest::signing_routes()) {
    server::ServerConfig cfg;
    cfg.endpoint = {boost::asio::ip::address_v4::any(), 0};
    server = server::ApiServer::start(io, api.app, rest::create_router(std::move(routes)), cfg).value();
    port = server->local_endpoint().port();
    // Started last, since run() returns at once on a context with no pending work.
    thread = std::thread([this] { io.run(); });
  }
  ~Served() {
    server->stop();
    io.stop();
    // Destroying a thread that is still joinable would call std::terminate.
    thread.join();
  }
};

struct HttpAnswer {
  unsigned status;
  std::string body;
  // Throws when the body is not JSON, an empty one included.
  nlohmann::json json() const { return nlohmann::json::parse(body); }
  std::string error() const { return json().value("error", std::string("<no error member>")); }
};

inline HttpAnswer http_call(const std::string& host, unsigned short port, boost::beast::http::verb method,
                            std::string target, std::string body = {}) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::beast::tcp_stream s(io);
  s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(host), port));
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, host);
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    // Derives Content-Length from the body, so it must follow the assignment: `{}` gives 2.
    req.prepare_payload();
  }
  http::write(s, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return {res.result_int(), res.body()};
}

}  // namespace tallowmar::api::testing
