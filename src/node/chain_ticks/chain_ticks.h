// The command loop's on-chain work, kept off the loop.
//
// Registry discovery, the heartbeat transaction, the earnings withdrawal, the upgrade poll and the
// per-signature fee payment all wait on a JSON-RPC endpoint, which may be slow or hang. The loop
// only starts them here: each start returns at once, the work runs on threads of its own (never
// the loop, never an I/O thread, never the shared blocking pool that key generation needs), and
// the outcome comes back as a ChainReport on a channel the loop selects on. So signing, gossip and
// every other timer keep running while the chain is away.
//
// At most one job of each kind is in flight: a start while the previous one of that kind has not
// returned is skipped (a debug line says so), also when that one has already timed out, so a hung
// endpoint ties up at most one thread per kind. Each job has a time limit; when it passes, the loop
// gets a TimedOut report, and whatever the job returns later is dropped.
//
// What the registry lists was written by whoever paid to register, so entries are checked before
// they are dialled (select_dial_targets, also used by start-up).
//
// In the command loop (registry use enabled): the 30 s branch calls start_discovery(), the two
// 300 s branches start_heartbeat() and start_withdraw(), the 300 s upgrade branch
// start_upgrade_poll(); a further select branch receives ChainReports and applies them:
// Discovered -> the registry's agents among the peers the network is told to want and dial
// (AgentNode::want_peers); UpgradePolled -> apply_upgrade_poll;
// JobFinished and TimedOut need nothing (both are logged here); FeePaid and FeeFailed ->
// announce_fee. The 2 s sync step calls spawn_fee_collection for each newly completed signature
// this agent coordinated.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "libs/async/channel.h"
#include "src/api/rest/events.h"
#include "src/api/rest/shared_state.h"
#include "src/network/registry/abi.h"
#include "src/upgrade_monitor/proposal_alert.h"

