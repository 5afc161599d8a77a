// The command loop: the one task that drives the agent node.
//
// It serves the API's NodeCommands, the network events, the chain reports and fourteen interval
// timers, and sleeps between them on one doorbell that all of them ring (the timers through one
// LoopAlarm at the earliest tick); at a shutdown it drains the sessions in flight before it
// returns. It owns the AgentNode outright (and through it the ProtocolHandler), so nothing it calls
// is locked; the API reaches it only through the command channel and reads back through
// SharedState, the event bus and webhooks.
//
// Each pass starts polling at a uniformly random branch and runs exactly one branch body to its
// end; missed timer ticks are delivered back to back until each interval has caught up. Work that
// waits on the chain or on a stranger's HTTP server never runs inside a branch: it is started as a
// job of its own and its result comes back to the loop, which applies it in a short branch of its
// own. So signing, gossip and the timers keep running while a chain endpoint hangs.
//
// Run it on a strand of its own (not the network's: the protocol handler may block its thread on
// an owner lookup for a few seconds, and the network must keep running meanwhile).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <chrono>
#include <optional>

#include "src/api/rest/events.h"
#include "src/api/rest/node_command.h"
#include "src/api/rest/shared_state.h"
#include "src/crypto/wallet.h"
#include "src/node/agent_node.h"
#include "src/node/chain_ticks/chain_ticks.h"
#include "src/node/loop_clock.h"
#include "src/node/maintenance_steps.h"
#include "src/node/webhooks/webhooks.h"

namespace tallowmar::node {

// The loop's branches, in branch order. 2 to 15 are the interval timers.
enum class Branch : std::size_t {
  Command = 0,
  NetworkEvent = 1,
  Sync = 2,            // 2 s: shared state, results, statistics, fees
  GossipHeartbeat = 3,  // 10 s
  Discovery = 4,        // 30 s, registry use only
  HeartbeatTx = 5,      // 300 s, registry use only
  Withdraw = 6,         // 300 s, registry use only
  Health = 7,           // 10 s
  AutoReshare = 8,      // 30 s
  Rotation = 9,         // 60 s
  Verification = 10,    // 120 s
  Pools = 11,           // 1 s
  Connections = 12,     // 30 s
  Upgrade = 13,         // 300 s, registry use only
  PolicySync = 14,      // 60 s, only with a program registry
  Webhooks = 15,        // 1 s
  ChainReport = 16,     // a finished on-chain job's result
};
inline constexpr std::size_t kBranchCount = 17;

inline constexpr std::size_t kCommandBatch = 256;  // further commands taken after each command
inline constexpr std::size_t kEventBatch = 64;     // further events taken after each event
inline constexpr std::chrono::milliseconds kDrainPoll{500};
inline constexpr std::chrono::seconds kDrainLimit{15};

// Test and benchmark hooks; unset in the agent.
struct LoopProbe {
  // After every pass: the branch that ran and, for commands and events, how many it handled.
  std::function<void(Branch branch, std::size_t items)> on_pass;
  // Once the drain has ended, with the sessions still active (0 and 0 when it drained).
  std::function<void(std::size_t dkg, std::size_t signing)> on_drained;
};

struct CommandLoopContext {
  std::unique_ptr<AgentNode> node;
  api::rest::CommandReceiver commands;
  api::rest::SharedStateHandle shared_state;
  api::rest::BroadcasterHandle broadcaster;
  // --no-registry clears it: discovery, the heartbeat transaction, withdrawals and the upgrade poll
  // then take their ticks and do nothing.
  bool registry_enabled = true;
  // Signs the owner authorisation of a recovery asked for without a proof (loopback callers) and
  // of the automatic maintenance; without it such a recovery is refused.
  std::shared_ptr<const crypto::NodeWallet> node_wallet;
  // The on-chain jobs (discovery, heartbeat transaction, withdrawal, upgrade poll, fees) and the
  // channel their reports come back on. Without them no chain work is started.
  std::unique_ptr<chain_ticks::ChainJobs> chain;
  std::optional<async::Receiver<chain_ticks::ChainReport>> chain_reports;
  // Webhook delivery; null: the loop builds one that refuses the node's own API port.
  std::unique_ptr<webhooks::Dispatcher> webhooks{};
  // The policy-program sync (60 s, first tick at once): applies what the last chain read found and
  // starts the next read off the loop. Empty without a program registry: the tick does nothing.
  std::function<void()> policy_sync{};
  std::optional<std::chrono::seconds> policy_sync_period{};  // tests only; null: 60 s
  // The committee maintenance managers, created at start-up; null: the loop creates them itself.
  std::optional<MaintenanceManagers> maintenance{};
  std::shared_ptr<LoopClock> clock{};   // null: the steady clock
  std::optional<std::uint64_t> seed{};  // the random start's seed; null: random_device
  LoopProbe probe{};
};

// Returns only at the end of the shutdown drain (or when cancelled, which drops it where it stands).
boost::asio::awaitable<void> run_command_loop(CommandLoopContext ctx);

}  // namespace tallowmar::node
