// Settlement: payment intents between wallets, filed into numbered cycles.
//
// Bookkeeping only: intents are hashed and recorded; nothing nets or settles a cycle. An intent
// once accepted stays in its cycle: a cycle that holds its capacity refuses every further intent
// (full() says so, and the API answers 503), and nothing closes it to make room. So that no one
// sender wallet or client address fills it for everyone, each may file at most a share of it (an
// eighth by default); past its share a newcomer is refused (share_refusal, the API's 429).
//
// Not thread-safe; the API holds `mutex()` for each operation.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

  // `share`: the most intents of one sender wallet, and of one client, in a cycle; none: an eighth
  // of `max_intents` (at least one).
  explicit SettlementEngine(std::uint64_t cycle_interval, engines::Clock clock = engines::system_clock(),
                            std::size_t max_intents = kMaxIntentsPerCycle, std::optional<std::size_t> share = std::nullopt);

  // Files the intent into the open cycle, counted against its sender wallet and against `client`
  // (the caller's address as the API keys it; empty: nobody). A full cycle refuses it ("Cycle {} is
  // full ({} intents max)") before its content is looked at, then a spent share.
  base::Result<Accepted> submit_intent(Intent intent, std::string_view client = {});
  // Why the open cycle takes no more from `sender_wallet` or `client` (their share is spent).
  std::optional<std::string> share_refusal(std::string_view sender_wallet, std::string_view client) const;
  std::size_t share() const { return share_; }
  // The open cycle holds its capacity: every intent is refused until something closes it.
  bool full() const { return current_ && current_->intents.size() >= max_intents_; }
  const std::optional<SettlementCycle>& current_cycle() const { return current_; }
  const SettlementCycle* find_cycle(std::uint64_t cycle_id) const;
  const std::deque<SettlementCycle>& history() const { return history_; }  // oldest first

  std::mutex& mutex() const { return mutex_; }

 private:
  engines::Clock clock_;
  std::size_t max_intents_;
  std::size_t share_;
  // The open cycle's intents by sender wallet and by client.
  std::unordered_map<std::string, std::size_t> by_sender_, by_client_;
  std::optional<SettlementCycle> current_;
  std::deque<SettlementCycle> history_;
  std::uint64_t cycle_interval_;
  mutable std::mutex mutex_;
};

}  // namespace tallowmar::settlement
