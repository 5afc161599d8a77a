// What a webhook costs: the target check alone (parse with curl's URL parser, classify every
// address, build the pin), and whole deliveries to a loopback receiver, one at a time and through
// the dispatcher's workers. Also the dial-target check of one registry round.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "src/node/chain_ticks/chain_ticks.h"
#include "src/node/webhooks/webhooks.h"

namespace wh = tallowmar::node::webhooks;
namespace ct = tallowmar::node::chain_ticks;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A loopback HTTP receiver on two threads: reads one request per connection, answers 200, closes.
class Receiver {
 public:
  // Port 0 lets the system pick a free port, which is read back before use so that callers can
  // build a URL from port(). The accept loop is queued before the threads start, since io_.run()
  // returns at once when the context has no work.
  Receiver() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The accept loop never ends by itself, so the context must be stopped before the joins or they
  // would wait forever.
  ~Receiver() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }
  std::size_t served() const { return served_.load(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto sock = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
    }
  }
  // Reads until the blank line and the announced body are both in buf, since one read may return
  // only part of a request. With the blank line at offset 150 and a Content-Length of 200, it
  // waits for 150 + 4 + 200 = 354 bytes. A peer that closes early makes the read throw, which ends
  // the coroutine without a reply or a count.
  asio::awaitable<void> serve(asio::ip::tcp::socket sock) {
    std::string buf;
    char chunk[4096];
    try {
      for (;;) {
        std::size_t n = co_await sock.async_read_some(asio::buffer(chunk), asio::use_awaitable);
        buf.append(chunk, n);
        auto head = buf.find("\r\n\r\n");
        if (head == std::string::npos) continue;
        auto cl = buf.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after the
        // digits. Without the header the body counts as empty.
        std::size_t want = cl == std::string::npos ? 0 : std::stoul(buf.substr(cl + 16));
        if (buf.size() >= head + 4 + want) break;
      }
      static constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      co_await asio::async_write(sock, asio::buffer(kReply), asio::use_awaitable);
      // Counted only once the reply is written, so a client may see its answer slightly before
      // served() rises.
      ++served_;
    } catch (const std::exception&) {
    }
  }

  // Declared before acceptor_, which is built from it and must be destroyed first.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  // Raised on the two io threads and polled from the benchmark thread, hence atomic.
  std::atomic<std::size_t> served_{0};
  std::vector<std::thread> threads_;
};

wh::WebhookPolicy quiet_policy() {
  wh::WebhookPolicy p;
  p.own_api_port = 8080;
  // Answers any name with one IPv4 and one IPv6 address, so no DNS query enters the timing.
  p.resolve = [](const std::string&) -> base::Result<std::vector<wh::IpAddress>> {
    return std::vector{*wh::IpAddress::parse("93.184.216.34"), *wh::IpAddress::parse("2606:2800:220:1::7")};
  };
  return p;
}

void silence() { spdlog::set_level(spdlog::level::err); }

void BM_CheckTarget_Literal(benchmark::State& state) {
  auto p = quiet_policy();
  for (auto _ : state) benchmark::DoNotOptimize(wh::check_target("https://93.184.216.34/cb?token=x", false, p));
}
BENCHMARK(BM_CheckTarget_Literal);

void BM_CheckTarget_Name(benchmark::State& state) {
  auto p = quiet_policy();  // resolver answers from memory: parse, classify and pin only
  for (auto _ : state) benchmark::DoNotOptimize(wh::check_target("https://hooks.example.com/cb", false, p));
}
BENCHMARK(BM_CheckTarget_Name);

void BM_CheckTarget_RefusedHexLoopback(benchmark::State& state) {
  auto p = quiet_policy();
  for (auto _ : state) benchmark::DoNotOptimize(wh::check_target("http://0x7f.1:9/", false, p));
}
BENCHMARK(BM_CheckTarget_RefusedHexLoopback);

void BM_Classify(benchmark::State& state) {
  auto a = *wh::IpAddress::parse("2606:2800:220:1::7");
  for (auto _ : state) benchmark::DoNotOptimize(wh::classify(a));
}
BENCHMARK(BM_Classify);

void BM_DeliverNow_Loopback(benchmark::State& state) {
  silence();
  Receiver rx;
  wh::WebhookPolicy p;
  p.own_api_port = 1;
  wh::Delivery d{.request_id = "r", .url = "http://127.0.0.1:" + std::to_string(rx.port()) + "/cb",
                 .from_loopback = true, .wallet_id = "w", .result = std::string(128, 'a')};
  for (auto _ : state) benchmark::DoNotOptimize(wh::deliver_now(d, p));
  state.SetItemsProcessed(state.iterations());
}
// Wall time, because much of a delivery is spent waiting for the receiver's threads, which this
// thread's CPU time would miss.
BENCHMARK(BM_DeliverNow_Loopback)->UseRealTime();

// 1000 results handed over in one tick; time until the receiver has all of them.
void BM_Dispatcher_Burst(benchmark::State& state) {
  silence();
  Receiver rx;
  wh::WebhookPolicy p;
  p.own_api_port = 1;
  const std::size_t workers = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kBurst = 1000;
  // Declared after rx, so it is destroyed first, while the receiver still exists.
  wh::Dispatcher dispatcher(p, workers);
  for (auto _ : state) {
    // served() runs on across iterations, so the goal is relative: the second iteration starts at
    // 1000 and waits for 2000.
    std::size_t target = rx.served() + kBurst;
    std::vector<wh::Delivery> burst;
    burst.reserve(kBurst);
    for (std::size_t i = 0; i < kBurst; ++i)
      burst.push_back(wh::Delivery{.request_id = "r" + std::to_string(i),
                                   .url = "http://127.0.0.1:" + std::to_string(rx.port()) + "/cb",
                                   .from_loopback = true, .wallet_id = "w", .result = std::string(128, 'a')});
    dispatcher.submit(std::move(burst));
    while (rx.served() < target) std::this_thread::sleep_for(200us);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_Dispatcher_Burst)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SelectDialTargets_200(benchmark::State& state) {
  silence();
  std::vector<ct::DiscoveredPeer> entries;
  for (int i = 0; i < 200; ++i) {
    std::string id = "12D3KooW" + std::string(40, 'A') + std::to_string(1000 + i);
    // Base58 has no digit 0, so zeros become z: 1005 turns into 1zz5. The ids stay distinct
    // because no other z occurs in them, and starting at 1000 keeps them equally long.
    for (char& c : id) if (c == '0') c = 'z';
    entries.push_back({id, "/ip4/203.0.113." + std::to_string(i % 250) + "/tcp/9000/p2p/" + id});
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(ct::select_dial_targets(entries, "self", "/ip4/198.51.100.1/tcp/9000/p2p/self"));
}
BENCHMARK(BM_SelectDialTargets_200);

}  // namespace

BENCHMARK_MAIN();
