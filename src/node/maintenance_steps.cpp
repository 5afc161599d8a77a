/*
 * Runs the periodic upkeep of the wallets this agent holds: judging which committee members are
 * alive, replacing dead ones, refreshing keys and checking shares. Each step lists the held
 * wallets afresh, hands them to its manager, acts on what the manager reports and, except for the
 * reshare step, replaces its rows in the shared state. An automatic reshare is decided twice: the
 * proposing agent ranks the replacements, and each agent asked to accept the start repeats that
 * ranking from its own view through the check installed in the protocol handler.
 */
#include "src/node/maintenance_steps.h"

#include <algorithm>
#include <map>

#include "src/crypto/bound_action.h"
#include "src/maintenance/log.h"
#include "src/maintenance/share_checks.h"
#include "src/network/registry/abi.h"
#include "src/node/log.h"
#include "src/protocol/signing.h"

namespace tallowmar::node {

namespace rest = api::rest;
using maintenance::CommitteeHealthStatus;

namespace {

rest::CommitteeHealth health_row(const maintenance::CommitteeHealth& h) {
  rest::CommitteeHealth row;
  row.wallet_id = h.wallet_id;
  row.status = std::string(maintenance::to_string(h.status));
  row.total_members = h.total_members;
  row.threshold = h.threshold;
  row.alive_count = h.alive_count;
  row.dead_count = h.dead_count;
  row.degraded_count = h.degraded_count;
  row.dead_members = h.dead_members;
  row.degraded_members = h.degraded_members;
  row.reshare_in_progress = h.reshare_in_progress;
  return row;
}

}  // namespace

// All three managers share one clock, so a test clock moves health, rotation and verification
// together.
MaintenanceManagers MaintenanceManagers::create(const std::string& local_peer_id,
                                                std::shared_ptr<const maintenance::Clock> clock,
                                                std::optional<std::chrono::seconds> rotation_interval) {
  MaintenanceManagers m;
  m.health = std::make_unique<maintenance::HealthMonitor>(local_peer_id, clock);
  m.rotation = std::make_unique<maintenance::KeyRotationManager>(local_peer_id, clock, rotation_interval);
  m.verification = std::make_unique<maintenance::ShareVerificationManager>(local_peer_id, clock);
  // The spacing is only ever shortened. An interval equal to or above kUnownedRefreshSpacing
  // leaves it unset, and the constructor then keeps the handler's own spacing; a shorter one is
  // passed on, so that rotations are not proposed more often than the spacing lets them through.
  if (rotation_interval && *rotation_interval < protocol::kUnownedRefreshSpacing) m.unowned_refresh_spacing = rotation_interval;
  return m;
}

MaintenanceSteps::MaintenanceSteps(MaintenanceManagers managers, AgentNode& node, rest::SharedStateHandle shared,
                                   rest::BroadcasterHandle bus, std::shared_ptr<const crypto::NodeWallet> node_wallet,
                                   bool registry_enabled)
    : m_(std::move(managers)),
      node_(node),
      shared_(std::move(shared)),
      bus_(std::move(bus)),
      node_wallet_(std::move(node_wallet)),
      registry_enabled_(registry_enabled) {
  const auto& me = node_.local_peer_id().to_base58();
  // The steps use the managers without a null check, so the ones the caller left out are made here
  // under the node's own peer id. These take the default clock and interval.
  if (!m_.health) m_.health = std::make_unique<maintenance::HealthMonitor>(me);
  if (!m_.rotation) m_.rotation = std::make_unique<maintenance::KeyRotationManager>(me);
  if (!m_.verification) m_.verification = std::make_unique<maintenance::ShareVerificationManager>(me);
  auto& ops = node_.protocol().committee_ops();
  // The handler keeps a callback holding this object's address, so the object has to stay where it
  // is until the destructor has taken the callback out.
  ops.set_unowned_reshare_check([this](const protocol::CommitteeOpStart& start) { return confirm_unowned_reshare(start); });
  if (m_.unowned_refresh_spacing) {
    ops.set_unowned_refresh_spacing(*m_.unowned_refresh_spacing);
    log()->warn("\u26a0\ufe0f A wallet without an owner may be refreshed every {} s instead of once an hour \u2014 for "
                "tests only",
                m_.unowned_refresh_spacing->count());
  }
}

// An empty function replaces the check, so the handler keeps no pointer to a destroyed object. The
// node is used here, so it must outlive this object.
MaintenanceSteps::~MaintenanceSteps() { node_.protocol().committee_ops().set_unowned_reshare_check({}); }

void MaintenanceSteps::on_connected(const std::string& peer_id) { m_.health->record_connected(peer_id); }
void MaintenanceSteps::on_disconnected(const std::string& peer_id) { m_.health->record_disconnect(peer_id); }

// Every wallet the handler holds keys for, by wallet id; its stored record where there is one.
std::vector<storage::WalletRecord> MaintenanceSteps::held_records() const {
  const auto& protocol = node_.protocol();
  std::vector<storage::WalletRecord> out;
  // The keys decide what is held: a stored record without keys is left out, while keys without a
  // record get one built from the key data, with the remaining fields at their defaults.
  for (const auto& [id, keys] : protocol.wallets()) {
    storage::WalletRecord r;
    if (auto m = protocol.wallet_metadata().find(id); m != protocol.wallet_metadata().end()) {
      r = m->second;
    } else {
      r.wallet_id = id;
      r.committee = keys.participants;
      r.threshold = keys.threshold;
      r.size = static_cast<std::uint16_t>(keys.participants.size());
    }
    // The record and the keys can disagree about the epoch, and the higher one counts: a record at
    // 3 with keys at 4 is reported as 4.
    r.epoch = std::max(r.epoch, keys.epoch);
    out.push_back(std::move(r));
  }
  // Sorting by id makes the order in which the steps handle wallets independent of the handler's
  // container.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.wallet_id < b.wallet_id; });
  return out;
}

void MaintenanceSteps::health_step() {
  auto& health = *m_.health;
  // The agent records a heartbeat for itself first, so that the tick below counts it as alive in
  // its own committees.
  health.record_heartbeat(health.local_peer_id(), std::string(protocol::kHeartbeatVersion));
  const auto records = held_records();
  health.track(records);
  const auto heartbeats = node_.protocol().take_received_heartbeats();
  // Heartbeats received since the last step go in before the tick, so a member that has just
  // reported is judged on that report and not on its earlier silence.
  for (const auto& [peer, version] : heartbeats) health.record_heartbeat(peer, version);
  const auto changed = health.tick(records, node_.active_reshare_wallet_ids());
  if (!changed.empty())
    log()->info("Health tick: {} heartbeats, {} wallets, {} changed", heartbeats.size(), records.size(), changed.size());

  // The rows cover all wallets, not just the changed ones, and replace the old list whole, so a
  // wallet that is no longer tracked drops out. They are published before the events below, so a
  // subscriber that reads the state on an event finds the new status.
  std::vector<rest::CommitteeHealth> rows;
  for (const auto& [id, h] : health.committee_health()) rows.push_back(health_row(h));
  rest::with_state(*shared_, [&](rest::SharedState& s) { s.committee_health = std::move(rows); });

  for (const auto& id : changed) {
    const auto* h = health.health_of(id);
    // A wallet can be named as changed and yet have no health entry; there is then no status to
    // report.
    if (!h) continue;
    const std::string status(maintenance::to_string(h->status));
    if (bus_)
      bus_->broadcast(rest::ev::CommitteeHealthChanged{id, status, h->alive_count, h->total_members, h->threshold});
    switch (h->status) {
      case CommitteeHealthStatus::Dead:
        log()->error("Committee {} is DEAD: {}/{} alive — wallet funds LOCKED", safe(id), h->alive_count,
                     h->total_members);
        break;
      case CommitteeHealthStatus::AtRisk:
      case CommitteeHealthStatus::Critical:
        log()->warn("Committee {} is {}: {}/{} alive (t={})", safe(id), status, h->alive_count, h->total_members,
                    h->threshold);
        break;
      case CommitteeHealthStatus::Healthy:
      case CommitteeHealthStatus::Degraded:
        log()->info("Committee {} status: {}", safe(id), status);
        break;
    }
  }
}

void MaintenanceSteps::on_registry_discovered(const std::vector<network::registry::DiscoveredPeer>& listed) {
  std::set<std::string> agents;
  for (const auto& peer : listed) agents.insert(peer.peer_id);
  // Each listing replaces the one before, so an agent that has left the registry stops being a
  // candidate, and an empty listing leaves no candidates.
  registry_agents_ = std::move(agents);
}

std::vector<std::string> MaintenanceSteps::candidate_pool() const {
  std::vector<std::string> pool;
  // With the registry enabled there is no fallback to connected peers, even while its list is
  // empty. Proposer and members compare rankings made from their own pools, and a shared list
  // makes those pools agree far better than each agent's own connections would.
  if (registry_enabled_) {
    pool.assign(registry_agents_.begin(), registry_agents_.end());
  } else {
    for (const auto& p : node_.connected_peers()) pool.push_back(p.to_base58());
  }
  return pool;
}

// Ranks the agents outside the committee for this wallet and epoch and keeps the first `needed`.
// The result can be shorter: with two needed and one candidate it holds one, so callers must
// compare the size or the names.
std::vector<std::string> MaintenanceSteps::ranked_replacements(const std::string& wallet_id,
                                                               const std::vector<std::string>& committee,
                                                               std::uint64_t epoch, std::size_t needed) const {
  std::vector<std::string> pool;
  for (auto& p : candidate_pool())
    if (std::find(committee.begin(), committee.end(), p) == committee.end()) pool.push_back(std::move(p));
  // A replacement is in the pool the others rank, though no list of its own names it.
  const std::string& me = m_.health->local_peer_id();
  if (std::find(committee.begin(), committee.end(), me) == committee.end()) pool.push_back(me);
  auto ranked = maintenance::rank_replacements(wallet_id, epoch, std::move(pool));
  if (ranked.size() > needed) ranked.resize(needed);
  return ranked;
}

void MaintenanceSteps::auto_reshare_step() {
  auto& health = *m_.health;
  auto& ops = node_.protocol().committee_ops();
  const auto records = held_records();
  const auto active = node_.active_reshare_wallet_ids();
  // Pending marks are brought up to date with the running reshares before new ones are looked for,
  // as the check works on what is still pending.
  health.clear_pending(active);
  const auto requests = health.check_and_trigger_reshare(records, candidate_pool(), active);
  for (const auto& r : requests) {
    // The iterator is used without an end check, which relies on each request naming a wallet from
    // the `records` passed in above.
    const auto record = std::find_if(records.begin(), records.end(), [&](const auto& w) { return w.wallet_id == r.wallet_id; });
    // The epoch is the one the members will compute for themselves in confirm_unowned_reshare;
    // ranking for another would name replacements they refuse. With too few candidates the wallet
    // is passed over silently.
    const auto replacements = ranked_replacements(r.wallet_id, record->committee, ops.next_epoch(r.wallet_id),
                                                  r.replacements_needed);
    if (replacements.size() < r.replacements_needed) continue;
    // Only an unowned wallet is reshared here: for an owned one only its owner can authorise it. A
    // wallet whose owner is still being asked is announced at the check that has the answer.
    auto asked = ops.wallet_owner(r.wallet_id);
    // The answer has three layers: an empty optional means the lookup is still running, an error
    // inside it means the lookup failed, and a value is the owner, with kNoOwner for a wallet that
    // has none.
    if (!asked) {
      log()->info("Auto-reshare for wallet {} waits for its owner from the chain: the next check decides",
                  safe(r.wallet_id));
      continue;
    }
    // The log line and the event go out before ownership is examined, so ReshareTriggered also
    // reports a reshare that is merely proposed to the owner or that fails to start below.
    log()->warn("Auto-reshare triggered for wallet {} — {} dead agents detected", safe(r.wallet_id), r.dead_members.size());
    log()->info("  Dead: {}  Replacements: {}", maintenance::list_text(r.dead_members), maintenance::list_text(replacements));
    if (bus_) bus_->broadcast(rest::ev::ReshareTriggered{r.wallet_id, r.dead_members, replacements});
    auto& owner = *asked;
    if (!owner) {
      log()->warn("Auto-reshare for wallet {} not started: its owner could not be looked up: {}", safe(r.wallet_id),
                  safe(owner.error()));
      continue;
    }
    if (*owner != protocol::kNoOwner) {
      log()->warn("Auto-reshare for wallet {} proposed only: the wallet is owned by {}, who must call /reshare to "
                  "replace {} with {}",
                  safe(r.wallet_id), safe(*owner), maintenance::list_text(r.dead_members), maintenance::list_text(replacements));
      continue;
    }
    if (!node_wallet_) {
      log()->warn("Auto-reshare signing failed for wallet {}: {}", safe(r.wallet_id), "no node wallet");
      continue;
    }
    // The signature covers both the dead members and the replacements, so exactly these two lists
    // must go to initiate_reshare, together with the timestamp that was signed.
    auto auth = node_wallet_->sign_auth_message(r.wallet_id, crypto::auth::reshare_action(r.dead_members, replacements));
    if (!auth) {
      log()->warn("Auto-reshare signing failed for wallet {}: {}", safe(r.wallet_id), auth.error());
      continue;
    }
    log()->info("🔄 Auto-reshare: initiating for wallet {} (signed by {})", safe(r.wallet_id), node_wallet_->address());
    auto started = node_.protocol().initiate_reshare(r.wallet_id, r.dead_members, replacements, node_wallet_->address(),
                                                     auth->signature, auth->timestamp);
    if (!started) log()->warn("Auto-reshare of wallet {} not started: {}", safe(r.wallet_id), safe(started.error()));
  }
  // One flush after the loop sends what all the started reshares have queued, instead of one flush
  // per wallet.
  if (!requests.empty()) node_.protocol().flush_direct_messages();
}

// Returns the reason to refuse a reshare that no owner has authorised, or nothing to accept it.
// The cheap checks of the start's shape and of the removed members come before the ranking.
std::optional<std::string> MaintenanceSteps::confirm_unowned_reshare(const protocol::CommitteeOpStart& start) const {
  if (start.removed.empty()) return "it removes no member (only dead members are replaced without an owner)";
  // The proposer's word is not enough: this agent's own health monitor must also hold the removed
  // members to be dead.
  if (auto why = m_.health->confirm_removed_dead(start.removed)) return why;
  std::vector<std::string> added;
  for (const auto& m : start.new_committee)
    if (std::find(start.old_committee.begin(), start.old_committee.end(), m) == start.old_committee.end())
      added.push_back(m);
  // One removed member with two added ones is refused, so an automatic reshare cannot grow or
  // shrink the committee.
  if (added.size() != start.removed.size())
    return "it adds " + std::to_string(added.size()) + " members for " + std::to_string(start.removed.size()) +
           " removed (each dead member is replaced by one agent)";
  // The ranking follows the start's epoch, so the proposer must not pick it: a member that holds the
  // wallet takes only the epoch after its highest held, staged or parked one (with a choice of
  // sixteen rankings a proposer could steer the pick towards an agent of its own). A replacement
  // holds no epoch; it is the one that receives, and the old members, which deal, decide. An attempt
  // that parks moves the epoch, and with it the ranking, on.
  const std::uint64_t epoch = start.epoch;
  auto& protocol = node_.protocol();
  if (protocol.wallets().contains(start.wallet_id)) {
    // If the highest epoch held, staged or parked here is 4, only a start for epoch 5 passes; one
    // for 6 is refused even if its replacements would rank first there.
    const std::uint64_t next = protocol.committee_ops().next_epoch(start.wallet_id);
    if (epoch != next)
      return "it is for epoch " + std::to_string(epoch) + ", but an automatic reshare here takes epoch " +
             std::to_string(next) + " (the one after the highest held, staged or parked)";
  }
  // If this agent knows fewer candidates than were added, `want` comes out shorter and the
  // comparison below refuses the start.
  auto want = ranked_replacements(start.wallet_id, start.old_committee, epoch, added.size());
  // One list is in ranking order and the other in committee order, so both are sorted and only the
  // names count.
  std::sort(want.begin(), want.end());
  std::sort(added.begin(), added.end());
  if (added != want)
    return "it names the replacements " + maintenance::list_text(added) + ", but the first ranked for epoch " +
           std::to_string(epoch) + " here are " + maintenance::list_text(want);
  return std::nullopt;
}

void MaintenanceSteps::rotation_step() {
  auto& rotation = *m_.rotation;
  const auto& protocol = node_.protocol();
  std::map<std::string, maintenance::RotationWallet> wallets;
  for (const auto& r : held_records()) {
    // at() cannot miss here, because held_records() takes its ids from this same wallet map and
    // nothing in between changes it.
    const bool ecdsa = protocol.wallets().at(r.wallet_id).use_ecdsa;
    wallets.emplace(r.wallet_id, maintenance::RotationWallet{r.committee, r.epoch, ecdsa});
    rotation.register_wallet(r.wallet_id, r.epoch, ecdsa);
  }
  // Wallets no longer held are dropped before the due check, so no rotation is asked for keys that
  // are gone.
  rotation.retain(wallets);
  const auto requests = rotation.check_rotations_due(wallets);
  // Each request ends in exactly one report to the manager: not started, failed, owned or started.
  // A new early exit from this loop must make one too, or the manager never learns what became of
  // its request.
  for (const auto& r : requests) {
    log()->info("Key rotation triggered for wallet {} (epoch={})", safe(r.wallet_id), r.epoch);
    // The members take a refresh of an owned wallet from its owner only: the node cannot sign one.
    auto asked = node_.protocol().committee_ops().wallet_owner(r.wallet_id);
    if (!asked) {
      log()->info("Key rotation of wallet {} waits for its owner from the chain: the next check decides",
                  safe(r.wallet_id));
      // Waiting for the chain is reported apart from a failure, since nothing has gone wrong yet
      // and the next check may go through.
      rotation.on_not_started(r.wallet_id);
      continue;
    }
    auto& owner = *asked;
    if (!owner) {
      log()->warn("Key rotation of wallet {} not started: its owner could not be looked up: {}", safe(r.wallet_id),
                  safe(owner.error()));
      rotation.on_rotation_failed(r.wallet_id);
      continue;
    }
    if (*owner != protocol::kNoOwner) {
      log()->info("Key rotation: wallet {} is owned by {}: its owner starts refreshes with POST /refresh",
                  safe(r.wallet_id), safe(*owner));
      rotation.on_owned(r.wallet_id, *owner);
      continue;
    }
    if (!node_wallet_) {
      log()->warn("Key rotation signing failed for wallet {}: {}", safe(r.wallet_id), "no node wallet");
      rotation.on_rotation_failed(r.wallet_id);
      continue;
    }
    // The signed action is the bare word "refresh", as a refresh changes no members and there are
    // no lists to bind.
    auto auth = node_wallet_->sign_auth_message(r.wallet_id, "refresh");
    if (!auth) {
      log()->warn("Key rotation signing failed for wallet {}: {}", safe(r.wallet_id), auth.error());
      rotation.on_rotation_failed(r.wallet_id);
      continue;
    }
    log()->info("🔑 Key rotation: initiating refresh for wallet {} (signed by {})", safe(r.wallet_id),
                node_wallet_->address());
    auto started = node_.protocol().initiate_refresh(r.wallet_id, node_wallet_->address(), auth->signature, auth->timestamp);
    if (!started) {
      log()->warn("Key rotation of wallet {} not started: {}", safe(r.wallet_id), safe(started.error()));
      rotation.on_rotation_failed(r.wallet_id);
      continue;
    }
    rotation.on_rotation_started(r.wallet_id);
  }
  if (!requests.empty()) node_.protocol().flush_direct_messages();

  // The statuses are read after the loop, so the published rows already show what this pass
  // started or gave up.
  auto rows = rotation.statuses();
  rest::with_state(*shared_, [&](rest::SharedState& s) { s.rotation_status = std::move(rows); });
}

void MaintenanceSteps::verification_step() {
  auto& verification = *m_.verification;
  const auto& protocol = node_.protocol();
  std::map<std::string, std::vector<std::string>> wallets;
  for (const auto& r : held_records()) {
    wallets.emplace(r.wallet_id, r.committee);
    verification.register_wallet(r.wallet_id);
  }
  // As in the rotation step, registering and then retaining leaves the manager with exactly the
  // wallets held now.
  verification.retain(wallets);
  // The manager decides when a share is checked and calls back for the result. A wallet missing
  // from the handler yields a failed check with a reason, where at() would throw out of the step.
  const auto alerts = verification.tick(wallets, [&protocol](const std::string& id) {
    auto it = protocol.wallets().find(id);
    if (it == protocol.wallets().end()) return maintenance::ShareCheck{false, 0, {"wallet not held"}, ""};
    return maintenance::check_wallet_keys(it->second);
  });
  // The opened rounds are read after the tick, which is what opens them.
  for (const auto& [wallet, round] : verification.opened())
    log()->info("Share verification started for wallet {} (round {})", safe(wallet), safe(round));
  for (const auto& a : alerts)
    log()->error("CORRUPT SHARE DETECTED: wallet={}, agent={}, reporters={}", safe(a.wallet_id), safe(a.agent_id),
                 maintenance::list_text(a.reporters));

  // Rows are taken after the tick so that new rounds and alerts are in them, and they replace the
  // earlier list whole.
  auto rows = verification.statuses();
  rest::with_state(*shared_, [&](rest::SharedState& s) { s.verification_status = std::move(rows); });
}

}  // namespace tallowmar::node
