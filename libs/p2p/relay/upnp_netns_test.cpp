// Our UPnP service against Debian's miniupnpd as the home router, in network namespaces of the
// test's own: "gw" runs miniupnpd (nftables backend) between a WAN veth towards "wan" and a LAN
// veth towards "lan", where our node runs. The gateway is found by real SSDP multicast on the LAN;
// what is checked is miniupnpd's own state (its lease file, the nftables rules it writes) and a TCP
// connection from the WAN side through the forwarded port. Needs root, ip netns, miniupnpd and nft;
// skipped otherwise.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "libs/p2p/relay/upnp.h"

extern char** environ;

namespace p2p::upnp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Output (stdout and stderr) of a shell command.
std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool enter(const std::string& ns) {
  int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// Runs `f` on a thread of its own inside namespace `ns`; sockets it opens stay there.
template <class F>
auto in_ns(const std::string& ns, F f) {
  std::packaged_task<decltype(f())()> task([&] {
    if (!enter(ns)) throw std::runtime_error("cannot enter " + ns);
    return f();
  });
  auto fut = task.get_future();
  std::thread(std::move(task)).join();
  return fut.get();
}

// A TCP connect from the current namespace that gives up after `limit`: true when it connected.
bool tcp_connects(const std::string& ip, std::uint16_t port, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    ok = ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
         err == 0;
  }
  ::close(fd);
  return ok;
}

// The WAN side has an address miniupnpd takes for public: it refuses private and documentation
// ranges (203.0.113.0/24 included) on its external interface, and our node maps nothing behind a
// gateway without a routable address either. The namespaces have no route out, so 11.0.113.0/24
// never leaves them.
constexpr const char* kExternalIp = "11.0.113.1";
constexpr const char* kWanHostIp = "11.0.113.2";
constexpr const char* kGatewayLanIp = "192.168.77.1";
constexpr const char* kNodeIp = "192.168.77.2";

// The three namespaces, the nftables chains miniupnpd fills, and miniupnpd itself with its
// config, lease file, pid file and log in a temporary directory. `skip` says why it could not be
// set up when the machine lacks something; a set-up fault of ours fails the test instead.
struct Gateway {
  std::string tag = std::to_string(::getpid());
  std::string gw = "tug" + tag, lan = "tul" + tag, wan = "tuw" + tag;
  fs::path dir;
  pid_t daemon = -1;
  std::string skip;
  int http_port = 0;

