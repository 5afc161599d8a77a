// Our swarm against real js-libp2p 2.x peers: TCP + Noise + Yamux in both dial directions, identify
// seen from both sides, ping.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "libs/p2p/swarm.h"
#include "tests/interop/js_process.h"

namespace {

using namespace p2p;

bool js_installed() { return std::filesystem::exists(std::string(INTEROP_DIR) + "/node_modules/libp2p"); }

// Runs our swarm on its own thread; the test thread drives the js peer and posts work to ours.
struct OurNode {
  asio::io_context io;
  std::shared_ptr<Swarm> swarm;
  std::thread thread;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  OurNode() {
    SwarmConfig cfg;
    cfg.protocol_version = "/tallowmar/1.0.0";
    swarm = Swarm::create(io.get_executor(), Identity::generate(), cfg);
    thread = std::thread([this] { io.run(); });
  }
  ~OurNode() {
    asio::post(io, [this] { swarm->close(); });
    work.reset();
    io.stop();
    thread.join();
  }
  template <class F>
  auto on_loop(F f) {
    using T = typename decltype(f())::value_type;
    std::promise<T> p;
    auto fut = p.get_future();
    asio::co_spawn(io, [&p, f]() -> asio::awaitable<void> { p.set_value(co_await f()); }, asio::detached);
    return fut.get();
  }
  template <class F>
  auto sync(F f) {
    std::promise<decltype(f())> p;
    auto fut = p.get_future();
    asio::post(io, [&] { p.set_value(f()); });
    return fut.get();
  }
  bool wait_identified(const PeerId& peer) {
    for (int i = 0; i < 3000; ++i) {
      if (sync([&] { return swarm->peer_info(peer).has_value(); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

void check_js_identified_us(interop::JsPeer& js, OurNode& ours, const Multiaddr& our_addr) {
  auto id = js.wait_for("identify");
  ASSERT_TRUE(id) << "js never identified us";
  EXPECT_EQ((*id)["peer"], ours.swarm->local_peer_id().to_base58());
  EXPECT_EQ((*id)["protocolVersion"], "/tallowmar/1.0.0");
  auto protocols = (*id)["protocols"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(protocols.begin(), protocols.end(), "/ipfs/ping/1.0.0"), protocols.end());
  auto addrs = (*id)["listenAddrs"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), our_addr.to_string()), addrs.end());
}

void check_we_identified_js(OurNode& ours, const PeerId& js_peer, const std::string& js_addr) {
  ASSERT_TRUE(ours.wait_identified(js_peer));
  auto info = ours.sync([&] { return ours.swarm->peer_info(js_peer); }).value();
  EXPECT_NE(std::find(info.protocols.begin(), info.protocols.end(), "/ipfs/id/1.0.0"), info.protocols.end());
  bool found = false;
  for (const auto& a : info.listen_addrs) found |= js_addr.starts_with(a.to_string());
  EXPECT_TRUE(found) << "js listen address " << js_addr << " missing from identify";
}

TEST(JsInterop, WeDialJsIdentifyAndPing) {
  if (!js_installed()) GTEST_SKIP() << "tests/interop/node_modules missing: run scripts/deps.sh";
  OurNode ours;
  auto our_addr = ours.on_loop([&] { return ours.swarm->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()); });
  ASSERT_TRUE(our_addr);
  interop::JsPeer js(std::string(INTEROP_DIR) + "/js_peer.mjs");
  auto hello = js.wait_for("listening");
  ASSERT_TRUE(hello);
  std::string js_addr = (*hello)["addrs"][0];
  auto js_peer = PeerId::parse((*hello)["peer"].get<std::string>()).value();

  auto dialed = ours.on_loop([&] { return ours.swarm->dial(Multiaddr::parse(js_addr).value()); });
  ASSERT_TRUE(dialed) << dialed.error();
  EXPECT_EQ(dialed.value(), js_peer);
  check_we_identified_js(ours, js_peer, js_addr);
  check_js_identified_us(js, ours, our_addr.value());

  auto rtt = ours.on_loop([&] { return ours.swarm->ping(js_peer); });
  EXPECT_TRUE(rtt) << rtt.error();
  js.send({{"cmd", "ping"}, {"addr", our_addr->to_string() + "/p2p/" + ours.swarm->local_peer_id().to_base58()}});
  auto pong = js.wait_for("ping");
  ASSERT_TRUE(pong) << (js.seen.empty() ? "" : js.seen.back().dump());
  EXPECT_GE((*pong)["rtt"].get<double>(), 0);
}

TEST(JsInterop, JsDialsUs) {
  if (!js_installed()) GTEST_SKIP() << "tests/interop/node_modules missing: run scripts/deps.sh";
  OurNode ours;
  auto our_addr = ours.on_loop([&] { return ours.swarm->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()); });
  ASSERT_TRUE(our_addr);
  interop::JsPeer js(std::string(INTEROP_DIR) + "/js_peer.mjs");
  auto hello = js.wait_for("listening");
  ASSERT_TRUE(hello);
  std::string js_addr = (*hello)["addrs"][0];
  auto js_peer = PeerId::parse((*hello)["peer"].get<std::string>()).value();
  auto full = our_addr->to_string() + "/p2p/" + ours.swarm->local_peer_id().to_base58();
  js.send({{"cmd", "dial"}, {"addr", full}});
  auto dialed = js.wait_for("dialed");
  ASSERT_TRUE(dialed) << (js.seen.empty() ? "" : js.seen.back().dump());
  EXPECT_EQ((*dialed)["peer"], ours.swarm->local_peer_id().to_base58());
  check_js_identified_us(js, ours, our_addr.value());
  check_we_identified_js(ours, js_peer, js_addr);
  js.send({{"cmd", "ping"}, {"addr", full}});
  EXPECT_TRUE(js.wait_for("ping"));
  auto rtt = ours.on_loop([&] { return ours.swarm->ping(js_peer); });
  EXPECT_TRUE(rtt) << rtt.error();
}

}  // namespace
