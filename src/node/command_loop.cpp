#include "src/node/command_loop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <random>
#include <thread>
#include <type_traits>
#include <utility>

#include "libs/async/doorbell.h"
#include "src/connection_pool/connection_pool.h"
#include "src/crypto/bound_action.h"
#include "src/direct_messaging/direct_messaging.h"
#include "src/network/topics/topics.h"
#include "src/node/log.h"
#include "src/node/loop_schedule.h"
#include "src/node/shared_sync.h"

namespace tallowmar::node {

namespace asio = boost::asio;
namespace net = network::p2p;
namespace rest = api::rest;
namespace topics = network::topics;

namespace {

// ["a", "b"]: how the command lines show member lists.
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"' + safe(items[i]) + '"';
  }
  return out + "]";
}

// How the API answers the node's refusal of a start it asked for.
unsigned refusal_status(protocol::StartRefusal kind) {
  switch (kind) {
    case protocol::StartRefusal::Invalid: return 400;
    case protocol::StartRefusal::NotHeld: return 404;
    case protocol::StartRefusal::Unauthorised: return 403;
    case protocol::StartRefusal::Conflict: return 409;
    case protocol::StartRefusal::Limited: return 429;
  }
  return 400;
}

class Loop {
 public:
  explicit Loop(CommandLoopContext ctx)
      : ctx_(std::move(ctx)),
        node_(*ctx_.node),
        clock_(ctx_.clock ? ctx_.clock : std::make_shared<SteadyClock>()),
        rng_(ctx_.seed ? *ctx_.seed : std::random_device{}()),
        pool_(node_.local_peer_id()),
        own_direct_(node_.local_peer_id()),
        maintenance_(ctx_.maintenance ? std::move(*ctx_.maintenance)
                                      : MaintenanceManagers::create(node_.local_peer_id().to_base58()),
                     node_, ctx_.shared_state, ctx_.broadcaster, ctx_.node_wallet, ctx_.registry_enabled) {
    if (!ctx_.webhooks) {
      webhooks::WebhookPolicy policy;
      policy.own_api_port = node_.config().api_port;
      ctx_.webhooks = std::make_unique<webhooks::Dispatcher>(std::move(policy));
    }
  }

