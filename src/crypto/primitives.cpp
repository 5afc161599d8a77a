/*
 * Wraps OpenSSL, libsodium and libargon2 for sealing, opening and password-to-key derivation.
 * Sealing and opening use the same layout, ciphertext with the tag directly behind it, and
 * aes256gcm_open is a sizing layer over aes256gcm_open_into, which does the checks and the
 * decryption. Each cipher call builds its own context, so nothing carries over between calls
 * except OpenSSL's error queue, which is emptied when a failure is reported. Both derivations
 * write straight into the Secret they return.
 */
#include "src/crypto/primitives.h"

#include <argon2.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cassert>
#include <memory>
#include <string>

namespace tallowmar::crypto {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Takes the oldest queued error as the cause and drops the rest, so that a later failure cannot
// report a stale one. With nothing queued the text is the step name alone.
std::string openssl_error(const char* step) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return step;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string{step} + ": " + buf;
}

// OpenSSL takes lengths as int: 2147483647 passes through, 2147483648 becomes -1, which callers
// turn into an error.
int to_int(std::size_t n) { return n > 0x7fffffff ? -1 : static_cast<int>(n); }

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  base::init_sodium();
  randombytes_buf(out.data(), out.size());
}

base::Result<std::vector<std::uint8_t>> aes256gcm_seal(std::span<const std::uint8_t, 32> key,
                                                       std::span<const std::uint8_t> nonce,
                                                       std::span<const std::uint8_t> plaintext) {
  if (nonce.size() != kGcmNonceBytes) return base::Error{"nonce must be 12 bytes"};
  if (to_int(plaintext.size()) < 0) return base::Error{"plaintext too large (max 2 GiB)"};
  Ctx ctx{EVP_CIPHER_CTX_new()};
  if (!ctx) return base::Error{openssl_error("cipher context")};
  // No call sets the nonce length because 12 bytes is the GCM default; the size check above is
  // what makes that hold.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
    return base::Error{openssl_error("cipher init")};
  std::vector<std::uint8_t> out(plaintext.size() + kGcmTagBytes);
  int len = 0;
  // Empty input skips the update, since its data pointer may be null. len stays 0 and the final
  // step still yields a tag over nothing.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), to_int(plaintext.size())) != 1)
    return base::Error{openssl_error("encrypt")};
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) return base::Error{openssl_error("encrypt")};
  // The tag exists only after the final step. For 5 bytes of plaintext, out has 21 bytes and the
  // tag starts at offset 5.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagBytes, out.data() + plaintext.size()) != 1)
    return base::Error{openssl_error("tag")};
  return out;
}

base::Result<std::size_t> aes256gcm_open_into(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> nonce,
                                              std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
  if (nonce.size() != kGcmNonceBytes) return base::Error{"nonce must be 12 bytes"};
  if (sealed.size() < kGcmTagBytes) return base::Error{"ciphertext shorter than its 16-byte tag"};
  // The length check above keeps this subtraction from wrapping round.
  const std::size_t n = sealed.size() - kGcmTagBytes;
  if (to_int(n) < 0) return base::Error{"ciphertext too large (max 2 GiB)"};
  assert(out.size() >= n);
  Ctx ctx{EVP_CIPHER_CTX_new()};
  if (!ctx) return base::Error{openssl_error("cipher context")};
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
    return base::Error{openssl_error("cipher init")};
  int len = 0;
  if (n > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), to_int(n)) != 1)
    return base::Error{openssl_error("decrypt")};
  // The control call takes a non-const pointer, so the tag is copied out of the read-only input.
  std::uint8_t tag[kGcmTagBytes];
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end(), tag);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagBytes, tag) != 1)
    return base::Error{openssl_error("tag")};
  int tail = 0;
  // The final step compares the tags, so the expected tag must be set before it. Until it
  // succeeds, out holds unverified plaintext.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
    ERR_clear_error();
    sodium_memzero(out.data(), n);  // unauthenticated bytes never stay behind
    return base::Error{"authentication tag mismatch"};
  }
  return n;
}

base::Result<base::SecretBytes> aes256gcm_open(std::span<const std::uint8_t, 32> key,
                                               std::span<const std::uint8_t> nonce,
                                               std::span<const std::uint8_t> sealed) {
  // Input shorter than a tag gets an empty buffer here, and aes256gcm_open_into then reports the
  // error: 20 bytes give 4, 10 bytes give 0.
  base::SecretBytes out(sealed.size() >= kGcmTagBytes ? sealed.size() - kGcmTagBytes : 0);
  auto n = aes256gcm_open_into(key, nonce, sealed, out.expose_mut());
  if (!n) return std::move(n).take_error();
  return out;
}

base::Result<base::Secret<32>> derive_aes_key_argon2id(std::span<const std::uint8_t> password,
                                                       std::span<const std::uint8_t> salt) {
  base::Secret<32> key;
  const int rc = argon2id_hash_raw(kArgon2Passes, kArgon2MemoryKib, kArgon2Lanes, password.data(), password.size(),
                                   salt.data(), salt.size(), key.expose_mut().data(), 32);
  if (rc != ARGON2_OK)
    return base::Error{std::string{"Argon2id key derivation failed: "} + argon2_error_message(rc)};
  return key;
}

// Hashes the password first and the salt second; swapping the two updates would change every
// derived key.
base::Secret<32> derive_aes_key_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt) {
  base::Secret<32> key;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  // The chain stops at the first failure, so a null context is not passed to the digest calls.
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, password.data(), password.size()) == 1 &&
                  EVP_DigestUpdate(ctx, salt.data(), salt.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, key.expose_mut().data(), &len) == 1;
  EVP_MD_CTX_free(ctx);  // frees and cleanses the digest state
  assert(ok && len == 32);  // SHA-256 in the default provider cannot fail
  (void)ok;
  return key;
}

}  // namespace tallowmar::crypto
