// Share verification: an hourly round per held wallet in which this member checks its own key
// material, and a status row per wallet.
//
// A round is opened, its checks run when it is judged (60 s later), and it passes only when every
// check ran and held. What a member can check alone: its signing share times the generator is its
// verifying share, that share is the one the public key package lists, and the package's verifying
// shares lie on one polynomial of the wallet's threshold whose value at zero is the group key; for
// a threshold-ECDSA wallet, the CGGMP21 key share's own consistency (x_i·G = X_i, the public shares
// interpolate to the stored group key, N_i = p_i·q_i). Only a member can check its own secret share
// and nothing is exchanged for a round, so every member opens its own rounds. A failure raises a
// CorruptShareAlert naming this member and the status says what failed; a round whose checks could
// not run (no key material) is neither a pass nor a failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "src/maintenance/clock.h"

namespace tallowmar::maintenance {

// What one member's checks of one wallet found.
struct ShareCheck {
  bool ran = false;                   // false: nothing to check (the reason is in failures)
  std::size_t checks = 0;             // checks that ran
  std::vector<std::string> failures;  // what did not hold; empty: all held
  std::string verifying_share;        // this member's public share (hex), when known
};

struct VerificationRound {
  std::string round_id;  // "verify-{wallet}-{unix ms}"
  Clock::time_point started_at{};
  std::map<std::string, std::string> commitments;                 // member -> its verifying share (hex)
  std::map<std::pair<std::string, std::string>, bool> verifications;  // (examined, reporter) -> valid
  std::set<std::string> accused;
  std::vector<std::string> failures;  // what the checks found
  bool finished = false;
};

struct WalletVerificationState {
  std::deque<std::pair<std::uint64_t, bool>> history;  // (unix secs, passed), at most the last 100
  std::optional<VerificationRound> current_round;
  Clock::time_point last_verification{};
  std::uint32_t consecutive_valid = 0;
  std::uint32_t consecutive_invalid = 0;
  std::string last_failure;     // of the latest failed round
  std::string last_unverified;  // why the latest round could not check anything; empty otherwise
};

struct CorruptShareAlert {
  std::string wallet_id;
  std::string round_id;
  std::string agent_id;
  std::vector<std::string> reporters;
  std::uint64_t detected_at = 0;
  std::string reason;
};

struct WalletVerificationStatus {
  std::string wallet_id;
  std::string status;
  std::uint64_t next_verification_secs = 0;
  std::uint64_t total_rounds = 0;
  std::uint32_t consecutive_valid = 0;
  std::uint32_t consecutive_invalid = 0;
  bool verification_in_progress = false;
};

// Runs this member's checks of a wallet's stored material.
using ShareChecker = std::function<ShareCheck(const std::string& wallet_id)>;

class ShareVerificationManager {
 public:
  static constexpr std::chrono::seconds kVerificationInterval{3600};
  static constexpr std::chrono::seconds kRoundTimeout{60};
  static constexpr std::chrono::seconds kStartupGrace{120};
  static constexpr std::size_t kMaxRoundsPerTick = 10;
  static constexpr std::size_t kHistoryLimit = 100;
  static constexpr std::size_t kAlertLimit = 100;

  explicit ShareVerificationManager(std::string local_peer_id, std::shared_ptr<const Clock> clock = system_clock());

  void register_wallet(const std::string& wallet_id);
  std::optional<std::string> start_round(const std::string& wallet_id);
  // Opens the rounds due (at most ten) and judges the rounds whose time is up, running `checker`
  // for each; the alerts raised. `wallets`: wallet id -> committee.
  std::vector<CorruptShareAlert> tick(const std::map<std::string, std::vector<std::string>>& wallets,
                                      const ShareChecker& checker);
  // The round ids opened by the latest tick.
  const std::vector<std::pair<std::string, std::string>>& opened() const { return opened_; }
  // Wallets no longer held leave the table.
  void retain(const std::map<std::string, std::vector<std::string>>& wallets);

  std::vector<WalletVerificationStatus> statuses() const;
  const WalletVerificationState* state(const std::string& wallet_id) const;
  const std::deque<CorruptShareAlert>& alerts() const { return alerts_; }

 private:
  void judge(const std::string& wallet_id, WalletVerificationState& s, const ShareChecker& checker,
             std::vector<CorruptShareAlert>& raised);

  std::string local_peer_id_;
  std::shared_ptr<const Clock> clock_;
  Clock::time_point started_at_;
  std::map<std::string, WalletVerificationState> wallets_;
  std::deque<CorruptShareAlert> alerts_;
  std::vector<std::pair<std::string, std::string>> opened_;  // (wallet, round id)
};

}  // namespace tallowmar::maintenance