  // The chain jobs and the webhook dispatcher give the payments and callbacks under way a grace
  // period when they go. Waited for here, that held the loop's I/O thread (and the shutdown) for
  // both graces in a row; each now waits on a thread of its own, the two graces overlapping.
  // What the chain jobs do with the io_context is stopped here first, while it surely runs.
  ~Loop() {
    if (ctx_.chain) {
      ctx_.chain->stop();
      std::thread([jobs = std::move(ctx_.chain)]() mutable { jobs.reset(); }).detach();
    }
    if (ctx_.webhooks) std::thread([dispatcher = std::move(ctx_.webhooks)]() mutable { dispatcher.reset(); }).detach();
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::awaitable<void> run();

 private:
  // ---- the wait ----
  void attach_sources();
  asio::awaitable<void> wait_for_input(LoopClock::time_point deadline);
  void refill();

  // ---- branch bodies; true when the loop is to end ----
  asio::awaitable<bool> command_branch();
  void event_branch();
  void sync_branch();
  void pools_branch();
  // The ECDSA wallets' presignature figures into the shared state, where the sign routes read them.
  void copy_presign_readiness();
  std::uint64_t readiness_heard_copied_ = 0;
  void connections_branch();
  void want_peers();
  void webhooks_branch();
  void registry_branch(Branch branch);
  void apply_report(chain_ticks::ChainReport report);

  bool carry_out(rest::NodeCommand command);
  // The verdict on a refresh or reshare start, for the route that waits for it.
  void answer_start(std::optional<rest::VerdictSender>& reply, const base::Result<std::uint64_t>& started);
  void on_event(net::NetworkEvent event);
  void flush_outbox();
  void publish_results();
  asio::awaitable<void> drain();

  CommandLoopContext ctx_;
  AgentNode& node_;
  std::shared_ptr<LoopClock> clock_;
  std::mt19937_64 rng_;
  connection_pool::ConnectionPool pool_;
  direct_messaging::DirectMessaging own_direct_;  // the loop's own registry; nothing is sent through it
  SyncBook sync_book_;
  std::uint64_t wallets_synced_ = 0;  // the node's wallets_changed() when the shared state last listed them
  MaintenanceSteps maintenance_;
  // The agents the registry listed at its latest discovery, and the list of wanted peers last
  // handed to the network (peer id text -> the registry's address for it).
  std::vector<chain_ticks::DiscoveredPeer> registry_agents_;
  std::map<std::string, std::optional<std::string>> wanted_sent_;

  std::optional<rest::NodeCommand> command_;  // taken from the channel, not yet run
  std::optional<net::NetworkEvent> event_;
  std::optional<chain_ticks::ChainReport> report_;
  bool commands_open_ = true;
  bool events_open_ = true;
  bool reports_open_ = true;
  // Rung by the commands, the node's events, the chain reports and the alarm: the loop's one wait.
  async::Doorbell bell_;
  std::optional<LoopAlarm> alarm_;  // made on the loop's executor when run() starts
};

// ---------------------------------------------------------------------------------------------
// The frame

asio::awaitable<void> Loop::run() {
  alarm_.emplace(co_await asio::this_coro::executor, clock_, bell_);
  attach_sources();
  Intervals intervals(clock_->now());
  if (ctx_.policy_sync_period) intervals.set_period(Branch::PolicySync, *ctx_.policy_sync_period);
  std::uniform_int_distribution<std::size_t> start_of(0, kBranchCount - 1);
  for (;;) {
    refill();
    const auto now = clock_->now();
    std::array<bool, kBranchCount> ready{};
    ready[static_cast<std::size_t>(Branch::Command)] = command_.has_value();
    ready[static_cast<std::size_t>(Branch::NetworkEvent)] = event_.has_value();
    ready[static_cast<std::size_t>(Branch::ChainReport)] = report_.has_value();
    for (const auto& spec : kIntervals) ready[static_cast<std::size_t>(spec.branch)] = intervals.due(spec.branch, now);

    auto picked = pick_branch(ready, start_of(rng_));
    if (!picked) {
      co_await wait_for_input(intervals.earliest());
      continue;
    }
    const auto branch = static_cast<Branch>(*picked);
    if (intervals.is_timer(branch)) intervals.take(branch);
    std::size_t items = 0;
    switch (branch) {
      case Branch::Command: {
        if (co_await command_branch()) co_return;
        continue;  // the branch reported its own pass
      }
      case Branch::NetworkEvent:
        event_branch();
        continue;
      case Branch::Sync:
        sync_branch();
        break;
      case Branch::GossipHeartbeat:
        node_.send_heartbeat_data();
        break;
      case Branch::Discovery:
      case Branch::HeartbeatTx:
      case Branch::Withdraw:
      case Branch::Upgrade:
        registry_branch(branch);
        break;
      case Branch::Health:
        maintenance_.health_step();
        break;
      case Branch::AutoReshare:
        maintenance_.auto_reshare_step();
        break;
      case Branch::Rotation:
        maintenance_.rotation_step();
        break;
      case Branch::Verification:
        maintenance_.verification_step();
        break;
      case Branch::Pools:
        pools_branch();
        break;
      case Branch::Connections:
        connections_branch();
        break;
      case Branch::PolicySync:
        if (ctx_.policy_sync) ctx_.policy_sync();
        break;
      case Branch::Webhooks:
        webhooks_branch();
        break;
      case Branch::ChainReport:
        apply_report(std::move(*report_));
        report_.reset();
        break;
    }
    if (ctx_.probe.on_pass) ctx_.probe.on_pass(branch, items);
  }
}

void Loop::attach_sources() {
  ctx_.commands.attach(bell_);
  node_.attach_events(bell_);
  if (ctx_.chain_reports) ctx_.chain_reports->attach(bell_);
}

// Takes a queued command, event and report into the loop's hands without waiting, so readiness is
// known. A source found finished is left out from then on.
void Loop::refill() {
  if (!command_ && commands_open_) {
    command_ = ctx_.commands.try_recv();
    if (!command_ && ctx_.commands.finished()) commands_open_ = false;
  }
  if (!event_ && events_open_) {
    event_ = node_.try_recv_event();
    if (!event_ && node_.events_finished()) events_open_ = false;
  }
  if (!report_ && reports_open_) {
    if (!ctx_.chain_reports) {
      reports_open_ = false;
    } else {
      report_ = ctx_.chain_reports->try_recv();
      if (!report_ && ctx_.chain_reports->finished()) reports_open_ = false;
    }
  }
}

// Nothing is ready: wait for a command, an event, a report or the next tick. No select: every
// source rings the loop's bell (attached once, at the start), and so does the alarm at `deadline`;
// the next pass takes what came with try_recv and decides with a random start what runs first.
// A closed source rang once when it closed, and refill() then marks it closed.
asio::awaitable<void> Loop::wait_for_input(LoopClock::time_point deadline) {
  alarm_->ring_at(deadline);
  co_await bell_.wait();
}

// ---------------------------------------------------------------------------------------------
// Commands and the drain

asio::awaitable<bool> Loop::command_branch() {
  rest::NodeCommand command = std::move(*command_);
  command_.reset();
  std::size_t items = 1;
  if (std::holds_alternative<rest::Shutdown>(command)) {
    co_await drain();
    co_return true;
  }
  if (carry_out(std::move(command))) {
    bool shutdown = false;
    for (std::size_t i = 0; i < kCommandBatch; ++i) {
      auto next = ctx_.commands.try_recv();
      if (!next) break;
      ++items;
      if (std::holds_alternative<rest::Shutdown>(*next)) {
        shutdown = true;
        break;
      }
      carry_out(std::move(*next));
    }
    flush_outbox();
    publish_results();
    if (shutdown) {
      co_await drain();
      co_return true;
    }
  }
  if (ctx_.probe.on_pass) ctx_.probe.on_pass(Branch::Command, items);
  co_return false;
}

// False only for a recovery whose authorisation could not be signed: no batch or flush follows.
bool Loop::carry_out(rest::NodeCommand command) {
  return std::visit(
      [&](auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, rest::InitiateDkg>) {
          if (c.creator) {
            log()->info("API: Initiating DKG for wallet {} with {} participants (t={}, curve={}, creator={})",
                        safe(c.wallet_id), c.participants.size(), c.threshold, safe(c.curve), safe(*c.creator));
          } else {
            log()->info("API: Initiating DKG for wallet {} with {} participants (t={}, curve={})", safe(c.wallet_id),
                        c.participants.size(), c.threshold, safe(c.curve));
          }
          std::vector<p2p::PeerId> members;
          for (const auto& text : c.participants)
            if (auto id = p2p::PeerId::parse(text)) members.push_back(std::move(id).value());
          if (auto refused = node_.initiate_dkg(c.wallet_id, members, c.threshold, c.curve, std::move(c.creator))) {
            log()->warn("Key generation for wallet {} not started: {}", safe(c.wallet_id), safe(refused->message));
            rest::answer(c.reply, rest::Refusal{refusal_status(refused->kind), std::move(refused->message)});
          } else {
            rest::answer(c.reply, std::nullopt);
          }
        } else if constexpr (std::is_same_v<C, rest::RequestSignature>) {
          log()->info("API: Sign request {} for wallet {}", safe(c.request_id), safe(c.wallet_id));
          if (c.callback_url) {
            // Before the request leaves: its result may come back within this very pass.
            rest::with_state(*ctx_.shared_state, [&](rest::SharedState& s) {
              s.callback_urls.insert_or_assign(c.request_id,
                                               rest::CallbackEntry{.url = *c.callback_url,
                                                                   .from_loopback = c.callback_from_loopback,
                                                                   .client = c.callback_client});
            });
          }
          node_.request_signature(std::move(c.request_id), c.wallet_id, std::move(c.message), std::move(c.owner_address),
                                  std::move(c.owner_signature), c.timestamp, std::move(c.delegation_id),
                                  std::move(c.delegate_address));
        } else if constexpr (std::is_same_v<C, rest::Refresh>) {
          log()->info("API: Key refresh for wallet {} (auth: {})", safe(c.wallet_id), safe(c.owner_address));
          auto started = node_.protocol().initiate_refresh(c.wallet_id, c.owner_address, c.owner_signature, c.timestamp);
          if (!started) log()->warn("Key refresh for wallet {} not started: {}", safe(c.wallet_id), safe(started.error()));
          answer_start(c.reply, started);
        } else if constexpr (std::is_same_v<C, rest::Reshare>) {
          log()->info("API: Reshare for wallet {} — removing {}, adding {} (auth: {})", safe(c.wallet_id),
                      list_text(c.removed_members), list_text(c.replacements), safe(c.owner_address));
          auto started = node_.protocol().initiate_reshare(c.wallet_id, c.removed_members, c.replacements,
                                                           c.owner_address, c.owner_signature, c.timestamp);
          if (!started) log()->warn("Reshare for wallet {} not started: {}", safe(c.wallet_id), safe(started.error()));
          answer_start(c.reply, started);
        } else if constexpr (std::is_same_v<C, rest::Recover>) {
          std::string owner;
          std::string signature;
          std::uint64_t timestamp = c.timestamp;
          if (c.owner_proof_supplied && c.owner_address && c.owner_signature) {
            owner = *c.owner_address;
            signature = *c.owner_signature;
          } else {
            if (!ctx_.node_wallet) {
              log()->error("Failed to sign recovery auth for {}: {}", safe(c.wallet_id), "no node wallet");
              rest::answer(c.reply, rest::Refusal{500, "Failed to sign recovery auth: no node wallet"});
              return false;
            }
            // The members rebuild the text from the reshare they receive: it names the change.
            auto signed_auth =
                ctx_.node_wallet->sign_auth_message(c.wallet_id, crypto::auth::recover_action(c.old_peer_id, c.new_peer_id));
            if (!signed_auth) {
              log()->error("Failed to sign recovery auth for {}: {}", safe(c.wallet_id), signed_auth.error());
              rest::answer(c.reply, rest::Refusal{500, "Failed to sign recovery auth: " + signed_auth.error()});
              return false;
            }
            owner = ctx_.node_wallet->address();
            signature = std::move(signed_auth->signature);
            timestamp = signed_auth->timestamp;
          }
          log()->info("API: Recover wallet {} — replacing dead peer {} with {} (auth: {})", safe(c.wallet_id),
                      safe(c.old_peer_id), safe(c.new_peer_id), safe(owner));
          auto started = node_.protocol().initiate_reshare(c.wallet_id, {c.old_peer_id}, {c.new_peer_id}, owner,
                                                           signature, timestamp);
          if (!started) log()->warn("Recovery of wallet {} not started: {}", safe(c.wallet_id), safe(started.error()));
          answer_start(c.reply, started);
        }
        return true;
      },
      command);
}

