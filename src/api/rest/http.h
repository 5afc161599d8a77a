// The API's request and response records, the route table and the standard refusals.
//
// The server (src/api/server) reads a request, asks the Router for the route, and either runs a
// plain handler or, for the two streaming routes, takes the connection over itself. Routing rules:
// a static segment wins over a `:param` segment; a GET route also answers HEAD (the server leaves
// the body out); an unknown path is 404 with an empty body; a known path with another method is
// 405 with an empty body and an Allow header.
//
// Refusals before a handler runs are plain text; a handler's own failures are {"error": message}
// with the statuses 400/403/404/429/500/503. Nothing here echoes request bodies into answers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/verb.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "libs/base/json_bounds.h"

namespace tallowmar::api::rest {

namespace http = boost::beast::http;
using OrderedJson = nlohmann::ordered_json;

inline constexpr std::size_t kBodyLimitBytes = 2'097'152;
// What a JSON body may hold besides its size: keys in all, at any depth, and levels of nested
// arrays and objects.
inline constexpr std::size_t kBodyMaxKeys = 10'000;
inline constexpr std::size_t kBodyMaxDepth = base::json::kMaxDepth;

struct Request {
  http::verb method = http::verb::get;
  std::string path;   // the target before '?', still percent-encoded
  std::string query;  // after '?', without it
  std::string content_type;
  std::string host;
  std::string origin;
  std::string body;
  bool body_too_large = false;
  std::string body_error;  // set when the body could not be read for another reason
  boost::asio::ip::address peer;
};

struct Response {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Compact JSON, invalid UTF-8 replaced rather than thrown on.
std::string dump_json(const nlohmann::ordered_json& doc);
std::string dump_json(const nlohmann::json& doc);
// Direct writers for the large, hot answers (wallet lists), which would otherwise build a generic
// value per member. Same encoding as dump_json: escapes, \u00xx in lower case, bad UTF-8 replaced.
void append_json_string(std::string& out, std::string_view text);
void append_json_u64(std::string& out, std::uint64_t value);
Response json_response(const OrderedJson& doc, unsigned status = 200);
Response json_response(const nlohmann::json& doc, unsigned status = 200);
Response error_response(unsigned status, std::string_view message);  // {"error": message}
Response plain_response(unsigned status, std::string body);           // text/plain; charset=utf-8

// 413 for a body past kBodyLimitBytes, 400 for one that could not be read; nothing for a body
// that was read whole.
std::optional<Response> body_refusal(const Request& req);
// The JSON body extractor: 415 for a non-JSON media type, 413 past kBodyLimitBytes or kBodyMaxKeys,
// 400 for an unreadable body, bad JSON or nesting past kBodyMaxDepth, 422 for a duplicated member.
// On success the parsed document, members in the order sent. The work is linear in the body's size:
// reading stops at the first key or level past a bound, and at a repeated key. A route with a rate
// limit reads its body with limited_json_body (app_state.h), which takes the client's unit first.
std::variant<OrderedJson, Response> json_body(const Request& req);
// 422 "Failed to deserialize the JSON body into the target type: {}" for the record readers.
Response deserialize_refusal(std::string_view detail);

// Parses a path parameter as an unsigned 64-bit number; a 400 refusal otherwise.
std::variant<std::uint64_t, Response> u64_param(std::string_view text);

// Percent-decoding; with plus_is_space, the form-urlencoded reading of query strings.
std::string percent_decode(std::string_view text, bool plus_is_space);

// The loopback rule: IPv4 127/8 or exactly ::1 (an IPv4-mapped address is remote).
bool is_loopback(const boost::asio::ip::address& peer);
// A loopback caller that a web page cannot impersonate: the Host names this machine and any Origin
// is a local one, so neither cross-site requests nor DNS rebinding get through. Every route that
// trusts a local caller more than a remote one asks this, never is_loopback alone: a request that
// fails it is a remote caller's.
bool is_local_operator(const Request& req);

// RFC 4122 version-4 identifier from the CSPRNG, canonical lower-case text.
std::string uuid_v4();
inline std::string default_curve() { return "secp256k1"; }

struct AppState;
using Params = std::vector<std::string>;  // decoded path parameters, in path order
using Handler = std::function<Response(const AppState&, const Request&, const Params&)>;
// A handler that waits (an owner lookup on the chain): it runs as a coroutine on the connection's
// executor and must hand anything that blocks to a pool of its own. The AppState outlives it; the
// request and parameters are its own.
using AsyncHandler = std::function<boost::asio::awaitable<Response>(const AppState&, Request, Params)>;

enum class RouteKind { Plain, WebSocket, EventStream };

struct Route {
  http::verb method;
  std::string pattern;  // "/sign/:request_id"
  Handler handler;      // unused for the streaming kinds
  RouteKind kind = RouteKind::Plain;
  AsyncHandler async_handler = {};  // set instead of `handler` for a route that waits
};

struct RouteMatch {
  const Route* route = nullptr;  // null: see `response`
  Params params;
  std::optional<Response> response;  // 404, 405 or a path-parameter refusal
};

class Router {
 public:
  void add(Route route);
  RouteMatch match(http::verb method, std::string_view path) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  struct Compiled {
    std::vector<std::string> segments;  // ":name" marks a parameter
    std::size_t index;                  // into routes_
  };
  std::vector<Route> routes_;
  std::vector<Compiled> compiled_;
};

}  // namespace tallowmar::api::rest
