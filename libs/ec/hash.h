// SHA-2 and RFC 9380 hash-to-field.
//
// The hashes take their input as a list of pieces, so protocol code can hash prefix ‖ message ‖
// suffix without joining them into one buffer first. expand_message_xmd follows RFC 9380 §5.3.1
// with SHA-256; hash_to_field_secp256k1 is RFC 9380 §5.2 with count 1, L = 48 and p = the
// secp256k1 group order n, which is how FROST-secp256k1-SHA256-v1 hashes to a scalar.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "libs/ec/secp256k1.h"

namespace ec {

using Bytes = std::span<const std::uint8_t>;
using Pieces = std::initializer_list<Bytes>;

inline Bytes as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The hash of prefix ‖ pieces. The state is wiped afterwards: nonce derivation hashes secrets.
std::array<std::uint8_t, 32> sha256(Bytes prefix, Pieces pieces);
std::array<std::uint8_t, 64> sha512(Bytes prefix, Pieces pieces);
inline std::array<std::uint8_t, 32> sha256(Pieces pieces) { return sha256(Bytes{}, pieces); }
inline std::array<std::uint8_t, 64> sha512(Pieces pieces) { return sha512(Bytes{}, pieces); }

// RFC 9380 expand_message_xmd with SHA-256. len_in_bytes ≤ 255·32 and dst ≤ 255 bytes (asserted:
// the callers pass constants).
std::vector<std::uint8_t> expand_message_xmd_sha256(Pieces msg, std::string_view dst, std::size_t len_in_bytes);

// RFC 9380 hash_to_field(msg, 1) into Z/nZ for secp256k1: 48 uniform bytes, big-endian, mod n.
secp256k1::Scalar hash_to_field_secp256k1(Pieces msg, std::string_view dst);

}  // namespace ec
