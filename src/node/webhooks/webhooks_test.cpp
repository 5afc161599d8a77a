// Webhook delivery: which callback URLs are refused before anything is sent (a receiver counts
// every connection it accepts), what an accepted one receives, and the callback-map bookkeeping.
#include "src/node/webhooks/webhooks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "libs/base/log_text.h"
#include "libs/base/test_log.h"

namespace wh = tallowmar::node::webhooks;
namespace rest = tallowmar::api::rest;
using namespace std::chrono_literals;

namespace {

// A loopback HTTP/1.1 receiver: counts accepted connections, keeps each request's head and body,
// answers every request with one fixed response (or, as a black hole, never answers).
class Receiver {
 public:
  // keep_open: after the response the connection stays open (a body that never ends).
  explicit Receiver(std::string response, bool black_hole = false, bool keep_open = false)
      : response_(std::move(response)), black_hole_(black_hole), keep_open_(keep_open) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 128);
    thread_ = std::thread([this] { serve(); });
  }
  ~Receiver() {
    stop_ = true;
    thread_.join();
    for (int c : held_) close(c);
    close(fd_);
  }
  static std::string reply(int status, std::string_view reason, std::string extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n" + extra_headers +
           "Content-Length: 2\r\nConnection: close\r\n\r\nok";
  }

  std::uint16_t port() const { return port_; }
  std::size_t connections() const { return connections_.load(); }
  std::vector<std::string> requests() const {
    std::lock_guard lk(m_);
    return requests_;
  }
  // Waits (bounded) until `n` requests have been read in full.
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit = 20s) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (requests().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool wait_connections(std::size_t n, std::chrono::milliseconds limit = 20s) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (connections() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      if (black_hole_) {
        held_.push_back(c);
        continue;
      }
      std::string req = read_request(c);
      {
        std::lock_guard lk(m_);
        requests_.push_back(req);
      }
      (void)!write(c, response_.data(), response_.size());
      if (keep_open_) held_.push_back(c);
      else close(c);
    }
  }
  static std::string read_request(int c) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      auto head_end = buf.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        auto cl = buf.find("Content-Length: ");
        std::size_t want = cl == std::string::npos ? 0 : std::stoul(buf.substr(cl + 16));
        if (buf.size() >= head_end + 4 + want) return buf;
      }
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return buf;
      ssize_t n = read(c, chunk, sizeof chunk);
      if (n <= 0) return buf;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::string response_;
  bool black_hole_;
  bool keep_open_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex m_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
  std::thread thread_;
};

std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

wh::Delivery delivery(std::string url, bool from_loopback, std::string result = "ab01") {
  return wh::Delivery{.request_id = "req-1", .url = std::move(url), .from_loopback = from_loopback,
                      .wallet_id = "wallet-1", .result = std::move(result)};
}

wh::WebhookPolicy policy(std::uint16_t own_api_port = 1) {
  wh::WebhookPolicy p;
  p.own_api_port = own_api_port;
  p.timeout = 5s;
  return p;
}

// ---- what is refused --------------------------------------------------------------------------

struct RefusedCase {
  const char* url;  // "{port}" is replaced by the receiver's port
  const char* why;  // expected in the refusal text
};

// A remote caller's callback aimed, one way or another, at this host's loopback receiver.
constexpr RefusedCase kRemoteLoopbackForms[] = {
    {"http://127.0.0.1:{port}/hook", "loopback"},
    {"https://127.0.0.1:{port}/hook", "loopback"},
    {"http://127.9.8.7:{port}/", "loopback"},                    // all of 127/8
    {"http://2130706433:{port}/", "loopback"},                   // decimal IPv4
    {"http://0x7f000001:{port}/", "loopback"},                   // hex IPv4
    {"http://0x7f.1:{port}/", "loopback"},                       // hex, short form
    {"http://0177.0.0.1:{port}/", "loopback"},                   // octal first part
    {"http://127.1:{port}/", "loopback"},                        // two-part form
    {"http://[::1]:{port}/", "loopback"},
    {"http://[::ffff:127.0.0.1]:{port}/", "private or reserved"},  // IPv4-mapped IPv6
    {"http://[::ffff:7f00:1]:{port}/", "private or reserved"},     // the same, hex groups
    {"http://[::127.0.0.1]:{port}/", "private or reserved"},       // IPv4-compatible IPv6
    {"http://localhost:{port}/", "loopback"},                    // a name resolving to 127.0.0.1
    {"http://LocalHost:{port}/", "loopback"},                    // case
    {"http://localhost.:{port}/", ""},  // trailing dot: refused as loopback, or as unresolvable
    {"http://evil.example@127.0.0.1:{port}/", "loopback"},       // userinfo in front of the host
    {"http://user:pw@localhost:{port}/x?token=1", "loopback"},
    {"http://0.0.0.0:{port}/", "private or reserved"},           // reaches local listeners on Linux
    {"http://0:{port}/", "private or reserved"},
    {"http://[::]:{port}/", "private or reserved"},
    {"http://[::ffff:0.0.0.0]:{port}/", "private or reserved"},
    {"http://[64:ff9b::7f00:1]:{port}/", "private or reserved"},   // NAT64 wrapping 127.0.0.1
    {"http://[2002:7f00:1::]:{port}/", "private or reserved"},     // 6to4 wrapping 127.0.0.1
};

