#include "src/nonce_pool/consumed_store.h"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>

#include <charconv>
#include <optional>
#include <string>

#include "libs/base/files.h"

namespace tallowmar::nonce_pool {
namespace {

constexpr std::string_view kKeyPrefix = "consumed:";

// Unsigned decimal with an optional leading "+"; anything else is not an id.
std::optional<std::uint64_t> parse_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string wallet_prefix(std::string_view wallet_id) {
  std::string p(kKeyPrefix);
  p.append(wallet_id);
  p.push_back(':');
  return p;
}

}  // namespace

ConsumedNonceStore::ConsumedNonceStore(std::unique_ptr<rocksdb::DB> db) : db_(std::move(db)) {}
ConsumedNonceStore::ConsumedNonceStore(ConsumedNonceStore&&) noexcept = default;
ConsumedNonceStore::~ConsumedNonceStore() = default;

base::Result<std::unique_ptr<ConsumedNonceStore>> ConsumedNonceStore::open(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "nonce_consumed";
  rocksdb::Options options;
  options.create_if_missing = true;
  options.max_open_files = 10;
  rocksdb::DB* raw = nullptr;
  auto status = rocksdb::DB::Open(options, path.string(), &raw);
  if (!status.ok()) return base::Error{"Failed to open consumed nonce store: " + status.ToString()};
  std::unique_ptr<rocksdb::DB> db(raw);
  // ensure_private_dir refuses a symlink or another user's directory, then tightens the mode to 0700.
  if (auto secured = base::ensure_private_dir(path); !secured) {
    db.reset();  // closed before we report: an exposed store is not used at all
    return base::Error{"Failed to secure nonce store: Failed to set directory permissions on \"" + path.string() +
                       "\": " + secured.error()};
  }
  return std::unique_ptr<ConsumedNonceStore>(new ConsumedNonceStore(std::move(db)));
}

base::Result<void> ConsumedNonceStore::mark_consumed(std::string_view wallet_id, std::uint64_t id) {
  const std::string key = wallet_prefix(wallet_id) + std::to_string(id);
  // Default write options: the record reaches the write-ahead log before Put returns, which
  // survives the process dying; a forced sync per nonce would cost a disk flush per signature.
  auto status = db_->Put(rocksdb::WriteOptions{}, key, "1");
  if (!status.ok()) return base::Error{"Failed to persist consumed nonce " + std::to_string(id) + ": " + status.ToString()};
  return {};
}

std::uint64_t ConsumedNonceStore::max_consumed_id() const {
  std::uint64_t max = 0;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions{}));
  for (it->Seek(std::string(kKeyPrefix)); it->Valid(); it->Next()) {
    const std::string_view key(it->key().data(), it->key().size());
    const auto colon = key.rfind(':');
    if (colon == std::string_view::npos) continue;
    if (auto id = parse_id(key.substr(colon + 1)); id && *id > max) max = *id;
  }
  return max;
}

std::set<std::uint64_t> ConsumedNonceStore::consumed_ids(std::string_view wallet_id) const {
  std::set<std::uint64_t> ids;
  const std::string prefix = wallet_prefix(wallet_id);
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions{}));
  for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
    const std::string_view key(it->key().data(), it->key().size());
    if (auto id = parse_id(key.substr(prefix.size()))) ids.insert(*id);
  }
  return ids;
}

}  // namespace tallowmar::nonce_pool
