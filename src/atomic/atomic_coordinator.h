// Atomic manifests: several signing operations, possibly over several wallets and chains, that
// belong together and are judged as one.
//
// The coordinator only keeps the table. Each operation is an ordinary signing request started by
// the API under its own request id; the coordinator learns their outcomes when it is asked to
// follow them (`follow`, `follow_all`) through a reader of the signing results, and decides the
// session from them: every operation signed makes it Committed (with the signatures by request
// id), a failed operation or the deadline passing before all were signed makes it Aborted with the
// reason. A decided session never changes again, also after the signing results are forgotten,
// and the change is handed back exactly once (as a `Decision`) to whoever made it, so an
// announcement of it goes out once.
//
// Sessions live in memory only and are bounded: past the cap the oldest decided one goes first,
// then the oldest. Thread-safe: one read-write lock over the table, held only for a lookup, a copy
// or an insertion; the result reader is called without it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "libs/base/result.h"
#include "src/engine_common/engine_common.h"

namespace tallowmar::atomic {

inline constexpr std::size_t kMaxOperations = 16;
inline constexpr std::size_t kDefaultMaxSessions = 10'000;

struct AtomicOperation {
  std::string wallet_id;
  std::string chain;
  std::vector<std::uint8_t> message;
  std::string request_id;  // of the signing request that carries this operation
};

struct AtomicSessionStatus {
  enum class Kind { Signing, Committed, Aborted } kind = Kind::Signing;
  std::string reason;  // Aborted

  static AtomicSessionStatus aborted(std::string reason) { return {Kind::Aborted, std::move(reason)}; }
  bool decided() const { return kind != Kind::Signing; }
  // "signing", "committed", "aborted"
  const char* text() const;
  bool operator==(const AtomicSessionStatus&) const = default;
};

struct AtomicSession {
  std::string manifest_id;
  std::vector<AtomicOperation> operations;  // in request order
  AtomicSessionStatus status;
  std::map<std::string, std::string> signatures;  // request id -> signature (hex); filled when committed
  std::uint64_t deadline = 0;                     // Unix seconds
  std::uint64_t created_at = 0;
};

// What became of one operation's signing request.
struct OperationResult {
  enum class Kind { Pending, Signed, Failed } kind = Kind::Pending;
  std::string text;  // the signature when signed, the reason when failed
};
// Reads the outcomes of the given request ids, one per id in the same order.
using ResultReader = std::function<std::vector<OperationResult>(const std::vector<std::string>& request_ids)>;

// A session that has just been decided.
struct Decision {
  std::string manifest_id;
  AtomicSessionStatus status;
  std::size_t operation_count = 0;
};

class AtomicCoordinator {
 public:
  explicit AtomicCoordinator(engines::Clock clock = engines::system_clock(),
                             std::size_t max_sessions = kDefaultMaxSessions);

  // Records a new session in Signing. Refused (nothing stored): no operations, more than 16, a
  // deadline not after now, a manifest id already stored.
  base::Result<void> create_session(std::string manifest_id, std::vector<AtomicOperation> operations,
                                    std::uint64_t deadline);
  std::optional<AtomicSession> get_session(const std::string& manifest_id) const;

  // Aborts a session still signing (e.g. its operations could not all be started); the decision
  // when this call made it.
  std::optional<Decision> abort(const std::string& manifest_id, std::string reason);
  // Decides one session from its operations' results and the clock; the decision when this call
  // made it.
  std::optional<Decision> follow(const std::string& manifest_id, const ResultReader& read);
  // The same for every session still signing, with one call of `read`.
  std::vector<Decision> follow_all(const ResultReader& read);

  std::size_t size() const;

 private:
  struct Pending {
    std::string manifest_id;
    std::vector<std::string> request_ids;
    std::uint64_t deadline = 0;
  };
  std::vector<Decision> decide(std::vector<Pending> pending, const ResultReader& read);
  void make_room();  // under the write lock

  engines::Clock clock_;
  std::size_t max_sessions_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, AtomicSession> sessions_;
  std::deque<std::string> order_;  // creation order, for eviction
};

}  // namespace tallowmar::atomic