// Schemes other than http and https, each aimed at the receiver.
constexpr RefusedCase kSchemes[] = {
    {"ftp://127.0.0.1:{port}/", "scheme"},     {"gopher://127.0.0.1:{port}/", "scheme"},
    {"dict://127.0.0.1:{port}/", "scheme"},    {"file:///etc/passwd", "scheme"},
    {"telnet://127.0.0.1:{port}/", "scheme"},  {"ws://127.0.0.1:{port}/", ""},
    {"javascript:alert(1)", ""},               {"127.0.0.1:{port}", ""},
    {"not a url", ""},                         {"", ""},
};

std::string with_port(std::string url, std::uint16_t port) {
  auto at = url.find("{port}");
  if (at != std::string::npos) url.replace(at, 6, std::to_string(port));
  return url;
}

TEST(WebhookTargets, RemoteCallersNeverReachThisHost) {
  Receiver rx(Receiver::reply(200, "OK"));
  base::testing::LogCapture log("node::webhooks");
  for (const auto& c : kRemoteLoopbackForms) {
    std::string url = with_port(c.url, rx.port());
    SCOPED_TRACE(url);
    auto r = wh::deliver_now(delivery(url, /*from_loopback=*/false), policy());
    ASSERT_FALSE(r) << "sent, status " << r.value();
    EXPECT_NE(r.error().find(c.why), std::string::npos) << r.error();
  }
  for (const auto& c : kSchemes) {
    std::string url = with_port(c.url, rx.port());
    SCOPED_TRACE(url);
    for (bool loopback : {false, true}) {
      auto r = wh::deliver_now(delivery(url, loopback), policy());
      ASSERT_FALSE(r) << "sent, status " << r.value();
      EXPECT_NE(r.error().find(c.why), std::string::npos) << r.error();
    }
  }
  EXPECT_EQ(rx.connections(), 0u);
  // The refusals are logged with what may be shown of the URL: no user, password or query.
  EXPECT_TRUE(log.contains("Webhook callback failed for http://localhost:" + std::to_string(rx.port()) + "/x:"))
      << log.dump();
  EXPECT_FALSE(log.contains("token=1")) << log.dump();
  EXPECT_FALSE(log.contains("pw@")) << log.dump();
}

// Private, shared, link-local, benchmark and multicast addresses are refused without any attempt
// (nothing here is dialled: each fails the check before a socket exists).
TEST(WebhookTargets, PrivateAndReservedAddressesAreRefused) {
  constexpr const char* kUrls[] = {
      "https://10.0.0.5/",           "https://172.20.1.1/",         "https://192.168.1.1/",
      "https://169.254.169.254/",    "https://100.64.0.1/",         "https://198.18.0.1/",
      "https://224.0.0.1/",          "https://255.255.255.255/",    "https://240.0.0.1/",
      "https://[fc00::1]/",          "https://[fd12:3456::1]/",     "https://[fe80::1]/",
      "https://[ff02::1]/",          "https://[::ffff:10.0.0.1]/",  "https://[::ffff:192.168.0.1]/",
      "https://[::ffff:169.254.169.254]/", "https://[fec0::1]/",   "https://0x0a000001/",
      "https://[64:ff9b:1::a00:1]/",
  };
  for (const char* url : kUrls) {
    for (bool loopback : {false, true}) {
      auto t = wh::check_target(url, loopback, policy());
      EXPECT_FALSE(t) << url << " passed, pin " << t.value().pin;
      if (!t) {
        EXPECT_NE(t.error().find("private or reserved"), std::string::npos) << url << ": " << t.error();
      }
    }
  }
}

