/*
 * Hashes labelled protocol values into a SHA-256 state and expands a digest into challenge values.
 * Every typed method of Transcript encodes its value and passes it to item(), so the order of
 * calls, the labels and the types all shape the digest; two sides get the same challenge only by
 * repeating the same calls. ChallengeStream turns its digest into bytes through next_byte(), from
 * which its other methods draw, so the order of draws matters too.
 */
#include "libs/cggmp/transcript.h"

#include <cstring>

#include "libs/base/hex.h"

namespace cggmp {
namespace {
void be32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}
}  // namespace

Transcript::Transcript(std::string_view domain) {
  crypto_hash_sha256_init(&st_);
  item('D', "tallowmar-cggmp21", base::as_bytes(domain));
}

// Hashes kind, label length, label, value length, value. The lengths keep the boundaries
// unambiguous: label "ab" with value "c" cannot hash like label "a" with value "bc".
void Transcript::item(std::uint8_t kind, std::string_view label, std::span<const std::uint8_t> value) {
  std::uint8_t hdr[5];
  hdr[0] = kind;
  be32(hdr + 1, static_cast<std::uint32_t>(label.size()));
  crypto_hash_sha256_update(&st_, hdr, 5);
  crypto_hash_sha256_update(&st_, reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
  be32(hdr, static_cast<std::uint32_t>(value.size()));
  crypto_hash_sha256_update(&st_, hdr, 4);
  crypto_hash_sha256_update(&st_, value.data(), value.size());
}

Transcript& Transcript::bytes(std::string_view label, std::span<const std::uint8_t> value) {
  item('B', label, value);
  return *this;
}

Transcript& Transcript::str(std::string_view label, std::string_view value) {
  item('S', label, base::as_bytes(value));
  return *this;
}

Transcript& Transcript::u64(std::string_view label, std::uint64_t value) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  item('U', label, b);
  return *this;
}

Transcript& Transcript::integer(std::string_view label, const Int& value) {
  auto mag = to_bytes(value);
  // The leading sign byte keeps 5 (00 05) and -5 (01 05) apart.
  mag.insert(mag.begin(), static_cast<std::uint8_t>(value < 0 ? 1 : 0));
  item('I', label, mag);
  return *this;
}

Transcript& Transcript::point(std::string_view label, const ec::secp256k1::Point& value) {
  auto b = value.to_bytes();
  if (b) {
    item('P', label, *b);
  } else {
    // A point without an encoding still enters the hash, as a single zero byte, rather than being
    // skipped.
    std::uint8_t zero = 0;
    item('P', label, {&zero, 1});
  }
  return *this;
}

Transcript& Transcript::scalar(std::string_view label, const ec::secp256k1::Scalar& value) {
  auto b = value.to_bytes();
  item('K', label, b);
  return *this;
}

// Ties a proof to its session and direction: swapping prover and verifier changes the digest.
Transcript& Transcript::context(const ProofContext& ctx) {
  str("sid", ctx.sid);
  u64("prover", ctx.prover);
  u64("verifier", ctx.verifier);
  bytes("rid", ctx.rid);
  return *this;
}

std::array<std::uint8_t, 32> Transcript::digest() const {
  // Finalizing uses up a state, so a copy is finalized and the transcript can still be extended
  // afterwards.
  crypto_hash_sha256_state copy = st_;
  std::array<std::uint8_t, 32> out;
  crypto_hash_sha256_final(&copy, out.data());
  return out;
}

std::uint8_t ChallengeStream::next_byte() {
  // Block i is SHA-256 of the digest followed by the counter as 8 big-endian bytes; a new one is
  // made once all 32 bytes are spent.
  if (pos_ == 32) {
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    crypto_hash_sha256_update(&st, digest_.data(), digest_.size());
    std::uint8_t c[8];
    for (int i = 0; i < 8; ++i) c[i] = static_cast<std::uint8_t>(counter_ >> (56 - 8 * i));
    crypto_hash_sha256_update(&st, c, 8);
    crypto_hash_sha256_final(&st, block_.data());
    ++counter_;
    pos_ = 0;
  }
  return block_[pos_++];
}

// Draws just enough bits and retries when the value is too large, since a modulo would favour
// small results. For bound 5, one byte is masked with 0x07 and 5 to 7 are redrawn. The bound must
// be at least 1, or no draw could pass.
Int ChallengeStream::below(const Int& bound) {
  std::size_t bits = bit_length(bound);
  std::size_t nbytes = (bits + 7) / 8;
  std::vector<std::uint8_t> buf(nbytes);
  for (;;) {
    for (auto& b : buf) b = next_byte();
    unsigned extra = static_cast<unsigned>(nbytes * 8 - bits);
    if (extra) buf[0] &= static_cast<std::uint8_t>(0xff >> extra);
    Int r = from_bytes(buf);
    if (r < bound) return r;
  }
}

// Both ends are included: for bits = 3, below(17) gives 0 to 16, shifted to -8 to 8.
Int ChallengeStream::signed_bits(unsigned bits) {
  Int bound = pow2(bits);
  return below(2 * bound + 1) - bound;
}

ec::secp256k1::Scalar ChallengeStream::scalar() {
  for (;;) {
    std::array<std::uint8_t, 32> b;
    for (auto& x : b) x = next_byte();
    if (auto s = ec::secp256k1::Scalar::from_bytes(b)) return *s;
  }
}

// Spends a whole byte of the stream per bit.
bool ChallengeStream::bit() { return next_byte() & 1; }

}  // namespace cggmp
