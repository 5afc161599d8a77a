// The node wallet: the agent's own secp256k1 account, and its keystore file `wallet.json`.
//
// The secret scalar lives in one locked heap cell (LockedBytes) that never moves while the wallet
// lives, is wiped on drop, and is unlocked only for its own pages' count. Copies are explicit
// (clone()), each with its own locked cell. The address is always derived from the key, never taken
// from a file. The keystore is AES-256-GCM under an Argon2id key (SHA-256 for old files that say
// so), written atomically with mode 0600 from creation.
#pragma once

#include <secp256k1.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "libs/base/secret_string.h"
#include "src/crypto/memory.h"

namespace tallowmar::crypto {

inline constexpr std::size_t kMinKeystorePasswordBytes = 12;

struct RecoverableSignature {
  std::array<std::uint8_t, 32> r{};
  std::array<std::uint8_t, 32> s{};
  std::uint8_t recovery_id = 0;  // 0 or 1; no 27 added
};

struct AuthSignature {
  std::string signature;  // "0x" + hex(r || s || v), 132 characters, v in {0, 1}
  std::uint64_t timestamp = 0;
};

// A keystore file's fields, read and decoded; the key in it is still sealed.
struct KeystoreFile {
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> nonce;
  std::vector<std::uint8_t> ciphertext;
  std::string kdf;  // "sha256" (also when the file names none) or "argon2id"
};
base::Result<KeystoreFile> parse_keystore(std::string_view text);

class NodeWallet {
 public:
  static NodeWallet generate();
  static base::Result<NodeWallet> from_private_key(std::string_view text);
  static base::Result<NodeWallet> load_keystore(const std::filesystem::path& path, std::string_view password);

  NodeWallet(NodeWallet&&) noexcept = default;
  NodeWallet& operator=(NodeWallet&&) noexcept = default;
  NodeWallet(const NodeWallet&) = delete;  // copies are explicit: clone()
  NodeWallet& operator=(const NodeWallet&) = delete;

  NodeWallet clone() const;

  base::Result<void> save_keystore(const std::filesystem::path& path, std::string_view password) const;

  const std::string& address() const { return address_; }
  bool key_locked() const { return key_.locked(); }
  const void* key_address() const { return key_.address(); }  // for the page-lock tests

  base::SecretString private_key_hex() const;
  std::string private_key_masked() const;

  // Deterministic (RFC 6979): the same hash always gives the same signature.
  base::Result<RecoverableSignature> sign_hash(std::span<const std::uint8_t, 32> hash) const;
  // Owner proofs, each one new (RFC 6979 with fresh extra entropy): a proof authorises one
  // operation, so two operations over the same action within one second need two proofs.
  base::Result<AuthSignature> sign_auth_message(std::string_view wallet_id, std::string_view action) const;
  base::Result<AuthSignature> sign_auth_message_at(std::string_view wallet_id, std::string_view action,
                                                   std::uint64_t timestamp, std::uint64_t chain_id,
                                                   std::string_view verifying_contract) const;

 private:
  NodeWallet(LockedBytes<32> key, std::string address) : key_(std::move(key)), address_(std::move(address)) {}
  static base::Result<NodeWallet> from_secret(LockedBytes<32> key);
  // `extra_entropy`: 32 bytes mixed into the RFC 6979 nonce, or none.
  base::Result<RecoverableSignature> sign_digest(std::span<const std::uint8_t, 32> hash,
                                                 const std::uint8_t* extra_entropy) const;

  LockedBytes<32> key_;
  std::string address_;
};

std::string derive_evm_address(const secp256k1_pubkey& pub);
// Strips leading and trailing Unicode white space (what editors and terminals add around a key).
std::string_view trim_unicode(std::string_view s);
inline constexpr std::string_view default_kdf() { return "sha256"; }

}  // namespace tallowmar::crypto