TEST(WebhookTargets, EveryResolvedAddressIsCheckedAndTheAnswerIsPinned) {
  auto p = policy(8080);
  p.resolve = [](const std::string& host) -> base::Result<std::vector<wh::IpAddress>> {
    if (host == "hooks.example.com") return std::vector{*wh::IpAddress::parse("93.184.216.34"), *wh::IpAddress::parse("2606:2800:220:1::7")};
    if (host == "mixed.example.com") return std::vector{*wh::IpAddress::parse("93.184.216.34"), *wh::IpAddress::parse("10.1.2.3")};
    if (host == "xn--bcher-kva.example") return std::vector{*wh::IpAddress::parse("93.184.216.35")};
    return base::Error{"cannot resolve host: unknown"};
  };
  auto ok = wh::check_target("https://Hooks.Example.COM/cb?token=secret", false, p);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->pin, "hooks.example.com:443:93.184.216.34,[2606:2800:220:1::7]");
  EXPECT_EQ(ok->log_url, "https://hooks.example.com:443/cb");
  EXPECT_EQ(ok->port, 443);

  // One private answer among public ones is enough to refuse: the connection could take it.
  auto mixed = wh::check_target("https://mixed.example.com/", false, p);
  ASSERT_FALSE(mixed);
  EXPECT_NE(mixed.error().find("10.1.2.3"), std::string::npos) << mixed.error();

  // A name is checked in the form the connection looks up: an internationalised one must come in
  // its xn-- form (the raw form would be converted again by the connection, unchecked).
  auto idn = wh::check_target("https://bücher.example/x", false, p);
  ASSERT_FALSE(idn);
  EXPECT_NE(idn.error().find("xn--"), std::string::npos) << idn.error();
  auto ace = wh::check_target("https://xn--bcher-kva.example/x", false, p);
  ASSERT_TRUE(ace) << ace.error();
  EXPECT_EQ(ace->pin, "xn--bcher-kva.example:443:93.184.216.35");

  auto unknown = wh::check_target("https://nowhere.example/", false, p);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("cannot resolve"), std::string::npos);

  // The same public name on the agent's own API port is fine: only this host's API is refused.
  EXPECT_TRUE(wh::check_target("https://hooks.example.com:8080/", false, p));
}

// Node's WHATWG URL parser as the oracle: whenever delivery takes a URL's host as an address, it is
// the address a WHATWG reading of the same URL names, so no spelling of a host means one thing to
// the check and another to the connection.
TEST(WebhookTargets, NumericHostsMeanWhatAWhatwgParserSays) {
  constexpr const char* kUrls[] = {
      "http://0x7f.1:9/",         "http://2130706433:9/",  "http://0177.0.0.1:9/",   "http://127.1:9/",
      "http://0x7f000001:9/",     "http://127.0.1:9/",     "http://0x7F.0.0.1:9/",   "http://017700000001:9/",
      "http://127.0.0.1.:9/",     "http://[::1]:9/",       "http://[0:0::1]:9/",     "http://%31%32%37.0.0.1:9/",
      "http://0x7f.0x0.0x0.0x1:9/", "http://127.000.000.001:9/", "http://1.2.3.4:9/",  "http://0xffffffff:9/",
  };
  std::string cmd = std::string(NODE_PROGRAM) +
                    " -e 'for (const u of process.argv.slice(1)) { try { console.log(new URL(u).hostname) } "
                    "catch { console.log(\"!\") } }'";
  for (const char* u : kUrls) cmd += std::string(" '") + u + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> whatwg;
  char line[512];
  while (fgets(line, sizeof line, pipe)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    whatwg.push_back(l);
  }
  ASSERT_EQ(pclose(pipe), 0);
  ASSERT_EQ(whatwg.size(), std::size(kUrls));

  auto p = policy();
  p.resolve = [](const std::string&) -> base::Result<std::vector<wh::IpAddress>> {
    return base::Error{"cannot resolve host: names are not looked up here"};
  };
  std::size_t literal = 0;
  for (std::size_t i = 0; i < std::size(kUrls); ++i) {
    SCOPED_TRACE(kUrls[i]);
    auto t = wh::check_target(kUrls[i], /*from_loopback=*/true, p);
    if (!t) continue;  // refused (or a name that did not resolve): nothing is sent, nothing to compare
    ASSERT_EQ(t->addresses.size(), 1u);
    auto oracle = wh::IpAddress::parse(whatwg[i]);
    ASSERT_TRUE(oracle) << "WHATWG reads a name: " << whatwg[i];
    EXPECT_EQ(t->addresses[0].text(), oracle->text());
    ++literal;
  }
  EXPECT_GE(literal, 10u);  // the numeric forms are read as addresses, not refused wholesale
}

TEST(WebhookTargets, AddressClassesAgreeWithTheirRanges) {
  struct Row {
    const char* address;
    wh::AddressClass cls;
  };
  constexpr Row kRows[] = {
      {"8.8.8.8", wh::AddressClass::Public},        {"172.32.0.1", wh::AddressClass::Public},
      {"172.15.255.255", wh::AddressClass::Public}, {"100.128.0.1", wh::AddressClass::Public},
      {"198.20.0.1", wh::AddressClass::Public},     {"169.253.1.1", wh::AddressClass::Public},
      {"2606:4700::1111", wh::AddressClass::Public}, {"::ffff:8.8.8.8", wh::AddressClass::Public},  {"203.0.113.5", wh::AddressClass::Denied},
      {"2002:0808:0808::1", wh::AddressClass::Denied},  // 6to4 is refused whatever it wraps
      {"127.0.0.1", wh::AddressClass::Loopback},    {"127.255.255.254", wh::AddressClass::Loopback},
      {"::1", wh::AddressClass::Loopback},          {"::ffff:127.0.0.2", wh::AddressClass::Denied},
      {"0.0.0.0", wh::AddressClass::Denied},        {"0.1.2.3", wh::AddressClass::Denied},
      {"10.255.0.1", wh::AddressClass::Denied},     {"172.31.255.255", wh::AddressClass::Denied},
      {"192.168.0.1", wh::AddressClass::Denied},    {"100.127.255.255", wh::AddressClass::Denied},
      {"169.254.0.1", wh::AddressClass::Denied},    {"198.19.255.255", wh::AddressClass::Denied},
      {"239.255.255.250", wh::AddressClass::Denied}, {"::", wh::AddressClass::Denied},
      {"fdff::1", wh::AddressClass::Denied},        {"febf::1", wh::AddressClass::Denied},
      {"ff05::2", wh::AddressClass::Denied},        {"::10.0.0.1", wh::AddressClass::Denied},
      {"64:ff9b::a9fe:a9fe", wh::AddressClass::Denied},
  };
  for (const auto& r : kRows) {
    auto a = wh::IpAddress::parse(r.address);
    ASSERT_TRUE(a) << r.address;
    EXPECT_EQ(wh::classify(*a), r.cls) << r.address;
  }
}

