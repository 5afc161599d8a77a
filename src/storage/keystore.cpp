/*
 * Stores wallet key material in RocksDB, with values encrypted by AES-256-GCM under one 32-byte
 * master key. open() first obtains that key from its file, raw or wrapped by a password, or
 * generates one, and only then opens the database for writing. Saving turns wallet keys into JSON,
 * seals it under a fresh nonce and writes it under a prefix that tells wallets, metadata and
 * staged records apart; loading scans a prefix and runs the steps backwards. Without the master
 * key the records cannot be read, so a new key reaches its file before anything is sealed under
 * it.
 */
#include "src/storage/keystore.h"

#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "libs/base/files.h"
#include "libs/base/hex.h"
#include "libs/base/utf8.h"
#include "libs/frost/json.h"
#include "src/crypto/hex_text.h"
#include "src/crypto/primitives.h"
#include "src/crypto/resolve.h"
#include "src/crypto/strict_json.h"

namespace tallowmar::storage {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;
using Secp = frost::Secp256k1Sha256;
using Ed = frost::Ed25519Sha512;

std::string_view as_text(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// True when the database directory holds at least one entry. A missing directory holds none.
base::Result<bool> db_has_records(const fs::path& db_dir) {
  std::error_code ec;
  // RocksDB keeps a CURRENT file in a database it has created; without one there is nothing to
  // open, and the answer is no rather than an error.
  if (!fs::exists(db_dir / "CURRENT", ec)) return false;
  rocksdb::DB* raw = nullptr;
  rocksdb::Options options;
  auto s = rocksdb::DB::OpenForReadOnly(options, db_dir.string(), &raw);
  if (!s.ok()) return base::Error{"cannot check the key database for records: " + s.ToString()};
  std::unique_ptr<rocksdb::DB> db{raw};
  // Declared after db so that it is destroyed first: RocksDB needs iterators gone before the
  // database closes. One seek to the first entry settles the question.
  std::unique_ptr<rocksdb::Iterator> it{db->NewIterator(rocksdb::ReadOptions{})};
  it->SeekToFirst();
  return it->Valid();
}

// Both master-key forms are wrapped in the same way; the JSON reader refuses repeated keys.
struct WrappedKeyFile {
  std::string ciphertext, nonce, salt;
};
// None means the text is not in the wrapped form, not that reading the file failed:
// load_or_generate_key then takes the same bytes as a raw key and applies its 32-byte check.
std::optional<WrappedKeyFile> read_wrapped(std::string_view text) {
  auto doc = crypto::json::parse_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  // Presence must be settled first, since the const operator[] used below has no defined result
  // for a missing name.
  for (const char* k : {"version", "ciphertext", "nonce", "salt", "kdf"})
    if (!doc->contains(k)) return std::nullopt;
  const auto& j = *doc;
  if (!j["ciphertext"].is_string() || !j["nonce"].is_string() || !j["salt"].is_string() ||
      !j["version"].is_number_unsigned() || !j["kdf"].is_string())
    return std::nullopt;
  return WrappedKeyFile{j["ciphertext"], j["nonce"], j["salt"]};
}

}  // namespace

KeyStore::KeyStore(std::unique_ptr<rocksdb::DB> db, crypto::LockedBytes<32> key)
    : db_(std::move(db)), key_(std::move(key)) {}

KeyStore::~KeyStore() = default;  // the key cell wipes and unlocks itself; then the database closes

// Two keys are in play: the password and a random salt give a wrapping key through Argon2id, and
// that key seals the master key. Salt and nonce are new on each call and are stored unencrypted,
// because the wrapping key cannot be derived again without the salt, nor the seal opened without
// the nonce.
base::Result<void> KeyStore::save_encrypted_key(const fs::path& key_file, std::span<const std::uint8_t, 32> key,
                                                std::string_view password) {
  // A wrapping password with white space at its ends would stop opening once it moves to the
  // (trimmed) password file; refuse it while nothing depends on it yet.
  if (auto edges = crypto::check_new_password_edges(password, "The key-store password"); !edges)
    return std::move(edges).take_error();
  std::array<std::uint8_t, crypto::kSaltBytes> salt;
  crypto::random_bytes(salt);
  auto wrapping = crypto::derive_aes_key_argon2id(base::as_bytes(password), salt);
  if (!wrapping) return std::move(wrapping).take_error();
  std::array<std::uint8_t, crypto::kGcmNonceBytes> nonce;
  crypto::random_bytes(nonce);
  auto sealed = crypto::aes256gcm_seal(wrapping->expose(), nonce, key);
  if (!sealed) return base::Error{"Failed to encrypt key: " + sealed.error()};
  nlohmann::ordered_json doc;
  // read_wrapped looks for exactly these five names. In hex, the 12-byte nonce takes 24 digits and
  // the sealed key 96: 32 bytes of key plus a 16-byte tag.
  doc["version"] = 1;
  doc["ciphertext"] = base::to_hex(*sealed);
  doc["nonce"] = base::to_hex(nonce);
  doc["salt"] = base::to_hex(salt);
  doc["kdf"] = "argon2id";
  const std::string text = doc.dump(2);
  if (auto w = base::write_secret_file(key_file, base::as_bytes(text)); !w)
    return base::Error{"Failed to save encrypted key: " + w.error()};
  return {};
}

// Ends in one of three ways: a wrapped file is opened with the password, a raw 32-byte file is
// taken as it is (and wrapped now if a password is given), and a missing file leads to a new key,
// but only if the database has no records.
base::Result<crypto::LockedBytes<32>> KeyStore::load_or_generate_key(const fs::path& key_file,
                                                                     std::optional<std::string_view> password,
                                                                     const fs::path& db_dir) {
  struct stat st {};
  if (::stat(key_file.c_str(), &st) == 0) {
    auto bytes = base::read_file(key_file, kMaxKeyFileBytes);
    if (!bytes) return base::Error{"Failed to read encryption key: " + bytes.error()};
    base::SecretBytes content{*bytes};
    // For a raw file this buffer is the master key itself, so it is zeroed as soon as the copy in
    // content exists.
    sodium_memzero(bytes->data(), bytes->size());
    if (auto wrapped = read_wrapped(as_text(content.expose()))) {
      if (!password)
        return base::Error{"Encryption key is password-protected but no password provided. Set "
                           "TALLOWMAR_KEYSTORE_PASSWORD env var or create keystore.password file."};
      auto salt = crypto::decode_hex(wrapped->salt);
      if (!salt) return base::Error{"Invalid salt in key file: " + salt.error()};
      auto wrapping = crypto::derive_aes_key_argon2id(base::as_bytes(*password), *salt);
      if (!wrapping) return std::move(wrapping).take_error();
      auto nonce = crypto::decode_hex(wrapped->nonce);
      if (!nonce) return base::Error{"Invalid nonce in key file: " + nonce.error()};
      auto ciphertext = crypto::decode_hex(wrapped->ciphertext);
      if (!ciphertext) return base::Error{"Invalid ciphertext in key file: " + ciphertext.error()};
      if (nonce->size() != crypto::kGcmNonceBytes)
        return base::Error{"Invalid nonce length in key file: " + std::to_string(nonce->size()) + " (expected 12)"};
      auto plain = crypto::aes256gcm_open(wrapping->expose(), *nonce, *ciphertext);
      // GCM only reports that the tag did not match. An altered ciphertext therefore ends here
      // with the same message as a wrong password.
      if (!plain) return base::Error{"Wrong password — failed to decrypt encryption key"};
      // first<32>() below requires at least 32 bytes, so the length must be settled before it.
      if (plain->size() != 32)
        return base::Error{"Decrypted key has invalid length: " + std::to_string(plain->size()) + " (expected 32)"};
      spdlog::info("🔐 Decrypted encryption key (Argon2id KDF)");
      return crypto::LockedBytes<32>{plain->expose().first<32>()};
    }
    if (content.size() != 32)
      return base::Error{"Invalid encryption key length: " + std::to_string(content.size()) + " (expected 32)"};
    crypto::LockedBytes<32> key{content.expose().first<32>()};
    // A password given with a raw file upgrades the file in place. The key itself stays the same,
    // so records already in the database remain readable.
    if (password) {
      spdlog::info("🔐 Migrating legacy encryption key to Argon2id-protected format...");
      // Atomic: a crash or a full disk leaves the raw file, never a torn one.
      BASE_TRY(save_encrypted_key(key_file, key.expose(), *password));
      spdlog::info("🔐 Migration complete — encryption key is now password-protected");
    } else {
      spdlog::info("🔐 Loaded existing encryption key (unprotected)");
    }
    return key;
  }
  // Only a file that does not exist may lead on to a new key; after another failure, such as a
  // denied permission, a key may well be there. errno still belongs to stat because no call comes
  // between.
  if (errno != ENOENT) return base::Error{"Failed to read encryption key: " + key_file.string() + ": " + std::strerror(errno)};

  // A fresh key over existing records would make every one of them unreadable, and then mix two
  // keys in one database.
  auto has_records = db_has_records(db_dir);
  if (!has_records) return std::move(has_records).take_error();
  if (*has_records)
    return base::Error{"key database exists but its master key is missing (" + key_file.string() +
                       "); restore the key file from a backup"};

  crypto::LockedBytes<32> key;
  crypto::random_bytes(key.expose_mut());
  // The file is written before the key is returned, and a failed write returns no key. So no
  // record can be sealed under a key that was not saved.
  if (password) {
    BASE_TRY(save_encrypted_key(key_file, key.expose(), *password));
    spdlog::info("🔐 Generated new AES-256 encryption key (Argon2id-protected)");
  } else {
    if (auto w = base::write_secret_file(key_file, key.expose()); !w)
      return base::Error{"Failed to save encryption key: " + w.error()};
    spdlog::info("🔐 Generated new AES-256 encryption key (chmod 600, unprotected)");
  }
  return key;
}

// The order matters. secure_directory runs before a key file is written into the directory, and
// the key is settled before the database is opened for writing, because create_if_missing would
// create a database even when no key can be had. The read-only check in load_or_generate_key has
// closed its handle by then.
base::Result<std::unique_ptr<KeyStore>> KeyStore::open(const fs::path& key_dir, std::optional<std::string_view> password) {
  std::error_code ec;
  fs::create_directories(key_dir, ec);
  if (ec) return base::Error{"Failed to create KeyStore directory: " + ec.message()};
  BASE_TRY(crypto::secure_directory(key_dir));
  const fs::path db_dir = key_dir / "db";
  auto key = load_or_generate_key(key_dir / "encryption.key", password, db_dir);
  if (!key) return std::move(key).take_error();
  if (key->locked()) spdlog::info("🔒 AES cipher key material locked in RAM (mlock)");

  rocksdb::Options options;
  options.create_if_missing = true;
  rocksdb::DB* raw = nullptr;
  auto s = rocksdb::DB::Open(options, db_dir.string(), &raw);
  if (!s.ok()) return base::Error{"Failed to open KeyStore DB: " + s.ToString()};
  // Owned from here on, so an early return from secure_directory below closes the database.
  std::unique_ptr<rocksdb::DB> db{raw};
  BASE_TRY(crypto::secure_directory(db_dir));
  if (password) {
    spdlog::info("🔐 KeyStore opened with AES-256-GCM encryption (Argon2id-protected key)");
  } else {
    spdlog::info("🔐 KeyStore opened with AES-256-GCM encryption");
    spdlog::warn(
        "⚠️  Encryption key is NOT password-protected. Set TALLOWMAR_KEYSTORE_PASSWORD or create keystore.password "
        "file.");
  }
  return std::unique_ptr<KeyStore>{new KeyStore{std::move(db), std::move(key).value()}};
}

// Each call draws a new nonce, because GCM loses its protection when one repeats under the same
// key. The nonce is not secret and travels in the record, where decrypt needs it.
base::Result<EncryptedRecord> KeyStore::encrypt(std::span<const std::uint8_t> plaintext) const {
  EncryptedRecord rec;
  rec.nonce.resize(crypto::kGcmNonceBytes);
  crypto::random_bytes(rec.nonce);
  auto sealed = crypto::aes256gcm_seal(key_.expose(), rec.nonce, plaintext);
  if (!sealed) return base::Error{"AES-GCM encryption failed: " + sealed.error()};
  rec.ciphertext = std::move(sealed).value();
  return rec;
}

base::Result<base::SecretBytes> KeyStore::decrypt(const EncryptedRecord& record) const {
  if (record.nonce.size() != crypto::kGcmNonceBytes)
    return base::Error{"Invalid nonce length: " + std::to_string(record.nonce.size())};
  auto plain = crypto::aes256gcm_open(key_.expose(), record.nonce, record.ciphertext);
  if (!plain) return base::Error{"AES-GCM decryption failed (wrong key or corrupted data): " + plain.error()};
  return plain;
}

// Like decrypt, but into a buffer the caller reuses across records. The view returned points into
// scratch, so it must be used before the next call with the same buffer.
base::Result<std::string_view> KeyStore::decrypt_into(const EncryptedRecord& record, base::SecretBytes& scratch) const {
  if (record.nonce.size() != crypto::kGcmNonceBytes)
    return base::Error{"Invalid nonce length: " + std::to_string(record.nonce.size())};
  // The plaintext is 16 bytes shorter than the sealed data: 116 bytes need 100. Data shorter than
  // a tag gives 0 here, where the unsigned subtraction would wrap.
  const std::size_t need = record.ciphertext.size() >= crypto::kGcmTagBytes ? record.ciphertext.size() - 16 : 0;
  // At least doubling keeps reallocations few over a scan: a 4096-byte buffer asked for 5000 grows
  // to 8192, asked for 10000 to 10000. The old contents are not carried over.
  if (scratch.size() < need) scratch = base::SecretBytes(std::max(need, 2 * scratch.size()));
  auto n = crypto::aes256gcm_open_into(key_.expose(), record.nonce, record.ciphertext, scratch.expose_mut());
  if (!n) return base::Error{"AES-GCM decryption failed (wrong key or corrupted data): " + n.error()};
  return as_text(scratch.expose().first(*n));
}

// Only the value is encrypted; the key, with its prefix and wallet id, is stored readable. A
// record already under that key is replaced.
base::Result<void> KeyStore::put(std::string_view key, const EncryptedRecord& record) {
  const auto value = base::compact::encode(record);
  rocksdb::WriteOptions options;
  options.sync = true;  // a share reported as persisted must survive a power loss
  auto s = db_->Put(options, rocksdb::Slice{key.data(), key.size()},
                    rocksdb::Slice{reinterpret_cast<const char*>(value.data()), value.size()});
  if (!s.ok()) return base::Error{s.ToString()};
  return {};
}

// The result holds shares as plain JSON text, so callers wipe it once they have copied it on. The
// ed25519 and ecdsa fields stay unset when the wallet lacks them, and deserialize_wallet_keys
// reads unset as absent.
base::Result<SerializableWalletKeys> KeyStore::serialize_wallet_keys(const WalletKeys& keys) {
  SerializableWalletKeys out;
  {
    auto kp = frost::json::to_json(keys.key_package);
    out.key_package_json = std::string{as_text(kp.expose())};
  }
  out.public_key_package_json = frost::json::to_json(keys.public_key_package);
  if (keys.ed_key_package) {
    auto kp = frost::json::to_json(*keys.ed_key_package);
    out.ed_key_package_json = std::string{as_text(kp.expose())};
  }
  if (keys.ed_public_key_package) out.ed_public_key_package_json = frost::json::to_json(*keys.ed_public_key_package);
  out.our_frost_id_json = frost::json::identifier_to_json(keys.our_frost_id);
  out.signing_scheme = keys.use_ecdsa ? "ecdsa" : "frost_schnorr";
  if (keys.ecdsa_key_material) {
    out.ecdsa_key_material_json = to_json(*keys.ecdsa_key_material);
  }
  out.curve = keys.curve == CurveType::Secp256k1 ? "secp256k1" : "ed25519";
  out.participants = keys.participants;
  out.our_party_index = keys.our_party_index;
  out.threshold = keys.threshold;
  out.epoch = keys.epoch;
  return out;
}

namespace {
// Plaintexts of key records hold shares: wipe every copy made on the way to the database.
struct WipedString {
  std::string s;
  ~WipedString() {
    if (!s.empty()) sodium_memzero(s.data(), s.size());
  }
};
// Zeroes the contents but keeps the lengths. Curve, epoch and the public packages are left alone,
// which is why load_all can still log the curve after wiping.
void wipe(SerializableWalletKeys& k) {
  for (auto* s : {&k.key_package_json, &k.our_frost_id_json}) sodium_memzero(s->data(), s->size());
  if (k.ed_key_package_json) sodium_memzero(k.ed_key_package_json->data(), k.ed_key_package_json->size());
  if (k.ecdsa_key_material_json) sodium_memzero(k.ecdsa_key_material_json->data(), k.ecdsa_key_material_json->size());
}
}  // namespace

base::Result<void> KeyStore::save_wallet(std::string_view wallet_id, const WalletKeys& keys) {
  auto record = serialize_wallet_keys(keys);
  if (!record) return std::move(record).take_error();
  WipedString json{to_json(*record)};
  wipe(*record);
  auto sealed = encrypt(base::as_bytes(json.s));
  if (!sealed) return std::move(sealed).take_error();
  if (auto w = put(std::string{kWalletPrefix} + std::string{wallet_id}, *sealed); !w)
    return base::Error{"Failed to write wallet to DB: " + w.error()};
  return {};
}

base::Result<base::SecretBytes> KeyStore::wallet_keys_text(const WalletKeys& keys) {
  auto record = serialize_wallet_keys(keys);
  if (!record) return std::move(record).take_error();
  WipedString json{to_json(*record)};
  wipe(*record);
  return base::SecretBytes(base::as_bytes(json.s));
}

base::Result<WalletKeys> KeyStore::wallet_keys_from_text(std::string_view wallet_id, std::string_view text) {
  auto parsed = wallet_keys_from_json(text);
  if (!parsed) return base::Error{"Failed to parse wallet record: " + parsed.error()};
  auto keys = deserialize_wallet_keys(wallet_id, *parsed);
  // Comes before the result is looked at, so a failed conversion leaves no shares in parsed
  // either.
  wipe(*parsed);
  return keys;
}

namespace {
// Twenty digits fit the largest 64-bit epoch, 18446744073709551615, and the 21st byte holds the
// terminator. Padding makes byte order equal numeric order, so epoch 9 sorts before 10; epoch 7 of
// wallet w1 gives 00000000000000000007:w1 after the prefix.
std::string staged_key(std::string_view wallet_id, std::uint64_t epoch) {
  char digits[21];
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(epoch));
  return std::string{kStagedPrefix} + digits + ":" + std::string{wallet_id};
}
}  // namespace

