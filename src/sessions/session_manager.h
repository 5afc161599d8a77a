// The register of running protocol instances: one key generation per wallet, one signing session
// per request, one reshare per wallet.
//
// Every session has a deadline, and the manager enforces it: `expire` fails overdue signing
// sessions with a reason and drops overdue key generations and reshares, returning what it dropped
// so the handler can abandon the runs. Finished signing sessions leave the register once the results
// poll has taken their outcome, and the active count per wallet is kept as sessions change state, so
// the admission cap costs a lookup and the shutdown drain ends when the work does. The results poll
// may also read finished sessions without taking them; those stay for a retention time after they
// finish, so a reader that polls every few seconds sees each outcome and memory stays bounded. Time
// is an argument, so expiry is testable without waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/network/topics/curve.h"

namespace tallowmar::sessions {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Bytes = std::vector<std::uint8_t>;
using network::topics::CurveType;

inline constexpr std::chrono::seconds kDkgTimeout{30};
inline constexpr std::chrono::seconds kSigningTimeout{10};
inline constexpr std::chrono::seconds kReshareTimeout{60};
// How long a finished signing session stays readable before `expire` drops it.
inline constexpr std::chrono::seconds kFinishedSigningRetention{300};
inline constexpr std::size_t kMaxNewlyFinished = 65'536;

struct DkgSession {
  std::string session_id;                 // the wallet id
  std::vector<std::string> participants;  // the members whose texts parse as peer ids, in the given order
  Instant started_at;
  std::chrono::seconds timeout = kDkgTimeout;
  std::uint16_t threshold = 0;
};

enum class SigningRound { Started, Complete, Failed };

struct SigningSession {
  std::string session_id;  // the request id
  std::string wallet_id;   // empty when opened without one
  Bytes message;
  std::optional<Bytes> signature;
  std::optional<std::string> error;
  SigningRound round = SigningRound::Started;
  std::string failure_reason;  // set with round Failed
  Instant started_at;
  std::chrono::seconds timeout = kSigningTimeout;
  std::optional<Instant> completed_at;
  std::optional<Instant> finished_at;  // completed or failed
  std::uint32_t threshold = 0;
  std::uint64_t outcome_seq = 0;  // when its outcome was last set, in the manager's own count (0: never)

  bool active() const { return round == SigningRound::Started; }
};

enum class ReshareStatus { Collecting, Finalized };

struct ReshareSession {
  std::string wallet_id;
  std::vector<std::string> old_committee;
  std::vector<std::string> new_committee;
  std::vector<std::string> removed_members;
  ReshareStatus status = ReshareStatus::Collecting;
  Instant started_at;
  std::chrono::seconds timeout = kReshareTimeout;
  std::map<std::string, Bytes> received_shares;
  std::uint64_t epoch = 0;
  std::size_t shares_needed = 0;
  std::uint16_t threshold = 0;
  CurveType curve = CurveType::Secp256k1;
  bool is_old_member = false;
  bool is_new_member = false;

  static ReshareSession create(std::string wallet_id, CurveType curve, std::uint64_t epoch,
                               std::vector<std::string> old_committee, std::vector<std::string> new_committee,
                               std::vector<std::string> removed_members, bool is_old_member, bool is_new_member,
                               std::uint16_t threshold, Instant now = Clock::now());
  // Records a share (a repeat from the same sender replaces the first); true once enough distinct
  // senders have sent one. Nothing is taken after the reshare is finalised.
  bool add_share(const std::string& from, Bytes share);
};

// One finished signing request as the results poll reports it.
struct SigningResult {
  std::string request_id;
  std::string wallet_id;
  bool failed = false;
  std::string value;  // the signature in hex, or "FAILED:" and the reason
};

struct ActiveCounts {
  std::size_t dkg = 0;
  std::size_t signing = 0;
  bool operator==(const ActiveCounts&) const = default;
};

// What `expire` dropped or failed.
struct Expired {
  std::vector<std::string> dkg_wallets;
  std::vector<std::string> signing_requests;
  std::vector<std::string> reshare_wallets;
};

class SessionManager {
 public:
  // Replaces an earlier key generation of the same wallet. Participant texts that are not peer ids
  // are left out of the session's list.
  void start_dkg(const std::string& wallet_id, const std::vector<std::string>& participants, std::uint16_t threshold,
                 Instant now = Clock::now());
  const DkgSession* get_dkg(const std::string& wallet_id) const;
  // The key generation ended, either way.
  void finish_dkg(const std::string& wallet_id);

