/*
 * Admits or refuses key generation starts by recounting one queue of remembered starts on each
 * call, so there are no separate counters to keep in step with it. admit() drops the starts that
 * have left the hour, counts the rest in a single pass, tests the client's two shares and then the
 * agent's two totals, and appends the new start only when all four tests pass. release() removes
 * such an entry, which gives back its running slot and its place in the hour together. One mutex
 * guards the queue throughout.
 */
#include "src/api/rest/keygen_shares.h"

#include <algorithm>

namespace tallowmar::api::rest {
namespace {

// Rounds up, so that a client which waits the stated time does not come back too early: 1.2 s left
// gives 2. A moment already reached gives 1, never 0.
std::uint32_t whole_seconds_until(KeygenShares::Clock::time_point then, KeygenShares::Clock::time_point now) {
  if (then <= now) return 1;
  const auto left = std::chrono::ceil<std::chrono::seconds>(then - now).count();
  return static_cast<std::uint32_t>(std::max<std::int64_t>(left, 1));
}

const char* family_name(KeygenShares::Family family) {
  return family == KeygenShares::Family::Frost ? "FROST" : "threshold-ECDSA";
}

}  // namespace

KeygenShares::Clock::duration KeygenShares::run_limit(Family family) {
  return family == Family::Frost ? Clock::duration(kFrostKeygenLimit) : Clock::duration(kEcdsaKeygenLimit);
}

std::optional<KeygenShares::Refusal> KeygenShares::admit(const ClientKey& client, Family family,
                                                         const std::string& wallet_id, Clock::time_point now,
                                                         const std::function<bool(const std::string&)>& held) {
  // Held from the pruning to the append, so two callers cannot both take the last place. `held`
  // runs under this lock and must not call back into this object.
  std::lock_guard lock(mutex_);
  while (!starts_.empty() && now - starts_.front().at >= kKeygenStartWindow) starts_.pop_front();

  std::size_t hour_all = starts_.size(), hour_mine = 0, running_all = 0, running_mine = 0;
  std::optional<Clock::time_point> mine_first, slot_frees_all, slot_frees_mine;
  for (const Start& s : starts_) {
    const bool mine = s.client == client;
    if (mine) {
      ++hour_mine;
      if (!mine_first) mine_first = s.at;
    }
    if (s.family != family) continue;
    const auto ends = s.at + run_limit(s.family);
    // A finished run frees its slot but stays in the hour's figures counted above: a FROST start
    // 40 s old is past its 30 s limit, yet still uses up one of the client's 7 hourly starts.
    // Without a `held` function only the time limit ends a run.
    if (now >= ends || (held && held(s.wallet_id))) continue;
    ++running_all;
    slot_frees_all = std::min(slot_frees_all.value_or(ends), ends);
    if (mine) {
      ++running_mine;
      slot_frees_mine = std::min(slot_frees_mine.value_or(ends), ends);
    }
  }
  const std::string hour = std::to_string(kKeygenStartWindow.count()) + " s";
  // The client's own shares first: a client at its share hears of its share, whatever the rest.
  if (hour_mine >= kKeygenHourlyShare)
    return Refusal{429,
                   "This client started " + std::to_string(hour_mine) + " key generations within the last " + hour +
                       " (max " + std::to_string(kKeygenHourlyShare) + " per client of the " +
                       std::to_string(kKeygenStartsPerHour) + " an hour the other members take from this agent)",
                   whole_seconds_until(*mine_first + kKeygenStartWindow, now)};
  // The share is 8 / 4 = 2, so at least one running start was seen and slot_frees_mine has a value
  // to dereference.
  if (running_mine >= kKeygenRunningShare)
    return Refusal{429,
                   "This client has " + std::to_string(running_mine) + " " + family_name(family) +
                       " key generations running (max " + std::to_string(kKeygenRunningShare) +
                       " per client of this agent's " + std::to_string(kKeygenRunningSlots) + " slots)",
                   whole_seconds_until(*slot_frees_mine, now)};
  if (hour_all >= kKeygenStartsPerHour)
    return Refusal{503,
                   "This agent started " + std::to_string(hour_all) + " key generations within the last " + hour +
                       " (max " + std::to_string(kKeygenStartsPerHour) + ": the other members refuse more)",
                   whole_seconds_until(starts_.front().at + kKeygenStartWindow, now)};
  if (running_all >= kKeygenRunningSlots)
    return Refusal{503,
                   std::to_string(running_all) + " " + family_name(family) +
                       " key generations started through this API are running (max " +
                       std::to_string(kKeygenRunningSlots) + ")",
                   whole_seconds_until(*slot_frees_all, now)};
  starts_.push_back(Start{client, family, wallet_id, now});
  return std::nullopt;
}

void KeygenShares::release(const ClientKey& client, const std::string& wallet_id) {
  std::lock_guard lock(mutex_);
  // Searches from the newest end, so if a client has several starts for one wallet, the latest is
  // given back. No match changes nothing.
  for (auto it = starts_.rbegin(); it != starts_.rend(); ++it) {
    if (it->client == client && it->wallet_id == wallet_id) {
      // erase() needs a forward iterator, and a reverse iterator's base() points one element past
      // the one it names, hence the step by std::next first.
      starts_.erase(std::next(it).base());
      return;
    }
  }
}

std::size_t KeygenShares::remembered() const {
  std::lock_guard lock(mutex_);
  return starts_.size();
}

}  // namespace tallowmar::api::rest
