// One-round signing from a presignature, and combination.
//
// A partial signature is σ_i = k_i·m + r·χ_i with r = R.x mod n and m the 32-byte hash read
// big-endian mod n. Combination checks that every partial names the same r, sums the σ_i, verifies
// (r, s) against the group key with libsecp256k1 (so a wrong partial never yields a signature), and
// returns the low-s form with its recovery id.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "libs/cggmp/curve.h"
#include "libs/cggmp/presign.h"

namespace cggmp {

struct PartialSignature {
  Scalar r;
  Scalar sigma;
};

struct Signature {
  Scalar r, s;  // s ≤ (n − 1)/2
  std::uint8_t recovery_id = 0;
  // r ‖ s ‖ v with v = 27 + recovery id: the form Ethereum-compatible chains take.
  std::array<std::uint8_t, 65> to_rsv() const;
};

// Consumes the presignature: it is wiped whatever happens, so it can sign only once.
PartialSignature issue_partial(Presignature&& presig, std::span<const std::uint8_t, 32> hash);
base::Result<Signature> combine(std::span<const PartialSignature> partials, const Point& group_key,
                                std::span<const std::uint8_t, 32> hash);

// {"r": hex 32 bytes, "sigma": hex 32}. A partial comes from another member: a text longer than that
// shape can be is refused before it is parsed.
inline constexpr std::size_t kMaxPartialJsonBytes = 320;  // 145 written
std::string partial_to_json(const PartialSignature& p);
base::Result<PartialSignature> partial_from_json(std::string_view text);

}  // namespace cggmp