// ---- what is sent ---------------------------------------------------------------------------

TEST(WebhookDelivery, LoopbackCallerGetsTheExactBody) {
  Receiver rx(Receiver::reply(200, "OK"));
  base::testing::LogCapture log("node::webhooks");
  std::string base = "http://127.0.0.1:" + std::to_string(rx.port());

  auto complete = wh::deliver_now(delivery(base + "/hook?token=secret", true, "00ff"), policy());
  ASSERT_TRUE(complete) << complete.error();
  EXPECT_EQ(complete.value(), 200);
  auto failed = wh::deliver_now(delivery("http://localhost:" + std::to_string(rx.port()) + "/f", true,
                                         "FAILED:timeout \"waiting\"\nfor shares"),
                                policy());
  ASSERT_TRUE(failed) << failed.error();
  auto short_failed = wh::deliver_now(delivery(base + "/s", true, "FAILED"), policy());
  ASSERT_TRUE(short_failed) << short_failed.error();

  ASSERT_TRUE(rx.wait_requests(3));
  auto reqs = rx.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(reqs[0].starts_with("POST /hook?token=secret HTTP/1.1\r\n")) << reqs[0];
  EXPECT_NE(reqs[0].find("Content-Type: application/json\r\n"), std::string::npos) << reqs[0];
  EXPECT_EQ(body_of(reqs[0]),
            R"({"error":null,"request_id":"req-1","signature":"00ff","status":"complete","wallet_id":"wallet-1"})");
  EXPECT_EQ(body_of(reqs[1]),
            R"({"error":"timeout \"waiting\"\nfor shares","request_id":"req-1","signature":null,"status":"failed","wallet_id":"wallet-1"})");
  // "FAILED" without the colon is not a failure marker: it is passed on as the result.
  EXPECT_EQ(body_of(reqs[2]),
            R"({"error":null,"request_id":"req-1","signature":"FAILED","status":"complete","wallet_id":"wallet-1"})");

  EXPECT_TRUE(log.contains("info Webhook callback sent to " + base + "/hook — status=200 OK")) << log.dump();
  EXPECT_FALSE(log.contains("secret")) << log.dump();
}

TEST(WebhookDelivery, ErrorStatusIsSentOnceAndRedirectsAreNotFollowed) {
  Receiver elsewhere(Receiver::reply(200, "OK"));
  Receiver redirecting(Receiver::reply(
      302, "Found", "Location: http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/next\r\n"));
  Receiver failing(Receiver::reply(500, "Internal Server Error"));
  base::testing::LogCapture log("node::webhooks");

  auto r = wh::deliver_now(delivery("http://127.0.0.1:" + std::to_string(redirecting.port()) + "/", true), policy());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), 302);
  auto f = wh::deliver_now(delivery("http://127.0.0.1:" + std::to_string(failing.port()) + "/", true), policy());
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f.value(), 500);

  EXPECT_EQ(redirecting.connections(), 1u);
  EXPECT_EQ(failing.connections(), 1u);
  EXPECT_EQ(elsewhere.connections(), 0u);
  EXPECT_TRUE(log.contains("status=500 Internal Server Error")) << log.dump();
  EXPECT_TRUE(log.contains("status=302 Found")) << log.dump();
}

TEST(WebhookDelivery, AReceiverThatNeverEndsItsBodyDoesNotHoldTheWorker) {
  // Headers, then a body that would take far longer than the test's own limit to arrive.
  Receiver endless("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n" + std::string(64 * 1024, 'x'),
                   /*black_hole=*/false, /*keep_open=*/true);
  auto p = policy();
  p.timeout = 60s;
  auto r = wh::deliver_now(delivery("http://127.0.0.1:" + std::to_string(endless.port()) + "/", true), p);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), 200);
}

TEST(WebhookDelivery, NeverTheAgentsOwnApiPortEvenForLoopbackCallers) {
  Receiver api(Receiver::reply(200, "OK"));
  for (std::string host : {"127.0.0.1", "localhost", "127.1", "2130706433", "[::1]"}) {
    std::string url = "http://" + host + ":" + std::to_string(api.port()) + "/shutdown";
    auto r = wh::deliver_now(delivery(url, true), policy(api.port()));
    ASSERT_FALSE(r) << url;
    EXPECT_NE(r.error().find("own API"), std::string::npos) << url << ": " << r.error();
  }
  EXPECT_EQ(api.connections(), 0u);
}

