// The key store: every served wallet's threshold key material and metadata, sealed with AES-256-GCM
// under one master key, in RocksDB at <data>/keys/db.
//
// The master key lives in keys/encryption.key, raw (32 bytes, no password) or wrapped under the
// key-store password with Argon2id. It is made once and never replaced: a raw file migrates to the
// wrapped form with the same bytes, written atomically (temporary file, fsync, rename), and a key
// database that already holds records is never given a fresh key over them. In memory the key sits
// in one locked cell for the store's lifetime; each record gets a fresh GCM context and a fresh
// random nonce. Record writes are synced, so a share reported persisted survives a power loss.
// Records that cannot be read are skipped with a warning and left untouched for the next start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/base/compact.h"
#include "libs/base/result.h"
#include "libs/base/secret.h"
#include "libs/frost/ciphersuite.h"
#include "libs/frost/types.h"
#include "src/crypto/memory.h"
#include "src/storage/wallets.h"

namespace rocksdb {
class DB;
}

namespace tallowmar::storage {

enum class CurveType { Secp256k1, Ed25519 };

// The in-memory threshold-ECDSA key material: the same five values as its stored form.
using DkgResult = EcdsaKeyMaterial;

// One wallet's key material as the protocol handler holds it.
struct WalletKeys {
  CurveType curve = CurveType::Secp256k1;
  bool use_ecdsa = false;
  frost::KeyPackage<frost::Secp256k1Sha256> key_package;
  frost::PublicKeyPackage<frost::Secp256k1Sha256> public_key_package;
  std::optional<frost::KeyPackage<frost::Ed25519Sha512>> ed_key_package{};
  std::optional<frost::PublicKeyPackage<frost::Ed25519Sha512>> ed_public_key_package{};
  std::optional<DkgResult> ecdsa_key_material{};
  std::optional<std::uint16_t> our_party_index{};
  std::vector<std::string> participants;
  std::uint16_t threshold = 0;
  frost::Identifier<frost::Secp256k1Sha256> our_frost_id;
  std::uint64_t epoch = 0;
};

// The value of every database entry: u64 LE length, ciphertext||tag, u64 LE length, nonce.
struct EncryptedRecord {
  base::compact::Bytes ciphertext;
  base::compact::Bytes nonce;
  BASE_COMPACT_FIELDS(ciphertext, nonce)
};

// A staged record: the not-yet-active key material of a refresh or reshare, under
// "staged:<epoch, 20 digits>:<wallet id>". Its plaintext is the protocol's; here it is sealed like
// every other record.
inline constexpr std::string_view kStagedPrefix = "staged:";

struct StagedRecord {
  std::string wallet_id;
  std::uint64_t epoch = 0;
  base::SecretBytes plaintext;
};

class KeyStore {
 public:
  static base::Result<std::unique_ptr<KeyStore>> open(const std::filesystem::path& key_dir,
                                                      std::optional<std::string_view> password);
  ~KeyStore();
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  // The master-key step of open(). `db_dir` is checked for records before a key is generated.
  static base::Result<crypto::LockedBytes<32>> load_or_generate_key(const std::filesystem::path& key_file,
                                                                    std::optional<std::string_view> password,
                                                                    const std::filesystem::path& db_dir);
  // Writes the wrapped form, atomically, mode 0600 from creation.
  static base::Result<void> save_encrypted_key(const std::filesystem::path& key_file,
                                               std::span<const std::uint8_t, 32> key, std::string_view password);

  base::Result<EncryptedRecord> encrypt(std::span<const std::uint8_t> plaintext) const;
  base::Result<base::SecretBytes> decrypt(const EncryptedRecord& record) const;
  // decrypt() into a reused locked buffer, grown as needed; the view is valid until the next call.
  base::Result<std::string_view> decrypt_into(const EncryptedRecord& record, base::SecretBytes& scratch) const;

  base::Result<void> save_wallet(std::string_view wallet_id, const WalletKeys& keys);
  base::Result<void> save_metadata(const WalletRecord& record);
  std::unordered_map<std::string, WalletKeys> load_all() const;

  base::Result<void> save_staged(std::string_view wallet_id, std::uint64_t epoch, std::span<const std::uint8_t> plaintext);
  std::vector<StagedRecord> load_all_staged() const;
  // One synced write: the wallet's key record replaced by `keys` (or, with none, the key and
  // metadata records deleted) and the staged records of the given epochs deleted. A crash leaves
  // either the old state or the new one, never a mix.
  base::Result<void> switch_wallet(std::string_view wallet_id, const WalletKeys* keys,
                                   std::span<const std::uint64_t> staged_epochs);
  base::Result<void> delete_staged(std::string_view wallet_id, std::span<const std::uint64_t> staged_epochs);

  // The key record's plaintext (compact JSON, secret) and back, for records that embed it.
  static base::Result<base::SecretBytes> wallet_keys_text(const WalletKeys& keys);
  static base::Result<WalletKeys> wallet_keys_from_text(std::string_view wallet_id, std::string_view text);
  std::vector<WalletRecord> load_all_metadata() const;

  static base::Result<WalletKeys> deserialize_wallet_keys(std::string_view wallet_id,
                                                          const SerializableWalletKeys& record);
  static base::Result<SerializableWalletKeys> serialize_wallet_keys(const WalletKeys& keys);

  bool cipher_locked() const { return key_.locked(); }
  rocksdb::DB& db() { return *db_; }  // tests and tools only; callers go through the methods above

 private:
  KeyStore(std::unique_ptr<rocksdb::DB> db, crypto::LockedBytes<32> key);
  base::Result<void> put(std::string_view key, const EncryptedRecord& record);
  base::Result<void> write_batch(std::string_view wallet_id, const WalletKeys* keys,
                                 std::span<const std::uint64_t> staged_epochs, bool delete_metadata);

  std::unique_ptr<rocksdb::DB> db_;
  crypto::LockedBytes<32> key_;
};

}  // namespace tallowmar::storage