void Loop::answer_start(std::optional<rest::VerdictSender>& reply, const base::Result<std::uint64_t>& started) {
  if (started) return rest::answer(reply, std::nullopt);
  rest::answer(reply, rest::Refusal{refusal_status(node_.protocol().committee_ops().last_refusal()), started.error()});
}

asio::awaitable<void> Loop::drain() {
  // From here on the API refuses new work ("Agent is shutting down") instead of queueing commands
  // that would never run, and sends that race the flag fail instead of being silently kept.
  rest::with_state(*ctx_.shared_state, [](rest::SharedState& s) { s.shutting_down = true; });
  ctx_.commands.close();
  log()->info("🛑 Shutdown requested — draining active sessions...");
  if (auto left = ctx_.commands.queued(); left > 0)
    log()->warn("{} queued command(s) will not be carried out: the agent is shutting down", left);

  const auto started = clock_->now();
  for (;;) {
    const auto counts = node_.protocol().session_manager().active_counts();
    if (counts.dkg == 0 && counts.signing == 0) {
      log()->info("✅ All sessions drained — proceeding with shutdown");
      break;
    }
    if (clock_->now() - started > kDrainLimit) {
      log()->warn("⚠️  Drain timeout after 15s — {} DKG, {} signing sessions still active", counts.dkg, counts.signing);
      if (ctx_.probe.on_drained) ctx_.probe.on_drained(counts.dkg, counts.signing);
      co_return;
    }
    log()->info("   Draining: {} DKG, {} signing sessions active...", counts.dkg, counts.signing);
    // An event that arrives meanwhile goes straight to the node, so sessions in flight can end.
    if (!event_ && events_open_) {
      event_ = node_.try_recv_event();
      if (!event_ && node_.events_finished()) events_open_ = false;
    }
    if (event_) {
      node_.handle_network_event(std::move(*event_));
      event_.reset();
      continue;
    }
    // Until the poll or the next event; a ring from another source (a command refused, a report)
    // only looks again.
    const auto poll = clock_->now() + kDrainPoll;
    alarm_->ring_at(poll);
    while (clock_->now() < poll) {
      co_await bell_.wait();
      if (events_open_ && (event_ = node_.try_recv_event())) break;
      if (events_open_ && node_.events_finished()) events_open_ = false;
    }
    if (event_) {
      node_.handle_network_event(std::move(*event_));
      event_.reset();
    }
  }
  if (ctx_.probe.on_drained) ctx_.probe.on_drained(0, 0);
}

