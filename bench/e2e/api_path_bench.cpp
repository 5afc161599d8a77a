// Signing through the public API of a 2-of-3 committee of three agent processes on loopback,
// measured from outside the agents: HTTP requests and the /ws event stream only, every signature
// checked with libsodium against the wallet's group key.
//
// One request at a time: POST /sign on the first agent, then both the `SigningComplete` event on
// that agent's /ws and the result on GET /sign/:request_id (polled every 2 ms) are timed from the
// POST. Then an open-loop sweep: requests are sent at fixed offsets from the start at each rate,
// round-robin over the three agents, over keep-alive connections, whatever the earlier ones are
// doing; latency runs from a request's scheduled send time to its `SigningComplete` on the /ws
// of the agent that took it, so a driver or agent that falls behind shows in the figures. An agent
// takes at most 1,000 sign requests a second from one client (429 past that), so past 2,400/s the
// driver spreads its requests over several clients, loopback addresses 127.0.0.2 and up, each
// below 800 a second on each agent ("r<tag>_clients"); POSTs answered otherwise count as failed.
//
// TALLOWMAR_BENCH_CURVE=secp256k1 sweeps FROST secp256k1 wallets instead of Ed25519 ones. The API
// makes every secp256k1 wallet a threshold-ECDSA one, and an agent starts a FROST secp256k1 key
// generation only when a peer asks for one, so such wallets are made by a peer of the agents' network
// outside the committee (tests/e2e/outside_peer.h) that publishes the key-generation start; from then
// on everything goes through the API as for Ed25519. Their signatures are checked against the group
// key that the first agent's /ws announced, with the FROST library's verification (RFC 9591).
//
// Set TALLOWMAR_BENCH_BASELINE_AGENT to another agent executable to run the same figures for it in
// the same run (the /1 rows); unset, those rows are skipped. TALLOWMAR_BENCH_RATES ("100,500") and
// TALLOWMAR_BENCH_SECONDS (per rate) change the sweep, TALLOWMAR_BENCH_WALLETS spreads it over
// several wallets. Each rate also reports the three agents' CPU per completed signature. The knee
// is the highest offered rate that was still carried: every request completed and at least 95 % of
// the offered rate achieved.
//
// Then the overload runs: 2x and 4x the knee (TALLOWMAR_BENCH_OVERLOAD), counters "r2x_..." and
// "r4x_...". An agent past its capacity refuses a request at once (503 "signing capacity reached
// ...", with Retry-After); each rate reports those refusals (how many, the p99 of their answer time,
// any without Retry-After), the goodput (verified signatures a second), the p99 of the requests
// taken, and the lost ones: taken (200) and never ended, neither on /ws nor on GET /sign/:request_id.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/hex.h"
#include "libs/frost/frost.h"
#include "src/network/topics/messages.h"
#include "src/network/topics/topics.h"
#include "tests/e2e/committee.h"
#include "tests/e2e/outside_peer.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// TALLOWMAR_BENCH_CURVE: "ed25519" (the default) or "secp256k1" (FROST; see above).
bool secp256k1_sweep() {
  static const bool on = [] {
    const char* text = std::getenv("TALLOWMAR_BENCH_CURVE");
    return text && std::string_view(text) == "secp256k1";
  }();
  return on;
}

const std::string kWallet = secp256k1_sweep() ? "bench-api-secp256k1" : "bench-api-ed25519";

// TALLOWMAR_BENCH_WALLETS (default 1): the sweep's requests go round-robin over that many wallets,
// "bench-api-ed25519" (or "bench-api-secp256k1") and then "bench-api-ed25519-2" and so on, each with its own per-wallet
// session cap and rate limit; the /ws streams then follow every wallet.
std::size_t sweep_wallets() {
  const char* text = std::getenv("TALLOWMAR_BENCH_WALLETS");
  const int n = text ? std::atoi(text) : 0;
  return n > 1 ? static_cast<std::size_t>(n) : 1;
}

std::string wallet_name(std::size_t i) { return i == 0 ? kWallet : kWallet + "-" + std::to_string(i + 1); }

