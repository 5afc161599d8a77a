// The command loop's committee maintenance: the health monitor, the key rotation schedule and
// share verification, and the four timer steps that drive them (health 10 s, automatic reshare
// 30 s, rotation 60 s, verification 120 s).
//
// Everything here runs on the command loop's task, like the node it reads. Each step copies its
// status rows into SharedState under the lock (released before anything else happens) and sends
// its events on the bus.
//
// Automatic reshare is for wallets nobody owns: there is no owner to ask, so the proposal leaves
// the proposer no choice, and each member of the old and new committee checks it for itself before
// it takes part: the proposer is the maintenance coordinator of the members that stay, the removed
// members are dead here, and the replacements, one per removed member, are the first of the
// candidate pool ranked by rank_replacements for the new epoch, which must be the one after the
// highest held, staged or parked. The pool is the registry's active
// agents that are not members (with registry use off, the connected peers), a replacement counting
// itself in; nobody's own view of a candidate's health enters it, so a member that cannot reach
// the chosen agent still accepts (the dealings are retried until their deadline). For an owned
// wallet the node wallet's signature proves nothing, so the proposal only goes out as a
// ReshareTriggered event and a log line for the owner to act on; likewise its key rotation is the
// owner's, who starts refreshes with POST /refresh.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/api/rest/events.h"
#include "src/api/rest/shared_state.h"
#include "src/crypto/wallet.h"
#include "src/maintenance/clock.h"
#include "src/maintenance/health.h"
#include "src/maintenance/key_rotation.h"
#include "src/maintenance/share_verification.h"
#include "src/node/agent_node.h"
#include "src/protocol/refresh.h"

namespace tallowmar::network::registry {
struct DiscoveredPeer;
}

namespace tallowmar::node {

// Built once at start-up with this agent's peer id, then moved into the command loop.
struct MaintenanceManagers {
  std::unique_ptr<maintenance::HealthMonitor> health;
  std::unique_ptr<maintenance::KeyRotationManager> rotation;
  std::unique_ptr<maintenance::ShareVerificationManager> verification;
  std::optional<std::chrono::seconds> unowned_refresh_spacing;  // set: the test-only shortened one

  // `rotation_interval`: the test-only shortened schedule; null: seven days. A schedule shorter
  // than the hour between refreshes of a wallet nobody owns shortens that spacing to match.
  static MaintenanceManagers create(const std::string& local_peer_id,
                                    std::shared_ptr<const maintenance::Clock> clock = maintenance::system_clock(),
                                    std::optional<std::chrono::seconds> rotation_interval = std::nullopt);
};

class MaintenanceSteps {
 public:
  MaintenanceSteps(MaintenanceManagers managers, AgentNode& node, api::rest::SharedStateHandle shared,
                   api::rest::BroadcasterHandle bus, std::shared_ptr<const crypto::NodeWallet> node_wallet,
                   bool registry_enabled);
  ~MaintenanceSteps();
  MaintenanceSteps(const MaintenanceSteps&) = delete;
  MaintenanceSteps& operator=(const MaintenanceSteps&) = delete;

  void on_connected(const std::string& peer_id);
  void on_disconnected(const std::string& peer_id);
  // The active agents the latest registry discovery listed (this agent excluded).
  void set_registry_agents(std::set<std::string> peer_ids) { registry_agents_ = std::move(peer_ids); }
  // What a registry discovery round found (the checked entries, empty when the round failed): the
  // replacements an automatic reshare may name from now on.
  void on_registry_discovered(const std::vector<network::registry::DiscoveredPeer>& listed);

  void health_step();
  void auto_reshare_step();
  void rotation_step();
  void verification_step();

  // Why this member does not confirm an automatic reshare of an unowned wallet, or nothing. The
  // proposer (the coordinator of the members that stay) is the protocol's check.
  std::optional<std::string> confirm_unowned_reshare(const protocol::CommitteeOpStart& start) const;
  // The replacements an automatic reshare of `wallet_id` to `epoch` names for `needed` removed
  // members, as this member ranks its candidate pool; fewer when the pool is short.
  std::vector<std::string> ranked_replacements(const std::string& wallet_id, const std::vector<std::string>& committee,
                                               std::uint64_t epoch, std::size_t needed) const;

  const MaintenanceManagers& managers() const { return m_; }

 private:
  std::vector<storage::WalletRecord> held_records() const;
  // The agents a replacement may come from, members not yet left out.
  std::vector<std::string> candidate_pool() const;

  MaintenanceManagers m_;
  AgentNode& node_;
  api::rest::SharedStateHandle shared_;
  api::rest::BroadcasterHandle bus_;
  std::shared_ptr<const crypto::NodeWallet> node_wallet_;
  bool registry_enabled_;
  std::set<std::string> registry_agents_;
};

}  // namespace tallowmar::node