TEST(WebhookDelivery, ANameIsConnectedToTheAddressItWasCheckedAs) {
  // "hooks.test" exists only in this resolver: reaching the receiver proves the pinned answer was
  // used and curl did not look the name up again.
  Receiver rx(Receiver::reply(204, "No Content"));
  auto p = policy();
  p.resolve = [](const std::string& host) -> base::Result<std::vector<wh::IpAddress>> {
    if (host == "hooks.test") return std::vector{*wh::IpAddress::parse("127.0.0.1")};
    return base::Error{"cannot resolve host: unknown"};
  };
  std::string url = "http://hooks.test:" + std::to_string(rx.port()) + "/cb";
  auto remote = wh::deliver_now(delivery(url, false), p);
  EXPECT_FALSE(remote);
  auto local = wh::deliver_now(delivery(url, true), p);
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local.value(), 204);
  EXPECT_EQ(rx.connections(), 1u);
}

TEST(WebhookDelivery, UnreachableReceiverCostsOneWarning) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);  // nothing listens there now
  base::testing::LogCapture log("node::webhooks");
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  auto r = wh::deliver_now(delivery(url, true), policy());
  ASSERT_FALSE(r);
  EXPECT_TRUE(log.contains("warning Webhook callback failed for " + url + ":")) << log.dump();
}

// ---- the callback map --------------------------------------------------------------------------

TEST(WebhookTick, TakesFinishedResultsOnceAndExpiresStaleCallbacks) {
  rest::SharedState s;
  auto now = std::chrono::steady_clock::now();
  auto cb = [&](std::string url, bool loopback, std::chrono::seconds age) {
    return rest::CallbackEntry{.url = std::move(url), .from_loopback = loopback, .registered_at = now - age};
  };
  s.callback_urls["done"] = cb("https://a.example/1", false, 5s);
  s.callback_urls["done"].client = rest::client_key(boost::asio::ip::make_address("10.0.0.7"));
  s.callback_urls["failed"] = cb("http://localhost:9/2", true, 5s);
  s.callback_urls["pending"] = cb("https://a.example/3", false, 5s);
  s.callback_urls["unknown"] = cb("https://a.example/4", false, 5s);
  s.callback_urls["stale"] = cb("https://a.example/5", false, wh::kCallbackTtl + 1s);
  s.callback_urls["stale-done"] = cb("https://a.example/6", false, wh::kCallbackTtl + 1s);
  s.signing_results["done"] = {"w1", "abcd"};
  s.signing_results["failed"] = {"w2", "FAILED:no quorum"};
  s.signing_results["pending"] = {"w3", ""};
  s.signing_results["stale"] = {"w4", ""};
  s.signing_results["stale-done"] = {"w5", "beef"};

  auto due = wh::take_due(s, now);
  std::map<std::string, wh::Delivery> by_id;
  for (auto& d : due) by_id[d.request_id] = d;
  ASSERT_EQ(by_id.size(), 3u);
  EXPECT_EQ(by_id["done"].url, "https://a.example/1");
  EXPECT_EQ(by_id["done"].wallet_id, "w1");
  EXPECT_EQ(by_id["done"].result, "abcd");
  EXPECT_FALSE(by_id["done"].from_loopback);
  EXPECT_EQ(by_id["done"].client, rest::client_key(boost::asio::ip::make_address("10.0.0.7")));
  EXPECT_TRUE(by_id["failed"].from_loopback);
  EXPECT_EQ(by_id["failed"].result, "FAILED:no quorum");
  EXPECT_EQ(by_id["stale-done"].result, "beef");  // a result that arrived late is still delivered

  // Pending and not-yet-known requests wait; the stale pending one is gone; results stay readable.
  // The failure's callback waits too, for a completion that may still replace it.
  EXPECT_EQ(s.callback_urls.size(), 3u);
  EXPECT_TRUE(s.callback_urls.contains("pending"));
  EXPECT_TRUE(s.callback_urls.contains("unknown"));
  EXPECT_TRUE(s.callback_urls.contains("failed"));
  EXPECT_EQ(s.signing_results.size(), 5u);
  EXPECT_TRUE(wh::take_due(s, now).empty());  // a second tick sends nothing

  s.signing_results["pending"] = {"w3", "0123"};
  auto later = wh::take_due(s, now + 1s);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].request_id, "pending");
}