std::vector<std::uint8_t> bytes_of_hex(std::string_view text) {
  auto bytes = base::from_hex(text, /*allow_prefix=*/true);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Every `SigningComplete` and `SigningFailed` the three /ws streams delivered: when it arrived and
// its signature or reason.
struct Completions {
  struct Seen {
    Clock::time_point at;
    std::string signature;
  };
  std::mutex m;
  std::map<std::string, Seen> by_request;
  std::map<std::string, std::string> failed;  // request id -> reason
  std::map<std::string, std::string> created;  // wallet id -> group key (hex) of a `WalletCreated`
  std::atomic<int> streams_open{0};
  std::atomic<int> reconnects{0};  // after the agent closed a stream that fell behind

  std::optional<Seen> find(const std::string& id) {
    std::lock_guard lk(m);
    auto it = by_request.find(id);
    if (it == by_request.end()) return std::nullopt;
    return it->second;
  }
  bool ended(const std::string& id) {
    std::lock_guard lk(m);
    return by_request.contains(id) || failed.contains(id);
  }
  std::map<std::string, std::size_t> failure_reasons(const std::vector<std::string>& ids) {
    std::lock_guard lk(m);
    std::map<std::string, std::size_t> out;
    for (const auto& id : ids)
      if (auto it = failed.find(id); it != failed.end() && !by_request.contains(id)) ++out[it->second];
    return out;
  }
};

// One agent's /ws, read on a thread of its own. An agent closes the stream of a reader that fell
// 4,096 events behind; the reader then connects again at once, and what it missed is read back on
// GET /sign/:request_id after the run.
struct WsReader {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::unique_ptr<ws::stream<beast::tcp_stream>> stream;  // the current connection; the io's thread only
  bool stopping = false;                                   // likewise
  std::thread thread;
};

asio::awaitable<void> read_ws(WsReader& reader, int port, Completions& out) {
  bool opened = false;
  while (!reader.stopping) {
    reader.stream = std::make_unique<ws::stream<beast::tcp_stream>>(reader.io);
    auto& stream = *reader.stream;
    auto [ec] = co_await beast::get_lowest_layer(stream).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
        asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    beast::get_lowest_layer(stream).expires_never();
    // Named, not a temporary of a conditional inside the co_await (g++ 12 frees such a one twice).
    const std::string target = sweep_wallets() > 1 ? std::string("/ws") : std::string("/ws?wallet_id=") + kWallet;
    auto [hs] = co_await stream.async_handshake("127.0.0.1:" + std::to_string(port), target,
                                                asio::as_tuple(asio::use_awaitable));
    if (hs) break;
    if (!std::exchange(opened, true)) ++out.streams_open;
    for (;;) {
      beast::flat_buffer buffer;
      auto [rec, n] = co_await stream.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      const auto now = Clock::now();
      // Only three kinds of event are read; the others (most of the stream) are neither copied nor
      // parsed.
      const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (text.find("\"SigningComplete\"") == std::string_view::npos &&
          text.find("\"SigningFailed\"") == std::string_view::npos &&
          text.find("\"WalletCreated\"") == std::string_view::npos)
        continue;
      auto doc = json::parse(text, nullptr, false);
      if (!doc.is_object()) continue;
      const std::string type = doc.value("type", "");
      std::lock_guard lk(out.m);
      if (type == "SigningComplete") {
        out.by_request.try_emplace(doc.value("request_id", ""), Completions::Seen{now, doc.value("signature", "")});
      } else if (type == "SigningFailed") {
        out.failed.try_emplace(doc.value("request_id", ""), doc.value("reason", ""));
      } else if (type == "WalletCreated") {
        out.created.try_emplace(doc.value("wallet_id", ""), doc.value("public_key", ""));
      }
    }
    const auto& why = stream.reason().reason;
    if (std::string_view(why.data(), why.size()).find("lagged") == std::string_view::npos) break;
    ++out.reconnects;
  }
  if (opened) --out.streams_open;
}

// Keep-alive connections of one client to one agent's API, reused by the requests that follow.
struct ConnectionPool {
  tcp::endpoint endpoint;
  asio::ip::address local;  // the client's address; unspecified: the system's choice
  std::vector<std::unique_ptr<beast::tcp_stream>> idle;
};

// Clients enough that none sends an agent more than 800 requests a second.
std::size_t clients_for(double rate) {
  return std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(rate / 3 / 800)));
}

