// The presignature pool: per ECDSA wallet, a first-in-first-out supply of finished presignatures,
// the decision which wallets need more, and a hand-out that gives each presignature at most once.
//
// A presignature used twice over two messages gives away the key, so hand-out is write-ahead: the
// id is written to the consumed-id store before the presignature leaves the pool, and when that
// write fails nothing leaves (the entry stays at the front for the next call). Presignatures
// themselves live only in memory and are wiped when dropped; after a restart the id counter
// continues past the highest id ever handed out, so no old id is given again. Without a working
// store the pool runs in memory under the same rules.
//
// The one exception is pop_by_session_id: another member has already announced that session and
// signed with it, so refusing here only fails the signature; it hands out and warns.
//
// The pool holds kMaxTotal presignatures over all wallets, and the wallets of one owner (their
// creator; the wallets without one count as one owner) ask for no more than kMaxPerOwner of them,
// so one owner's many wallets cannot hold the room every other owner's wallets sign from. A wallet
// that has handed none out for kIdleAfter gives back all but its kIdleFloor earliest sessions
// (give_back_idle) and is refilled to that floor only, so wallets nobody signs with cannot hold the
// pool's room while the active ones run dry. It keeps the earliest sessions because that is what every member picks from: members
// that gave back at different moments still agree on which session a signature uses. Its first
// hand-out makes it active again, and it is refilled to kTargetPerWallet as before.
//
// Not thread-safe: the protocol handler owns it and calls it from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/result.h"
#include "libs/base/secret_string.h"

namespace rocksdb {
class DB;
}

namespace tallowmar::ecdsa {

// The ids of handed-out presignatures, one RocksDB key each: "presign_consumed:{wallet}:{id}" = "1".
class ConsumedPresignStore {
 public:
  static constexpr std::string_view kDirName = "presign_consumed";
  static constexpr std::string_view kKeyPrefix = "presign_consumed:";

  // Opens (creating if missing) `dir` and makes it private (0700).
  // Errors: "Failed to open consumed presign store: …", "Failed to secure presign store: …".
  static base::Result<ConsumedPresignStore> open(const std::filesystem::path& dir);

  ConsumedPresignStore(ConsumedPresignStore&&) noexcept;
  ConsumedPresignStore& operator=(ConsumedPresignStore&&) noexcept;
  ~ConsumedPresignStore();

  // Error: "Failed to persist consumed presign {id}: {cause}".
  base::Result<void> mark_consumed(std::string_view wallet_id, std::uint64_t id);
  // Highest id of any wallet; 0 for an empty store. An iterator error ends the scan early.
  std::uint64_t max_consumed_id() const;
  // The ids recorded for one wallet.
  std::set<std::uint64_t> consumed_ids(std::string_view wallet_id) const;

 private:
  friend struct PresignStoreTesting;
  explicit ConsumedPresignStore(std::unique_ptr<rocksdb::DB> db);
  std::unique_ptr<rocksdb::DB> db_;
};

// The order every member agrees on for presigning sessions: ids of the form
// "{wallet}-replenish-{ms}-{k}" by (ms, k) as numbers, before any other id; ties by the text.
bool session_precedes(std::string_view a, std::string_view b);

// The rest of a key after its prefix as an id: decimal digits, one optional leading "+", at most
// 2^64 − 1; anything else is not an id.
std::optional<std::uint64_t> parse_consumed_id(std::string_view text);

struct PresignEntry {
  std::string wallet_id;
  std::string session_id;
  base::SecretString presignature;  // wiped on drop
  std::uint64_t id = 0;
  std::vector<std::uint16_t> parties;  // the session's party indices; a signature needs them all
};

struct WalletPresignPool {
  using Clock = std::chrono::steady_clock;
  std::deque<PresignEntry> available;
  std::optional<Clock::time_point> last_attempt;
  Clock::time_point last_used{};  // last hand-out, or registration: when idleness is counted from
  std::string owner;              // the wallet's creator, empty for a wallet without one
  std::set<std::uint64_t> consumed_ids;
  std::size_t in_flight = 0;
  std::uint32_t failures = 0;
  bool replenishing = false;
};

struct PoppedPresignature {
  std::string session_id;
  std::uint64_t id = 0;
  base::SecretString presignature;
};

class PresignPool {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr std::size_t kTargetPerWallet = 200;
  static constexpr double kLowWaterRatio = 0.5;
  static constexpr std::size_t kReplenishBatch = 50;
  static constexpr std::size_t kMaxTotal = 20000;
  static constexpr std::size_t kMaxPerOwner = kMaxTotal / 8;
  static constexpr std::chrono::seconds kBaseBackoff{30};
  static constexpr std::uint32_t kMaxBackoffDoublings = 3;
  // Ten minutes without a signature: far beyond any pause in steady signing, and short enough that
  // wallets signing now and then (once an hour, say) keep only their floor between signatures.
  static constexpr std::chrono::seconds kIdleAfter{600};
  // What an idle wallet keeps: enough for a burst of signatures while its refill catches up.
  static constexpr std::size_t kIdleFloor = 20;

