/*
 * Tracks groups of signing requests by manifest id and settles each group at most once, as
 * committed or aborted. A manifest starts undecided in create; report later gathers its
 * operations' results from the shared state and stores the verdict, and abort can store one
 * directly. No timer runs here, so a passed deadline takes effect only when report is next called.
 * One mutex guards the map and the creation-order queue, which must change together.
 */
#include "src/api/rest/atomic_manifests.h"

#include <algorithm>

namespace tallowmar::api::rest {

bool AtomicManifests::create(const std::string& manifest_id, std::vector<AtomicOperation> operations,
                             std::uint64_t deadline, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  // Tested before make_room, so a refused duplicate evicts nothing.
  if (manifests_.count(manifest_id)) return false;
  make_room();
  manifests_.emplace(manifest_id, Manifest{std::move(operations), deadline, now, {}});
  order_.push_back(manifest_id);
  return true;
}

void AtomicManifests::make_room() {
  if (manifests_.size() < max_) return;
  // The oldest decided manifest first: nobody waits for it any more.
  auto decided = std::find_if(order_.begin(), order_.end(), [&](const std::string& id) {
    auto it = manifests_.find(id);
    return it == manifests_.end() || it->second.final.status != ManifestStatus::Signing;
  });
  auto victim = decided != order_.end() ? decided : order_.begin();
  if (victim == order_.end()) return;
  manifests_.erase(*victim);
  order_.erase(victim);
}

void AtomicManifests::abort(const std::string& manifest_id, std::string reason) {
  std::lock_guard lock(mutex_);
  auto it = manifests_.find(manifest_id);
  // A decided manifest keeps its first outcome; a late abort changes nothing.
  if (it == manifests_.end() || it->second.final.status != ManifestStatus::Signing) return;
  it->second.final = {ManifestStatus::Aborted, {}, std::move(reason)};
}

void AtomicManifests::remove(const std::string& manifest_id) {
  std::lock_guard lock(mutex_);
  manifests_.erase(manifest_id);
  order_.erase(std::remove(order_.begin(), order_.end(), manifest_id), order_.end());
}

std::optional<ManifestReport> AtomicManifests::report(const std::string& manifest_id, SharedStateCell& state,
                                                      std::uint64_t now) {
  std::vector<std::string> ids;
  std::uint64_t deadline = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = manifests_.find(manifest_id);
    if (it == manifests_.end()) return std::nullopt;
    if (it->second.final.status != ManifestStatus::Signing) return it->second.final;
    for (const auto& op : it->second.operations) ids.push_back(op.request_id);
    deadline = it->second.deadline;
  }
  // Read the results without holding our own lock: never two locks at once.
  ManifestReport r;
  bool pending = false;
  with_state(state, [&](SharedState& s) {
    for (const auto& id : ids) {
      auto found = s.signing_results.find(id);
      auto outcome = found == s.signing_results.end() ? SignOutcome{SignStatus::Pending, {}}
                                                      : read_sign_result(found->second.second);
      switch (outcome.status) {
        case SignStatus::Complete: r.signatures.emplace(id, std::string(outcome.text)); break;
        case SignStatus::Failed:
          if (r.error.empty()) r.error = "Operation " + id + " failed: " + std::string(outcome.text);
          break;
        case SignStatus::Pending: pending = true; break;
      }
    }
  });
  if (!r.error.empty()) {
    r.status = ManifestStatus::Aborted;
    // A failure outweighs the signatures already collected: with two signed and one failed, the
    // report carries only the error.
    r.signatures.clear();
  } else if (!pending) {
    // Tested before the deadline, so a manifest whose last signature is found after the deadline
    // still commits. One with no operations commits at once, with no signatures.
    r.status = ManifestStatus::Committed;
  } else if (now > deadline) {
    r = {ManifestStatus::Aborted, {}, "Deadline passed before every operation was signed"};
  } else {
    return ManifestReport{};
  }
  std::lock_guard lock(mutex_);
  auto it = manifests_.find(manifest_id);
  // Removed or evicted meanwhile: the caller still gets the verdict, but nothing is stored.
  if (it == manifests_.end()) return r;
  // The lock was released while the results were read, so another caller may have decided
  // meanwhile; the first stored verdict wins and is what this call returns.
  if (it->second.final.status == ManifestStatus::Signing) it->second.final = r;
  return it->second.final;
}

std::size_t AtomicManifests::size() const {
  std::lock_guard lock(mutex_);
  return manifests_.size();
}

}  // namespace tallowmar::api::rest