// ---------------------------------------------------------------------------------------------
// Network events and the outbox

void Loop::on_event(net::NetworkEvent event) {
  // A connection counts as a heartbeat for the health monitor, a disconnection as a miss.
  if (auto* c = std::get_if<net::PeerConnected>(&event)) {
    pool_.on_peer_connected(c->peer.to_base58());
    maintenance_.on_connected(c->peer.to_base58());
  }
  if (auto* d = std::get_if<net::PeerDisconnected>(&event)) {
    pool_.on_peer_disconnected(d->peer.to_base58());
    maintenance_.on_disconnected(d->peer.to_base58());
  }
  node_.handle_network_event(std::move(event));
}

void Loop::event_branch() {
  std::size_t items = 1;
  on_event(std::move(*event_));
  event_.reset();
  for (std::size_t i = 0; i < kEventBatch; ++i) {
    auto next = node_.try_recv_event();
    if (!next) break;
    ++items;
    on_event(std::move(*next));
  }
  flush_outbox();
  publish_results();
  // A member that holds no presignatures learns of new ones from the committee's reports: the sign
  // routes see them now rather than at the next pools tick.
  if (node_.protocol().ecdsa().heard_ready_changes() != readiness_heard_copied_) copy_presign_readiness();
  if (ctx_.probe.on_pass) ctx_.probe.on_pass(Branch::NetworkEvent, items);
}

