// The curve of a wallet.
//
// On the wire a CurveType is its u32 variant index alone; in log lines, status rows and records it is
// the lower-case name. Text is deliberately not parsed back here: the one place that reads a curve
// name (key-generation start) treats exactly "ed25519" as Ed25519 and anything else as secp256k1,
// and that rule belongs to the caller.
#pragma once

#include <cstdint>
#include <string_view>

namespace tallowmar::network::topics {

enum class CurveType : std::uint32_t {
  Secp256k1 = 0,
  Ed25519 = 1,
};

// Number of variants, for the compact decoder's range check.
constexpr std::uint32_t compact_variant_count(CurveType) { return 2; }

constexpr std::string_view to_string(CurveType curve) {
  switch (curve) {
    case CurveType::Secp256k1:
      return "secp256k1";
    case CurveType::Ed25519:
      return "ed25519";
  }
  return "secp256k1";  // unreachable: the decoder never yields another value
}

}  // namespace tallowmar::network::topics
