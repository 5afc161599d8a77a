// SharedState: the one record through which the command loop and the HTTP API exchange data.
//
// The command loop copies node figures, signing results and maintenance reports into it on its
// timers; handlers copy what they answer with and release the lock before building a response.
// Nobody holds the lock across I/O or while waiting for another lock: the statistics file is
// built under the lock and written after it is released (save_stats), so a slow disk never stalls
// a status request.
//
// It also owns the persistent signing statistics in `stats.json`, written atomically (temporary
// file, fsync, rename) and only when they changed. A file that does not parse at start-up is moved
// aside and reported instead of being silently overwritten with zeros.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "src/api/rest/admission.h"
#include "src/api/rest/rate_limiter.h"
#include "src/maintenance/key_rotation.h"
#include "src/maintenance/share_verification.h"
#include "src/storage/wallets.h"
#include "src/upgrade_monitor/proposal_alert.h"

namespace tallowmar::api::rest {

struct LogEntry {
  std::string timestamp;
  std::string kind;
  std::string message;
};

struct NoncePoolStatus {
  std::uint64_t available = 0;
  std::uint64_t consumed = 0;
  std::uint64_t pool_size = 0;
  bool replenishing = false;
};

// The maintenance managers' reports as the endpoints show them. The command loop fills these on
// the managers' ticks; the status texts ("healthy", "failed (attempt #2)", ...) are the managers'
// own, and the rotation and verification rows are the managers' own rows.
struct CommitteeHealth {
  std::string wallet_id;
  std::string status;  // "healthy", "degraded", "at_risk", "critical" or "dead"
  std::uint16_t total_members = 0;
  std::uint16_t threshold = 0;
  std::uint16_t alive_count = 0;
  std::uint16_t dead_count = 0;
  std::uint16_t degraded_count = 0;
  std::vector<std::string> dead_members;
  std::vector<std::string> degraded_members;
  bool reshare_in_progress = false;
};

using WalletRotationStatus = maintenance::WalletRotationStatus;
using WalletVerificationStatus = maintenance::WalletVerificationStatus;

// A result callback registered with a signing request. Who registered it decides which targets
// are allowed: loopback callers may name local receivers; remote callers only public addresses.
struct CallbackEntry {
  std::string url;
  bool from_loopback = false;
  std::chrono::steady_clock::time_point registered_at = std::chrono::steady_clock::now();
  bool failure_posted = false;  // a failure went out; a completion that replaces it goes out too, once
  ClientKey client{};           // who registered it (client_key): the delivery waits in that client's queue
};

// How a signing-results value reads: "" pending, "FAILED:<reason>" failed, else the signature hex.
enum class SignStatus { Pending, Failed, Complete };
struct SignOutcome {
  SignStatus status;
  std::string_view text;  // the error for Failed, the signature for Complete, empty for Pending
};
SignOutcome read_sign_result(std::string_view result);
std::string_view sign_status_name(SignStatus status);  // "pending", "failed", "complete"

inline constexpr std::size_t kLogCapacity = 100;
// What GET /logs adds on an agent without the dashboard, whose activity log stays empty.
inline constexpr std::string_view kHeadlessLogsNote =
    "The activity log is kept by the interactive dashboard; this agent runs headless: its log is on standard output";

// A wallet registration with the wallet factory that has not gone through yet; it is retried with
// back-off until the factory names the wallet's owner.
struct PendingRegistration {
  std::string wallet_id;
  std::uint64_t failed_attempts = 0;
  std::string last_error;
  std::uint64_t next_attempt_in_secs = 0;  // from when the attempt failed
};

// This agent's own entry in the on-chain agent registry, as start-up and its later tries left it.
struct AgentRegistration {
  enum class State { Registering, Registered, Failed, Skipped };
  State state = State::Registering;
  std::string detail;  // why it failed or was skipped; the transaction hash once registered
  std::uint64_t failed_attempts = 0;
  // A failed registration's next try; absent while that try runs.
  std::optional<std::chrono::steady_clock::time_point> next_attempt;
  bool stopped = false;  // the agent is leaving the registry: nothing is tried again
};

// A threshold-ECDSA wallet's presignatures as the command loop last counted them (every second): a
// sign request is taken only while `ready` covers `needed` (the requests here still waiting for one,
// a new request included).
struct PresignReadiness {
  std::uint64_t ready = 0;
  std::uint64_t needed = 1;
};

// A block the policy sync cannot read (its endpoint refuses it even alone), retried with back-off.
struct PolicySyncStuck {
  std::uint64_t block = 0;
  std::string error;
  std::uint64_t failed_attempts = 0;
  std::uint64_t next_attempt_in_secs = 0;  // from when the attempt failed
};

// A wallet factory record of a wallet this agent holds that does not count: it names someone other
// than the wallet's owner, or the wallet's owner with another group key or committee. The wallet
// keeps answering to its own owner; the operator should know a registrar wrote it.
struct OwnerConflict {
  std::string wallet_id;
  std::string factory_owner;  // whom the record names
  std::string detail;         // why it does not count
  bool operator==(const OwnerConflict&) const = default;
};

struct SharedState {
  std::string peer_id;
  std::vector<std::string> connected_peer_ids;
  std::vector<std::string> wallet_ids;
  std::vector<storage::WalletRecord> wallets;
  std::unordered_map<std::string, std::pair<std::string, std::string>> signing_results;  // id -> (wallet, result)
  std::deque<LogEntry> logs;  // the dashboard's activity lines, newest first
  bool dashboard = false;     // the interactive dashboard runs: it keeps `logs` filled
  std::unordered_map<std::string, CallbackEntry> callback_urls;  // request id -> where to send its result
  std::unordered_map<std::string, NoncePoolStatus> nonce_pool_status;
  std::vector<CommitteeHealth> committee_health;
  std::vector<WalletRotationStatus> rotation_status;
  std::vector<WalletVerificationStatus> verification_status;
  std::optional<std::string> update_available;
  std::vector<upgrade_monitor::ProposalAlert> upgrade_alerts;
  std::vector<std::string> paused_contracts;
  std::string policy_sync;  // "policy sync at block N of M" after each window the sync read
  std::optional<PolicySyncStuck> policy_sync_stuck;
  std::vector<PendingRegistration> pending_registrations;  // by wallet id
  std::unordered_map<std::string, PresignReadiness> presign_readiness;  // by ECDSA wallet id
  std::optional<AgentRegistration> registration;                         // absent: registry use is off
  std::vector<OwnerConflict> owner_conflicts;               // in the order they were found
  std::unordered_map<std::string, std::uint64_t> wallet_counts;
  std::unordered_map<std::string, std::uint64_t> chain_counts;
  std::unordered_map<std::string, std::string> chain_by_request;
  std::optional<std::string> stats_path;
  std::unordered_set<std::string> counted_results;
  std::unordered_map<std::string, std::string> wallet_schemes;
  // Whether this agent holds `wallet_id`: the scheme map answers at once, and the list holds any
  // wallet listed without a scheme.
  bool holds_wallet(const std::string& wallet_id) const {
    return wallet_schemes.contains(wallet_id) ||
           std::find(wallet_ids.begin(), wallet_ids.end(), wallet_id) != wallet_ids.end();
  }
  // The pending entries of signing_results in the order they were written, with when: the sync
  // fails those that nothing has finished by the signing deadline. Entries whose request has an
  // outcome since are skipped when they come up.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> pending_order;
  // The sign requests this agent's API took and has no outcome for yet, and the outcomes it had.
  SigningAdmission admission;

