// Atomic manifests as the API tracks them: several signing requests, possibly over several wallets
// and chains, reported as one unit.
//
// A manifest's operations are ordinary signing requests; its state is read from their results in
// the shared state's signing-results map: every operation signed makes it committed (with the
// signatures by request id), a failed operation or a deadline passed before all were signed makes
// it aborted with the reason. Once committed or aborted it stays so, also after the results map is
// cut back. Manifests live in memory only and are bounded: past `max_manifests` the oldest finished
// one goes first, then the oldest.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/api/rest/shared_state.h"

namespace tallowmar::api::rest {

struct AtomicOperation {
  std::string wallet_id;
  std::string chain;
  std::vector<std::uint8_t> message;
  std::string request_id;
};

enum class ManifestStatus { Signing, Committed, Aborted };

struct ManifestReport {
  ManifestStatus status = ManifestStatus::Signing;
  std::map<std::string, std::string> signatures;  // request id -> signature, when committed
  std::string error;                               // when aborted
};

class AtomicManifests {
 public:
  explicit AtomicManifests(std::size_t max_manifests = 10'000) : max_(max_manifests) {}

  // Records a manifest; false when the id is taken.
  bool create(const std::string& manifest_id, std::vector<AtomicOperation> operations, std::uint64_t deadline,
              std::uint64_t now);
  // Marks a manifest aborted (its commands could not all be queued).
  void abort(const std::string& manifest_id, std::string reason);
  void remove(const std::string& manifest_id);
  // The manifest's state at Unix time `now`, from the signing results; nullopt for an unknown id.
  std::optional<ManifestReport> report(const std::string& manifest_id, SharedStateCell& state, std::uint64_t now);
  std::size_t size() const;

 private:
  struct Manifest {
    std::vector<AtomicOperation> operations;
    std::uint64_t deadline = 0;
    std::uint64_t created = 0;
    ManifestReport final;  // Signing until it is decided
  };
  void make_room();

  std::size_t max_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Manifest> manifests_;
  std::deque<std::string> order_;  // creation order, for eviction
};

}  // namespace tallowmar::api::rest
