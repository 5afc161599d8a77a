/*
 * Hashes lists of byte pieces with libsodium's SHA-256 and SHA-512, and stretches SHA-256 output
 * to a chosen length for reduction to a secp256k1 scalar. Both plain hashes share one template
 * that streams the prefix and then the pieces in order. Piece boundaries leave no trace in the
 * digest, so {"ab", "c"} and {"a", "bc"} hash alike. The expander drives the SHA-256 state itself,
 * and the scalar function reduces its 48 bytes.
 */
#include "libs/ec/hash.h"

#include <sodium.h>

#include <cassert>

namespace ec {

namespace {

// N must equal the digest size that final writes, since out has exactly N bytes.
template <class State, std::size_t N, auto init, auto update, auto final>
std::array<std::uint8_t, N> digest(Bytes prefix, Pieces pieces) {
  State st;
  init(&st);
  update(&st, prefix.data(), prefix.size());
  for (Bytes p : pieces) update(&st, p.data(), p.size());
  std::array<std::uint8_t, N> out;
  final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(Bytes prefix, Pieces pieces) {
  return digest<crypto_hash_sha256_state, 32, crypto_hash_sha256_init, crypto_hash_sha256_update,
                crypto_hash_sha256_final>(prefix, pieces);
}

std::array<std::uint8_t, 64> sha512(Bytes prefix, Pieces pieces) {
  return digest<crypto_hash_sha512_state, 64, crypto_hash_sha512_init, crypto_hash_sha512_update,
                crypto_hash_sha512_final>(prefix, pieces);
}

std::vector<std::uint8_t> expand_message_xmd_sha256(Pieces msg, std::string_view dst, std::size_t len_in_bytes) {
  constexpr std::size_t kBIn = 32, kRIn = 64;
  assert(dst.size() <= 255 && len_in_bytes <= 255 * kBIn && len_in_bytes > 0);
  // Rounds up to whole blocks: 48 bytes need (48 + 31) / 32 = 2. At most 255 blocks are allowed,
  // so the counter i fits its single byte.
  const std::size_t ell = (len_in_bytes + kBIn - 1) / kBIn;
  const std::uint8_t dst_len = static_cast<std::uint8_t>(dst.size());
  // Big-endian, so a length of 48 is hashed as the bytes 0, 48.
  const std::uint8_t l_i_b[2] = {static_cast<std::uint8_t>(len_in_bytes >> 8),
                                 static_cast<std::uint8_t>(len_in_bytes)};
  const std::uint8_t z_pad[kRIn] = {};
  const std::uint8_t zero = 0;

  // b_0 = H(Z_pad ‖ msg ‖ I2OSP(len, 2) ‖ 0x00 ‖ DST_prime)
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, z_pad, sizeof z_pad);
  for (Bytes p : msg) crypto_hash_sha256_update(&st, p.data(), p.size());
  crypto_hash_sha256_update(&st, l_i_b, 2);
  crypto_hash_sha256_update(&st, &zero, 1);
  crypto_hash_sha256_update(&st, reinterpret_cast<const std::uint8_t*>(dst.data()), dst.size());
  crypto_hash_sha256_update(&st, &dst_len, 1);
  std::uint8_t b0[kBIn];
  crypto_hash_sha256_final(&st, b0);

  std::vector<std::uint8_t> out;
  // Room for every block up front means insert never reallocates and leaves a stale copy of the
  // output in freed memory.
  out.reserve(ell * kBIn);
  std::uint8_t prev[kBIn] = {};  // b_{i-1}; b_1 takes b_0 ⊕ 0 = b_0
  for (std::size_t i = 1; i <= ell; ++i) {
    std::uint8_t in[kBIn];
    for (std::size_t k = 0; k < kBIn; ++k) in[k] = b0[k] ^ prev[k];
    const std::uint8_t idx = static_cast<std::uint8_t>(i);
    // A finalized libsodium state must be initialized again before reuse.
    crypto_hash_sha256_init(&st);
    crypto_hash_sha256_update(&st, in, kBIn);
    crypto_hash_sha256_update(&st, &idx, 1);
    crypto_hash_sha256_update(&st, reinterpret_cast<const std::uint8_t*>(dst.data()), dst.size());
    crypto_hash_sha256_update(&st, &dst_len, 1);
    crypto_hash_sha256_final(&st, prev);
    out.insert(out.end(), prev, prev + kBIn);
  }
  // Nonce derivation runs secret bytes through here.
  sodium_memzero(b0, sizeof b0);
  sodium_memzero(prev, sizeof prev);
  sodium_memzero(&st, sizeof st);
  // Only ever shrinks: for 48 bytes, two blocks give 64 and the last 16 are cut.
  out.resize(len_in_bytes);
  return out;
}

secp256k1::Scalar hash_to_field_secp256k1(Pieces msg, std::string_view dst) {
  // L = ceil((ceil(log2(n)) + k) / 8) = ceil((256 + 128) / 8) = 48.
  std::vector<std::uint8_t> u = expand_message_xmd_sha256(msg, dst, 48);
  // The 128 bits beyond the order's 256 keep the bias of the reduction near 2^-128.
  secp256k1::Scalar s = secp256k1::Scalar::reduce(u);
  sodium_memzero(u.data(), u.size());
  return s;
}

}  // namespace ec