  // With the store under `data_dir`/presign_consumed, or in memory when it cannot be opened.
  static PresignPool new_with_storage(const std::filesystem::path& data_dir, Now now = Clock::now);

  // `store` absent: in-memory mode. Ids continue after the store's highest.
  explicit PresignPool(std::optional<ConsumedPresignStore> store = std::nullopt, Now now = Clock::now);

  // Whether a presignature of `wallet` made by `parties` can be used now (its members are live).
  using Usable = std::function<bool(std::string_view wallet, const std::vector<std::uint16_t>& parties)>;

  // `owner`: the wallet's creator (empty for none), whose wallets share kMaxPerOwner.
  void register_wallet(const std::string& wallet_id, std::string owner = {});
  void mark_replenishing(std::string_view wallet_id, std::size_t count);
  // Only presignatures that `usable` admits (all when it is empty) count towards a wallet's level:
  // those of a session with a member now gone would otherwise keep it from being replenished.
  // An idle wallet (kIdleAfter without a hand-out) counts as low only below kIdleFloor, and is
  // asked for no more than takes it back there. An owner's wallets together, held and asked for,
  // stay within kMaxPerOwner.
  std::vector<std::pair<std::string, std::size_t>> wallets_needing_replenishment(const Usable& usable = {}) const;
  // Every idle wallet drops its presignatures beyond its kIdleFloor earliest usable sessions (the
  // unusable ones go first), wiping them; one log line per wallet says how many. Returns how many
  // were dropped in all. Dropped presignatures were never handed out, so no id is written.
  std::size_t give_back_idle(const Usable& usable = {});
  std::optional<std::uint64_t> push_presignature_with_session(std::string_view wallet_id, std::string session_id,
                                                              base::SecretString presignature,
                                                              std::vector<std::uint16_t> parties = {});
  std::optional<PoppedPresignature> pop_presignature(std::string_view wallet_id);
  std::optional<std::pair<std::uint64_t, base::SecretString>> pop_by_session_id(std::string_view wallet_id,
                                                                                 std::string_view session_id);
  // The presignature of the earliest session the wallet holds (session_precedes), handed out
  // write-ahead like pop_presignature. Online signing uses this instead of the arrival order, which
  // differs between members: members holding the same sessions all pick the same one.
  // Only sessions that `usable` admits are considered (all when it is empty).
  std::optional<PoppedPresignature> pop_earliest_session(std::string_view wallet_id, const Usable& usable = {});
  bool holds_session(std::string_view wallet_id, std::string_view session_id) const;

  // How a presigning session's end moves its wallet: success resets the back-off, a failure
  // lengthens it and gives back its in-flight slot.
  void record_session_success(std::string_view wallet_id);
  void record_session_failure(std::string_view wallet_id);
  // A session given up because one of its members went away: its slot comes back, and the
  // back-off stays as it was (the wallet's own sessions did not fail).
  void record_session_abandoned(std::string_view wallet_id);

  const WalletPresignPool* wallet(std::string_view wallet_id) const;
  WalletPresignPool* wallet_mut(std::string_view wallet_id);
  std::size_t total_available() const { return total_available_; }
  std::uint64_t next_id() const { return next_id_; }
  bool persistent() const { return store_.has_value(); }

 private:
  std::optional<PoppedPresignature> dispense_write_ahead(std::string_view wallet_id, WalletPresignPool& pool,
                                                         std::deque<PresignEntry>::iterator it);

  std::map<std::string, WalletPresignPool, std::less<>> wallets_;
  std::optional<ConsumedPresignStore> store_;
  Now now_;
  std::uint64_t next_id_ = 1;
  std::size_t total_available_ = 0;
};

}  // namespace tallowmar::ecdsa