namespace tallowmar::node::chain_ticks {

using network::registry::DiscoveredPeer;

// ---- Registry entries worth dialling -------------------------------------------------------

inline constexpr std::size_t kMaxDialsPerRound = 256;

struct RefusedEntry {
  DiscoveredPeer peer;
  std::string reason;
};
struct DialTargets {
  std::vector<DiscoveredPeer> dial;     // registry order
  std::vector<RefusedEntry> refused;
};

// Keeps the entries that may be dialled: a well-formed multiaddress with a host, a tcp port and a
// final /p2p/ peer id equal to the entry's; not this agent (exact peer id); not a peer id or
// address already taken this round; no loopback, private or link-local address when this agent's
// own address (`own_multiaddr`, as registered) is public; at most `max_dials` entries. Logs one
// warning per refused entry (outside text escaped) and one for the entries over the bound.
DialTargets select_dial_targets(std::vector<DiscoveredPeer> entries, std::string_view own_peer_id,
                                std::string_view own_multiaddr, std::size_t max_dials = kMaxDialsPerRound);

// ---- Jobs ---------------------------------------------------------------------------------

enum class JobKind { Discovery, Heartbeat, Withdraw, UpgradePoll };
std::string_view job_name(JobKind kind);  // "registry discovery", "heartbeat transaction", ...

// Discovery finished: the checked entries to dial, in registry order (empty on failure: the
// registry client has logged why).
struct Discovered {
  std::vector<DiscoveredPeer> dial;
};
// Upgrade poll finished: the alerts raised by this poll, and the monitor's full picture after it.
struct UpgradePolled {
  std::vector<upgrade_monitor::ProposalAlert> raised;
  std::vector<upgrade_monitor::ProposalAlert> active;
  std::vector<std::string> paused;
};
// A heartbeat or withdrawal finished; the registry client has logged its outcome.
struct JobFinished {
  JobKind kind;
};
// The job did not finish within its limit; its late answer will be dropped.
struct TimedOut {
  JobKind kind;
  std::chrono::milliseconds limit;
};
// A fee payment went out (a transaction hash, the amount in decimal wei).
struct FeePaid {
  std::string wallet_id;
  std::string tx_hash;
  std::string fee_wei;
};
// No fee was paid for the wallet's signature, and why. (With fees off nothing is reported at all.)
struct FeeFailed {
  std::string wallet_id;
  std::string reason;
};
using ChainReport = std::variant<Discovered, UpgradePolled, JobFinished, TimedOut, FeePaid, FeeFailed>;

// The loop's part of an upgrade poll: one UpgradeProposed event per raised alert (display text as
// proposal_type), then the shared state's alerts and paused contracts replaced under its lock.
void apply_upgrade_poll(const UpgradePolled& report, api::rest::SharedStateCell& shared,
                        const api::rest::WsBroadcaster& bus);

// The loop's part of a fee report: `FeeCollected` after a payment, `FeeCollectionFailed` otherwise.
void announce_fee(const ChainReport& report, const api::rest::WsBroadcaster& bus);

struct ChainSettings {
  std::string rpc_url;
  std::string registry;       // agent registry address
  std::string fee_collector;  // may be empty: fees off
  std::string wallet_factory;
  std::string own_address;    // the node wallet's account ("0x" + 40 hex)
  std::string own_peer_id;    // base58
  std::string own_multiaddr;  // as registered: "/ip4/{ip}/tcp/{port}/p2p/{peer id}"
};

struct JobLimits {
  std::chrono::milliseconds discovery{60'000};
  std::chrono::milliseconds heartbeat{60'000};
  std::chrono::milliseconds withdraw{60'000};
  std::chrono::milliseconds upgrade_poll{120'000};
  std::chrono::milliseconds shutdown_grace{3'000};  // see ~ChainJobs
};

class ChainJobs {
 public:
  static constexpr std::size_t kFeeWorkers = 2;
  static constexpr std::size_t kMaxQueuedFees = 100'000;

  // `timers` is an executor of the agent's io_context (time limits are Asio timers on it); reports
  // go to `reports`. The upgrade monitor is built here from the settings and owned by the jobs.
  ChainJobs(ChainSettings settings, boost::asio::any_io_executor timers, async::Sender<ChainReport> reports,
            JobLimits limits = {});
  // Stops the jobs' use of the io_context: time limits are cancelled, late answers dropped, and no
  // job is started any more. Returns at once; the destructor calls it too. After it, destroying
  // the object touches the io_context no more, so it may happen on any thread.
  void stop();
  // Late answers of running jobs are dropped. For up to `shutdown_grace`, queued fee payments are
  // still made and calls under way may end; what is left is reported in a warning: queued fees are
  // dropped, and a call still waiting on the chain ends on its own thread later, without touching
  // the io_context again. The io_context behind `timers` must outlive this object.
  ~ChainJobs();
  ChainJobs(const ChainJobs&) = delete;
  ChainJobs& operator=(const ChainJobs&) = delete;

  // Each returns false when the previous job of its kind is still running (nothing is started).
  bool start_discovery();
  bool start_heartbeat();
  // Also false, with nothing sent, when the fee collector is empty or the zero address.
  bool start_withdraw();
  bool start_upgrade_poll();

  // One fee payment for one completed signature (the caller decides that it is due: coordinator
  // only, complete results only, once per result). Queued for the fee workers; never blocks.
  // False (and a warning) when kMaxQueuedFees payments are already waiting. The outcome comes
  // back as FeePaid or FeeFailed, also for a payment made during shutdown; with fees off nothing is
  // queued and nothing comes back.
  bool spawn_fee_collection(std::string wallet_id, std::vector<std::string> committee);

  bool running(JobKind kind) const;
  std::size_t fees_pending() const;
  const ChainSettings& settings() const { return settings_; }

  struct Shared;  // what the job and fee threads share with this object; defined in the .cpp

 private:
  bool start(JobKind kind, std::chrono::milliseconds limit, std::function<ChainReport()> work);

  ChainSettings settings_;
  JobLimits limits_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tallowmar::node::chain_ticks
