/*
 * Keeps one rotation state per wallet in a map and picks the wallets whose refresh this agent
 * should start now. A caller passes the held wallets to check_rotations_due, which registers them,
 * marks the ones it returns as in progress and leaves it to the caller to report the outcome
 * through the on_ methods. A rotation succeeds when register_wallet sees a higher epoch. Otherwise
 * a failure, the time limit, a learned owner or a postponed start clears the mark. The due time,
 * cooldown and time limit are all measured on the injected clock.
 */
#include "src/maintenance/key_rotation.h"

#include <algorithm>

#include "src/maintenance/log.h"

namespace tallowmar::maintenance {

namespace {

// Failure count, owner and in-progress mark stay at their defaults, so assigning the result over
// an old state ends a running rotation and clears its failures in one step.
WalletRotationState fresh_state(Clock::time_point now, std::uint64_t epoch, bool ecdsa) {
  WalletRotationState s;
  s.last_rotation = now;
  s.epoch = epoch;
  s.ecdsa = ecdsa;
  return s;
}

}  // namespace

std::string maintenance_coordinator(const std::vector<std::string>& committee, const std::vector<std::string>& leaving) {
  const std::string* first = nullptr;
  for (const auto& m : committee) {
    if (std::find(leaving.begin(), leaving.end(), m) != leaving.end()) continue;
    // std::string compares bytes as unsigned values, so neither locale nor the order of the
    // committee affects the result. The pointer refers into the committee, and only the final pick
    // is copied.
    if (!first || m < *first) first = &m;
  }
  return first ? *first : std::string();
}

// Members initialise in declaration order, which matters here: grace_ reads interval_, and
// started_at_ reads clock_. With an interval of 60 s the grace is 60 s instead of 300 s.
KeyRotationManager::KeyRotationManager(std::string local_peer_id, std::shared_ptr<const Clock> clock,
                                       std::optional<std::chrono::seconds> interval)
    : local_peer_id_(std::move(local_peer_id)),
      clock_(clock ? std::move(clock) : system_clock()),
      interval_(interval.value_or(kRotationInterval)),
      grace_(std::min(kStartupGrace, interval_)),
      started_at_(clock_->now()) {}

void KeyRotationManager::register_wallet(const std::string& wallet_id, std::uint64_t epoch, bool ecdsa) {
  const auto now = clock_->now();
  auto it = wallets_.find(wallet_id);
  if (it == wallets_.end()) {
    wallets_.emplace(wallet_id, fresh_state(now, epoch, ecdsa));
    log()->info("Key rotation: registered wallet {} (epoch={})", safe(wallet_id), epoch);
    return;
  }
  auto& s = it->second;
  s.ecdsa = ecdsa;
  // Ignoring an equal or lower epoch lets each check repeat this call without postponing the due
  // time or clearing failures.
  if (epoch <= s.epoch) return;
  auto owner = std::move(s.owner);  // an owner stays one
  s = fresh_state(now, epoch, ecdsa);
  s.owner = std::move(owner);
  log()->info("Key rotation: wallet {} epoch updated to {}", safe(wallet_id), epoch);
}

void KeyRotationManager::expire_overdue() {
  const auto now = clock_->now();
  for (auto& [id, s] : wallets_) {
    if (!s.rotation_in_progress || !s.started_at || now - *s.started_at < kRotationTimeLimit) continue;
    log()->warn("Key rotation: wallet {} did not reach a new epoch within {} s", safe(id), kRotationTimeLimit.count());
    // This changes the entry's value but not the map's structure, so the loop's iterator and the
    // id it passes stay valid.
    on_rotation_failed(id);
  }
}

std::vector<RotationRequest> KeyRotationManager::check_rotations_due(const std::map<std::string, RotationWallet>& wallets) {
  const auto now = clock_->now();
  // Runs before the grace test and the selection: an overdue rotation becomes a failure even
  // during the grace, and its new cooldown keeps the wallet out of this same check.
  expire_overdue();
  std::vector<RotationRequest> out;
  if (now - started_at_ < grace_) {
    log()->debug("Key rotation: in startup grace period ({:.0f}s remaining)", secs_between(now, started_at_ + grace_));
    return out;
  }
  for (const auto& [id, w] : wallets) {
    if (out.size() >= kMaxRotationsPerCheck) break;
    // A wallet seen for the first time gets the current time as its last rotation, so it is not
    // due until a full interval later.
    register_wallet(id, w.epoch, w.ecdsa);
    const auto& s = wallets_.at(id);
    if (s.ecdsa || s.owner) continue;
    if (s.rotation_in_progress) {
      log()->debug("Key rotation: skipping {} — rotation in progress", safe(id));
      continue;
    }
    if (s.failed_attempts > 0 && s.failed_at && now - *s.failed_at < kFailureCooldown) {
      log()->debug("Key rotation: skipping {} — cooldown after failure ({:.0f}s remaining)", safe(id),
                   secs_between(now, *s.failed_at + kFailureCooldown));
      continue;
    }
    if (now - s.last_rotation < interval_) continue;
    const std::string coordinator = maintenance_coordinator(w.committee);
    if (coordinator.empty()) continue;
    if (coordinator != local_peer_id_) {
      log()->debug("Key rotation: skipping {} — not coordinator (coordinator={}...)", safe(id), short_id(coordinator));
      continue;
    }
    log()->info("Key rotation: wallet {} is due for rotation (epoch={}, last={:.0f}s ago)", safe(id), s.epoch,
                secs_between(s.last_rotation, now));
    out.push_back(RotationRequest{id, s.epoch});
  }
  // Marking happens in the call that hands the requests out, so another check before the caller
  // reports back does not return them twice. The start time also arms the time limit in case no
  // report comes.
  for (const auto& r : out) {
    auto& s = wallets_.at(r.wallet_id);
    s.rotation_in_progress = true;
    s.started_at = now;
  }
  return out;
}

void KeyRotationManager::on_rotation_started(const std::string& wallet_id) {
  auto it = wallets_.find(wallet_id);
  if (it == wallets_.end()) return;
  it->second.rotation_in_progress = true;
  // Overwrites the time set by the check, so the 900 s count from the reported start.
  it->second.started_at = clock_->now();
  log()->info("Key rotation: wallet {} initiated", safe(wallet_id));
}

void KeyRotationManager::on_rotation_failed(const std::string& wallet_id) {
  auto it = wallets_.find(wallet_id);
  if (it == wallets_.end()) return;
  auto& s = it->second;
  s.rotation_in_progress = false;
  s.started_at.reset();
  // Stops at the maximum, because wrapping to 0 would make the cooldown test and the status treat
  // the wallet as never failed.
  if (s.failed_attempts < UINT32_MAX) ++s.failed_attempts;
  s.failed_at = clock_->now();
  log()->warn("Key rotation: wallet {} failed (attempt #{})", safe(wallet_id), s.failed_attempts);
}

void KeyRotationManager::on_not_started(const std::string& wallet_id) {
  auto it = wallets_.find(wallet_id);
  if (it == wallets_.end()) return;
  // The last rotation time is left alone, which is what keeps the wallet due.
  it->second.rotation_in_progress = false;
  it->second.started_at.reset();
}

void KeyRotationManager::on_owned(const std::string& wallet_id, const std::string& owner) {
  auto it = wallets_.find(wallet_id);
  if (it == wallets_.end()) return;
  auto& s = it->second;
  s.rotation_in_progress = false;
  s.started_at.reset();
  s.owner = owner;
}

void KeyRotationManager::retain(const std::map<std::string, RotationWallet>& wallets) {
  // The whole state goes, owner and failures included. A wallet that comes back is registered as
  // new and waits a full interval.
  std::erase_if(wallets_, [&](const auto& kv) { return !wallets.contains(kv.first); });
}

std::vector<WalletRotationStatus> KeyRotationManager::statuses() const {
  const auto now = clock_->now();
  std::vector<WalletRotationStatus> out;
  out.reserve(wallets_.size());
  for (const auto& [id, s] : wallets_) {
    WalletRotationStatus row;
    row.wallet_id = id;
    row.current_epoch = s.epoch;
    row.next_rotation_secs = s.ecdsa || s.owner ? 0 : secs_until(now, s.last_rotation + interval_);
    row.failed_attempts = s.failed_attempts;
    row.rotation_in_progress = s.rotation_in_progress;
    // The first match wins, so a wallet with failures reads as failed even when its cooldown is
    // over and it is due again.
    if (s.ecdsa) {
      row.status = std::string(kEcdsaNotRotated);
    } else if (s.owner) {
      row.status = std::string(kOwnedNotRotated);
    } else if (s.rotation_in_progress) {
      row.status = "rotating";
    } else if (s.failed_attempts > 0) {
      row.status = "failed (attempt #" + std::to_string(s.failed_attempts) + ")";
    } else if (row.next_rotation_secs == 0) {
      row.status = "due";
    } else {
      row.status = "scheduled";
    }
    out.push_back(std::move(row));
  }
  return out;
}

const WalletRotationState* KeyRotationManager::state(const std::string& wallet_id) const {
  auto it = wallets_.find(wallet_id);
  // The pointer refers into the map. It survives changes to other wallets but dangles once retain
  // drops this one.
  return it == wallets_.end() ? nullptr : &it->second;
}

}  // namespace tallowmar::maintenance
