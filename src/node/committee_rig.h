// An in-process committee of real agents: N AgentNodes with real P2PNetworks on 127.0.0.1 (free
// ports, fully meshed), each with its own temporary data directory, network task and command loop,
// driven only through NodeCommands and read back only through its SharedState and event bus: the
// same roads the HTTP API takes. The agents share one io_context; each network and each loop has a
// strand of its own, so with `threads` > 1 the agents run in parallel as separate processes would.
//
// Owner proofs are real (an owner wallet signs every request); the chain's answer to "who owns this
// wallet" is the owner wallet's address for wallet ids that start with "owned-", and the zero
// address (no owner) for every other. Each agent has a node wallet of its own.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/hex.h"
#include "libs/base/test_ports.h"
#include "src/api/rest/shared_state.h"
#include "src/crypto/wallet.h"
#include "src/node/command_loop.h"
#include "src/protocol/signing.h"

namespace tallowmar::node::testing {

namespace asio = boost::asio;
namespace net = network::p2p;
namespace rest = api::rest;

inline constexpr std::string_view kOwnedPrefix = "owned-";

class RigOwners final : public protocol::OwnerLookup {
 public:
  explicit RigOwners(std::string owner) : owner_(std::move(owner)) {}
  base::Result<std::string> wallet_owner(const std::string& wallet_id, std::chrono::milliseconds) override {
    if (wallet_id.starts_with(kOwnedPrefix)) return owner_;
    return std::string(protocol::kNoOwner);
  }

 private:
  std::string owner_;
};

struct Agent {
  std::string peer_id;
  rest::SharedStateHandle shared = rest::make_shared_state();
  rest::BroadcasterHandle bus = std::make_shared<rest::WsBroadcaster>();
  std::optional<rest::CommandSender> commands;
  std::optional<rest::EventReceiver> events;  // subscribed before the agent starts
  std::filesystem::path data_dir;
  asio::cancellation_signal stop_network;
  std::atomic<bool> loop_running{false};
  bool killed = false;
  std::optional<asio::strand<asio::io_context::executor_type>> network_strand;  // the swarm's, for its whole life
};

class Committee {
 public:
  // `rotation_interval`: every agent's key rotation schedule (seven days when null).
  explicit Committee(std::size_t n, std::size_t threads = 1,
                     std::optional<std::chrono::seconds> rotation_interval = std::nullopt)
      : rotation_interval_(rotation_interval) {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() / ("tallowmar-committee-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(root_);
    for (std::size_t i = 0; i < n; ++i) agents_.push_back(std::make_unique<Agent>());
    // Start-up runs on one thread; the others join once every object lives on its own strand.
    auto run = [this] {
      auto guard = asio::make_work_guard(io_);
      io_.run();
    };
    workers_.emplace_back(run);
    try {
      run_on_io([this] { return start_all(); }).get();
    } catch (...) {
      stop();
      throw;
    }
    for (std::size_t t = 1; t < threads; ++t) workers_.emplace_back(run);
  }

  ~Committee() { stop(); }

  Agent& agent(std::size_t i) { return *agents_[i]; }
  std::size_t size() const { return agents_.size(); }
  std::vector<std::string> peer_ids() const {
    std::vector<std::string> out;
    for (const auto& a : agents_) out.push_back(a->peer_id);
    return out;
  }

  template <class F>
  auto read(std::size_t i, F&& f) {
    return rest::with_state(*agents_[i]->shared, std::forward<F>(f));
  }

  // Polls `cond` (every 20 ms) until it holds or `limit` passes.
  static bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  bool fully_connected(std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
          for (std::size_t i = 0; i < size(); ++i)
            if (read(i, [](rest::SharedState& s) { return s.connected_peers; }) + 1 < size()) return false;
          return true;
        },
        limit);
  }

  // The owner's proof for signing `message` on `wallet_id`, as POST /sign carries it.
  rest::RequestSignature sign_request(const std::string& request_id, const std::string& wallet_id,
                                      std::vector<std::uint8_t> message) {
    auto auth = owner_.sign_auth_message(wallet_id, "0x" + base::to_hex(message));
    if (!auth) throw std::runtime_error(auth.error());
    rest::RequestSignature r;
    r.request_id = request_id;
    r.wallet_id = wallet_id;
    r.message = std::move(message);
    r.owner_address = owner_.address();
    r.owner_signature = auth->signature;
    r.timestamp = auth->timestamp;
    return r;
  }

  // The signing result of `request_id` on agent `i`: "" while pending, nothing when unknown.
  std::optional<std::string> result(std::size_t i, const std::string& request_id) {
    return read(i, [&](rest::SharedState& s) -> std::optional<std::string> {
      auto it = s.signing_results.find(request_id);
      if (it == s.signing_results.end()) return std::nullopt;
      return it->second.second;
    });
  }

