/*
 * Turns 32 secret bytes, drawn at random, pasted as hex or decrypted from a keystore, into a
 * NodeWallet that can sign and be saved again. Those three sources meet in from_secret, which
 * refuses an out-of-range scalar and derives the address; clone copies a finished wallet instead.
 * Both kinds of signature go through sign_digest and differ in whether extra entropy is mixed into
 * the nonce. Saving stretches the password into an AES key, seals the scalar and writes JSON, and
 * loading runs the same path backwards through parse_keystore. The curve operations share one
 * context, built on first use.
 */
#include "src/crypto/wallet.h"

#include <secp256k1_recovery.h>
#include <sys/stat.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "libs/base/files.h"
#include "libs/base/hex.h"
#include "libs/ec/keccak.h"
#include "src/crypto/auth.h"
#include "src/network/registry/settings.h"
#include "src/crypto/hex_text.h"
#include "src/crypto/primitives.h"
#include "src/crypto/secp.h"
#include "src/crypto/strict_json.h"

namespace tallowmar::crypto {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxKeystoreBytes = 64 * 1024;

// Trailing white space per Unicode's White_Space set, for keys pasted from editors and mail.
bool is_space_at(std::string_view s, std::size_t i, std::size_t* len) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return *len = 1, true;
  auto rest = s.substr(i);
  for (std::string_view sp : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
                              "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87",
                              "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
                              "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"})
    if (rest.substr(0, sp.size()) == sp) return *len = sp.size(), true;
  return false;
}

}  // namespace

// The result is a view into the caller's text, so that text must outlive it. Text made only of
// white space comes back empty.
std::string_view trim_unicode(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_space_at(s, 0, &len)) s.remove_prefix(len);
  // Each pass removes one trailing space character, and the loop ends on the first pass that finds
  // none. For "ab\xc2\xa0\n", pass one drops the newline, pass two matches the two-byte space at
  // back = 2, and pass three stops at "ab".
  for (bool again = true; again && !s.empty();) {
    again = false;
    // Look back at most 3 bytes for the start of a space character ending the text.
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      const std::size_t at = s.size() - back;
      // The match must end exactly at the end of the text. In "x yz" the space is found at back =
      // 3, but 1 + 1 is not 4, so it stays.
      if (is_space_at(s, at, &len) && at + len == s.size()) {
        s.remove_suffix(back);
        again = true;
        break;
      }
    }
  }
  return s;
}

const secp256k1_context* secp_context() {
  // A function-local static is initialised once even when several threads arrive together. The
  // context is kept for the life of the process, and after this block it is reachable only as
  // const.
  static const secp256k1_context* ctx = [] {
    auto* c = secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
    std::uint8_t seed[32];
    random_bytes(seed);
    // Randomising blinds the context's secret-key computations against side channels. It must
    // happen here, while the pointer is still private to the initialiser, because it modifies the
    // context.
    const int ok = secp256k1_context_randomize(c, seed);
    assert(ok == 1);
    (void)ok;
    sodium_memzero(seed, sizeof seed);
    return c;
  }();
  return ctx;
}

