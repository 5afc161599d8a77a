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

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

Clock::duration SigningAdmission::target() const {
  std::optional<Clock::duration> floor = floor_now_;
  if (floor_before_ && (!floor || *floor_before_ < *floor)) floor = floor_before_;
  const Clock::duration t = floor ? std::max(kMinTarget, 2 * *floor) : kMinTarget;
  return std::min(t, kMaxTarget);
}

std::optional<AdmissionRefusal> SigningAdmission::check(Clock::time_point now, std::size_t places) {
  let_go_abandoned(now);
  close_interval(now);
  if (in_flight() + places > limit())
    return AdmissionRefusal{
        fmt::format("signing capacity reached ({} requests in flight, max {})", in_flight(), limit()), 1};
  if (in_flight_.size() >= kStallMinWaiting && !taken_order_.empty()) {
    const Clock::time_point oldest = taken_order_.front().first;
    const Clock::time_point progress = last_end_ ? std::max(oldest, *last_end_) : oldest;
    if (now - progress > kStallAfter)
      return AdmissionRefusal{fmt::format("signing capacity reached (oldest request waiting {} ms, max {} ms)",
                                          ms(now - oldest), ms(kStallAfter)),
                              1};
  }
  return std::nullopt;
}

void SigningAdmission::release(std::size_t places) { held_ -= std::min(held_, places); }

void SigningAdmission::admitted(const std::string& request_id, Clock::time_point now) {
  release(1);
  if (in_flight_.try_emplace(request_id, now).second) taken_order_.emplace_back(now, request_id);
  interval_peak_ = std::max(interval_peak_, in_flight());
}

void SigningAdmission::ended(const std::string& request_id, const std::string& wallet_id, const std::string& result,
                             Clock::time_point now) {
  if (result.empty()) return;
  if (auto it = in_flight_.find(request_id); it != in_flight_.end()) {
    const Clock::duration latency = now - it->second;
    in_flight_.erase(it);
    last_end_ = now;
    interval_latencies_.push_back(latency);
    if (in_flight() < kFloorBelow && (!floor_now_ || latency < *floor_now_)) floor_now_ = latency;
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
    } else if (static_cast<double>(2 * interval_peak_) >= limit_) {
      limit_ = std::min(static_cast<double>(kMaxAdmissionLimit), limit_ + kIncrease);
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

void SigningAdmission::let_go_abandoned(Clock::time_point now) {
  while (!taken_order_.empty()) {
    const auto& [at, id] = taken_order_.front();
    auto it = in_flight_.find(id);
    if (it != in_flight_.end()) {
      if (now - at <= kAbandonAfter) break;
      spdlog::warn("Signing request {} taken by this agent has no outcome after {} s; no longer counted in flight", id,
                   std::chrono::duration_cast<std::chrono::seconds>(now - at).count());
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
  cell_->state.admission.release(places_);
}

void AdmissionHold::take(SharedState& state, const std::string& request_id) {
  if (places_ == 0) return;
  --places_;
  const auto now = Clock::now();
  state.admission.admitted(request_id, now);
  // The loop may have stored the result already: it ends the request at once.
  if (auto it = state.signing_results.find(request_id); it != state.signing_results.end())
    state.admission.ended(request_id, it->second.first, it->second.second, now);
}

std::variant<AdmissionHold, AdmissionRefusal> hold_signing_places(SharedStateCell& cell, std::size_t places) {
  std::lock_guard lock(cell.mutex);
  auto& admission = cell.state.admission;
  if (auto refused = admission.check(Clock::now(), places)) return std::move(*refused);
  admission.hold(places);
  return AdmissionHold(cell, places);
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