// An ECDSA member that failed for want of a presignature can still combine within the time-out:
// the receiver that was told "failed" is told the completion too, once; a failure that stays one
// is posted once and its callback goes quietly at the end of its life.
TEST(WebhookTick, ACompletionThatReplacesAPostedFailureIsPostedOnce) {
  base::testing::LogCapture log({"", "node::webhooks"}, spdlog::level::warn);
  rest::SharedState s;
  auto now = std::chrono::steady_clock::now();
  for (auto id : {"late", "lost"}) {
    s.callback_urls[id] = rest::CallbackEntry{.url = std::string("https://a.example/") + id, .registered_at = now};
    s.signing_results[id] = {"w1", "FAILED:No pre-computed presignatures available."};
  }
  auto first = wh::take_due(s, now);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(wh::take_due(s, now + 1s).empty());

  s.signing_results["late"] = {"w1", "abcd"};
  auto completion = wh::take_due(s, now + 2s);
  ASSERT_EQ(completion.size(), 1u);
  EXPECT_EQ(completion[0].request_id, "late");
  EXPECT_EQ(completion[0].result, "abcd");
  EXPECT_EQ(nlohmann::json::parse(wh::webhook_body(completion[0]))["status"], "complete");
  EXPECT_TRUE(wh::take_due(s, now + 3s).empty());
  EXPECT_FALSE(s.callback_urls.contains("late"));

  EXPECT_TRUE(wh::take_due(s, now + wh::kCallbackTtl + 1s).empty());
  EXPECT_TRUE(s.callback_urls.empty());
  EXPECT_EQ(log.count("Dropped"), 0u) << log.dump();
}

// ---- the dispatcher -------------------------------------------------------------------------

TEST(WebhookDispatcher, DeliversEverySubmittedCallback) {
  Receiver rx(Receiver::reply(200, "OK"));
  {
    wh::Dispatcher d(policy(), /*workers=*/4);
    std::vector<wh::Delivery> batch;
    for (int i = 0; i < 40; ++i) {
      auto one = delivery("http://127.0.0.1:" + std::to_string(rx.port()) + "/n" + std::to_string(i), true);
      one.request_id = "r" + std::to_string(i);
      batch.push_back(std::move(one));
    }
    batch.push_back(delivery("http://10.0.0.1/", false));  // refused; must not stop the others
    d.submit(std::move(batch));
    ASSERT_TRUE(rx.wait_requests(40));
  }
  std::set<std::string> ids;
  for (const auto& r : rx.requests()) {
    auto j = nlohmann::json::parse(body_of(r));
    ids.insert(j["request_id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 40u);
  EXPECT_EQ(rx.connections(), 40u);
}

TEST(WebhookDispatcher, TickPostsEachFinishedResultOnce) {
  Receiver rx(Receiver::reply(200, "OK"));
  auto cell = rest::make_shared_state();
  std::string url = "http://127.0.0.1:" + std::to_string(rx.port()) + "/tick";
  cell->state.callback_urls["a"] = rest::CallbackEntry{.url = url, .from_loopback = true};
  cell->state.callback_urls["b"] = rest::CallbackEntry{.url = url, .from_loopback = true};
  cell->state.signing_results["a"] = {"w", "FAILED:quorum lost"};
  cell->state.signing_results["b"] = {"w", ""};
  wh::Dispatcher d(policy(), 2);
  EXPECT_EQ(wh::run_tick(*cell, d), 1u);
  EXPECT_EQ(wh::run_tick(*cell, d), 0u);
  ASSERT_TRUE(rx.wait_requests(1));
  cell->state.signing_results["b"] = {"w", "beef"};
  EXPECT_EQ(wh::run_tick(*cell, d), 1u);
  ASSERT_TRUE(rx.wait_requests(2));
  // The completion's callback is gone; the failure's waits for a completion that may replace it.
  EXPECT_EQ(cell->state.callback_urls.size(), 1u);
  EXPECT_TRUE(cell->state.callback_urls.contains("a"));
  auto reqs = rx.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(body_of(reqs[0]).find(R"("error":"quorum lost")"), std::string::npos) << reqs[0];
  EXPECT_NE(body_of(reqs[1]).find(R"("signature":"beef")"), std::string::npos) << reqs[1];
}

TEST(WebhookDispatcher, ShutdownLetsQueuedCallbacksGoOut) {
  Receiver rx(Receiver::reply(200, "OK"));
  {
    wh::Dispatcher d(policy(), 1);
    for (int i = 0; i < 20; ++i) d.submit(delivery("http://127.0.0.1:" + std::to_string(rx.port()) + "/q", true));
  }  // destroyed at once, with most of them still queued
  EXPECT_EQ(rx.requests().size(), 20u);
}

TEST(WebhookDispatcher, ShutdownAbortsAHungReceiver) {
  Receiver hole("", /*black_hole=*/true);
  auto p = policy();
  p.timeout = 60s;  // far beyond the test's own limit: only the abort can end the POST
  p.shutdown_grace = 100ms;
  auto d = std::make_unique<wh::Dispatcher>(p, 1);
  d->submit(delivery("http://127.0.0.1:" + std::to_string(hole.port()) + "/", true));
  d->submit(delivery("http://127.0.0.1:" + std::to_string(hole.port()) + "/queued", true));
  ASSERT_TRUE(hole.wait_connections(1));
  EXPECT_EQ(d->pending(), 2u);
  d.reset();  // returns once the worker has given up the POST
  EXPECT_EQ(hole.connections(), 1u);
}

// Stands in for the POST: records what each client was sent, in order, and holds the deliveries
// of the clients it hangs, as a receiver that never answers would, until released or aborted.
class FakeSender {
 public:
  wh::Dispatcher::Sender sender() {
    return [this](const wh::Delivery& d, const std::atomic<bool>& abort) { send(d, abort); };
  }
  void hang(const rest::ClientKey& client) {
    std::lock_guard lk(m_);
    hung_.insert(client);
  }
  void release() {
    std::lock_guard lk(m_);
    hung_.clear();
    cv_.notify_all();
  }
  // Bounded waits: the limits only keep a broken dispatcher from hanging the test.
  bool wait_sent(const rest::ClientKey& client, std::size_t n) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, 60s, [&] { return sent_[client] >= n; });
  }
  bool wait_hanging(std::size_t n) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, 60s, [&] { return hanging_ >= n; });
  }
  std::size_t sent(const rest::ClientKey& client) {
    std::lock_guard lk(m_);
    return sent_[client];
  }
  std::size_t hanging() {
    std::lock_guard lk(m_);
    return hanging_;
  }
  std::vector<std::string> order() {
    std::lock_guard lk(m_);
    return order_;
  }

 private:
  void send(const wh::Delivery& d, const std::atomic<bool>& abort) {
    std::unique_lock lk(m_);
    if (hung_.contains(d.client)) {
      ++hanging_;
      cv_.notify_all();
      while (hung_.contains(d.client) && !abort) cv_.wait_for(lk, 10ms);
      --hanging_;
    }
    ++sent_[d.client];
    order_.push_back(d.request_id);
    cv_.notify_all();
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::set<rest::ClientKey> hung_;
  std::map<rest::ClientKey, std::size_t> sent_;
  std::size_t hanging_ = 0;
  std::vector<std::string> order_;
};

