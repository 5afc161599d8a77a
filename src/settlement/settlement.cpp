/*
 * Writes payment intents as text, hashes that text, and files intents into the engine's open
 * cycle. The constructor opens cycle 1; submit_intent passes each intent through its refusals,
 * share_refusal among them, and only then raises the tallies that share_refusal reads next time.
 * The hash stored with an intent is the one the caller put there, as filing does not compute it.
 */
#include "src/settlement/settlement.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "libs/ec/keccak.h"

namespace tallowmar::settlement {

using engines::log_safe;

std::string CycleStatus::text() const {
  switch (kind) {
    case Kind::Open: return "open";
    case Kind::Netting: return "netting";
    case Kind::Settling: return "settling";
    case Kind::Complete: return "complete";
    case Kind::Failed: return "failed: " + reason;
  }
  // Reached only if kind holds a value outside the enumerators.
  return "open";
}

std::string intent_string(std::string_view sender, std::string_view recipient, std::string_view chain, u128 amount,
                          std::string_view token, std::uint64_t timestamp) {
  std::string s;
  // The 64 covers five colons, up to 39 digits of a 128-bit amount and up to 20 of the timestamp,
  // so the appends need no regrowth.
  s.reserve(sender.size() + recipient.size() + chain.size() + token.size() + 64);
  s.append(sender).append(":").append(recipient).append(":").append(chain).append(":");
  s.append(engines::to_decimal(amount)).append(":").append(token).append(":").append(std::to_string(timestamp));
  return s;
}

std::array<std::uint8_t, 32> intent_hash(std::string_view text) { return ec::keccak256(text); }

// Integer division gives 10,000 / 8 = 1,250, while a capacity of 5 gives 0, which is raised to 1;
// an explicit share of 0 becomes 1 too.
SettlementEngine::SettlementEngine(std::uint64_t cycle_interval, engines::Clock clock, std::size_t max_intents,
                                   std::optional<std::size_t> share)
    : clock_(std::move(clock)),
      max_intents_(max_intents),
      share_(std::max<std::size_t>(1, share.value_or(max_intents / 8))),
      cycle_interval_(cycle_interval) {
  // Reads the member clock_, since the parameter has already been moved from.
  current_ = SettlementCycle{1, {}, {}, 0, engines::unix_seconds(clock_), std::nullopt};
  spdlog::info("Settlement engine initialized (HALVORIN: Dovezader Erazovevaz Izurizi) — cycle_interval={} blocks",
               cycle_interval_);
}

std::optional<std::string> SettlementEngine::share_refusal(std::string_view sender_wallet,
                                                          std::string_view client) const {
  // No value here means only that no share is spent; submit_intent refuses the missing cycle
  // itself.
  if (!current_) return std::nullopt;
  // Uses find so that asking about an unknown wallet or client adds no entry.
  auto held = [](const auto& map, std::string_view key) -> std::size_t {
    auto it = map.find(std::string(key));
    return it == map.end() ? 0 : it->second;
  };
  const std::string cycle = std::to_string(current_->cycle_id);
  // With a share of 2, counts 0 and 1 pass and the third intent is refused. When both shares are
  // spent, the sender's is the one reported.
  if (const auto n = held(by_sender_, sender_wallet); n >= share_)
    return "Cycle " + cycle + " holds " + std::to_string(n) + " intents of sender wallet " + log_safe(sender_wallet) +
           " (max " + std::to_string(share_) + " per sender wallet)";
  if (!client.empty())
    if (const auto n = held(by_client_, client); n >= share_)
      return "Cycle " + cycle + " holds " + std::to_string(n) + " intents filed from this address (max " +
             std::to_string(share_) + " per client)";
  return std::nullopt;
}

base::Result<SettlementEngine::Accepted> SettlementEngine::submit_intent(Intent intent, std::string_view client) {
  if (!current_) return base::Error{"No open cycle — engine is between cycles"};
  if (current_->status.kind != CycleStatus::Kind::Open)
    return base::Error{"Cycle " + std::to_string(current_->cycle_id) + " is not open (status=" +
                       current_->status.text() + ")"};
  if (full())
    return base::Error{"Cycle " + std::to_string(current_->cycle_id) + " is full (" + std::to_string(max_intents_) +
                       " intents max)"};
  if (auto spent = share_refusal(intent.sender_wallet, client)) return base::Error{std::move(*spent)};
  if (intent.sender_wallet == intent.recipient_wallet)
    return base::Error{"Sender and recipient cannot be the same wallet"};
  if (intent.amount == 0) return base::Error{"Intent amount must be greater than zero"};
  spdlog::debug("Intent submitted to cycle {}: {} -> {} on {} amount={}", current_->cycle_id,
                log_safe(intent.sender_wallet), log_safe(intent.recipient_wallet), log_safe(intent.chain),
                engines::to_decimal(intent.amount));
  // The tallies must rise before the push_back below, which moves the intent and its sender_wallet
  // away.
  ++by_sender_[intent.sender_wallet];
  if (!client.empty()) ++by_client_[std::string(client)];
  current_->intents.push_back(std::move(intent));
  current_->intent_count = current_->intents.size();
  return Accepted{current_->cycle_id};
}

// The result points into the engine's own storage, so use it while still holding the mutex. Null
// means no such cycle.
const SettlementCycle* SettlementEngine::find_cycle(std::uint64_t cycle_id) const {
  if (current_ && current_->cycle_id == cycle_id) return &*current_;
  for (const auto& c : history_)
    if (c.cycle_id == cycle_id) return &c;
  return nullptr;
}

}  // namespace tallowmar::settlement
