// The key rotation schedule: every FROST wallet held is refreshed seven days after this agent
// first saw it or after its epoch last rose.
//
// A rotation is a refresh that the wallet's maintenance coordinator starts: the first member of the
// committee sorted byte-wise, live or not. Every member can compute it from the committee alone,
// which is what lets the others refuse a refresh of a wallet nobody owns from anyone else. An
// owned wallet is refreshed by its owner only (the node's own signature proves nothing to the
// members), so the rotation step takes it off the schedule once it learns the owner. It ends when the wallet's epoch rises, which the refresh's
// switch writes into the wallet's record; it fails when it could not be started or when the epoch
// has not risen within the rotation time limit. After a failure the wallet waits out the failure
// cooldown, counted from the failure. Threshold-ECDSA wallets cannot be refreshed and are never
// scheduled; their status row says so.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/maintenance/clock.h"

namespace tallowmar::maintenance {

struct WalletRotationState {
  Clock::time_point last_rotation{};  // registration or the last epoch rise
  std::uint64_t epoch = 0;
  std::uint32_t failed_attempts = 0;
  bool rotation_in_progress = false;
  bool ecdsa = false;
  std::optional<std::string> owner;  // set: owned, refreshed by its owner, not scheduled here
  std::optional<Clock::time_point> started_at;  // of the rotation in progress
  std::optional<Clock::time_point> failed_at;   // of the last failure
};

struct RotationRequest {
  std::string wallet_id;
  std::uint64_t epoch = 0;
};

struct WalletRotationStatus {
  std::string wallet_id;
  std::string status;  // "rotating", "failed (attempt #N)", "due", "scheduled", or why it is not scheduled
  std::uint64_t current_epoch = 0;
  std::uint64_t next_rotation_secs = 0;
  std::uint32_t failed_attempts = 0;
  bool rotation_in_progress = false;
};

// One held wallet as the rotation step sees it.
struct RotationWallet {
  std::vector<std::string> committee;
  std::uint64_t epoch = 0;
  bool ecdsa = false;
};

inline constexpr std::string_view kEcdsaNotRotated = "not scheduled (threshold-ECDSA shares cannot be refreshed)";
inline constexpr std::string_view kOwnedNotRotated = "not scheduled (owned: its owner starts refreshes with POST /refresh)";

// The member that starts the maintenance of a committee (rotations, and the refreshes and automatic
// reshares of a wallet nobody owns): the first of `committee` sorted byte-wise, leaving out the
// members in `leaving` (those an automatic reshare removes). Empty when nobody is left.
std::string maintenance_coordinator(const std::vector<std::string>& committee,
                                    const std::vector<std::string>& leaving = {});

class KeyRotationManager {
 public:
  static constexpr std::chrono::seconds kRotationInterval{604800};
  static constexpr std::chrono::seconds kFailureCooldown{3600};
  static constexpr std::chrono::seconds kStartupGrace{300};
  // A refresh switches within a few minutes (dealings 60 s, commit 120 s); one that has not raised
  // the epoch by then has failed.
  static constexpr std::chrono::seconds kRotationTimeLimit{900};
  static constexpr std::size_t kMaxRotationsPerCheck = 5;

  // `interval` replaces the seven days (the test-only setting); the start-up grace is then at most
  // the interval.
  explicit KeyRotationManager(std::string local_peer_id, std::shared_ptr<const Clock> clock = system_clock(),
                              std::optional<std::chrono::seconds> interval = std::nullopt);

  void register_wallet(const std::string& wallet_id, std::uint64_t epoch, bool ecdsa = false);
  // Fails every rotation in progress past the time limit; called by check_rotations_due too.
  void expire_overdue();
  // At most five due wallets this agent coordinates.
  std::vector<RotationRequest> check_rotations_due(const std::map<std::string, RotationWallet>& wallets);
  void on_rotation_started(const std::string& wallet_id);
  void on_rotation_failed(const std::string& wallet_id);
  // The rotation was not started yet, for no fault (its owner is still being looked up): due again
  // at the next check, with no failure counted.
  void on_not_started(const std::string& wallet_id);
  // The wallet has an owner: it leaves the schedule (for as long as this agent holds it).
  void on_owned(const std::string& wallet_id, const std::string& owner);
  // Wallets no longer held leave the schedule.
  void retain(const std::map<std::string, RotationWallet>& wallets);

  std::vector<WalletRotationStatus> statuses() const;
  const WalletRotationState* state(const std::string& wallet_id) const;
  std::chrono::seconds interval() const { return interval_; }

 private:
  std::string local_peer_id_;
  std::shared_ptr<const Clock> clock_;
  std::chrono::seconds interval_;
  std::chrono::seconds grace_;
  Clock::time_point started_at_;
  std::map<std::string, WalletRotationState> wallets_;
};

}  // namespace tallowmar::maintenance