  // Replaces an earlier session of the same request.
  void start_signing(const std::string& request_id, const std::string& wallet_id, Bytes message,
                     std::uint32_t threshold, Instant now = Clock::now());
  const SigningSession* get_signing(const std::string& request_id) const;
  // Records the final signature; clears an earlier failure, since a valid signature is the outcome.
  bool complete_signing(const std::string& request_id, Bytes signature, Instant now = Clock::now());
  bool fail_signing(const std::string& request_id, const std::string& reason, Instant now = Clock::now());
  std::size_t active_signing_for_wallet(const std::string& wallet_id) const;

  void start_reshare(ReshareSession session);
  const ReshareSession* get_reshare(const std::string& wallet_id) const;
  ReshareSession* get_reshare_mut(const std::string& wallet_id);
  void remove_reshare(const std::string& wallet_id);

  // Fails signing sessions past their deadline ("Signing timed out after 10s"), drops key
  // generations and reshares past theirs, and forgets signing sessions finished longer than
  // `retention` ago.
  Expired expire(Instant now, std::chrono::seconds retention = kFinishedSigningRetention);
  // The outcomes of finished signing sessions, which leave the register.
  std::vector<SigningResult> take_signing_results();
  // The outcomes of finished signing sessions, left in place: a pure read.
  std::vector<SigningResult> finished_signing_results() const;
  // The outcomes of the sessions that completed or failed since the last call, in that order (a
  // session that changed twice is reported once, as it stands now), left in place as well. At most
  // kMaxNewlyFinished are remembered between calls; older marks go first, and their outcomes are
  // still in finished_signing_results.
  std::vector<SigningResult> take_newly_finished();
  // The finished sessions whose outcome was set after `seq` (a figure from last_outcome_seq), in the
  // order it was set: a pure read, so a reader that keeps the figure sees each change once, however
  // many finished sessions are held, and neither misses one nor takes it from another reader.
  std::vector<SigningResult> finished_signing_results_after(std::uint64_t seq) const;
  std::uint64_t last_outcome_seq() const { return outcomes_set_; }

  const std::unordered_map<std::string, DkgSession>& dkg_sessions() const { return dkg_sessions_; }
  const std::unordered_map<std::string, SigningSession>& signing_sessions() const { return signing_sessions_; }
  const std::unordered_map<std::string, ReshareSession>& reshare_sessions() const { return reshare_sessions_; }

  ActiveCounts active_counts() const { return {dkg_sessions_.size(), active_signing_}; }
  std::size_t signing_session_count() const { return signing_sessions_.size(); }

 private:
  void set_inactive(SigningSession& s);
  void mark_finished(const std::string& request_id, SigningSession& s);

  std::unordered_map<std::string, DkgSession> dkg_sessions_;
  std::unordered_map<std::string, SigningSession> signing_sessions_;
  std::unordered_map<std::string, ReshareSession> reshare_sessions_;
  std::unordered_map<std::string, std::size_t> active_per_wallet_;
  std::size_t active_signing_ = 0;
  std::deque<std::string> newly_finished_;
  std::uint64_t outcomes_set_ = 0;
  // What expire() and finished_signing_results_after() need, so that neither walks every session
  // held (five minutes of finished ones are 300,000 at 1,000 signatures a second, walked each
  // second). Entries stay when their session changes or leaves and are skipped when they no longer
  // match it.
  // The active sessions by deadline.
  using Deadline = std::pair<Instant, std::string>;
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> deadlines_;
  // The request id of every outcome set, by its figure: outcome_ids_[i] is outcome
  // outcome_base_ + i. The front goes once its session has left or changed again.
  std::deque<std::string> outcome_ids_;
  std::uint64_t outcome_base_ = 1;
  // (finished at, outcome figure) of every outcome set, oldest first.
  using Finished = std::pair<Instant, std::uint64_t>;
  std::priority_queue<Finished, std::vector<Finished>, std::greater<>> by_finish_;
  // The session of outcome `seq` when it still stands as that outcome, else null.
  const SigningSession* session_of_outcome(std::uint64_t seq) const;
};

}  // namespace tallowmar::sessions
