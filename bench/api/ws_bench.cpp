// The /ws writer's own CPU per event, one event at a time and in bursts (the events queued behind
// the first leave together in one socket write), behind one acceptor, bus and Beast client.
//
// Each round broadcasts a burst of events and waits until the client has read all of them, so the
// bus is paced by the reader and never lags. `server_cpu_ns_per_event` is the CPU time of the one
// thread that runs the server side (accept, handler, writes) divided by the events delivered.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "src/api/rest/app_state.h"
#include "src/api/websocket/ws_handler.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using namespace tallowmar::api;

std::int64_t thread_cpu_ns(pthread_t t) {
  clockid_t id;
  pthread_getcpuclockid(t, &id);
  timespec ts;
  clock_gettime(id, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// One acceptor that upgrades every connection with the /ws handler, on a thread of its own.
struct WsServer {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  rest::BroadcasterHandle bus = std::make_shared<rest::WsBroadcaster>();
  std::thread thread;

  WsServer() {
    asio::co_spawn(io, accept(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~WsServer() {
    io.stop();
    thread.join();
  }
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await websocket::ws_handler(std::move(stream), std::move(req), bus, {});
  }
};

void BM_WsEvents(benchmark::State& state) {
  const auto burst = static_cast<std::size_t>(state.range(0));
  WsServer server;
  asio::io_context io;
  ws::stream<tcp::socket> client(io);
  client.next_layer().connect(server.acceptor.local_endpoint());
  client.handshake("127.0.0.1", "/ws");
  while (server.bus->subscriber_count() == 0) std::this_thread::yield();
  const std::string signature(130, 'a');  // a signature result's size, about
  beast::flat_buffer b;
  std::uint64_t delivered = 0;
  const auto cpu0 = thread_cpu_ns(server.thread.native_handle());
  for (auto _ : state) {
    for (std::size_t i = 0; i < burst; ++i)
      server.bus->broadcast(rest::ev::SigningComplete{std::to_string(delivered + i), "w", signature});
    for (std::size_t i = 0; i < burst; ++i) {
      b.clear();
      client.read(b);
    }
    delivered += burst;
  }
  const auto cpu = thread_cpu_ns(server.thread.native_handle()) - cpu0;
  state.counters["server_cpu_ns_per_event"] = double(cpu) / double(delivered);
  state.SetItemsProcessed(std::int64_t(delivered));
  client.close(ws::close_code::normal);
}
BENCHMARK(BM_WsEvents)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();
// Fixed work, for counting system calls per event from outside, e.g.
//   perf stat -e syscalls:sys_enter_sendmsg api_ws_bench --benchmark_filter='/64/iter'
BENCHMARK(BM_WsEvents)->Arg(1)->Arg(64)->Iterations(2000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