// A queued direct message carries share material for one peer: it goes only on that peer's own
// direct topic, which the network delivers to that peer alone, and only once the peer is seen
// there; it is never republished on a shared topic. One that cannot be delivered in time fails its
// run (the handler's flush does all of that).
void Loop::flush_outbox() { node_.protocol().flush_direct_messages(); }

// Results that finished in this pass go into the shared state now rather than at the next sync,
// so GET /sign/:request_id, the batch results and the webhook see them as soon as the /ws event
// is out. Counting, fees and callbacks are the sync's own; the sync still runs on its tick for
// everything else and prunes.
void Loop::publish_results() {
  // A wallet made or given up in this pass is taken (or refused) by the signing routes at once, not
  // from the next sync on: a client that saw WalletCreated may sign straight away.
  if (const std::uint64_t changed = node_.protocol().wallets_changed(); changed != wallets_synced_) {
    wallets_synced_ = changed;
    rest::with_state(*ctx_.shared_state, [&](rest::SharedState& s) { sync_held_wallets(node_, s); });
  }
  auto results = node_.protocol().newly_finished_signing_results();
  auto busy = node_.protocol().take_busy_wallets();
  if (results.empty() && busy.empty()) return;
  std::vector<webhooks::Delivery> due;
  auto fees = rest::with_state(*ctx_.shared_state, [&](rest::SharedState& s) {
    for (auto& b : busy) s.admission.wallet_busy(b.wallet_id, b.until, std::move(b.reason));
    const bool awaited = std::any_of(results.begin(), results.end(),
                                     [&](const auto& r) { return s.callback_urls.contains(r.request_id); });
    auto owed = sync_new_results(node_, s, sync_book_, std::move(results));
    if (awaited) due = webhooks::take_due(s, std::chrono::steady_clock::now());  // callback entries carry real time
    return owed;
  });
  if (!due.empty()) ctx_.webhooks->submit(std::move(due));
  if (!ctx_.chain) return;
  for (auto& fee : fees) ctx_.chain->spawn_fee_collection(std::move(fee.wallet_id), std::move(fee.committee));
}

