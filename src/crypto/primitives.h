// The symmetric primitives both key files and the key records are built from: the operating
// system's random bytes, AES-256-GCM without associated data (ciphertext || 16-byte tag), and the
// two password derivations the files name (Argon2id at fixed parameters; SHA-256 for old files).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "libs/base/secret.h"

namespace tallowmar::crypto {

inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;
inline constexpr std::size_t kSaltBytes = 32;

// Argon2id parameters of every password-protected file: version 0x13, 64 MiB, 3 passes, 1 lane.
inline constexpr std::uint32_t kArgon2MemoryKib = 65536;
inline constexpr std::uint32_t kArgon2Passes = 3;
inline constexpr std::uint32_t kArgon2Lanes = 1;

void random_bytes(std::span<std::uint8_t> out);

// Error texts are the cipher's; callers put their own words in front.
base::Result<std::vector<std::uint8_t>> aes256gcm_seal(std::span<const std::uint8_t, 32> key,
                                                       std::span<const std::uint8_t> nonce,
                                                       std::span<const std::uint8_t> plaintext);
base::Result<base::SecretBytes> aes256gcm_open(std::span<const std::uint8_t, 32> key,
                                               std::span<const std::uint8_t> nonce,
                                               std::span<const std::uint8_t> sealed);

// The same into a caller's buffer of at least sealed.size() - 16 bytes; returns the plaintext length.
// For loops that open many records into one locked scratch buffer instead of one allocation each.
base::Result<std::size_t> aes256gcm_open_into(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> nonce,
                                              std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);

// "Argon2id key derivation failed: {}" with libargon2's text (e.g. "Salt is too short").
base::Result<base::Secret<32>> derive_aes_key_argon2id(std::span<const std::uint8_t> password,
                                                       std::span<const std::uint8_t> salt);
base::Secret<32> derive_aes_key_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt);

}  // namespace tallowmar::crypto