rest::ClientKey client(std::string_view address) {
  return rest::client_key(boost::asio::ip::make_address(std::string(address)));
}

wh::Delivery from(const rest::ClientKey& who, std::string request_id) {
  return wh::Delivery{.request_id = std::move(request_id), .url = "http://x/", .wallet_id = "w", .result = "ab",
                      .client = who};
}

// A client whose receivers hang holds an eighth of the workers at most. Seven such clients at once
// still leave another client's callbacks, queued behind all of theirs, workers to go out on while
// every one of theirs is still held.
TEST(WebhookDispatcher, ClientsWhoseReceiversHangDoNotDelayAnothersCallbacks) {
  FakeSender fake;
  constexpr std::size_t kTarpits = wh::Dispatcher::kWorkerShares - 1;
  std::vector<rest::ClientKey> tarpits;
  for (std::size_t t = 0; t < kTarpits; ++t) {
    tarpits.push_back(client("10.0.0." + std::to_string(t + 1)));
    fake.hang(tarpits.back());
  }
  const auto other = client("10.0.1.1");
  wh::Dispatcher d(policy(), wh::Dispatcher::kDefaultWorkers, fake.sender());
  EXPECT_EQ(d.max_busy_per_client(), wh::Dispatcher::kDefaultWorkers / wh::Dispatcher::kWorkerShares);
  for (std::size_t t = 0; t < kTarpits; ++t) {
    std::vector<wh::Delivery> batch;
    for (int i = 0; i < 100; ++i) batch.push_back(from(tarpits[t], "t" + std::to_string(t) + "-" + std::to_string(i)));
    d.submit(std::move(batch));
  }
  ASSERT_TRUE(fake.wait_hanging(kTarpits * d.max_busy_per_client()));
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(d.submit(from(other, "o" + std::to_string(i))));

  ASSERT_TRUE(fake.wait_sent(other, 20));
  EXPECT_EQ(fake.hanging(), kTarpits * d.max_busy_per_client());  // never more of theirs at once
  for (const auto& tarpit : tarpits) {
    EXPECT_EQ(fake.sent(tarpit), 0u);
    EXPECT_EQ(d.busy(tarpit), d.max_busy_per_client());
    EXPECT_EQ(d.pending(tarpit), 100u);
  }

  fake.release();
  for (const auto& tarpit : tarpits) ASSERT_TRUE(fake.wait_sent(tarpit, 100));
  EXPECT_EQ(fake.hanging(), 0u);
}

// Clients take turns, each in its own order; a client with nothing waiting leaves the line.
TEST(WebhookDispatcher, ClientsAreServedInTurn) {
  FakeSender fake;
  const auto gate = client("10.0.0.9"), a = client("10.0.0.1"), b = client("10.0.0.2"), c = client("::1");
  fake.hang(gate);
  wh::Dispatcher d(policy(), /*workers=*/1, fake.sender());
  d.submit(from(gate, "g"));
  ASSERT_TRUE(fake.wait_hanging(1));  // the one worker is held: what follows only queues
  d.submit({from(a, "a1"), from(a, "a2"), from(a, "a3"), from(b, "b1"), from(b, "b2"), from(c, "c1")});
  fake.release();
  ASSERT_TRUE(fake.wait_sent(a, 3));
  ASSERT_TRUE(fake.wait_sent(b, 2));
  ASSERT_TRUE(fake.wait_sent(c, 1));
  EXPECT_EQ(fake.order(), (std::vector<std::string>{"g", "a1", "b1", "c1", "a2", "b2", "a3"}));
}

