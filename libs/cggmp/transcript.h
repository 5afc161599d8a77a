// Fiat–Shamir transcripts.
//
// A transcript is SHA-256 over a typed, length-prefixed encoding: a domain tag naming the proof, then
// every absorbed item as (kind byte, 4-byte big-endian label length, label, 4-byte big-endian value
// length, value). Integers are absorbed with their sign, points in compressed form (the identity as
// a single zero byte). Because every item carries its kind, label and length, no two different
// sequences of items hash alike.
//
// Challenges come from a stream G = H(d ‖ 0) ‖ H(d ‖ 1) ‖ … where d is the final digest, and are
// sampled from it by rejection, so they are uniform in their ranges: a signed challenge in ±2^k,
// a scalar mod n, an element of Z_N, single bits.
//
// Every proof binds the execution id, the prover's index, the verifier's index (or "everyone" for
// a broadcast proof) and, where the protocol has one, the joint randomness, through the shared
// `ProofContext` below.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "libs/cggmp/bigint.h"
#include "libs/ec/secp256k1.h"

namespace cggmp {

// Verifier index for a proof that every party checks.
inline constexpr std::uint32_t kEveryone = 0xffffffffu;

struct ProofContext {
  std::string_view sid;    // the execution id
  std::uint32_t prover = 0;
  std::uint32_t verifier = kEveryone;
  std::span<const std::uint8_t> rid;  // joint randomness; empty where the protocol has none
};

class ChallengeStream {
 public:
  explicit ChallengeStream(const std::array<std::uint8_t, 32>& digest) : digest_(digest) {}
  // Uniform in [0, bound).
  Int below(const Int& bound);
  // Uniform in ±2^bits.
  Int signed_bits(unsigned bits);
  ec::secp256k1::Scalar scalar();
  bool bit();

 private:
  std::uint8_t next_byte();
  std::array<std::uint8_t, 32> digest_;
  std::array<std::uint8_t, 32> block_{};
  std::uint64_t counter_ = 0;
  std::size_t pos_ = 32;
};

class Transcript {
 public:
  explicit Transcript(std::string_view domain);
  Transcript& bytes(std::string_view label, std::span<const std::uint8_t> value);
  Transcript& str(std::string_view label, std::string_view value);
  Transcript& u64(std::string_view label, std::uint64_t value);
  Transcript& integer(std::string_view label, const Int& value);
  Transcript& point(std::string_view label, const ec::secp256k1::Point& value);
  Transcript& scalar(std::string_view label, const ec::secp256k1::Scalar& value);
  Transcript& context(const ProofContext& ctx);

  std::array<std::uint8_t, 32> digest() const;
  ChallengeStream challenges() const { return ChallengeStream{digest()}; }

 private:
  void item(std::uint8_t kind, std::string_view label, std::span<const std::uint8_t> value);
  crypto_hash_sha256_state st_;
};

}  // namespace cggmp
