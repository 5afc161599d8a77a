/*
 * Tracks running key generations, signings and reshares by id, times them out and hands out
 * signing results. A signing session enters through start_signing(), which counts it as active and
 * queues its deadline, and ends in complete_signing() or fail_signing(), the latter also called by
 * expire(). Both release the active counts and then call mark_finished(), which gives the outcome
 * a rising number. Queue entries are not removed when a session changes; they go stale and are
 * checked against the session when they are reached.
 */
#include "src/sessions/session_manager.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "libs/base/hex.h"
#include "libs/p2p/identity.h"

namespace tallowmar::sessions {

// The membership flags are taken from the caller, not derived from the committee lists. The
// threshold also becomes shares_needed, the count add_share() compares with.
ReshareSession ReshareSession::create(std::string wallet_id, CurveType curve, std::uint64_t epoch,
                                      std::vector<std::string> old_committee, std::vector<std::string> new_committee,
                                      std::vector<std::string> removed_members, bool is_old_member,
                                      bool is_new_member, std::uint16_t threshold, Instant now) {
  ReshareSession s;
  s.wallet_id = std::move(wallet_id);
  s.old_committee = std::move(old_committee);
  s.new_committee = std::move(new_committee);
  s.removed_members = std::move(removed_members);
  s.started_at = now;
  s.epoch = epoch;
  s.shares_needed = threshold;
  s.threshold = threshold;
  s.curve = curve;
  s.is_old_member = is_old_member;
  s.is_new_member = is_new_member;
  return s;
}

// A second share from the same sender replaces the first and does not raise the count. With
// shares_needed at 3, shares from a, b, a give false and one from c gives true; further ones also
// give true, since the status is not changed here.
bool ReshareSession::add_share(const std::string& from, Bytes share) {
  if (status != ReshareStatus::Collecting) return false;
  received_shares[from] = std::move(share);
  return received_shares.size() >= shares_needed;
}

void SessionManager::start_dkg(const std::string& wallet_id, const std::vector<std::string>& participants,
                               std::uint16_t threshold, Instant now) {
  DkgSession s;
  s.session_id = wallet_id;
  // Ids that do not parse as peer ids are left out silently, so the stored list may be shorter
  // than the one given.
  for (const auto& p : participants) {
    if (p2p::PeerId::parse(p)) s.participants.push_back(p);
  }
  s.started_at = now;
  s.threshold = threshold;
  // A key generation already running for this wallet is replaced, and its timeout starts afresh.
  dkg_sessions_.insert_or_assign(wallet_id, std::move(s));
}

const DkgSession* SessionManager::get_dkg(const std::string& wallet_id) const {
  auto it = dkg_sessions_.find(wallet_id);
  return it == dkg_sessions_.end() ? nullptr : &it->second;
}

void SessionManager::finish_dkg(const std::string& wallet_id) { dkg_sessions_.erase(wallet_id); }

// Has to run before the finishing fields are written, while the session still reads as active. The
// early return keeps a session that failed and then completes from being subtracted twice.
void SessionManager::set_inactive(SigningSession& s) {
  if (!s.active()) return;
  --active_signing_;
  auto it = active_per_wallet_.find(s.wallet_id);
  if (it != active_per_wallet_.end() && --it->second == 0) active_per_wallet_.erase(it);
}

void SessionManager::start_signing(const std::string& request_id, const std::string& wallet_id, Bytes message,
                                   std::uint32_t threshold, Instant now) {
  // A reused request id replaces the old session, whose active counts must be released first or
  // the wallet would keep a phantom session.
  if (auto it = signing_sessions_.find(request_id); it != signing_sessions_.end()) {
    set_inactive(it->second);
    signing_sessions_.erase(it);
  }
  SigningSession s;
  s.session_id = request_id;
  s.wallet_id = wallet_id;
  s.message = std::move(message);
  s.started_at = now;
  s.threshold = threshold;
  // expire() recomputes this sum to recognise a current deadline. After a restart 5s later the old
  // entry no longer matches and is skipped.
  deadlines_.emplace(now + s.timeout, request_id);
  signing_sessions_.emplace(request_id, std::move(s));
  ++active_signing_;
  ++active_per_wallet_[wallet_id];
}

const SigningSession* SessionManager::get_signing(const std::string& request_id) const {
  auto it = signing_sessions_.find(request_id);
  return it == signing_sessions_.end() ? nullptr : &it->second;
}

// Also accepts a session that has already failed: a late signature replaces the failure and is
// recorded as a new outcome. False means only that the id is unknown.
bool SessionManager::complete_signing(const std::string& request_id, Bytes signature, Instant now) {
  auto it = signing_sessions_.find(request_id);
  if (it == signing_sessions_.end()) return false;
  auto& s = it->second;
  set_inactive(s);
  s.signature = std::move(signature);
  s.round = SigningRound::Complete;
  s.failure_reason.clear();
  // result_of() looks at the error first, so one left here would report the signature as a
  // failure.
  s.error.reset();
  s.completed_at = now;
  s.finished_at = now;
  mark_finished(request_id, s);
  return true;
}

bool SessionManager::fail_signing(const std::string& request_id, const std::string& reason, Instant now) {
  auto it = signing_sessions_.find(request_id);
  if (it == signing_sessions_.end()) return false;
  auto& s = it->second;
  if (s.round == SigningRound::Complete) return false;  // a valid signature stands
  set_inactive(s);
  s.round = SigningRound::Failed;
  s.failure_reason = reason;
  s.error = reason;
  // mark_finished() dereferences finished_at, so it must be set before that call.
  s.finished_at = now;
  mark_finished(request_id, s);
  return true;
}

std::size_t SessionManager::active_signing_for_wallet(const std::string& wallet_id) const {
  auto it = active_per_wallet_.find(wallet_id);
  return it == active_per_wallet_.end() ? 0 : it->second;
}

void SessionManager::start_reshare(ReshareSession session) {
  // Copied out before the session is moved, so the map key does not depend on a moved-from string.
  std::string key = session.wallet_id;
  reshare_sessions_.insert_or_assign(std::move(key), std::move(session));
}

const ReshareSession* SessionManager::get_reshare(const std::string& wallet_id) const {
  auto it = reshare_sessions_.find(wallet_id);
  return it == reshare_sessions_.end() ? nullptr : &it->second;
}

ReshareSession* SessionManager::get_reshare_mut(const std::string& wallet_id) {
  auto it = reshare_sessions_.find(wallet_id);
  return it == reshare_sessions_.end() ? nullptr : &it->second;
}

void SessionManager::remove_reshare(const std::string& wallet_id) { reshare_sessions_.erase(wallet_id); }

// Timed-out key generations and reshares are erased at once, while a timed-out signing is kept as
// failed until `retention` has passed, so its result can still be read. With a retention of zero
// it is erased in this same call, though its id is still returned.
Expired SessionManager::expire(Instant now, std::chrono::seconds retention) {
  Expired out;
  for (auto it = dkg_sessions_.begin(); it != dkg_sessions_.end();) {
    if (now - it->second.started_at >= it->second.timeout) {
      out.dkg_wallets.push_back(it->first);
      it = dkg_sessions_.erase(it);
    } else {
      ++it;
    }
  }
  while (!deadlines_.empty() && deadlines_.top().first <= now) {
    // Copied because pop() destroys the entry that top() refers to.
    const std::string id = deadlines_.top().second;
    const Instant due = deadlines_.top().first;
    deadlines_.pop();
    auto it = signing_sessions_.find(id);
    if (it == signing_sessions_.end()) continue;
    const auto& s = it->second;
    if (!s.active() || s.started_at + s.timeout != due) continue;  // finished, or started again since
    fail_signing(id, "Signing timed out after " + std::to_string(s.timeout.count()) + "s", now);
    out.signing_requests.push_back(id);
  }
  while (!by_finish_.empty() && now - by_finish_.top().first >= retention) {
    // Say a session failed at 10s as outcome 4 and completed at 12s as outcome 7. With 60s
    // retention, entry 4 comes up at 70s and is ignored; entry 7 erases the session at 72s.
    const auto [at, seq] = by_finish_.top();
    by_finish_.pop();
    // Finished again since (a completion after a failure) or started again: its later entry decides.
    if (const SigningSession* s = session_of_outcome(seq); s && s->finished_at == at)
      signing_sessions_.erase(outcome_ids_[seq - outcome_base_]);
  }
  // Trims only from the front, so that an id stays at index number - outcome_base_. If 5 and 7 are
  // stale but 6 is current, only 5 goes now.
  while (!outcome_ids_.empty() && !session_of_outcome(outcome_base_)) {
    outcome_ids_.pop_front();
    ++outcome_base_;
  }
  for (auto it = reshare_sessions_.begin(); it != reshare_sessions_.end();) {
    if (now - it->second.started_at >= it->second.timeout) {
      out.reshare_wallets.push_back(it->first);
      it = reshare_sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

namespace {

SigningResult result_of(const std::string& request_id, const SigningSession& s) {
  SigningResult r{request_id, s.wallet_id, false, {}};
  if (s.error) {
    r.failed = true;
    r.value = "FAILED:" + *s.error;
  } else if (s.signature) {
    r.value = base::to_hex(*s.signature);
  }
  return r;
}

}  // namespace

// Removes what it returns, whatever the retention, so the other result readers no longer see these
// sessions. The active counts need no change, having been released at the finish.
std::vector<SigningResult> SessionManager::take_signing_results() {
  std::vector<SigningResult> out;
  for (auto it = signing_sessions_.begin(); it != signing_sessions_.end();) {
    if (it->second.active()) {
      ++it;
      continue;
    }
    out.push_back(result_of(it->first, it->second));
    it = signing_sessions_.erase(it);
  }
  return out;
}

void SessionManager::mark_finished(const std::string& request_id, SigningSession& s) {
  // The session remembers only its newest number, which makes its earlier outcomes stale.
  s.outcome_seq = ++outcomes_set_;
  outcome_ids_.push_back(request_id);
  by_finish_.emplace(*s.finished_at, s.outcome_seq);
  // At the cap the oldest id is dropped; take_newly_finished() then misses it, but the session
  // itself stays readable through the other result methods.
  if (newly_finished_.size() >= kMaxNewlyFinished) newly_finished_.pop_front();
  newly_finished_.push_back(request_id);
}

std::vector<SigningResult> SessionManager::take_newly_finished() {
  std::vector<SigningResult> out;
  // The views point into newly_finished_, which must therefore stay unchanged until the loop ends.
  // An id queued by a failure and again by a completion is reported once, in its present state.
  std::unordered_set<std::string_view> seen;
  for (const auto& id : newly_finished_) {
    if (!seen.insert(id).second) continue;
    auto it = signing_sessions_.find(id);
    if (it == signing_sessions_.end()) continue;  // taken or expired meanwhile
    const auto& s = it->second;
    if (!s.active() && (s.error || s.signature)) out.push_back(result_of(id, s));
  }
  newly_finished_.clear();
  return out;
}

std::vector<SigningResult> SessionManager::finished_signing_results() const {
  std::vector<SigningResult> out;
  for (const auto& [id, s] : signing_sessions_) {
    if (!s.active() && (s.error || s.signature)) out.push_back(result_of(id, s));
  }
  return out;
}

const SigningSession* SessionManager::session_of_outcome(std::uint64_t seq) const {
  // The lower bound is tested first because the unsigned subtraction would wrap below
  // outcome_base_.
  if (seq < outcome_base_ || seq - outcome_base_ >= outcome_ids_.size()) return nullptr;
  auto it = signing_sessions_.find(outcome_ids_[seq - outcome_base_]);
  if (it == signing_sessions_.end() || it->second.outcome_seq != seq || it->second.active()) return nullptr;
  return &it->second;
}

std::vector<SigningResult> SessionManager::finished_signing_results_after(std::uint64_t seq) const {
  std::vector<SigningResult> out;
  // Starts past the trimmed numbers: with `seq` 4, outcome_base_ 6 and outcomes_set_ 8 it visits
  // 6, 7 and 8. Results come in finishing order, and a session that finished twice appears only
  // under its latest number.
  for (std::uint64_t i = std::max(seq + 1, outcome_base_); i <= outcomes_set_; ++i)
    if (const SigningSession* s = session_of_outcome(i); s && (s->error || s->signature))
      out.push_back(result_of(outcome_ids_[i - outcome_base_], *s));
  return out;
}

}  // namespace tallowmar::sessions
