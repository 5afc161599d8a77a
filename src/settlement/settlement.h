// Settlement: payment intents between wallets, filed into numbered cycles.
//
// Bookkeeping only: intents are hashed and recorded; nothing nets or settles a cycle. An intent
// once accepted stays in its cycle: a cycle that holds its capacity refuses every further intent
// (full() says so, and the API answers 503), and nothing closes it to make room.
//
// Not thread-safe; the API holds `mutex()` for each operation.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "src/engine_common/engine_common.h"

namespace tallowmar::settlement {

using engines::u128;

struct CycleStatus {
  enum class Kind { Open, Netting, Settling, Complete, Failed } kind = Kind::Open;
  std::string reason;  // for Failed
  std::string text() const;
};

struct Intent {
  std::array<std::uint8_t, 32> intent_hash{};
  std::string sender_wallet;
  std::string recipient_wallet;
  std::string chain;
  u128 amount = 0;
  std::optional<std::string> token;
};

struct SettlementCycle {
  std::uint64_t cycle_id = 0;
  CycleStatus status;
  std::vector<Intent> intents;
  std::uint64_t intent_count = 0;  // intents.size()
  std::uint64_t opened_at = 0;
  std::optional<std::uint64_t> closed_at;
};

// "{sender}:{recipient}:{chain}:{amount}:{token}:{timestamp}", amount in canonical decimal.
std::string intent_string(std::string_view sender, std::string_view recipient, std::string_view chain, u128 amount,
                          std::string_view token, std::uint64_t timestamp);
std::array<std::uint8_t, 32> intent_hash(std::string_view intent_string);  // Keccak-256

inline constexpr std::size_t kMaxIntentsPerCycle = 10'000;

class SettlementEngine {
 public:
  struct Accepted {
    std::uint64_t cycle_id;
  };

  explicit SettlementEngine(std::uint64_t cycle_interval, engines::Clock clock = engines::system_clock(),
                            std::size_t max_intents = kMaxIntentsPerCycle);

  // Files the intent into the open cycle. A full cycle refuses it ("Cycle {} is full ({} intents
  // max)") before its content is looked at.
  base::Result<Accepted> submit_intent(Intent intent);
  // The open cycle holds its capacity: every intent is refused until something closes it.
  bool full() const { return current_ && current_->intents.size() >= max_intents_; }
  const std::optional<SettlementCycle>& current_cycle() const { return current_; }
  const SettlementCycle* find_cycle(std::uint64_t cycle_id) const;
  const std::deque<SettlementCycle>& history() const { return history_; }  // oldest first

  std::mutex& mutex() const { return mutex_; }

 private:
  engines::Clock clock_;
  std::size_t max_intents_;
  std::optional<SettlementCycle> current_;
  std::deque<SettlementCycle> history_;
  std::uint64_t cycle_interval_;
  mutable std::mutex mutex_;
};

}  // namespace tallowmar::settlement