std::string derive_evm_address(const secp256k1_pubkey& pub) {
  std::uint8_t out[65];
  std::size_t len = sizeof out;
  secp256k1_ec_pubkey_serialize(secp_context(), out, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  // The uncompressed form is a 0x04 tag followed by X and Y, 32 bytes each. The tag is not hashed,
  // and the address is the last 20 of the 32 hash bytes, hence the offset of 12.
  const auto h = ec::keccak256(std::span<const std::uint8_t>{out + 1, 64});
  return "0x" + base::to_hex(std::span<const std::uint8_t>{h.data() + 12, 20});
}

base::Result<NodeWallet> NodeWallet::from_secret(LockedBytes<32> key) {
  secp256k1_pubkey pub;
  // Computing the public key doubles as the range check: it fails for zero and for any value not
  // below the group order.
  if (secp256k1_ec_pubkey_create(secp_context(), &pub, key.expose().data()) != 1)
    return base::Error{"Invalid private key: signature error"};
  auto address = derive_evm_address(pub);
  return NodeWallet{std::move(key), std::move(address)};
}

NodeWallet NodeWallet::generate() {
  LockedBytes<32> key;
  // Draws afresh until the scalar lies in 1..n-1, rather than reducing it modulo n, which would
  // skew the distribution. A second round is extraordinarily rare.
  do {
    random_bytes(key.expose_mut());
  } while (secp256k1_ec_seckey_verify(secp_context(), key.expose().data()) != 1);
  auto w = from_secret(std::move(key));
  assert(w.ok());
  return std::move(w).value();
}

base::Result<NodeWallet> NodeWallet::from_private_key(std::string_view text) {
  // Trimming comes first so that a prefix behind leading spaces is still found at the start of the
  // text.
  const auto digits = strip_0x(trim_unicode(text));
  auto bytes = decode_hex(digits);
  if (!bytes) return base::Error{"Invalid hex key: " + bytes.error()};
  const std::size_t n = bytes->size();
  LockedBytes<32> key;
  if (n == 32) std::memcpy(key.expose_mut().data(), bytes->data(), 32);
  // Wiped before the length is judged, so the decoded bytes are cleared on the refusal path as
  // well as on success. The length was saved above for the message.
  sodium_memzero(bytes->data(), bytes->size());
  if (n != 32)
    return base::Error{"Invalid private key length: " + std::to_string(n) + " bytes (expected 32)"};
  return from_secret(std::move(key));
}

NodeWallet NodeWallet::clone() const {
  // The scalar is copied into a new cell; the address is copied too, since the same key gives the
  // same one.
  LockedBytes<32> copy{key_.expose()};
  return NodeWallet{std::move(copy), address_};
}

base::SecretString NodeWallet::private_key_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Digits go straight into the SecretString, so no ordinary string holds the key on the way. Byte
  // 0x4c yields '4' from the high half, then 'c' from the low.
  base::SecretString out;
  for (auto b : key_.expose()) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string NodeWallet::private_key_masked() const {
  const auto hex = private_key_hex();
  return "0x" + std::string{hex.view().substr(0, 4)} + "..." + std::string{hex.view().substr(60, 4)};
}

base::Result<RecoverableSignature> NodeWallet::sign_hash(std::span<const std::uint8_t, 32> hash) const {
  return sign_digest(hash, nullptr);
}

base::Result<RecoverableSignature> NodeWallet::sign_digest(std::span<const std::uint8_t, 32> hash,
                                                           const std::uint8_t* extra_entropy) const {
  const auto* ctx = secp_context();
  secp256k1_ecdsa_recoverable_signature sig;
  // RFC 6979 with HMAC-SHA256; without extra entropy it is deterministic.
  if (secp256k1_ecdsa_sign_recoverable(ctx, &sig, hash.data(), key_.expose().data(), secp256k1_nonce_function_rfc6979,
                                       extra_entropy) != 1)
    return base::Error{"Signing failed: signature error"};
  // The compact form is r then s, 32 big-endian bytes each; the recovery id comes back separately.
  std::uint8_t compact[64];
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, compact, &recid, &sig);
  // libsecp256k1 always yields low s (it flips the parity for us); recid 2 or 3 needs R.x >= n,
  // which is vanishingly rare and not expressible in the one-byte v of our proofs.
  if (recid > 1) return base::Error{"Signing failed: recovery id out of range"};
  RecoverableSignature out;
  std::memcpy(out.r.data(), compact, 32);
  std::memcpy(out.s.data(), compact + 32, 32);
  out.recovery_id = static_cast<std::uint8_t>(recid);
  return out;
}

base::Result<AuthSignature> NodeWallet::sign_auth_message_at(std::string_view wallet_id, std::string_view action,
                                                             std::uint64_t timestamp, std::uint64_t chain_id,
                                                             std::string_view verifying_contract) const {
  // The digest binds chain, contract, wallet id, action and time together. The same timestamp is
  // returned with the signature, because a verifier needs it to rebuild the digest.
  const auto digest = auth::typed_data_digest(chain_id, verifying_contract, wallet_id, action, timestamp);
  std::array<std::uint8_t, 32> entropy;
  random_bytes(entropy);
  auto sig = sign_digest(digest, entropy.data());
  if (!sig) return std::move(sig).take_error();
  std::uint8_t raw[65];
  std::memcpy(raw, sig->r.data(), 32);
  std::memcpy(raw + 32, sig->s.data(), 32);
  // The last byte is the bare recovery id, 0 or 1. The 65 bytes become 130 hex digits after the
  // "0x".
  raw[64] = sig->recovery_id;
  return AuthSignature{"0x" + base::to_hex(raw), timestamp};
}

base::Result<AuthSignature> NodeWallet::sign_auth_message(std::string_view wallet_id, std::string_view action) const {
  return sign_auth_message_at(wallet_id, action, auth::unix_now(), network::registry::chain_id(), network::registry::wallet_factory());
}

