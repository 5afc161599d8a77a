#include "tests/e2e/outside_peer.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "src/network/p2p/network.h"

namespace e2e {

namespace asio = boost::asio;
namespace net = tallowmar::network::p2p;

struct OutsidePeer::Node {
  asio::io_context io;
  asio::cancellation_signal stop_task, stop_drain;
  std::optional<::async::Sender<net::PublishRequest>> publish;
  std::string id;
  std::atomic<std::size_t> connections{0};
  mutable std::mutex failure_mutex;
  std::optional<std::string> failure;
  std::thread thread;
};

OutsidePeer::OutsidePeer(const std::string& bootstrap, std::optional<std::filesystem::path> identity_dir)
    : node_(std::make_unique<Node>()) {
  Node& n = *node_;
  net::NetworkConfig cfg;
  cfg.data_dir = std::move(identity_dir);
  cfg.listen_addresses = {"/ip4/127.0.0.1/tcp/0"};
  cfg.bootstrap_peers = {bootstrap};
  net::NetworkTuning tuning;
  tuning.mdns_enabled = false;
  tuning.upnp_enabled = false;
  auto made = net::P2PNetwork::create(n.io.get_executor(), cfg, tuning);
  if (!made) throw std::runtime_error("outside peer: " + made.error().display());
  net::P2PNetwork::Created created = std::move(made).value();
  n.id = created.network->local_peer_id().to_base58();
  n.publish.emplace(created.publish);
  asio::co_spawn(
      n.io,
      [&n, network = std::move(created.network)]() mutable -> asio::awaitable<void> {
        auto started = co_await network->start();
        if (!started) {
          std::lock_guard lock(n.failure_mutex);
          n.failure = started.error().display();
          co_return;
        }
        co_await net::P2PNetwork::run(std::move(network));
      },
      asio::bind_cancellation_slot(n.stop_task.slot(), asio::detached));
  asio::co_spawn(
      n.io,
      [&n, rx = std::move(created.events)]() mutable -> asio::awaitable<void> {
        while (auto e = co_await rx.recv())
          if (std::holds_alternative<net::PeerConnected>(*e)) ++n.connections;
      },
      asio::bind_cancellation_slot(n.stop_drain.slot(), asio::detached));
  n.thread = std::thread([&n] { n.io.run(); });
}

OutsidePeer::~OutsidePeer() {
  Node& n = *node_;
  asio::post(n.io, [&n] {
    n.stop_task.emit(asio::cancellation_type::terminal);
    n.stop_drain.emit(asio::cancellation_type::terminal);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  n.io.stop();
  n.thread.join();
}

const std::string& OutsidePeer::id() const { return node_->id; }
std::size_t OutsidePeer::connections() const { return node_->connections; }
std::optional<std::string> OutsidePeer::failure() const {
  std::lock_guard lock(node_->failure_mutex);
  return node_->failure;
}

void OutsidePeer::publish(std::string_view topic, base::compact::WipedBytes payload) {
  node_->publish->send(net::PublishRequest{std::string(topic), std::move(payload)});
}

}  // namespace e2e