struct Sent {
  Clock::time_point scheduled;
  std::string message_hex;
  std::size_t agent = 0;
  std::size_t pool = 0;    // index into the rate's connection pools: the agent's, of one client
  std::size_t wallet = 0;  // index into the sweep's wallets
  std::string request_id;  // empty: the POST failed or was refused
  // Refused for capacity (503): when the answer came, and whether it said when to come back.
  std::optional<Clock::time_point> refused_at;
  bool retry_after = false;
};

// A POST that got no answer the sweep can use: counted, and the first few said why.
void post_failed(std::atomic<int>& failures, const std::string& why) {
  if (++failures <= 5) std::fprintf(stderr, "POST /sign failed: %s\n", why.c_str());
}

asio::awaitable<void> post_sign(ConnectionPool& pool, Sent& sent, std::atomic<int>& failures) {
  std::unique_ptr<beast::tcp_stream> conn;
  if (!pool.idle.empty()) {
    conn = std::move(pool.idle.back());
    pool.idle.pop_back();
  } else {
    conn = std::make_unique<beast::tcp_stream>(co_await asio::this_coro::executor);
    if (!pool.local.is_unspecified()) {
      boost::system::error_code bec;
      conn->socket().open(tcp::v4(), bec);
      if (!bec) conn->socket().bind(tcp::endpoint(pool.local, 0), bec);
      if (bec) {
        post_failed(failures, "bind: " + bec.message());
        co_return;
      }
    }
    auto [ec] = co_await conn->async_connect(pool.endpoint, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      post_failed(failures, "connect: " + ec.message());
      co_return;
    }
  }
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/sign", 11};
  req.set(bhttp::field::host, "127.0.0.1");
  req.set(bhttp::field::content_type, "application/json");
  req.body() = json{{"wallet_id", wallet_name(sent.wallet)}, {"message", sent.message_hex}}.dump();
  req.prepare_payload();
  auto [wec, wn] = co_await bhttp::async_write(*conn, req, asio::as_tuple(asio::use_awaitable));
  if (wec) {
    post_failed(failures, "write: " + wec.message());
    co_return;
  }
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  auto [rec, rn] = co_await bhttp::async_read(*conn, buffer, res, asio::as_tuple(asio::use_awaitable));
  if (!rec && res.result_int() == 503 && res.body().find("signing capacity reached") != std::string::npos) {
    sent.refused_at = Clock::now();
    sent.retry_after = res.find(bhttp::field::retry_after) != res.end();
    if (res.keep_alive()) pool.idle.push_back(std::move(conn));
    co_return;
  }
  if (rec || res.result_int() != 200) {
    post_failed(failures, rec ? "read: " + rec.message() : std::to_string(res.result_int()) + " " + res.body());
    co_return;
  }
  auto doc = json::parse(res.body(), nullptr, false);
  if (doc.is_object() && doc.contains("request_id") && doc["request_id"].is_string()) {
    sent.request_id = doc["request_id"].get<std::string>();
  } else {
    post_failed(failures, "no request_id in " + res.body());
  }
  if (res.keep_alive()) pool.idle.push_back(std::move(conn));
}

// Sends `count` requests at `rate` per second from the start, each at its own offset.
asio::awaitable<void> offer(std::vector<ConnectionPool>& pools, std::vector<Sent>& sent, double rate,
                            std::atomic<int>& failures, std::atomic<std::size_t>& posted) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  const auto start = Clock::now() + 20ms;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    sent[i].scheduled = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate));
    timer.expires_at(sent[i].scheduled);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    asio::co_spawn(
        ex,
        [&pools, &s = sent[i], &failures, &posted]() -> asio::awaitable<void> {
          co_await post_sign(pools[s.pool], s, failures);
          ++posted;
        },
        asio::detached);
  }
}

// Ed25519 signatures by libsodium; FROST secp256k1 ones (R ‖ z, 65 bytes) by the FROST library.
bool verifies(const std::vector<std::uint8_t>& group_key, const std::string& message_hex, const std::string& signature) {
  const auto sig = bytes_of_hex(signature);
  const auto msg = bytes_of_hex(message_hex);
  if (secp256k1_sweep()) {
    using C = frost::Secp256k1Sha256;
    auto key = C::Point::from_bytes(group_key);
    auto parsed = frost::Signature<C>::from_bytes(sig);
    return key && parsed && frost::verify_signature<C>(msg, parsed.value(), *key);
  }
  return sig.size() == crypto_sign_BYTES && group_key.size() == crypto_sign_PUBLICKEYBYTES &&
         crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), group_key.data()) == 0;
}

