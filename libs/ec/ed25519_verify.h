// Ed25519 signature verification that accepts exactly what libsodium's crypto_sign_verify_detached
// accepts (1.0.18, built without ED25519_COMPAT), at a fraction of its cost for keys seen before.
//
// The checks are libsodium's: S < L; R's encoding (sign bit aside) is not one of a small-order
// point's, non-canonical spellings included; the key is canonical, not of small order and on the
// curve (it need not be in the prime-order subgroup); then R' = [S]B - [h]A with h = SHA-512(R ‖
// A ‖ M) mod L, and the signature holds iff R' encodes to R byte for byte. The group arithmetic is
// exact, so computing the same R' another way accepts the same signatures.
//
// Where the time goes: libsodium runs a double-scalar multiplication with ~253 doublings. Here the
// base point has a precomputed table of multiples for signed radix-64 digits (six doublings in all),
// and so does every key in steady use: a bounded cache keyed by the key's bytes keeps tables for
// the busiest keys (a committee's peers, a wallet's group key); every other key takes the Straus
// path with a wide window for B, a little cheaper than libsodium. Everything here works on public
// values only and is variable time; it is safe to call from several threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ec::ed25519 {

bool verify_signature(std::span<const std::uint8_t, 64> sig, std::span<const std::uint8_t> msg,
                      std::span<const std::uint8_t, 32> pk);

namespace testing {
// The two ways to R', without the cache: the Straus path a key seen once takes, and the table path,
// with a table built for this call.
bool verify_uncached(std::span<const std::uint8_t, 64> sig, std::span<const std::uint8_t> msg,
                     std::span<const std::uint8_t, 32> pk);
bool verify_with_fresh_table(std::span<const std::uint8_t, 64> sig, std::span<const std::uint8_t> msg,
                             std::span<const std::uint8_t, 32> pk);
// How many keys the cache holds, how many of them have a table, and how many tables it has built
// since it was last cleared.
struct CacheCounts {
  std::size_t keys = 0, tables = 0, builds = 0;
};
CacheCounts cache_counts();
void clear_cache();
// A key gets a table at its kTableAfterUses-th verification; returns the previous setting.
unsigned set_table_after_uses(unsigned uses);
inline constexpr std::size_t kCacheCapacity = 128;  // keys known to have signed
inline constexpr std::size_t kMaxTables = 32;       // of them with a table (84 KiB each)
inline constexpr unsigned kTableAfterUses = 16;
}  // namespace testing

}  // namespace ec::ed25519
