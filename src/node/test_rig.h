// A command loop in virtual time: a detached node (the test stands in for the network task), a
// ManualClock, and a probe that records every pass. Single-threaded: every step runs the
// io_context until nothing is ready, so the loop is always parked when the test looks at it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "src/node/command_loop.h"

namespace tallowmar::node::testing {

namespace asio = boost::asio;
namespace net = network::p2p;

struct Pass {
  Branch branch;
  std::size_t items;
  LoopClock::time_point at;
};

class LoopRig {
 public:
  struct Options {
    std::uint64_t seed = 1;
    bool registry_enabled = true;
    std::shared_ptr<const crypto::NodeWallet> node_wallet;
    // Real chain jobs against this endpoint (their reports share the rig's channel); none unless given.
    std::optional<chain_ticks::ChainSettings> chain;
    // The loop's webhook dispatcher; the loop makes its own unless given one.
    std::unique_ptr<webhooks::Dispatcher> webhooks;
  };

  LoopRig() : LoopRig(Options{}) {}
  explicit LoopRig(Options options) {
    auto config = AgentConfig::defaults();
    auto detached = AgentNode::create_detached(io.get_executor(), std::move(config), p2p::Identity::generate());
    if (!detached) throw std::runtime_error(detached.error());
    node = detached->node.get();
    events.emplace(std::move(detached->events));
    published.emplace(std::move(detached->published));
    auto [tx, rx] = api::rest::command_channel();
    commands.emplace(std::move(tx));
    auto [report_tx, report_rx] = async::unbounded_channel<chain_ticks::ChainReport>();
    std::unique_ptr<chain_ticks::ChainJobs> chain;
    if (options.chain) chain = std::make_unique<chain_ticks::ChainJobs>(*options.chain, io.get_executor(), report_tx);
    reports.emplace(std::move(report_tx));

    CommandLoopContext ctx{
        .node = std::move(detached->node),
        .commands = std::move(rx),
        .shared_state = shared,
        .broadcaster = node->config().ws_broadcaster,
        .registry_enabled = options.registry_enabled,
        .node_wallet = std::move(options.node_wallet),
        .chain = std::move(chain),
        .chain_reports = std::move(report_rx),
        .webhooks = std::move(options.webhooks),
        .clock = clock,
        .seed = options.seed,
        .probe = {},
    };
    ctx.probe.on_pass = [this](Branch b, std::size_t items) { passes.push_back({b, items, clock->now()}); };
    ctx.probe.on_drained = [this](std::size_t dkg, std::size_t signing) { drained = {dkg, signing}; };
    start = clock->now();
    asio::co_spawn(io, run_command_loop(std::move(ctx)), [this](std::exception_ptr e) {
      ended = true;
      error = e;
    });
    settle();
  }

  ~LoopRig() {
    // Drop the loop (and the node with it) where it stands.
    io.stop();
  }

  // Runs everything that is ready now.
  void settle() {
    io.restart();
    io.poll();
  }

  // Moves virtual time forward by `by`, stopping at every deadline on the way so each sleeper
  // wakes at its own instant.
  void advance(LoopClock::duration by) {
    const auto target = clock->now() + by;
    settle();
    for (;;) {
      auto next = clock->next_deadline();
      if (!next || *next > target) break;
      clock->advance(*next - clock->now());
      settle();
    }
    clock->advance(target - clock->now());
    settle();
  }

  // Jumps `by` at once: a loop that was held up for that long.
  void jump(LoopClock::duration by) {
    clock->advance(by);
    settle();
  }

  std::size_t count(Branch b) const {
    std::size_t n = 0;
    for (const auto& p : passes) n += p.branch == b;
    return n;
  }
  std::vector<std::size_t> items_of(Branch b) const {
    std::vector<std::size_t> out;
    for (const auto& p : passes)
      if (p.branch == b) out.push_back(p.items);
    return out;
  }
  std::optional<LoopClock::time_point> first_run(Branch b) const {
    for (const auto& p : passes)
      if (p.branch == b) return p.at;
    return std::nullopt;
  }
  std::vector<net::PublishRequest> take_published() {
    std::vector<net::PublishRequest> out;
    while (auto r = published->try_recv()) out.push_back(std::move(*r));
    return out;
  }

  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  api::rest::SharedStateHandle shared = api::rest::make_shared_state();
  AgentNode* node = nullptr;  // owned by the loop
  std::optional<async::Sender<net::NetworkEvent>> events;
  std::optional<async::Receiver<net::PublishRequest>> published;
  std::optional<api::rest::CommandSender> commands;
  std::optional<async::Sender<chain_ticks::ChainReport>> reports;  // what finished on-chain jobs would send
  std::vector<Pass> passes;
  std::optional<std::pair<std::size_t, std::size_t>> drained;
  LoopClock::time_point start;
  bool ended = false;
  std::exception_ptr error;
};

}  // namespace tallowmar::node::testing
