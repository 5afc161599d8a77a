#include <spdlog/spdlog.h>

#include "src/api/rest/app_state.h"

namespace tallowmar::api::rest {

boost::asio::awaitable<Response> run_route(const Route& route, const AppState& app, Request req, Params params) {
  // The streaming routes have no handler: the server upgrades them itself, unless their request
  // body was refused first. That refusal is the answer, as on any other route.
  if (!route.async_handler && !route.handler) {
    if (auto refusal = body_refusal(req)) co_return std::move(*refusal);
  }
  try {
    if (route.async_handler) co_return co_await route.async_handler(app, std::move(req), std::move(params));
    co_return route.handler(app, req, params);
  } catch (const std::exception& e) {
    // A handler bug must not take the connection's strand down with it; the text stays in the log.
    spdlog::error("API handler for {} failed: {}", route.pattern, e.what());
  }
  co_return error_response(500, "Internal error");
}

boost::asio::awaitable<Response> serve(const Router& router, const AppState& app, Request req) {
  auto match = router.match(req.method, req.path);
  if (match.response) co_return std::move(*match.response);
  co_return co_await run_route(*match.route, app, std::move(req), std::move(match.params));
}

}  // namespace tallowmar::api::rest
