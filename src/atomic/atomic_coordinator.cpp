/*
 * Keeps a bounded, in-memory set of sessions, each a group of signing operations that commits only
 * when all of them are signed and aborts when one fails or time runs out. A session is decided
 * once, either by a direct abort or by following its results. Following takes three steps: copy
 * the undecided sessions' request ids under a shared lock, read the results with no lock held,
 * then record the outcomes under an exclusive lock. Because sessions can change between those
 * steps, the last one looks each session up again. Whichever call makes a decision is the one that
 * gets it back.
 */
#include "src/atomic/atomic_coordinator.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>

namespace tallowmar::atomic {

const char* AtomicSessionStatus::text() const {
  switch (kind) {
    case Kind::Signing: return "signing";
    case Kind::Committed: return "committed";
    case Kind::Aborted: return "aborted";
  }
  return "signing";
}

// A limit of 0 is raised to 1, so the session being created always fits within the limit.
AtomicCoordinator::AtomicCoordinator(engines::Clock clock, std::size_t max_sessions)
    : clock_(std::move(clock)), max_sessions_(std::max<std::size_t>(max_sessions, 1)) {
  spdlog::info("Atomic coordinator initialized (ZAVEL: Cross-Chain Atomic Composability)");
}

base::Result<void> AtomicCoordinator::create_session(std::string manifest_id, std::vector<AtomicOperation> operations,
                                                     std::uint64_t deadline) {
  if (operations.empty()) return base::Error{"Atomic manifest must contain at least one operation"};
  if (operations.size() > kMaxOperations)
    return base::Error{"Too many operations (" + std::to_string(operations.size()) + ") \u2014 max " +
                       std::to_string(kMaxOperations) + " per manifest"};
  const std::uint64_t now = engines::unix_seconds(clock_);
  // A deadline equal to the current second is refused here, yet an existing session still waits
  // during its deadline second: with deadline 100 it can time out from 101 on.
  if (deadline <= now) return base::Error{"Deadline must be in the future"};

  std::unique_lock lock(mutex_);
  // Checked before room is made, so a repeated id evicts nothing. The lock is held until the
  // insert, so two callers cannot both create the same id.
  if (sessions_.contains(manifest_id)) return base::Error{"Manifest " + manifest_id + " already exists"};
  make_room();
  spdlog::info("Atomic session created: manifest={}, operations={}, deadline={}", engines::log_safe(manifest_id),
               operations.size(), deadline);
  // Every id in the map needs its entry here, since eviction and follow_all find sessions through
  // this list.
  order_.push_back(manifest_id);
  AtomicSession session{manifest_id, std::move(operations), {}, {}, deadline, now};
  sessions_.emplace(std::move(manifest_id), std::move(session));
  return {};
}

void AtomicCoordinator::make_room() {
  while (sessions_.size() >= max_sessions_ && !order_.empty()) {
    // The oldest decided session first: nobody waits for it any more.
    auto decided = std::find_if(order_.begin(), order_.end(), [&](const std::string& id) {
      auto it = sessions_.find(id);
      return it == sessions_.end() || it->second.status.decided();
    });
    // With a limit of 3 and A signing, B committed, C signing, B goes. If none is decided, A goes
    // although still signing, and no Decision is returned for it.
    auto victim = decided != order_.end() ? decided : order_.begin();
    // The map entry goes first because the iterator supplies its key; erasing from the list first
    // would invalidate it.
    sessions_.erase(*victim);
    order_.erase(victim);
  }
}

std::optional<AtomicSession> AtomicCoordinator::get_session(const std::string& manifest_id) const {
  std::shared_lock lock(mutex_);
  auto it = sessions_.find(manifest_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

// An unknown id and an already decided session both give nullopt, so a second abort cannot replace
// the first reason.
std::optional<Decision> AtomicCoordinator::abort(const std::string& manifest_id, std::string reason) {
  std::unique_lock lock(mutex_);
  auto it = sessions_.find(manifest_id);
  if (it == sessions_.end() || it->second.status.decided()) return std::nullopt;
  it->second.status = AtomicSessionStatus::aborted(std::move(reason));
  spdlog::warn("Atomic session aborted: manifest={}, reason={}", engines::log_safe(manifest_id), it->second.status.reason);
  return Decision{manifest_id, it->second.status, it->second.operations.size()};
}

// Also gives nullopt while the session is still waiting, not just when it is unknown or decided.
std::optional<Decision> AtomicCoordinator::follow(const std::string& manifest_id, const ResultReader& read) {
  std::vector<Pending> pending;
  {
    std::shared_lock lock(mutex_);
    auto it = sessions_.find(manifest_id);
    if (it == sessions_.end() || it->second.status.decided()) return std::nullopt;
    Pending p{manifest_id, {}, it->second.deadline};
    for (const auto& op : it->second.operations) p.request_ids.push_back(op.request_id);
    pending.push_back(std::move(p));
  }
  auto decisions = decide(std::move(pending), read);
  if (decisions.empty()) return std::nullopt;
  return std::move(decisions.front());
}

std::vector<Decision> AtomicCoordinator::follow_all(const ResultReader& read) {
  std::vector<Pending> pending;
  {
    std::shared_lock lock(mutex_);
    for (const auto& id : order_) {
      auto it = sessions_.find(id);
      if (it == sessions_.end() || it->second.status.decided()) continue;
      Pending p{id, {}, it->second.deadline};
      for (const auto& op : it->second.operations) p.request_ids.push_back(op.request_id);
      pending.push_back(std::move(p));
    }
  }
  if (pending.empty()) return {};
  return decide(std::move(pending), read);
}

std::vector<Decision> AtomicCoordinator::decide(std::vector<Pending> pending, const ResultReader& read) {
  // The results are read without our lock: the reader takes the signing results' own.
  std::vector<std::string> ids;
  // One flat list for a single read: sessions with 2 and 3 operations take results 0-1 and 2-4, so
  // the reader must answer in the order asked.
  for (const auto& p : pending) ids.insert(ids.end(), p.request_ids.begin(), p.request_ids.end());
  std::vector<OperationResult> results = read(ids);
  results.resize(ids.size());  // a short answer counts as pending
  const std::uint64_t now = engines::unix_seconds(clock_);

  struct Outcome {
    AtomicSessionStatus status;
    std::map<std::string, std::string> signatures;
  };
  std::vector<std::pair<std::size_t, Outcome>> outcomes;  // index into `pending`
  std::size_t at = 0;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    Outcome o;
    bool waiting = false, failed = false;
    for (const auto& id : pending[i].request_ids) {
      // The index advances even after a failure, otherwise the next session would start on this
      // one's leftover results.
      const auto& r = results[at++];
      if (failed) continue;
      switch (r.kind) {
        case OperationResult::Kind::Signed: o.signatures.emplace(id, r.text); break;
        case OperationResult::Kind::Failed:
          o.status = AtomicSessionStatus::aborted("Operation " + id + " failed: " + r.text);
          failed = true;
          break;
        case OperationResult::Kind::Pending: waiting = true; break;
      }
    }
    // The order of these tests decides ties: a failure wins over operations still pending, and a
    // fully signed session commits even when its deadline has passed.
    if (failed) {
      // An aborted session keeps no partial set of signatures.
      o.signatures.clear();
    } else if (!waiting) {
      o.status = {AtomicSessionStatus::Kind::Committed, {}};
    } else if (now > pending[i].deadline) {
      o = {AtomicSessionStatus::aborted("Deadline passed before every operation was signed"), {}};
    } else {
      continue;
    }
    outcomes.emplace_back(i, std::move(o));
  }
  if (outcomes.empty()) return {};

  std::vector<Decision> decisions;
  std::unique_lock lock(mutex_);
  for (auto& [i, o] : outcomes) {
    auto it = sessions_.find(pending[i].manifest_id);
    // Gone (evicted) or decided meanwhile by another caller: that caller announces it.
    if (it == sessions_.end() || it->second.status.decided()) continue;
    it->second.status = std::move(o.status);
    // Set under the same lock as the status, so get_session never sees a commit without its
    // signatures.
    it->second.signatures = std::move(o.signatures);
    if (it->second.status.kind == AtomicSessionStatus::Kind::Committed)
      spdlog::info("Atomic session committed: manifest={}, operations={}", engines::log_safe(it->first),
                   it->second.operations.size());
    else
      spdlog::warn("Atomic session aborted: manifest={}, reason={}", engines::log_safe(it->first),
                   engines::log_safe(it->second.status.reason));
    decisions.push_back({it->first, it->second.status, it->second.operations.size()});
  }
  return decisions;
}

std::size_t AtomicCoordinator::size() const {
  std::shared_lock lock(mutex_);
  return sessions_.size();
}

}  // namespace tallowmar::atomic