bool listed_by_every_member(e2e::Committee& committee, const std::string& wallet_id) {
  for (std::size_t i = 0; i < committee.size(); ++i) {
    auto w = e2e::http("GET", committee[i].api("/wallets"));
    if (w.status != 200 || w.body.find("\"" + wallet_id + "\"") == std::string::npos) return false;
  }
  return true;
}

// A FROST secp256k1 key generation for `wallet_id` over the whole committee, started by `outsider`;
// the group key that the first agent's /ws announced once every member lists the wallet.
std::optional<std::vector<std::uint8_t>> create_secp256k1_wallet(e2e::Committee& committee, e2e::OutsidePeer& outsider,
                                                                 Completions& done, const std::string& wallet_id) {
  namespace topics = tallowmar::network::topics;
  topics::DkgMessage::InitDkg init;
  init.wallet_id = wallet_id;
  init.participants = committee.peer_ids();
  init.threshold = 2;
  init.curve = topics::CurveType::Secp256k1;
  outsider.publish_message(topics::kDkgTopic, topics::DkgMessage{init});
  std::string key;
  const bool made = harness::wait_until(
      [&] {
        {
          std::lock_guard lk(done.m);
          auto it = done.created.find(wallet_id);
          if (it == done.created.end()) return false;
          key = it->second;
        }
        return listed_by_every_member(committee, wallet_id);
      },
      60s);
  if (!made) return std::nullopt;
  return bytes_of_hex(key);
}

// The comma-separated items of the variable `name`, or of `fallback` when it is unset or empty.
std::vector<std::string> env_list(const char* name, const char* fallback = "") {
  const char* text = std::getenv(name);
  const std::string list = text && *text ? text : fallback;
  std::vector<std::string> items;
  for (std::size_t at = 0; at < list.size();) {
    const auto comma = std::min(list.find(',', at), list.size());
    items.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return items;
}

std::vector<double> sweep_rates() {
  std::vector<double> rates;
  for (const auto& item : env_list("TALLOWMAR_BENCH_RATES", "100,250,500,750,1000"))
    if (const double rate = std::atof(item.c_str()); rate > 0) rates.push_back(rate);
  return rates;
}

double sweep_seconds() {
  const char* text = std::getenv("TALLOWMAR_BENCH_SECONDS");
  const double s = text ? std::atof(text) : 0;
  return s > 0 ? s : 4;
}

// TALLOWMAR_BENCH_OVERLOAD ("2,4", the default; "none" for no overload runs): the multiples of the
// knee offered after the sweep.
std::vector<double> overload_factors() {
  std::vector<double> factors;
  for (const auto& item : env_list("TALLOWMAR_BENCH_OVERLOAD", "2,4"))
    if (const double f = std::atof(item.c_str()); f > 0) factors.push_back(f);
  return factors;
}

// "2", "2.5": a factor as a counter name takes it.
std::string fmt_factor(double f) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", f);
  return text;
}

// User and system CPU time a process has used so far (/proc/<pid>/stat), in milliseconds; 0 when
// it cannot be read.
double cpu_ms_of(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char text[1024] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  // The command name may hold spaces and parentheses: fields are counted after its last ')'.
  const char* p = std::strrchr(text, ')');
  if (!p || static_cast<std::size_t>(p - text) >= n) return 0;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double committee_cpu_ms(e2e::Committee& committee) {
  double sum = 0;
  for (std::size_t i = 0; i < committee.size(); ++i)
    if (committee[i].running()) sum += cpu_ms_of(committee[i].agent->pid());
  return sum;
}

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<std::size_t>(CPU_COUNT(&set))
                                                     : std::thread::hardware_concurrency();
}

// The CPUs named by the variable `name` ("0-5", "2,3,6-7"); nothing when it is unset.
std::optional<cpu_set_t> cpu_list(const char* name) {
  const auto items = env_list(name);
  if (items.empty()) return std::nullopt;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const auto& part : items) {
    const auto dash = part.find('-');
    const int first = std::atoi(part.c_str());
    const int last = dash == std::string::npos ? first : std::atoi(part.c_str() + dash + 1);
    for (int c = first; c <= last && c >= 0 && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
  }
  return set;
}