  Gateway() {
    if (::geteuid() != 0) {
      skip = "needs root (ip netns)";
      return;
    }
    for (const char* tool : {"ip", "nft", "miniupnpd", "ss"})
      if (!sh(std::string("command -v ") + tool)) {
        skip = std::string(tool) + " is not installed (scripts/deps.sh installs miniupnpd-nftables and nftables)";
        return;
      }
    std::string tmpl = (fs::temp_directory_path() / "upnp-gw-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      skip = "no temporary directory";
      return;
    }
    dir = tmpl;
    const std::string ext = "tue" + tag, wanif = "tuv" + tag, gwlan = "tui" + tag, node = "tun" + tag;
    bool ok = sh("ip netns add " + gw) && sh("ip netns add " + lan) && sh("ip netns add " + wan);
    if (!ok) {
      skip = "cannot make network namespaces";
      return;
    }
    ok = sh("ip link add " + ext + " type veth peer name " + wanif) && sh("ip link set " + ext + " netns " + gw) &&
         sh("ip link set " + wanif + " netns " + wan) &&
         sh("ip link add " + gwlan + " type veth peer name " + node) && sh("ip link set " + gwlan + " netns " + gw) &&
         sh("ip link set " + node + " netns " + lan);
    if (!ok) {
      skip = "cannot make veth pairs";
      return;
    }
    for (const auto& n : {gw, lan, wan}) ok = ok && sh("ip -n " + n + " link set lo up");
    ok = ok && sh("ip -n " + gw + " addr add " + kExternalIp + "/24 dev " + ext) && sh("ip -n " + gw + " link set " + ext + " up") &&
         sh("ip -n " + gw + " addr add " + kGatewayLanIp + "/24 dev " + gwlan) && sh("ip -n " + gw + " link set " + gwlan + " up") &&
         sh("ip netns exec " + gw + " sysctl -w net.ipv4.ip_forward=1") &&
         sh("ip -n " + wan + " addr add " + kWanHostIp + "/24 dev " + wanif) && sh("ip -n " + wan + " link set " + wanif + " up") &&
         sh("ip -n " + lan + " addr add " + kNodeIp + "/24 dev " + node) && sh("ip -n " + lan + " link set " + node + " up") &&
         sh("ip -n " + lan + " route add default via " + kGatewayLanIp);  // SSDP goes out this way too
    if (!ok) {
      ADD_FAILURE() << "cannot address the namespaces";
      skip = "set-up failed";
      return;
    }
    // The chains miniupnpd adds its rules to (what Debian's nft_init.sh makes).
    std::ofstream(dir / "init.nft") << R"(table inet filter {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
)";
    auto nft = capture("ip netns exec " + gw + " nft -f " + (dir / "init.nft").string() + " && echo nft-ok");
    if (nft.find("nft-ok") == std::string::npos) {
      skip = "nftables does not work in a network namespace here: " + nft;
      return;
    }
    std::ofstream(dir / "miniupnpd.conf") << "ext_ifname=" << ext << "\nlistening_ip=" << gwlan
                                          << "\nhttp_port=0\nsecure_mode=yes\nenable_natpmp=no\nipv6_disable=yes\n"
                                             "uuid=6b3f9a2e-5c1d-4e8a-9f70-2d4c8b1a0e53\n"
                                          << "lease_file=" << (dir / "upnp.leases").string() << "\n"
                                          << "minissdpdsocket=" << (dir / "minissdpd.sock").string() << "\n"
                                          << "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    start_daemon();
  }

  void start_daemon() {
    auto log = (dir / "miniupnpd.log").string(), conf = (dir / "miniupnpd.conf").string(),
         pid = (dir / "miniupnpd.pid").string();
    std::vector<std::string> args{"ip", "netns", "exec", gw, "miniupnpd", "-f", conf, "-P", pid, "-d"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    int rc = ::posix_spawnp(&daemon, "ip", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      daemon = -1;
      ADD_FAILURE() << "cannot start miniupnpd";
      skip = "set-up failed";
      return;
    }
    // Ready once it serves HTTP and listens for SSDP searches.
    auto end = std::chrono::steady_clock::now() + 10s;
    std::smatch m;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(daemon, &status, WNOHANG) == daemon) {
        daemon = -1;
        ADD_FAILURE() << "miniupnpd exited:\n" << read_text(log);
        skip = "set-up failed";
        return;
      }
      auto text = read_text(log);
      if (std::regex_search(text, m, std::regex("HTTP listening on port ([0-9]+)")) &&
          capture("ip netns exec " + gw + " ss -Hlun sport = :1900").find("1900") != std::string::npos) {
        http_port = std::stoi(m[1]);
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "miniupnpd did not come up:\n" << read_text(log);
    skip = "set-up failed";
  }

  // miniupnpd's lease file: "TCP:<ext port>:<client>:<port>:<expiry>:<description>" lines.
  std::string leases() const { return read_text(dir / "upnp.leases"); }
  std::string nat_rules() const { return capture("ip netns exec " + gw + " nft list chain inet filter prerouting_miniupnpd"); }
  std::string log() const { return read_text(dir / "miniupnpd.log"); }

  ~Gateway() {
    if (daemon > 0) {
      ::kill(daemon, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100 && ::waitpid(daemon, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
      if (::waitpid(daemon, &status, WNOHANG) == 0) {
        ::kill(daemon, SIGKILL);
        ::waitpid(daemon, &status, 0);
      }
    }
    for (const auto& n : {gw, lan, wan}) sh("ip netns del " + n);  // the veths and nft tables go with them
    if (!dir.empty()) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }
};

std::optional<long> lease_expiry(const std::string& leases, std::uint16_t port) {
  std::smatch m;
  auto p = std::to_string(port);
  if (!std::regex_search(leases, m, std::regex("TCP:" + p + ":" + std::string(kNodeIp) + ":" + p + ":([0-9]+):tallowmar-agent")))
    return std::nullopt;
  return std::stol(m[1]);
}

// The production path: SSDP discovery through miniupnpc, the mapping, its renewal at half the
// lease, and the delete when the service stops.
TEST(UpnpMiniupnpd, FindsTheGatewayMapsRenewsAndReleases) {
  Gateway gateway;
  if (!gateway.skip.empty()) GTEST_SKIP() << gateway.skip;

  // Our node's listener in the LAN namespace, on a port of the kernel's choosing.
  asio::io_context io;
  auto acceptor = in_ns(gateway.lan, [&] {
    return asio::ip::tcp::acceptor(io, {asio::ip::make_address(kNodeIp), 0});
  });
  auto port = acceptor.local_endpoint().port();

  // The device calls run on the pool's one thread, moved into the LAN namespace before anything
  // else runs there, so miniupnpc's SSDP and HTTP sockets are the LAN's.
  asio::thread_pool blocking(1);
  std::promise<bool> entered;
  asio::post(blocking, [&] { entered.set_value(enter(gateway.lan)); });
  ASSERT_TRUE(entered.get_future().get());

  Config config;
  config.lease = 10s;  // room for a late renewal on a loaded machine
  config.renew_after_fraction = 0.5;
  config.retry_interval = 1s;
  auto service = Service::create(io.get_executor(), blocking.get_executor(), make_miniupnpc_igd(), config);
  std::vector<std::string> events;
  service->observe([&](const Event& e) {
    if (auto* n = std::get_if<NewExternalAddr>(&e)) events.push_back("new " + n->addr.to_string());
    else if (auto* x = std::get_if<ExpiredExternalAddr>(&e)) events.push_back("expired " + x->addr.to_string());
    else if (auto* g = std::get_if<GatewayNotFound>(&e)) events.push_back("no gateway: " + g->error);
    else events.push_back("not routable " + std::get<NonRoutableGateway>(e).external_ip.to_string());
  });
  service->set_listen_addrs({Multiaddr::parse("/ip4/" + std::string(kNodeIp) + "/tcp/" + std::to_string(port)).value()});
  service->start();
  auto run_until = [&](auto done, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      io.restart();  // idle between the pool's posts
      io.run_for(20ms);
    }
    return done();
  };

  const std::string mapped = "/ip4/" + std::string(kExternalIp) + "/tcp/" + std::to_string(port);
  ASSERT_TRUE(run_until([&] { return !events.empty(); }, 15s)) << gateway.log();
  EXPECT_EQ(events, std::vector<std::string>{"new " + mapped}) << gateway.log();

  // The router holds the mapping for our LAN address, under our description, and forwards.
  auto first = lease_expiry(gateway.leases(), port);
  ASSERT_TRUE(first) << gateway.leases() << gateway.log();
  EXPECT_NE(gateway.nat_rules().find("dport " + std::to_string(port) + " dnat ip to " + kNodeIp + ":" + std::to_string(port)),
            std::string::npos)
      << gateway.nat_rules();
  ASSERT_TRUE(in_ns(gateway.wan, [&] { return tcp_connects(kExternalIp, port, 3s); }));
  asio::ip::tcp::socket accepted(io);
  acceptor.non_blocking(true);
  boost::system::error_code ec;
  acceptor.accept(accepted, ec);  // already queued: the connect above completed through the forward
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(accepted.remote_endpoint().address().to_string(), kWanHostIp);

  // Half-way through the lease the service renews it: the router moves the expiry on by about
  // half a lease (a new mapping once the lease ran out would move it by a whole one), and the
  // address is not announced again.
  std::optional<long> second;
  EXPECT_TRUE(run_until([&] { second = lease_expiry(gateway.leases(), port); return second && *second > *first; }, 12s))
      << gateway.leases();
  if (second) {
    EXPECT_LE(*second - *first, config.lease.count() * 3 / 4) << "renewed only when the lease had run out";
  }
  EXPECT_NE(gateway.log().find("updating existing port mapping " + std::to_string(port) + " TCP"), std::string::npos);
  run_until([] { return false; }, 1s);  // room for any event the step may have sent
  EXPECT_EQ(events, std::vector<std::string>{"new " + mapped});

  // Stopping deletes the mapping: gone from the lease file and the NAT rules, nothing forwarded.
  service->stop();
  blocking.join();
  EXPECT_FALSE(lease_expiry(gateway.leases(), port)) << gateway.leases();
  EXPECT_EQ(gateway.nat_rules().find("dport " + std::to_string(port)), std::string::npos) << gateway.nat_rules();
  EXPECT_FALSE(in_ns(gateway.wan, [&] { return tcp_connects(kExternalIp, port, 2s); }));
}

}  // namespace
}  // namespace p2p::upnp
