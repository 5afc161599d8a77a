/*
 * Keeps a table of wallets and moves each through waiting, an open round and a verdict, driven by
 * repeated calls to tick. A tick registers wallets it has not seen, opens the rounds that are due,
 * then judges rounds that have been open for kRoundTimeout by running the caller's checker. judge
 * folds the result into the wallet's streaks and history and adds alerts, and statuses turns that
 * state into text. Time comes from the injected clock, and the table is changed without a lock
 * here.
 */
#include "src/maintenance/share_verification.h"

#include <algorithm>

#include "src/maintenance/log.h"

namespace tallowmar::maintenance {

namespace {

std::string joined_failures(const std::vector<std::string>& failures) {
  std::string out;
  for (const auto& f : failures) out += (out.empty() ? "" : "; ") + f;
  return out;
}

}  // namespace

// The initialisers run in the order the members are declared, so clock_ is set, with the system
// clock in place of null, before started_at_ reads it. The startup grace counts from here.
ShareVerificationManager::ShareVerificationManager(std::string local_peer_id, std::shared_ptr<const Clock> clock)
    : local_peer_id_(std::move(local_peer_id)),
      clock_(clock ? std::move(clock) : system_clock()),
      started_at_(clock_->now()) {}

void ShareVerificationManager::register_wallet(const std::string& wallet_id) {
  // Registering again must not touch the entry: tick does so on each pass, and a renewed
  // last_verification would put the first round off for good.
  if (wallets_.contains(wallet_id)) return;
  WalletVerificationState fresh;
  fresh.last_verification = clock_->now();
  wallets_.emplace(wallet_id, std::move(fresh));
  log()->info("Share verification: registered wallet {}", safe(wallet_id));
}

// Checks neither the interval nor membership, which is tick's job, and replaces a round that is
// still open. An unknown wallet gives nullopt and is not registered.
std::optional<std::string> ShareVerificationManager::start_round(const std::string& wallet_id) {
  auto it = wallets_.find(wallet_id);
  if (it == wallets_.end()) return std::nullopt;
  VerificationRound round;
  round.round_id = "verify-" + wallet_id + "-" + std::to_string(clock_->unix_ms());
  round.started_at = clock_->now();
  it->second.current_round = std::move(round);
  // The next interval counts from the opening, not from the verdict 60 s later.
  it->second.last_verification = clock_->now();
  log()->info("Share verification: started round {} for wallet {}", safe(it->second.current_round->round_id),
              safe(wallet_id));
  return it->second.current_round->round_id;
}

std::vector<CorruptShareAlert> ShareVerificationManager::tick(
    const std::map<std::string, std::vector<std::string>>& wallets, const ShareChecker& checker) {
  const auto now = clock_->now();
  opened_.clear();
  if (now - started_at_ >= kStartupGrace) {
    std::vector<std::string> chosen;
    for (const auto& [id, committee] : wallets) {
      // Tested before registering, so wallets behind the tenth chosen one are not registered in
      // this tick either; they get their turn once earlier ones are no longer due.
      if (chosen.size() >= kMaxRoundsPerTick) break;
      register_wallet(id);
      const auto& s = wallets_.at(id);
      if (s.current_round || now - s.last_verification < kVerificationInterval) continue;
      // Only a member can check its own secret share: every member opens its own rounds.
      if (std::find(committee.begin(), committee.end(), local_peer_id_) == committee.end()) continue;
      chosen.push_back(id);
    }
    for (const auto& id : chosen)
      if (auto round = start_round(id)) opened_.emplace_back(id, *round);
  }

  std::vector<CorruptShareAlert> raised;
  for (auto& [id, s] : wallets_) {
    // This pass runs in the startup grace too. A round opened above started no earlier than `now`,
    // so it has to wait for a later tick.
    if (!s.current_round || s.current_round->finished || now - s.current_round->started_at < kRoundTimeout) continue;
    judge(id, s, checker, raised);
    // Cleared after judge, which works through a reference into it; while it is set, tick opens no
    // new round for the wallet.
    s.current_round.reset();
  }
  for (const auto& a : raised) {
    alerts_.push_back(a);
    if (alerts_.size() > kAlertLimit) alerts_.pop_front();
  }
  return raised;
}

void ShareVerificationManager::judge(const std::string& wallet_id, WalletVerificationState& s,
                                     const ShareChecker& checker, std::vector<CorruptShareAlert>& raised) {
  auto& round = *s.current_round;
  round.finished = true;
  // An empty std::function would throw when called, so a missing checker becomes a check that did
  // not run.
  const ShareCheck check = checker ? checker(wallet_id) : ShareCheck{false, 0, {"no share checker"}, ""};
  if (!check.ran) {
    // Streaks and history stay as they were, so a wallet already found corrupt keeps that status
    // through a round that could not run.
    s.last_unverified = check.failures.empty() ? "nothing to check" : joined_failures(check.failures);
    log()->warn("Share verification: round {} for wallet {} could not check anything: {}", safe(round.round_id),
                safe(wallet_id), safe(s.last_unverified));
    return;
  }
  s.last_unverified.clear();
  if (!check.verifying_share.empty()) round.commitments.emplace(local_peer_id_, check.verifying_share);
  const bool valid = check.failures.empty();
  round.verifications.insert_or_assign({local_peer_id_, local_peer_id_}, valid);
  round.failures = check.failures;
  if (!valid) round.accused.insert(local_peer_id_);

  const std::uint64_t at = clock_->unix_secs();
  if (round.accused.empty()) {
    // The streak stops at its maximum, since wrapping to 0 would turn a healthy wallet into a
    // pending one.
    if (s.consecutive_valid < UINT32_MAX) ++s.consecutive_valid;
    s.consecutive_invalid = 0;
    s.history.emplace_back(at, true);
    log()->info("Share verification: round {} for wallet {} — ALL VALID ({} commitments, {} verifications, {} checks)",
                safe(round.round_id), safe(wallet_id), round.commitments.size(), round.verifications.size(),
                check.checks);
  } else {
    s.consecutive_valid = 0;
    if (s.consecutive_invalid < UINT32_MAX) ++s.consecutive_invalid;
    s.history.emplace_back(at, false);
    s.last_failure = joined_failures(round.failures);
    for (const auto& member : round.accused) {
      std::vector<std::string> reporters;
      for (const auto& [key, ok] : round.verifications)
        if (key.first == member && !ok) reporters.push_back(key.second);
      log()->error("CORRUPT SHARE DETECTED: wallet={}, agent={}, reporters={} ({})", safe(wallet_id), safe(member),
                   list_text(reporters), safe(s.last_failure));
      raised.push_back(CorruptShareAlert{wallet_id, round.round_id, member, std::move(reporters), at, s.last_failure});
    }
  }
  while (s.history.size() > kHistoryLimit) s.history.pop_front();
}

// Erasing drops the history and an open round as well, while alerts already raised stay. A wallet
// that returns waits a full interval again.
void ShareVerificationManager::retain(const std::map<std::string, std::vector<std::string>>& wallets) {
  std::erase_if(wallets_, [&](const auto& kv) { return !wallets.contains(kv.first); });
}

std::vector<WalletVerificationStatus> ShareVerificationManager::statuses() const {
  const auto now = clock_->now();
  std::vector<WalletVerificationStatus> out;
  out.reserve(wallets_.size());
  for (const auto& [id, s] : wallets_) {
    WalletVerificationStatus row;
    row.wallet_id = id;
    row.next_verification_secs = secs_until(now, s.last_verification + kVerificationInterval);
    // Counts the kept history, so it stops at 100 and leaves out rounds that could not run.
    row.total_rounds = s.history.size();
    row.consecutive_valid = s.consecutive_valid;
    row.consecutive_invalid = s.consecutive_invalid;
    row.verification_in_progress = s.current_round.has_value();
    // The order sets precedence: an open round hides the last verdict, and corruption outranks an
    // unverified round, which outranks earlier passes.
    if (s.current_round) {
      row.status = "verifying";
    } else if (s.consecutive_invalid != 0) {
      row.status = "corruption_detected (" + std::to_string(s.consecutive_invalid) + "x): " + s.last_failure;
    } else if (!s.last_unverified.empty()) {
      row.status = "unverified: " + s.last_unverified;
    } else if (s.consecutive_valid != 0) {
      row.status = "healthy (" + std::to_string(s.consecutive_valid) + "x verified)";
    } else {
      row.status = "pending";
    }
    out.push_back(std::move(row));
  }
  return out;
}

// The pointer stays valid across ticks because map nodes do not move, but it dangles once retain
// drops the wallet.
const WalletVerificationState* ShareVerificationManager::state(const std::string& wallet_id) const {
  auto it = wallets_.find(wallet_id);
  return it == wallets_.end() ? nullptr : &it->second;
}

}  // namespace tallowmar::maintenance