// Moves the calling thread, and what it starts from then on, to `set` (nothing: stays).
bool pin_to(const std::optional<cpu_set_t>& set) { return !set || sched_setaffinity(0, sizeof *set, &*set) == 0; }

void SigningThroughTheApi(benchmark::State& state) {
  e2e::CommitteeOptions options;
  // No fee per signature: the committee's chain is a stand-in, and a fee payment's cost is the
  // chain's, not the agents'. With the network profile's collector every coordinator would read the
  // fee from the stand-in after each signature and log its refusal.
  options.extra_args = {"--fee-collector", "0x0000000000000000000000000000000000000000"};
  if (state.range(0) == 1) {
    const char* baseline = std::getenv("TALLOWMAR_BENCH_BASELINE_AGENT");
    if (!baseline || !*baseline) {
      state.SkipWithError("TALLOWMAR_BENCH_BASELINE_AGENT is not set");
      return;
    }
    options.binary = baseline;
  }
  if (sodium_init() < 0) {
    state.SkipWithError("libsodium did not initialise");
    return;
  }
  // TALLOWMAR_BENCH_AGENT_CPUS and TALLOWMAR_BENCH_DRIVER_CPUS ("0-5", "6,7"): the agents run on
  // the first set (they inherit it when started) and this process on the second from then on.
  // The figures report the cores the kernel granted, not the ones asked for.
  const auto driver_set = cpu_list("TALLOWMAR_BENCH_DRIVER_CPUS");
  if (!pin_to(cpu_list("TALLOWMAR_BENCH_AGENT_CPUS"))) {
    state.SkipWithError("TALLOWMAR_BENCH_AGENT_CPUS: no CPU there that this process may use");
    return;
  }
  const std::size_t agent_cores = usable_cores();
  e2e::Committee committee(options);
  if (!pin_to(driver_set)) {
    state.SkipWithError("TALLOWMAR_BENCH_DRIVER_CPUS: no CPU there that this process may use");
    return;
  }
  const std::size_t driver_cores = driver_set ? usable_cores() : 0;

  // The /ws streams before any wallet: a FROST secp256k1 wallet's group key is read from its
  // `WalletCreated`. The requests go out from one thread and each stream is read on a thread of
  // its own, so that neither a burst of sends nor another agent's stream holds a reader up (an
  // agent drops the events of a reader that falls 4,096 events behind: at 8,000/s offered, one
  // thread reading all three streams beside the agents did).
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread driver([&] { io.run(); });
  Completions done;
  std::vector<std::unique_ptr<WsReader>> readers;
  for (std::size_t i = 0; i < 3; ++i) {
    auto& r = *readers.emplace_back(std::make_unique<WsReader>());
    asio::co_spawn(r.io, read_ws(r, committee[i].api_port, done), asio::detached);
    r.thread = std::thread([&r] {
      // Ahead of the agents when the machine is saturated (root only; elsewhere it stays as it is).
      (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -10);
      r.io.run();
    });
  }
  auto stop_driver = [&] {
    for (auto& r : readers) {
      asio::post(r->io, [&r = *r] {
        r.stopping = true;
        if (r.stream) beast::get_lowest_layer(*r.stream).close();
      });
      r->guard.reset();
    }
    guard.reset();
    driver.join();
    for (auto& r : readers) r->thread.join();
  };
  harness::wait_until([&] { return done.streams_open.load() == 3; }, 10s);

  std::unique_ptr<e2e::OutsidePeer> outsider;
  if (secp256k1_sweep()) {
    outsider = std::make_unique<e2e::OutsidePeer>("/ip4/127.0.0.1/tcp/" + std::to_string(committee[0].p2p_port) +
                                                  "/p2p/" + committee[0].peer_id);
    harness::wait_until([&] { return outsider->connections() > 0 || outsider->failure(); }, 30s);
    if (outsider->failure() || outsider->connections() == 0) {
      stop_driver();
      state.SkipWithError("the outside peer did not join the agents' network");
      return;
    }
  }
  std::vector<std::vector<std::uint8_t>> group_keys;
  for (std::size_t w = 0; w < sweep_wallets(); ++w) {
    std::optional<std::vector<std::uint8_t>> key;
    if (secp256k1_sweep()) {
      // The outside peer's subscription reaches the mesh a moment after it connects: try again
      // if nobody heard the first start.
      for (int attempt = 0; attempt < 3 && !key; ++attempt) key = create_secp256k1_wallet(committee, *outsider, done, wallet_name(w));
    } else if (auto address = committee.create_wallet(wallet_name(w), "ed25519")) {
      key = bytes_of_hex(*address);  // an Ed25519 wallet's address is its group key
    }
    const std::size_t key_size = secp256k1_sweep() ? 33 : crypto_sign_PUBLICKEYBYTES;
    if (!key || key->size() != key_size) {
      stop_driver();
      state.SkipWithError(key ? "the wallet's group key has the wrong size" : "key generation failed");
      return;
    }
    group_keys.push_back(*key);
  }
  // Its part is done: left in the mesh, it would take (and cost the agents) every message.
  outsider.reset();
  const auto& group_key = group_keys[0];

  std::size_t bad_signatures = 0;
  std::size_t missing = 0;

  for (auto _ : state) {
    // One request at a time.
    std::vector<double> to_event, to_get;
    for (int i = 0; i < 30; ++i) {
      const std::string message_hex = "0x" + base::to_hex(std::vector<std::uint8_t>{0x51, static_cast<std::uint8_t>(i)});
      const auto posted = Clock::now();
      auto r = e2e::http("POST", committee[0].api("/sign"), json{{"wallet_id", kWallet}, {"message", message_hex}}.dump());
      auto doc = json::parse(r.body, nullptr, false);
      if (r.status != 200 || !doc.is_object() || !doc.contains("request_id")) {
        ++missing;
        continue;
      }
      const std::string id = doc["request_id"].get<std::string>();
      std::string signature;
      std::optional<Clock::time_point> read_at;
      for (const auto limit = posted + 30s; Clock::now() < limit;) {
        auto got = e2e::http("GET", committee[0].api("/sign/" + id));
        auto j = json::parse(got.body, nullptr, false);
        if (got.status == 200 && j.is_object() && j.value("status", "") == "complete") {
          read_at = Clock::now();
          signature = j.value("signature", "");
          break;
        }
        if (j.is_object() && j.value("status", "") == "failed") break;
        std::this_thread::sleep_for(2ms);
      }
      harness::wait_until([&] { return done.find(id).has_value(); }, 10s);
      auto event = done.find(id);
      if (!read_at || !event) {
        ++missing;
        continue;
      }
      if (!verifies(group_key, message_hex, signature) || event->signature != signature) ++bad_signatures;
      to_get.push_back(ms_between(posted, *read_at));
      to_event.push_back(ms_between(posted, event->at));
    }
    state.counters["single_ws_p50_ms"] = percentile(to_event, 0.5);
    state.counters["single_get_p50_ms"] = percentile(to_get, 0.5);
    const double ws50 = percentile(to_event, 0.5);
    state.counters["single_get_over_ws"] = ws50 > 0 ? percentile(to_get, 0.5) / ws50 : 0;

    // One rate of the open-loop sweep, its figures under "r<tag>_": whether every request completed,
    // and the rate achieved.
    auto run_rate = [&](double rate, const std::string& tag) {
      const std::size_t clients = clients_for(rate);
      std::vector<ConnectionPool> pools(3 * clients);  // agent a, client c: a * clients + c
      for (std::size_t i = 0; i < pools.size(); ++i) {
        const auto port = static_cast<unsigned short>(committee[i / clients].api_port);
        pools[i].endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
        if (clients > 1) pools[i].local = asio::ip::address_v4(0x7f000002u + static_cast<std::uint32_t>(i % clients));
      }
      state.counters["r" + tag + "_clients"] = static_cast<double>(clients);
      std::vector<Sent> sent(static_cast<std::size_t>(rate * sweep_seconds()));
      for (std::size_t i = 0; i < sent.size(); ++i) {
        sent[i].agent = i % 3;
        sent[i].pool = sent[i].agent * clients + (i / 3) % clients;
        sent[i].wallet = (i / 3) % group_keys.size();  // every agent takes requests of every wallet
        sent[i].message_hex = "0x" + base::to_hex(std::vector<std::uint8_t>{
                                         0x52, static_cast<std::uint8_t>(rate / 50), static_cast<std::uint8_t>(i >> 8),
                                         static_cast<std::uint8_t>(i)});
      }
      std::atomic<int> failures{0};
      std::atomic<std::size_t> posted{0};
      const double cpu_before = committee_cpu_ms(committee), driver_cpu_before = cpu_ms_of(getpid());
      // Every pool and the sends run on the driver's one thread.
      asio::co_spawn(io, offer(pools, sent, rate, failures, posted), asio::detached);
      harness::wait_until(
          [&] {
            if (posted.load() < sent.size()) return false;
            return std::all_of(sent.begin(), sent.end(),
                               [&](const Sent& s) { return s.request_id.empty() || done.ended(s.request_id); });
          },
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(sweep_seconds())) + 60s);
      // The sends refer to the pools and to `sent`: none may still be under way when they go.
      if (!harness::wait_until([&] { return posted.load() == sent.size(); }, 60s)) {
        std::fprintf(stderr, "rate %.0f: %zu of %zu POSTs still unanswered after a minute\n", rate,
                     sent.size() - posted.load(), sent.size());
        std::_Exit(1);
      }
      const double cpu_spent = committee_cpu_ms(committee) - cpu_before;
      const double driver_cpu_spent = cpu_ms_of(getpid()) - driver_cpu_before;
      // Nothing of this rate is still running on the driver once the pools go.
      std::promise<void> dropped;
      asio::post(io, [&] {
        pools.clear();
        dropped.set_value();
      });
      dropped.get_future().wait();

      std::vector<double> latencies;
      std::vector<std::string> ids;
      for (const auto& s : sent)
        if (!s.request_id.empty()) ids.push_back(s.request_id);
      Clock::time_point first = Clock::time_point::max(), last = Clock::time_point::min();
      // A request the /ws stream said nothing of (it drops events for a subscriber that falls
      // behind) is asked for on GET /sign/:request_id: a signature found there is checked too.
      std::size_t unheard = 0, unheard_complete = 0, unheard_failed = 0;
      std::map<std::string, std::size_t> unheard_other;  // what GET said of the rest
      for (const auto& s : sent) {
        auto event = s.request_id.empty() ? std::nullopt : done.find(s.request_id);
        if (!event && !s.request_id.empty() && !done.ended(s.request_id)) {
          ++unheard;
          auto got = e2e::http("GET", committee[s.agent].api("/sign/" + s.request_id));
          auto j = json::parse(got.body, nullptr, false);
          if (got.status == 200 && j.is_object() && j.value("status", "") == "complete") {
            ++unheard_complete;
            if (!verifies(group_keys[s.wallet], s.message_hex, j.value("signature", ""))) ++bad_signatures;
          } else if (got.status == 200 && j.is_object() && j.value("status", "") == "failed") {
            ++unheard_failed;
          } else {
            // 404: finished and already pruned (the agent keeps its newest results only).
            ++unheard_other[std::to_string(got.status) + (j.is_object() ? " " + j.value("status", "") : std::string())];
          }
        }
        if (!event) {
          if (!s.refused_at) ++missing;
          continue;
        }
        if (!verifies(group_keys[s.wallet], s.message_hex, event->signature)) ++bad_signatures;
        latencies.push_back(ms_between(s.scheduled, event->at));
        first = std::min(first, s.scheduled);
        last = std::max(last, event->at);
      }
      const double achieved =
          last > first ? static_cast<double>(latencies.size()) / std::chrono::duration<double>(last - first).count() : 0;
      state.counters["r" + tag + "_p50_ms"] = percentile(latencies, 0.5);
      state.counters["r" + tag + "_p99_ms"] = percentile(latencies, 0.99);
      state.counters["r" + tag + "_achieved_per_s"] = achieved;
      // The three agents' CPU over this rate's run, per signature that completed.
      state.counters["r" + tag + "_cpu_ms_per_sig"] =
          latencies.empty() ? 0 : cpu_spent / static_cast<double>(latencies.size());
      // ... and this process's (the driver, the /ws readers, the agents' output readers).
      state.counters["r" + tag + "_driver_cpu_ms_per_sig"] =
          latencies.empty() ? 0 : driver_cpu_spent / static_cast<double>(latencies.size());
      for (const auto& [what, n] : unheard_other)
        std::fprintf(stderr, "rate %s: %zu unheard on /ws, GET /sign/:id: %s\n", tag.c_str(), n, what.c_str());
      // Requests the committee ended with a failure on /ws, by reason (they are among "failed").
      for (const auto& [reason, n] : done.failure_reasons(ids))
        std::fprintf(stderr, "rate %s: %zu failed: %s\n", tag.c_str(), n, reason.c_str());
      // Not completed: refused or failed POSTs, then requests taken but never reported complete.
      state.counters["r" + tag + "_failed"] = static_cast<double>(sent.size() - latencies.size());
      state.counters["r" + tag + "_post_failed"] = static_cast<double>(failures.load());
      state.counters["r" + tag + "_unheard_on_ws"] = static_cast<double>(unheard);
      state.counters["r" + tag + "_unheard_complete"] = static_cast<double>(unheard_complete);
      state.counters["r" + tag + "_unheard_failed"] = static_cast<double>(unheard_failed);
      // Refused at once for capacity (503): how many, how fast the answer came, whether each said
      // when to come back; and what was taken and then lost (no outcome on /ws, none on GET).
      std::vector<double> refusal_ms;
      std::size_t without_retry_after = 0, lost = 0;
      for (const auto& s : sent)
        if (s.refused_at) {
          refusal_ms.push_back(ms_between(s.scheduled, *s.refused_at));
          if (!s.retry_after) ++without_retry_after;
        }
      for (const auto& [what, n] : unheard_other) lost += n;
      state.counters["r" + tag + "_taken"] = static_cast<double>(ids.size());
      state.counters["r" + tag + "_refused"] = static_cast<double>(refusal_ms.size());
      state.counters["r" + tag + "_refused_without_retry_after"] = static_cast<double>(without_retry_after);
      state.counters["r" + tag + "_refusal_p99_ms"] = percentile(refusal_ms, 0.99);
      state.counters["r" + tag + "_lost"] = static_cast<double>(lost);
      // Verified signatures a second: the achieved rate. Those that only GET found (the /ws stream
      // fell behind and was closed) ended at times unknown, maybe after the last one heard, so
      // they are not counted over that window: with any of them the figure is a lower bound, and
      // r<rate>_unheard_complete says how many more were verified.
      state.counters["r" + tag + "_goodput_per_s"] = achieved;
      // With those: a stream closed for lagging is opened again at once, so the ones it missed
      // ended inside the window of those it heard.
      state.counters["r" + tag + "_goodput_with_get_per_s"] =
          last > first ? static_cast<double>(latencies.size() + unheard_complete) /
                             std::chrono::duration<double>(last - first).count()
                       : 0;
      std::this_thread::sleep_for(2s);  // let the committee settle before the next rate
      return std::pair{latencies.size() == sent.size(), achieved};
    };

    // The open-loop sweep.
    double knee = 0, best = 0;
    for (double rate : sweep_rates()) {
      const auto [all_completed, achieved] = run_rate(rate, std::to_string(static_cast<int>(rate)));
      best = std::max(best, achieved);
      if (all_completed && achieved >= 0.95 * rate) knee = std::max(knee, rate);
    }
    // Past the knee (or the most achieved, when no rate was carried): what is refused must be
    // refused at once and what is taken carried, so goodput stays near the knee's. Figures under
    // "r<factor>x_".
    const double base = knee > 0 ? knee : best;
    for (double factor : overload_factors())
      if (base > 0) {
        const std::string tag = fmt_factor(factor) + "x";
        state.counters["r" + tag + "_offered_per_s"] = factor * base;
        run_rate(factor * base, tag);
      }
    state.counters["knee_per_s"] = knee;
    state.counters["best_achieved_per_s"] = best;
  }
  state.counters["ws_reconnects"] = static_cast<double>(done.reconnects.load());
  state.counters["bad_signatures"] = static_cast<double>(bad_signatures);
  state.counters["missing"] = static_cast<double>(missing);
  state.counters["cores"] = static_cast<double>(agent_cores);  // the agents'; the driver shares them unless pinned
  state.counters["driver_cores"] = static_cast<double>(driver_cores);
  state.counters["wallets"] = static_cast<double>(group_keys.size());
  state.counters["secp256k1"] = secp256k1_sweep() ? 1 : 0;

  stop_driver();
  if (bad_signatures > 0) state.SkipWithError("a signature did not verify");
}
BENCHMARK(SigningThroughTheApi)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