base::Result<void> KeyStore::save_staged(std::string_view wallet_id, std::uint64_t epoch,
                                         std::span<const std::uint8_t> plaintext) {
  auto sealed = encrypt(plaintext);
  if (!sealed) return std::move(sealed).take_error();
  if (auto w = put(staged_key(wallet_id, epoch), *sealed); !w)
    return base::Error{"Failed to write staged key material: " + w.error()};
  return {};
}

// Gathers the changes into one RocksDB batch, which is applied as a whole or not at all: after a
// crash the store has either the old wallet record with its staged epochs or the new one without
// them. Sealing comes first, so a failure there returns with the database untouched.
base::Result<void> KeyStore::write_batch(std::string_view wallet_id, const WalletKeys* keys,
                                         std::span<const std::uint64_t> staged_epochs, bool delete_metadata) {
  rocksdb::WriteBatch batch;
  const std::string wallet_key = std::string{kWalletPrefix} + std::string{wallet_id};
  std::vector<std::uint8_t> value;
  if (keys) {
    auto text = wallet_keys_text(*keys);
    if (!text) return std::move(text).take_error();
    auto sealed = encrypt(text->expose());
    if (!sealed) return std::move(sealed).take_error();
    value = base::compact::encode(*sealed);
    batch.Put(wallet_key, rocksdb::Slice{reinterpret_cast<const char*>(value.data()), value.size()});
  } else {
    batch.Delete(wallet_key);
  }
  if (delete_metadata) batch.Delete(std::string{kMetaPrefix} + std::string{wallet_id});
  // Deleting a key that does not exist is no error in RocksDB, so an epoch already gone may be
  // listed.
  for (auto e : staged_epochs) batch.Delete(staged_key(wallet_id, e));
  rocksdb::WriteOptions options;
  options.sync = true;
  auto st = db_->Write(options, &batch);
  if (!st.ok()) return base::Error{"Failed to write the key store: " + st.ToString()};
  return {};
}

