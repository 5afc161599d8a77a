// The committee health monitor: a liveness record per peer, the health of every held wallet's
// committee, and the automatic reshare proposals for committees that lost members but still sign.
//
// It owns no timer: the command loop feeds it connection events and heartbeats, calls tick every
// 10 s and check_and_trigger_reshare every 30 s. Records exist only for members of the committees
// last given to tick and for peers connected now or in the last few minutes, so a stream of
// heartbeats from strangers never grows it; wallet entries go when the wallet is no longer given.
//
// A member that receives an automatic reshare of an unowned wallet asks its own monitor
// (confirm_removed_dead) before it takes part, so one member's view cannot remove a live member.
// The proposer has no choice to make: it is the maintenance coordinator of the members that stay,
// and the replacements are the first of the candidates every member knows (the registry's active
// agents) in the order rank_replacements gives, which every member computes again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/maintenance/clock.h"
#include "src/storage/wallets.h"

namespace tallowmar::maintenance {

struct PeerHealth {
  std::string peer_id;
  std::string version;  // empty until a heartbeat announces one
  Clock::time_point last_seen{};
  double score = 1.0;
  std::uint32_t missed_heartbeats = 0;
  bool alive = true;
};

enum class CommitteeHealthStatus { Healthy, Degraded, AtRisk, Critical, Dead };
std::string_view to_string(CommitteeHealthStatus status);

struct CommitteeHealth {
  std::string wallet_id;
  std::vector<std::string> dead_members;      // committee order
  std::vector<std::string> degraded_members;  // alive, at least one miss; committee order
  std::uint16_t total_members = 0;
  std::uint16_t alive_count = 0;
  std::uint16_t degraded_count = 0;
  std::uint16_t dead_count = 0;
  std::uint16_t threshold = 0;
  bool reshare_in_progress = false;
  CommitteeHealthStatus status = CommitteeHealthStatus::Healthy;
};

struct ReshareRequest {
  std::string wallet_id;
  std::vector<std::string> dead_members;
  std::vector<std::string> candidates;  // the pool's non-members, in the pool's order (not ranked)
  std::size_t replacements_needed = 0;
};

// What a replacement's rank hashes: wallet id, 0x00, the new epoch in decimal, 0x00, peer id.
std::string replacement_rank_input(std::string_view wallet_id, std::uint64_t epoch, std::string_view peer_id);
// The candidates ordered by the SHA-256 of replacement_rank_input, ascending (duplicates removed):
// an automatic reshare of the wallet to `epoch` takes the first ones.
std::vector<std::string> rank_replacements(std::string_view wallet_id, std::uint64_t epoch,
                                           std::vector<std::string> candidates);

class HealthMonitor {
 public:
  static constexpr std::uint32_t kDeadAfterMissed = 3;
  static constexpr std::uint16_t kAtRiskMargin = 3;
  static constexpr std::size_t kMaxResharesPerCheck = 3;
  static constexpr std::chrono::seconds kHeartbeatPeriod{15};
  static constexpr std::chrono::seconds kDeadConfirmation{90};
  static constexpr std::chrono::seconds kReshareCooldown{300};
  // How much sooner a member asked to take part confirms a removal than the proposer may propose
  // it. Each agent records the heartbeats it received at its own 10 s tick, so two agents' times
  // for one last heartbeat differ by up to a tick plus the message's delivery: a proposer acting
  // the moment its view says 90 s would otherwise be refused by every member whose tick came later,
  // and the wallet would wait out the cooldown for nothing.
  static constexpr std::chrono::seconds kRemovalConfirmationSlack{15};
  // A member never heard of counts as alive for this many ticks, and as confirmed dead from the
  // second count on.
  static constexpr std::uint32_t kUnheardGraceTicks = 4;
  static constexpr std::uint32_t kUnheardConfirmedTicks = 10;

  explicit HealthMonitor(std::string local_peer_id, std::shared_ptr<const Clock> clock = system_clock());

  const std::string& local_peer_id() const { return local_peer_id_; }

  // A heartbeat (from the heartbeat topic) or a new connection (version empty). Only members of
  // the committees last ticked and connected peers get a new record.
  void record_heartbeat(const std::string& peer_id, const std::string& version);
  void record_connected(const std::string& peer_id);
  void record_disconnect(const std::string& peer_id);

  // The committees whose members may hold records; tick takes them too. The loop gives them before
  // it records the heartbeats taken since the last tick.
  void track(const std::vector<storage::WalletRecord>& wallets);

  // Ages the records and recomputes every given wallet's health; the wallets whose status changed
  // (every wallet the first time). `reshares` are the wallets with a refresh or reshare running.
  std::vector<std::string> tick(const std::vector<storage::WalletRecord>& wallets,
                                const std::set<std::string>& reshares = {});

  // Drops the pending mark of every proposed wallet that has no reshare running any more.
  void clear_pending(const std::set<std::string>& active_reshares);

  // At most three proposals, each for a wallet this agent coordinates once its dead members are
  // gone. `candidate_pool`: the agents a replacement may come from, as every member knows them (the
  // registry's active agents); none is judged by this agent's own view of it, so that every member
  // arrives at the same replacements.
  std::vector<ReshareRequest> check_and_trigger_reshare(const std::vector<storage::WalletRecord>& wallets,
                                                        const std::vector<std::string>& candidate_pool,
                                                        const std::set<std::string>& active_reshares);

  // Why not every removed member is confirmed dead here (dead for the confirmation time less
  // kRemovalConfirmationSlack), or nothing when all are.
  std::optional<std::string> confirm_removed_dead(const std::vector<std::string>& removed) const;
  // This agent, or a peer whose record is alive.
  bool is_live(const std::string& peer_id) const;

  const std::map<std::string, CommitteeHealth>& committee_health() const { return committee_health_; }
  const CommitteeHealth* health_of(const std::string& wallet_id) const;
  const PeerHealth* peer(const std::string& peer_id) const;
  std::size_t peer_count() const { return peers_.size(); }
  std::uint32_t tick_count() const { return tick_count_; }
  const std::set<std::string>& pending_auto_reshares() const { return pending_auto_reshares_; }

 private:
  bool is_member(const std::string& peer_id) const { return members_.contains(peer_id); }
  bool dead_confirmed(const std::string& peer_id, Clock::time_point now, Clock::duration dead_for) const;
  static double score_for(std::uint32_t missed);

  std::string local_peer_id_;
  std::shared_ptr<const Clock> clock_;
  std::map<std::string, PeerHealth> peers_;
  std::set<std::string> connected_;
  std::set<std::string> members_;  // of the committees last ticked
  std::map<std::string, CommitteeHealth> committee_health_;
  std::map<std::string, CommitteeHealthStatus> last_status_;
  std::map<std::string, Clock::time_point> last_auto_reshare_;
  std::set<std::string> pending_auto_reshares_;
  std::uint32_t tick_count_ = 0;
};

}  // namespace tallowmar::maintenance