  std::chrono::steady_clock::time_point start_time = std::chrono::steady_clock::now();
  // Set by the command loop when it takes a shutdown; handlers then refuse new work.
  bool shutting_down = false;
  std::uint64_t connected_peers = 0;
  std::uint64_t active_dkg_sessions = 0;
  std::uint64_t active_signing_sessions = 0;
  std::uint64_t total_signings = 0;
  std::uint64_t total_dkg = 0;
  double current_tps = 0.0;
  std::uint64_t signatures_completed = 0;
  std::uint64_t active_sessions = 0;
  std::uint64_t nonce_pool_total = 0;

  // Whole seconds since start_time.
  std::uint64_t uptime_secs() const;

  // Appends one activity line, dropping the oldest beyond kLogCapacity.
  void push_log(LogEntry entry);

  // Records an accepted signing request as pending, unless the command loop already stored its
  // outcome (a pending entry never overwrites a result).
  void add_pending(const std::string& request_id, const std::string& wallet_id,
                   std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());

  // Merges the statistics file into the counters. Lenient per key: a value that is not a
  // non-negative integer is skipped. A file that exists but does not parse is renamed to
  // "<path>.corrupt" and a warning says so, so the next save cannot destroy the only copy.
  void load_stats();

  // The file's text: compact, keys in ascending byte order at both levels.
  std::string stats_json() const;

  // The text last written successfully (empty before the first write).
  std::string last_saved_stats;
};

// GET /status's answer as last built: the text before and after its uptime figure, which is the
// one part that changes without the state changing.
struct StatusBody {
  std::uint64_t version = 0;
  std::shared_ptr<const std::string> head;  // null: not built yet
  std::shared_ptr<const std::string> tail;
};

// One SharedState per process, behind one mutex. The router, the command loop and the dashboard
// each hold a handle.
struct SharedStateCell {
  std::mutex mutex;
  SharedState state;
  // Moves on with every pass that may have changed `state` (every with_state); read_state leaves
  // it. Whoever changes `state` under `mutex` by hand moves it on as well.
  std::uint64_t version = 0;
  StatusBody status_body;  // built at `status_body.version`
};
using SharedStateHandle = std::shared_ptr<SharedStateCell>;

inline SharedStateHandle make_shared_state() { return std::make_shared<SharedStateCell>(); }

// Runs `f` on the state under the lock and returns its result. `f` must not block.
template <class F>
auto with_state(SharedStateCell& cell, F&& f) {
  std::lock_guard lock(cell.mutex);
  ++cell.version;
  return f(cell.state);
}

// The same for a pass that only reads: `f` gets the state as const, and answers built from it
// stay valid.
template <class F>
auto read_state(SharedStateCell& cell, F&& f) {
  std::lock_guard lock(cell.mutex);
  return f(std::as_const(cell.state));
}

// Lists a conflict and logs it as an ERROR line, each distinct one once (the same record is seen
// again by every later check of the wallet).
void report_owner_conflict(SharedStateCell& cell, OwnerConflict conflict);

// Writes the statistics file when its text changed since the last successful write. The text is
// built under the lock, the file is written after releasing it. A failure logs
// "Failed to save stats to {}: {}" and the next call tries again.
void save_stats(SharedStateCell& cell);

}  // namespace tallowmar::api::rest