// A null keys pointer removes the wallet, and its metadata goes in the same batch; with keys
// given, the metadata stays.
base::Result<void> KeyStore::switch_wallet(std::string_view wallet_id, const WalletKeys* keys,
                                           std::span<const std::uint64_t> staged_epochs) {
  return write_batch(wallet_id, keys, staged_epochs, keys == nullptr);
}

base::Result<void> KeyStore::delete_staged(std::string_view wallet_id, std::span<const std::uint64_t> staged_epochs) {
  rocksdb::WriteBatch batch;
  for (auto e : staged_epochs) batch.Delete(staged_key(wallet_id, e));
  rocksdb::WriteOptions options;
  options.sync = true;
  auto st = db_->Write(options, &batch);
  if (!st.ok()) return base::Error{"Failed to write the key store: " + st.ToString()};
  return {};
}

base::Result<void> KeyStore::save_metadata(const WalletRecord& record) {
  const std::string json = to_json(record);
  auto sealed = encrypt(base::as_bytes(json));
  if (!sealed) return std::move(sealed).take_error();
  if (auto w = put(std::string{kMetaPrefix} + record.wallet_id, *sealed); !w)
    return base::Error{"Failed to write wallet metadata: " + w.error()};
  return {};
}

namespace {
// Visits every entry at or after `prefix` whose key starts with it. Without a prefix extractor the
// iterator runs to the end of the database, so the prefix test is ours.
template <class F>
void scan(rocksdb::DB& db, std::string_view prefix, F&& visit) {
  rocksdb::ReadOptions options;
  options.prefix_same_as_start = true;
  std::unique_ptr<rocksdb::Iterator> it{db.NewIterator(options)};
  for (it->Seek(rocksdb::Slice{prefix.data(), prefix.size()}); it->Valid(); it->Next()) {
    const auto key = it->key();
    const std::string_view k{key.data(), key.size()};
    if (k.size() < prefix.size() || k.substr(0, prefix.size()) != prefix || !base::valid_utf8(k)) continue;
    const auto value = it->value();
    // Both views point into the iterator's memory and end with the next step, so a visitor must
    // copy what it keeps.
    visit(k.substr(prefix.size()),
          std::span<const std::uint8_t>{reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
  }
  // An iterator that meets an error stops being valid, which looks like the end of the data; only
  // the status tells them apart. Entries visited before it are kept.
  if (!it->status().ok()) spdlog::warn("DB iterator error: {}", it->status().ToString());
}
}  // namespace

// A record that cannot be read is logged and skipped, so one damaged entry does not keep the other
// wallets from loading. Each return in the lambda only moves scan on to the next entry.
std::unordered_map<std::string, WalletKeys> KeyStore::load_all() const {
  std::unordered_map<std::string, WalletKeys> out;
  base::SecretBytes scratch(4096);
  scan(*db_, kWalletPrefix, [&](std::string_view id, std::span<const std::uint8_t> value) {
    auto rec = base::compact::decode<EncryptedRecord>(value);
    if (!rec) return spdlog::warn("Failed to parse encrypted record '{}': {}", id, rec.error());
    auto plain = decrypt_into(*rec, scratch);
    if (!plain) return spdlog::warn("Failed to decrypt wallet '{}': {}", id, plain.error());
    auto parsed = wallet_keys_from_json(*plain);
    // The view points into scratch, which the next record reuses. It is zeroed here on both
    // outcomes of the parse, since a shorter record would not overwrite all of it.
    sodium_memzero(scratch.expose_mut().data(), plain->size());
    if (!parsed) return spdlog::warn("Failed to parse wallet record '{}': {}", id, parsed.error());
    auto keys = deserialize_wallet_keys(id, *parsed);
    wipe(*parsed);
    if (!keys) return spdlog::warn("Failed to deserialize keys for wallet '{}': {}", id, keys.error());
    spdlog::info("  🔓 Recovered wallet '{}' (curve={}, epoch={}, threshold={}/{})", id, parsed->curve, keys->epoch,
                 keys->threshold, keys->participants.size());
    out.insert_or_assign(std::string{id}, std::move(keys).value());
  });
  return out;
}

// Records come out by rising epoch, and by wallet id within one, because the padded digits lead
// the key. Each plaintext is moved into the result and so needs its own buffer, which is why
// decrypt is used here and not decrypt_into.
std::vector<StagedRecord> KeyStore::load_all_staged() const {
  std::vector<StagedRecord> out;
  scan(*db_, kStagedPrefix, [&](std::string_view rest, std::span<const std::uint8_t> value) {
    const auto colon = rest.find(':');
    // staged_key writes 20 digits before the first colon. Searching for the first one leaves
    // colons inside a wallet id intact.
    if (colon != 20) return spdlog::warn("Skipping malformed staged record key");
    std::uint64_t epoch = 0;
    for (char ch : rest.substr(0, colon)) {
      if (ch < '0' || ch > '9') return spdlog::warn("Skipping malformed staged record key");
      epoch = epoch * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    const std::string wallet_id{rest.substr(colon + 1)};
    auto rec = base::compact::decode<EncryptedRecord>(value);
    if (!rec) return spdlog::warn("Failed to parse staged record for '{}': {}", wallet_id, rec.error());
    auto plain = decrypt(*rec);
    if (!plain) return spdlog::warn("Failed to decrypt staged record for '{}': {}", wallet_id, plain.error());
    out.push_back(StagedRecord{wallet_id, epoch, std::move(plain).value()});
  });
  return out;
}

// The database key is ignored, and the id comes from the decrypted JSON. As in load_all, a record
// that fails is logged and left out.
std::vector<WalletRecord> KeyStore::load_all_metadata() const {
  std::vector<WalletRecord> out;
  base::SecretBytes scratch(1024);
  scan(*db_, kMetaPrefix, [&](std::string_view, std::span<const std::uint8_t> value) {
    auto rec = base::compact::decode<EncryptedRecord>(value);
    if (!rec) return spdlog::warn("Failed to parse encrypted metadata: {}", rec.error());
    auto plain = decrypt_into(*rec, scratch);
    if (!plain) return spdlog::warn("Failed to decrypt metadata: {}", plain.error());
    auto parsed = wallet_record_from_json(*plain);
    if (!parsed) return spdlog::warn("Failed to parse wallet metadata: {}", parsed.error());
    spdlog::info("  📋 Recovered metadata for '{}' (chain={}, address={})", parsed->wallet_id, parsed->chain,
                 parsed->address);
    out.push_back(std::move(parsed).value());
  });
  return out;
}

// Rebuilds typed keys from the JSON fields and stops at the first one that fails, so a wallet is
// returned whole or not at all. The secp256k1 packages are required whatever the curve; the
// ed25519 packages and ecdsa material may be absent, but if present they must parse.
base::Result<WalletKeys> KeyStore::deserialize_wallet_keys(std::string_view wallet_id,
                                                           const SerializableWalletKeys& r) {
  CurveType curve;
  if (r.curve == "secp256k1") curve = CurveType::Secp256k1;
  else if (r.curve == "ed25519") curve = CurveType::Ed25519;
  else return base::Error{"Unknown curve '" + r.curve + "' for wallet '" + std::string{wallet_id} + "'"};
  const bool use_ecdsa = r.signing_scheme == "ecdsa";
  auto kp = frost::json::key_package_from_json<Secp>(r.key_package_json);
  if (!kp) return base::Error{"secp256k1 key_package: " + kp.error()};
  auto pkp = frost::json::public_key_package_from_json<Secp>(r.public_key_package_json);
  if (!pkp) return base::Error{"secp256k1 public_key_package: " + pkp.error()};
  std::optional<frost::KeyPackage<Ed>> ed_kp;
  if (r.ed_key_package_json) {
    auto e = frost::json::key_package_from_json<Ed>(*r.ed_key_package_json);
    if (!e) return base::Error{"ed25519 key_package: " + e.error()};
    ed_kp = std::move(e).value();
  }
  std::optional<frost::PublicKeyPackage<Ed>> ed_pkp;
  if (r.ed_public_key_package_json) {
    auto e = frost::json::public_key_package_from_json<Ed>(*r.ed_public_key_package_json);
    if (!e) return base::Error{"ed25519 public_key_package: " + e.error()};
    ed_pkp = std::move(e).value();
  }
  std::optional<DkgResult> ecdsa;
  if (r.ecdsa_key_material_json) {
    auto m = ecdsa_key_material_from_json(*r.ecdsa_key_material_json);
    if (!m) return base::Error{"ecdsa_key_material: " + m.error()};
    ecdsa = std::move(m).value();
  }
  auto id = frost::json::identifier_from_json<Secp>(r.our_frost_id_json);
  if (!id) return base::Error{"our_frost_id: " + id.error()};
  return WalletKeys{curve,          use_ecdsa,          std::move(kp).value(), std::move(pkp).value(),
                    std::move(ed_kp), std::move(ed_pkp), std::move(ecdsa),      r.our_party_index,
                    r.participants, r.threshold,        std::move(id).value(), r.epoch};
}

}  // namespace tallowmar::storage
