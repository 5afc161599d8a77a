// The persistent record of every pooled nonce id that has left the pool.
//
// A nonce id is written here before its nonce is handed out, so a crash at any point afterwards
// leaves the id marked and the next run starts its ids above it: a nonce is never used twice, not
// even across restarts. One RocksDB record per id under "consumed:<wallet id>:<id>"; nothing is
// ever deleted. Only ids are stored, never nonces. The handle is used from one thread (the
// command loop) only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string_view>

#include "libs/base/result.h"

namespace rocksdb {
class DB;
}

namespace tallowmar::nonce_pool {

class ConsumedNonceStore {
 public:
  // Opens or creates <data_dir>/nonce_consumed (at most 10 open files) and makes it 0700. A store
  // whose directory cannot be made private is closed and not used.
  // Errors: "Failed to open consumed nonce store: <db error>", "Failed to secure nonce store: <cause>".
  static base::Result<std::unique_ptr<ConsumedNonceStore>> open(const std::filesystem::path& data_dir);

  virtual ~ConsumedNonceStore();
  ConsumedNonceStore(const ConsumedNonceStore&) = delete;
  ConsumedNonceStore& operator=(const ConsumedNonceStore&) = delete;

  // Writes "consumed:<wallet_id>:<id>" = "1". Error: "Failed to persist consumed nonce <id>: <db error>".
  // Virtual so that tests can make a real store fail on demand.
  virtual base::Result<void> mark_consumed(std::string_view wallet_id, std::uint64_t id);

  // The highest id recorded for any wallet; 0 for an empty store.
  std::uint64_t max_consumed_id() const;

  // The ids recorded for one wallet.
  std::set<std::uint64_t> consumed_ids(std::string_view wallet_id) const;

 protected:
  explicit ConsumedNonceStore(std::unique_ptr<rocksdb::DB> db);
  ConsumedNonceStore(ConsumedNonceStore&&) noexcept;

 private:
  std::unique_ptr<rocksdb::DB> db_;
};

}  // namespace tallowmar::nonce_pool