// ---------------------------------------------------------------------------------------------
// Timer branches

void Loop::sync_branch() {
  auto fees = rest::with_state(*ctx_.shared_state,
                               [&](rest::SharedState& s) { return sync_shared_state(node_, s, sync_book_); });
  rest::save_stats(*ctx_.shared_state);
  if (!ctx_.chain) return;
  for (auto& fee : fees) ctx_.chain->spawn_fee_collection(std::move(fee.wallet_id), std::move(fee.committee));
}

void Loop::pools_branch() {
  auto& protocol = node_.protocol();
  // Overdue key generations and signing sessions end here, finished ones leave after their
  // retention (the handler keeps real time).
  protocol.tick();
  protocol.replenish_nonce_pools();
  // Threshold ECDSA: finished key generations and presigning runs are collected, overdue ones
  // given up, and the presignature pools topped up.
  protocol.poll_pending_ecdsa_dkg();
  protocol.poll_pending_presigning();
  protocol.trigger_presigning_replenishment();
  // Direct messages waiting out a backoff go again, and overdue ones fail their runs, even while
  // no network event comes in.
  flush_outbox();
  publish_results();  // sessions that timed out just now
  auto rows = protocol.wallet_pool_statuses();

  const auto& throughput = protocol.throughput();
  const double elapsed =
      std::chrono::duration<double>(protocol::Clock::now() - throughput.window_start).count();
  const double tps = elapsed > 0.1 ? static_cast<double>(throughput.signatures_in_window) / elapsed : throughput.last_tps;
  const std::uint64_t total = throughput.total_signatures;
  const std::uint64_t states = protocol.sign_states().size();
  const std::uint64_t pooled = protocol.total_pooled_nonces();
  copy_presign_readiness();
  rest::with_state(*ctx_.shared_state, [&](rest::SharedState& s) {
    s.nonce_pool_status.clear();
    for (const auto& row : rows)
      s.nonce_pool_status.insert_or_assign(row.wallet_id, rest::NoncePoolStatus{row.available, row.consumed, row.target,
                                                                                 row.replenishing});
    s.current_tps = tps;
    s.signatures_completed = total;
    s.active_sessions = states;
    s.nonce_pool_total = pooled;
  });
}

void Loop::copy_presign_readiness() {
  const auto& ecdsa = node_.protocol().ecdsa();
  readiness_heard_copied_ = ecdsa.heard_ready_changes();
  auto readiness = ecdsa.presign_readiness();
  rest::with_state(*ctx_.shared_state, [&](rest::SharedState& s) {
    s.presign_readiness.clear();
    for (const auto& [wallet_id, r] : readiness)
      s.presign_readiness.emplace(wallet_id, rest::PresignReadiness{r.ready, r.needed});
  });
}

void Loop::connections_branch() {
  auto& protocol = node_.protocol();
  std::vector<storage::WalletRecord> records;
  for (const auto& [id, record] : protocol.wallet_metadata()) records.push_back(record);
  for (const auto& r : records) {
    pool_.add_committee(r.wallet_id, r.committee);
    own_direct_.register_committee(r.wallet_id, r.committee);
  }
  // The pool keeps the members' records (who answers, who is dropped past its bound); the dialling
  // is the network's, for every wanted peer not connected, whenever the list goes out. So the pool's
  // own redial schedule (tick) is not run here, and the dials add_committee queues are only drained.
  (void)pool_.take_pending_dials();
  want_peers();
  own_direct_.cleanup_expired();
  protocol.direct_messaging().cleanup_expired();
  // What expired just now fails its run at once.
  flush_outbox();
}