base::Result<void> NodeWallet::save_keystore(const fs::path& path, std::string_view password) const {
  if (password.empty())
    return base::Error{"Keystore password must not be empty. Minimum 12 characters required. Use TALLOWMAR_WALLET_KEY "
                       "env var for unattended startup."};
  if (password.size() < kMinKeystorePasswordBytes)
    return base::Error{"Keystore password too short (" + std::to_string(password.size()) +
                       " chars). Minimum 12 characters required."};
  // Salt and nonce are drawn anew on each save, so two saves under one password use different AES
  // keys. GCM must not see one nonce twice under the same key.
  std::array<std::uint8_t, kSaltBytes> salt;
  random_bytes(salt);
  auto key = derive_aes_key_argon2id(base::as_bytes(password), salt);
  if (!key) return std::move(key).take_error();
  std::array<std::uint8_t, kGcmNonceBytes> nonce;
  random_bytes(nonce);
  auto sealed = aes256gcm_seal(key->expose(), nonce, key_.expose());
  if (!sealed) return base::Error{"Encryption failed: " + sealed.error()};

  // The ordered variant keeps members in insertion order; plain nlohmann::json would sort them by
  // name.
  nlohmann::ordered_json doc;
  doc["version"] = 1;
  doc["address"] = address_;
  doc["ciphertext"] = base::to_hex(*sealed);
  doc["nonce"] = base::to_hex(nonce);
  doc["salt"] = base::to_hex(salt);
  doc["kdf"] = "argon2id";
  const std::string text = doc.dump(2);

  // A bare file name has no parent, so there is no directory to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return base::Error{"Create dir: " + ec.message()};
  }
  // Atomic and 0600 from creation: a crash or a full disk leaves the old wallet or the new one.
  if (auto w = base::write_secret_file(path, base::as_bytes(text)); !w) return base::Error{"Write keystore: " + w.error()};
  return {};
}

// Checks run in a fixed order, which decides the error reported when several things are wrong:
// JSON syntax, version, the four strings, kdf, then hex decoding of salt, nonce and ciphertext.
// The address must be present but is not returned. Lengths are left to load_keystore and the key
// derivation.
base::Result<KeystoreFile> parse_keystore(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return base::Error{"Parse keystore: " + doc.error()};
  if (!doc->is_object()) return base::Error{"Parse keystore: expected a JSON object"};
  const auto where = json::end_position(text);
  std::string fields[4];
  const char* names[4] = {"address", "ciphertext", "nonce", "salt"};
  if (auto v = json::get_unsigned(*doc, "version", 0xffffffffu, where); !v) return base::Error{"Parse keystore: " + v.error()};
  for (int i = 0; i < 4; ++i) {
    auto f = json::get_string(*doc, names[i], where);
    if (!f) return base::Error{"Parse keystore: " + f.error()};
    fields[i] = std::move(f).value();
  }
  auto kdf = json::get_optional_string(*doc, "kdf");
  if (!kdf) return base::Error{"Parse keystore: " + kdf.error()};
  auto salt = decode_hex(fields[3]);
  if (!salt) return base::Error{"Decode salt: " + salt.error()};
  auto nonce = decode_hex(fields[2]);
  if (!nonce) return base::Error{"Decode nonce: " + nonce.error()};
  auto ciphertext = decode_hex(fields[1]);
  if (!ciphertext) return base::Error{"Decode ciphertext: " + ciphertext.error()};
  return KeystoreFile{std::move(salt).value(), std::move(nonce).value(), std::move(ciphertext).value(),
                      kdf->value_or(std::string{default_kdf()})};
}

base::Result<NodeWallet> NodeWallet::load_keystore(const fs::path& path, std::string_view password) {
  auto text = base::read_text_file(path, kMaxKeystoreBytes);
  if (!text) return base::Error{"Read keystore: " + text.error()};
  auto file = parse_keystore(*text);
  if (!file) return std::move(file).take_error();
  // These names refer into `file`, which has to stay alive while they are used.
  const auto& [salt, nonce, ciphertext, kdf] = file.value();
  base::Secret<32> aes_key;
  // The comparison is exact: any other name, "Argon2id" included, takes the SHA-256 branch.
  if (kdf == "argon2id") {
    auto k = derive_aes_key_argon2id(base::as_bytes(password), salt);
    if (!k) return std::move(k).take_error();
    aes_key = std::move(k).value();
  } else {
    aes_key = derive_aes_key_sha256(base::as_bytes(password), salt);
  }
  if (nonce.size() != kGcmNonceBytes)
    return base::Error{"Invalid keystore nonce length: " + std::to_string(nonce.size()) + " (expected 12)"};
  auto plain = aes256gcm_open(aes_key.expose(), nonce, ciphertext);
  // A failed GCM tag looks the same for a wrong password, a different kdf and altered ciphertext,
  // so one message covers them.
  if (!plain) return base::Error{"Wrong password"};
  // first<32>() below requires at least 32 bytes, so this check has to come before it.
  if (plain->size() != 32)
    return base::Error{"Invalid private key length: " + std::to_string(plain->size()) + " bytes (expected 32)"};
  LockedBytes<32> key{plain->expose().first<32>()};
  return from_secret(std::move(key));
}

}  // namespace tallowmar::crypto