  // Ends agent `i` as a crash would look to its peers: its loop stops and its network task is
  // cancelled, so every connection to it closes. Its data directory stays.
  void kill(std::size_t i) {
    auto& a = *agents_[i];
    if (a.killed) return;
    a.killed = true;
    if (a.commands) a.commands->send(rest::Shutdown{});
    wait_until([&] { return !a.loop_running.load(); }, std::chrono::seconds(20));
    if (a.network_strand)
      asio::post(*a.network_strand, [&a] { a.stop_network.emit(asio::cancellation_type::terminal); });
  }

  const crypto::NodeWallet& owner() const { return owner_; }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    for (auto& a : agents_)
      if (a->commands && !a->killed) a->commands->send(rest::Shutdown{});
    // Each loop drains (nothing is in flight once a test is done), then the network tasks end.
    wait_until([&] { return loops_running_.load() == 0; }, std::chrono::seconds(20));
    for (auto& a : agents_)
      if (a->network_strand && !a->killed)
        asio::post(*a->network_strand, [a = a.get()] { a->stop_network.emit(asio::cancellation_type::terminal); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    io_.stop();
    for (auto& w : workers_)
      if (w.joinable()) w.join();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

 private:
  template <class F>
  std::future<void> run_on_io(F f) {
    return asio::co_spawn(io_, f(), asio::use_future);
  }

  // A port nobody listens on right now, outside the range outgoing connections draw from.
  static std::uint16_t free_port() { return base::testing::unused_port(); }

  asio::awaitable<void> start_all() {
    std::vector<std::unique_ptr<AgentNode>> nodes;
    // Everything below runs on one strand per object; this start-up coroutine itself is on the
    // context directly and touches each node only before its loop exists.
    std::vector<std::string> dial;  // full mesh: each agent dials every earlier one
    for (std::size_t i = 0; i < agents_.size(); ++i) {
      auto& a = *agents_[i];
      a.data_dir = root_ / ("agent-" + std::to_string(i));
      std::filesystem::create_directories(a.data_dir);
      auto config = AgentConfig::defaults().with_data_dir(a.data_dir);
      const std::uint16_t port = free_port();
      config.network.listen_addresses = {"/ip4/127.0.0.1/tcp/" + std::to_string(port)};
      config.network.bootstrap_peers = dial;
      config.ws_broadcaster = a.bus;
      config.api_port = 0;
      a.events.emplace(a.bus->subscribe());
      NodeServices services;
      services.owner_lookup = std::make_shared<RigOwners>(owner_.address());
      // Peers come from the bootstrap lists; multicast discovery would also hear other test runs.
      services.network_tuning.mdns_enabled = false;
      services.network_tuning.upnp_enabled = false;
      a.network_strand.emplace(asio::make_strand(io_));
      auto node = AgentNode::create(*a.network_strand, std::move(config), std::nullopt, std::move(services));
      if (!node) throw std::runtime_error("agent " + std::to_string(i) + ": " + node.error());
      a.peer_id = (*node)->local_peer_text();
      auto started = co_await (*node)->start();
      if (!started) throw std::runtime_error("agent " + std::to_string(i) + ": " + started.error());
      dial.push_back("/ip4/127.0.0.1/tcp/" + std::to_string(port) + "/p2p/" + a.peer_id);
      nodes.push_back(std::move(node).value());
    }
    for (std::size_t i = 0; i < agents_.size(); ++i) {
      auto& a = *agents_[i];
      auto network = nodes[i]->take_network();
      if (!network) throw std::runtime_error(network.error());
      asio::co_spawn(*a.network_strand, net::P2PNetwork::run(std::move(network).value()),
                     asio::bind_cancellation_slot(a.stop_network.slot(), asio::detached));
      auto [tx, rx] = rest::command_channel();
      a.commands.emplace(std::move(tx));
      CommandLoopContext ctx{
          .node = std::move(nodes[i]),
          .commands = std::move(rx),
          .shared_state = a.shared,
          .broadcaster = a.bus,
          .registry_enabled = false,
          .node_wallet = std::make_shared<const crypto::NodeWallet>(crypto::NodeWallet::generate()),
          .chain = nullptr,
          .chain_reports = std::nullopt,
          .webhooks = nullptr,
          .maintenance = MaintenanceManagers::create(a.peer_id, maintenance::system_clock(), rotation_interval_),
          .clock = nullptr,
          .seed = std::nullopt,
          .probe = {},
      };
      ++loops_running_;
      a.loop_running = true;
      asio::co_spawn(asio::make_strand(io_), run_command_loop(std::move(ctx)), [this, &a](std::exception_ptr) {
        a.loop_running = false;
        --loops_running_;
      });
    }
  }

  asio::io_context io_;
  std::vector<std::thread> workers_;
  std::vector<std::unique_ptr<Agent>> agents_;
  std::filesystem::path root_;
  crypto::NodeWallet owner_ = crypto::NodeWallet::generate();
  std::atomic<int> loops_running_{0};
  bool stopped_ = false;
  std::optional<std::chrono::seconds> rotation_interval_;
};

}  // namespace tallowmar::node::testing