// The peers this agent works with, for the network: the members of its committees and the agents
// the registry lists. Sent when the list changes, and again on every connections tick while one of
// them is not connected: each time, the network dials those it is not connected to, so a member
// whose dial failed (a listener full of strangers, a peer restarting) is tried again.
void Loop::want_peers() {
  std::map<std::string, std::optional<std::string>> wanted;
  for (const auto& [text, peer] : pool_.priority_peers()) wanted.emplace(text, std::nullopt);
  for (const auto& agent : registry_agents_) wanted.insert_or_assign(agent.peer_id, agent.multiaddr);
  std::vector<net::WantedPeer> peers;
  bool missing = false;
  for (const auto& [text, address] : wanted) {
    auto id = p2p::PeerId::parse(text);
    if (!id || id.value() == node_.local_peer_id()) continue;
    net::WantedPeer w{std::move(id).value(), std::nullopt};
    if (address)
      if (auto parsed = p2p::Multiaddr::parse(*address)) w.address = std::move(parsed).value();
    if (!node_.connected_peers().contains(w.peer)) missing = true;
    peers.push_back(std::move(w));
  }
  if (wanted == wanted_sent_ && !missing) return;
  if (wanted != wanted_sent_) {
    // The same peers keep their heartbeat records whatever strangers send.
    std::set<std::string> known;
    for (const auto& [text, address] : wanted) known.insert(text);
    node_.protocol().set_known_peers(known);
  }
  wanted_sent_ = std::move(wanted);
  node_.want_peers(std::move(peers));
}

void Loop::webhooks_branch() {
  const auto now = std::chrono::steady_clock::now();  // callback entries carry real time
  auto due = rest::with_state(*ctx_.shared_state, [&](rest::SharedState& s) { return webhooks::take_due(s, now); });
  if (!due.empty()) ctx_.webhooks->submit(std::move(due));
}

// Each job returns at once; its outcome comes back as a report. A job of the same kind still
// running is not started twice (the jobs log that themselves).
void Loop::registry_branch(Branch branch) {
  if (!ctx_.registry_enabled || !ctx_.chain) return;
  switch (branch) {
    case Branch::Discovery:
      ctx_.chain->start_discovery();  // the registry client logs the query and its outcome
      break;
    case Branch::HeartbeatTx:
      ctx_.chain->start_heartbeat();
      break;
    case Branch::Withdraw:
      ctx_.chain->start_withdraw();
      break;
    case Branch::Upgrade:
      ctx_.chain->start_upgrade_poll();
      break;
    default:
      break;
  }
}

void Loop::apply_report(chain_ticks::ChainReport report) {
  std::visit(
      [&](auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, chain_ticks::Discovered>) {
          for (const auto& agent : r.dial)
            if (auto id = p2p::PeerId::parse(agent.peer_id); id && !node_.connected_peers().contains(id.value()))
              log()->info("📡 Registry agent {} at {} is not connected: dialling it", safe(agent.peer_id),
                          safe(agent.multiaddr));
          // A failed discovery arrives empty (the registry client has logged why): the agents
          // already known stay wanted until a discovery lists them again. The connections tick
          // re-sends the list while one is missing, so it goes out here only when it changed.
          if (!r.dial.empty() && r.dial != registry_agents_) {
            registry_agents_ = r.dial;
            want_peers();
          }
          // Replacements of an automatic reshare must be among the registry's active agents.
          maintenance_.on_registry_discovered(r.dial);
        } else if constexpr (std::is_same_v<R, chain_ticks::UpgradePolled>) {
          chain_ticks::apply_upgrade_poll(r, *ctx_.shared_state, *ctx_.broadcaster);
        } else if constexpr (std::is_same_v<R, chain_ticks::FeePaid> || std::is_same_v<R, chain_ticks::FeeFailed>) {
          chain_ticks::announce_fee(r, *ctx_.broadcaster);
        }
        // JobFinished and TimedOut: the jobs have logged the outcome themselves.
      },
      report);
}

}  // namespace

asio::awaitable<void> run_command_loop(CommandLoopContext ctx) {
  Loop loop(std::move(ctx));
  co_await loop.run();
}

}  // namespace tallowmar::node