// Each bound refuses the newcomer past it, says so with its figures, and leaves what is queued
// alone: a client past its share does not stop another, and the total holds over all of them.
TEST(WebhookDispatcher, PerClientAndTotalBoundsRefuseTheNewcomer) {
  base::testing::LogCapture log("node::webhooks", spdlog::level::warn);
  FakeSender fake;
  const auto gate = client("10.0.1.1");
  fake.hang(gate);
  wh::Dispatcher d(policy(), /*workers=*/1, fake.sender());
  d.submit(from(gate, "g"));
  ASSERT_TRUE(fake.wait_hanging(1));  // nothing below leaves the queue until the end

  constexpr std::size_t kShare = wh::Dispatcher::kMaxQueuedPerClient;
  static_assert(wh::Dispatcher::kMaxQueued == 8 * kShare);
  auto many = [](const rest::ClientKey& who, std::size_t n) {
    std::vector<wh::Delivery> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(from(who, "r"));
    return out;
  };
  struct Step {
    const char* why;
    std::string address;
    std::size_t submitted;      // one alone goes through the single submit, more as one tick
    std::size_t accepted;
    std::size_t pending_after;  // of that client
    std::size_t total_after;    // queued in all
  } steps[] = {
      {"a client fills its share", "10.0.0.1", kShare, kShare, kShare, kShare},
      {"its next one is refused", "10.0.0.1", 1, 0, kShare, kShare},
      {"past its share in one tick", "10.0.0.1", 5, 0, kShare, kShare},
      {"another client has its own share", "10.0.0.2", 1, 1, 1, kShare + 1},
      {"an IPv4 client's mapped form is the same client", "::ffff:10.0.0.1", 1, 0, kShare, kShare + 1},
      {"a second client fills its share", "10.0.0.2", kShare - 1, kShare - 1, kShare, 2 * kShare},
      {"six more fill theirs", "10.0.0.3", kShare, kShare, kShare, 3 * kShare},
      {"", "10.0.0.4", kShare, kShare, kShare, 4 * kShare},
      {"", "10.0.0.5", kShare, kShare, kShare, 5 * kShare},
      {"", "10.0.0.6", kShare, kShare, kShare, 6 * kShare},
      {"", "10.0.0.7", kShare, kShare, kShare, 7 * kShare},
      {"", "2001:db8::8", kShare, kShare, kShare, 8 * kShare},
      {"a ninth client meets the total", "10.0.0.9", 1, 0, 0, 8 * kShare},
  };
  for (const auto& s : steps) {
    const auto who = client(s.address);
    const std::size_t before = d.pending(who);
    if (s.submitted == 1) {
      EXPECT_EQ(d.submit(from(who, "r")), s.accepted == 1) << s.why << " " << s.address;
    } else {
      d.submit(many(who, s.submitted));
    }
    EXPECT_EQ(d.pending(who) - before, s.accepted) << s.why << " " << s.address;
    EXPECT_EQ(d.pending(who), s.pending_after) << s.why << " " << s.address;
    EXPECT_EQ(d.pending(), s.total_after + 1) << s.why << " " << s.address;  // + the gate's, in flight
  }
  EXPECT_EQ(log.count("client 10.0.0.1 already has 12500 callbacks waiting (at most 12500 per client)"), 3u)
      << log.dump();
  EXPECT_TRUE(log.contains("5 webhook callback(s) refused: client 10.0.0.1")) << log.dump();
  EXPECT_TRUE(log.contains("100000 callbacks already waiting (at most 100000)")) << log.dump();

  fake.release();  // everything taken goes out
  for (const auto& s : steps)
    if (s.pending_after > 0) EXPECT_TRUE(fake.wait_sent(client(s.address), s.pending_after)) << s.address;
  EXPECT_EQ(fake.sent(client("10.0.0.9")), 0u);
}

TEST(LogSafe, EscapesControlCharactersAndCutsOnACharacterBoundary) {
  EXPECT_EQ(base::log_safe("peer\nINFO forged\r\t\x1b[31m\\"), "peer\\nINFO forged\\r\\t\\x1b[31m\\\\");
  EXPECT_EQ(base::log_safe("📡 ok"), "📡 ok");
  EXPECT_EQ(base::log_safe("abcdef", 3), "abc…");
  EXPECT_EQ(base::log_safe("a📡", 3), "a…");  // the 4-byte character is not split
  EXPECT_EQ(base::log_safe(std::string("a\0b", 3)), "a\\x00b");
}

}  // namespace
