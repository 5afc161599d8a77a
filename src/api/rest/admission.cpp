#include "src/api/rest/admission.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include <fmt/format.h>

#include "src/api/rest/http.h"
#include "src/api/rest/shared_state.h"
#include "src/sessions/session_manager.h"

namespace tallowmar::api::rest {

namespace {

using Clock = SigningAdmission::Clock;
using namespace std::chrono_literals;

constexpr Clock::duration kDeadline = sessions::kSigningTimeout;
constexpr Clock::duration kInterval = 100ms;
constexpr double kIncrease = 4;
constexpr double kDecrease = 0.8;
constexpr Clock::duration kMinTarget = 500ms;
constexpr Clock::duration kMaxTarget = kDeadline / 4;
constexpr double kJudged = 0.9;  // the share of an interval's requests that must end within the target
// The idle latency is measured on requests that end with fewer than this in flight, so that a
// standing queue is never taken for the machine's own speed.
constexpr std::size_t kFloorBelow = kMinAdmissionLimit;
constexpr Clock::duration kFloorWindow = 15s;
constexpr Clock::duration kStallAfter = kDeadline / 2;
constexpr std::size_t kStallMinWaiting = 4;
constexpr Clock::duration kAbandonAfter = kDeadline + 20s;
constexpr Clock::duration kAnswerKeep = 10min;
// A client refused this recently still wants places: its share is kept for it.
constexpr Clock::duration kWaitingFor = 1s;
constexpr std::size_t kMaxWaitingClients = 1024;
// The rate behind the drain floor is measured over at most this.
constexpr Clock::duration kRateWindow = 1s;

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

Clock::duration SigningAdmission::target() const {
  std::optional<Clock::duration> floor = floor_now_;
  if (floor_before_ && (!floor || *floor_before_ < *floor)) floor = floor_before_;
  const Clock::duration t = floor ? std::max(kMinTarget, 2 * *floor) : kMinTarget;
  return std::min(t, kMaxTarget);
}

std::optional<AdmissionRefusal> SigningAdmission::check(Clock::time_point now, std::size_t places,
                                                        const Client& client, std::span<const std::string> wallets) {
  let_go_abandoned(now);
  close_interval(now);
  std::optional<AdmissionRefusal> refused = wallet_refusal(now, wallets);
  if (refused) {
    // Not the committee's capacity, nor this client's share: nothing is owed to it.
  } else if (in_flight() + places > limit()) {
    refused = AdmissionRefusal{
        fmt::format("signing capacity reached ({} requests in flight, max {})", in_flight(), limit()), 1};
  } else if (in_flight_.size() >= kStallMinWaiting && !taken_order_.empty()) {
    const Clock::time_point oldest = taken_order_.front().first;
    const Clock::time_point progress = last_end_ ? std::max(oldest, *last_end_) : oldest;
    if (now - progress > kStallAfter)
      refused = AdmissionRefusal{fmt::format("signing capacity reached (oldest request waiting {} ms, max {} ms)",
                                             ms(now - oldest), ms(kStallAfter)),
                                 1};
  }
  if (!refused) refused = over_share(now, places, client);
  if (refused && !refused->wallet) {
    if (auto w = waiting_.find(client); w != waiting_.end()) {
      w->second.at = now;
      w->second.owed = std::min(w->second.owed + places, limit());
    } else if (waiting_.size() < kMaxWaitingClients) {
      waiting_.emplace(client, Waiting{now, places});
    }
  }
  return refused;
}

void SigningAdmission::wallet_busy(const std::string& wallet_id, Clock::time_point until, std::string reason) {
  auto& b = busy_wallets_[wallet_id];
  if (until >= b.until) b = Busy{until, std::move(reason)};
}

std::optional<AdmissionRefusal> SigningAdmission::wallet_refusal(Clock::time_point now,
                                                                 std::span<const std::string> wallets) {
  if (busy_wallets_.empty()) return std::nullopt;
  std::erase_if(busy_wallets_, [&](const auto& b) { return b.second.until <= now; });
  for (const auto& w : wallets)
    if (auto it = busy_wallets_.find(w); it != busy_wallets_.end())
      return AdmissionRefusal{
          fmt::format("signing capacity reached for wallet {} ({})", w, it->second.reason), 1, true};
  return std::nullopt;
}

// Max-min fairness, roughly: a client that was not refused lately has what it wants, so nothing is
// kept for it. One that was is owed every place it was refused since it last went a second without
// a refusal, up to what it lacks of an even share, and those are kept free of the clients already
// past their shares: heavy clients end with even shares, and a client that asks for little costs
// the others no more than the little it asked for.
std::optional<AdmissionRefusal> SigningAdmission::over_share(Clock::time_point now, std::size_t places,
                                                             const Client& client) {
  std::erase_if(waiting_, [&](const auto& w) { return now - w.second.at > kWaitingFor; });
  std::size_t wanting = clients_.size() + (clients_.contains(client) ? 0 : 1);
  for (const auto& [c, _] : waiting_)
    if (!clients_.contains(c) && c != client) ++wanting;
  if (wanting < 2) return std::nullopt;  // alone: the whole limit is its
  const std::size_t share = std::max<std::size_t>(1, limit() / wanting);
  const std::size_t mine = in_flight_of(client);
  if (mine + places <= share) return std::nullopt;
  std::size_t owed = 0;
  for (const auto& [c, w] : waiting_)
    if (c != client) owed += std::min(w.owed, share - std::min(share, in_flight_of(c)));
  if (in_flight() + places + owed <= limit()) return std::nullopt;
  return AdmissionRefusal{fmt::format("signing capacity reached ({} requests in flight from this client, its share {} "
                                      "of {} while others wait)",
                                      mine, share, limit()),
                          1};
}

std::size_t SigningAdmission::in_flight_of(const Client& client) const {
  auto it = clients_.find(client);
  return it == clients_.end() ? 0 : it->second.in_flight + it->second.held;
}

void SigningAdmission::hold(std::size_t places, const Client& client) {
  if (places == 0) return;
  held_ += places;
  clients_[client].held += places;
}

void SigningAdmission::forget_place(const Client& client, bool held) {
  auto it = clients_.find(client);
  if (it == clients_.end()) return;
  auto& count = held ? it->second.held : it->second.in_flight;
  if (count > 0) --count;
  if (it->second.held == 0 && it->second.in_flight == 0) clients_.erase(it);
}

void SigningAdmission::release(std::size_t places, const Client& client) {
  held_ -= std::min(held_, places);
  for (std::size_t i = 0; i < places; ++i) forget_place(client, true);
}

void SigningAdmission::admitted(const std::string& request_id, Clock::time_point now, const Client& client) {
  release(1, client);
  if (in_flight_.try_emplace(request_id, Taken{now, client}).second) {
    taken_order_.emplace_back(now, request_id);
    ++clients_[client].in_flight;
  }
  interval_peak_ = std::max(interval_peak_, in_flight());
}

void SigningAdmission::ended(const std::string& request_id, const std::string& wallet_id, const std::string& result,
                             Clock::time_point now) {
  if (result.empty()) return;
  if (auto it = in_flight_.find(request_id); it != in_flight_.end()) {
    const Clock::duration latency = now - it->second.at;
    forget_place(it->second.client, false);
    in_flight_.erase(it);
    last_end_ = now;
    forget_old_ends(now);
    if (read_sign_result(result).status != SignStatus::Failed) {
      recent_ends_.push_back(now);
      interval_latencies_.push_back(latency);
      if (in_flight() < kFloorBelow && (!floor_now_ || latency < *floor_now_)) floor_now_ = latency;
    } else if (latency > target()) {
      interval_latencies_.push_back(latency);
    }
    if (answers_.try_emplace(request_id, Answer{{wallet_id, result}, now}).second)
      answer_order_.emplace_back(now, request_id);
    while (!taken_order_.empty() && !in_flight_.contains(taken_order_.front().second)) taken_order_.pop_front();
    forget_old_answers(now);
  } else if (auto kept = answers_.find(request_id); kept != answers_.end()) {
    kept->second.outcome = {wallet_id, result};
  }
  close_interval(now);
}

const std::pair<std::string, std::string>* SigningAdmission::answered(const std::string& request_id) const {
  auto it = answers_.find(request_id);
  return it == answers_.end() ? nullptr : &it->second.outcome;
}

void SigningAdmission::close_interval(Clock::time_point now) {
  if (now - interval_start_ < kInterval) return;
  if (!interval_latencies_.empty() || interval_abandoned_) {
    auto& l = interval_latencies_;
    std::optional<Clock::duration> judged, median;
    if (!l.empty()) {
      auto at = l.begin() + static_cast<std::ptrdiff_t>(kJudged * static_cast<double>(l.size() - 1));
      std::nth_element(l.begin(), at, l.end());
      judged = *at;
      auto mid = l.begin() + static_cast<std::ptrdiff_t>((l.size() - 1) / 2);
      std::nth_element(l.begin(), mid, at);
      median = *mid;
    }
    const bool bad = interval_abandoned_ || *judged > target();
    if (bad) {
      // Once per round trip: the intervals right after a cut still hold requests taken before it.
      const Clock::duration round_trip = median ? *median : kInterval;
      if (!last_decrease_ || now - *last_decrease_ >= round_trip) {
        limit_ = std::max(static_cast<double>(kMinAdmissionLimit), limit_ * kDecrease);
        last_decrease_ = now;
      }
    } else {
      if (static_cast<double>(2 * interval_peak_) >= limit_) limit_ += kIncrease;
      if (*judged <= target() / 4) limit_ = std::max(limit_, drains_in_half_a_target(now));
      limit_ = std::min(static_cast<double>(kMaxAdmissionLimit), limit_);
    }
  }
  if (now - window_start_ >= kFloorWindow) {
    // A window without a measurement (sustained load) keeps the one before.
    if (floor_now_) floor_before_ = floor_now_;
    floor_now_.reset();
    window_start_ = now;
  }
  interval_start_ = now;
  interval_latencies_.clear();
  interval_peak_ = in_flight();
  interval_abandoned_ = false;
}

void SigningAdmission::forget_old_ends(Clock::time_point now) {
  while (!recent_ends_.empty() && now - recent_ends_.front() > kRateWindow) recent_ends_.pop_front();
}

double SigningAdmission::drains_in_half_a_target(Clock::time_point now) {
  forget_old_ends(now);
  if (recent_ends_.empty()) return 0;
  // The rate over the time the window has seen ends in, so that a load's first second counts too.
  const Clock::duration seen = std::max(kInterval, now - recent_ends_.front());
  return static_cast<double>(recent_ends_.size()) * std::chrono::duration<double>(target()).count() / 2 /
         std::chrono::duration<double>(seen).count();
}

void SigningAdmission::let_go_abandoned(Clock::time_point now) {
  while (!taken_order_.empty()) {
    const auto& [at, id] = taken_order_.front();
    auto it = in_flight_.find(id);
    if (it != in_flight_.end()) {
      if (now - at <= kAbandonAfter) break;
      spdlog::warn("Signing request {} taken by this agent has no outcome after {} s; no longer counted in flight", id,
                   std::chrono::duration_cast<std::chrono::seconds>(now - at).count());
      forget_place(it->second.client, false);
      in_flight_.erase(it);
      interval_abandoned_ = true;
    }
    taken_order_.pop_front();
  }
}

void SigningAdmission::forget_old_answers(Clock::time_point now) {
  while (!answer_order_.empty() &&
         (answer_order_.size() > kKeptAnswers || now - answer_order_.front().first > kAnswerKeep)) {
    answers_.erase(answer_order_.front().second);
    answer_order_.pop_front();
  }
}

// --- the API's side ---

AdmissionHold::~AdmissionHold() {
  if (places_ == 0) return;
  std::lock_guard lock(cell_->mutex);
  cell_->state.admission.release(places_, client_);
}

void AdmissionHold::take(SharedState& state, const std::string& request_id) {
  if (places_ == 0) return;
  --places_;
  const auto now = Clock::now();
  state.admission.admitted(request_id, now, client_);
  // The loop may have stored the result already: it ends the request at once.
  if (auto it = state.signing_results.find(request_id); it != state.signing_results.end())
    state.admission.ended(request_id, it->second.first, it->second.second, now);
}

std::variant<AdmissionHold, AdmissionRefusal> hold_signing_places(SharedStateCell& cell, std::size_t places,
                                                                  const SigningAdmission::Client& client,
                                                                  std::span<const std::string> wallets) {
  std::lock_guard lock(cell.mutex);
  auto& admission = cell.state.admission;
  if (auto refused = admission.check(Clock::now(), places, client, wallets)) return std::move(*refused);
  admission.hold(places, client);
  return AdmissionHold(cell, places, client);
}

Response capacity_response(const AdmissionRefusal& refusal) {
  Response r = error_response(503, refusal.message);
  r.headers.emplace_back("Retry-After", std::to_string(refusal.retry_after_secs));
  return r;
}

std::optional<std::pair<std::string, std::string>> find_sign_result(const SharedState& state,
                                                                    const std::string& request_id) {
  if (auto it = state.signing_results.find(request_id); it != state.signing_results.end()) {
    // A pending entry of ours whose outcome the table has already let go of is answered from ours.
    if (it->second.second.empty())
      if (const auto* kept = state.admission.answered(request_id)) return *kept;
    return it->second;
  }
  if (const auto* kept = state.admission.answered(request_id)) return *kept;
  return std::nullopt;
}

}  // namespace tallowmar::api::rest
