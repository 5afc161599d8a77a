/*
 * Numbers a committee for FROST and turns a group key into an address text. Numbering sorts a copy
 * of the list, refuses repeats and then assigns identifiers from 1. The address path branches on
 * the curve: a secp256k1 key is parsed, expanded and hashed, and its hex is hashed again for the
 * checksum, while an Ed25519 key is written as hex.
 */
#include "src/frost_trait/committee.h"

#include <algorithm>
#include <limits>

#include "libs/base/hex.h"
#include "libs/ec/keccak.h"
#include "libs/ec/secp256k1.h"

namespace tallowmar::frost_trait {

Result<PeerMap> build_peer_map(std::span<const std::string> committee) {
  if (committee.empty()) return Error{"committee is empty"};
  // The highest identifier equals the member count, so 65535 is the last size whose i + 1 fits 16
  // bits.
  if (committee.size() > std::numeric_limits<std::uint16_t>::max()) {
    return Error{"committee of " + std::to_string(committee.size()) + " members is larger than 65535"};
  }
  std::vector<std::string> sorted(committee.begin(), committee.end());
  std::sort(sorted.begin(), sorted.end());
  // Looking at neighbours is enough because equal names are adjacent after the sort.
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    return Error{"committee lists a member twice"};
  }
  PeerMap map;
  map.size = static_cast<std::uint16_t>(sorted.size());
  map.ids.reserve(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    auto id = Secp256k1Suite::try_identifier_from_u16(static_cast<std::uint16_t>(i + 1));
    if (!id) return std::move(id).take_error();
    // Moving the name out is fine here: the duplicate check is done and this slot is not read
    // again.
    map.ids.emplace(std::move(sorted[i]), *id);
  }
  return map;
}

namespace {

std::string eip55(std::span<const std::uint8_t, 20> address) {
  std::string lower = base::to_hex(address);
  const auto hash = ec::keccak256(std::string_view(lower));
  std::string out = "0x";
  out.reserve(42);
  for (std::size_t i = 0; i < lower.size(); ++i) {
    // Each hex digit is paired with the hash digit at the same position: digit 0 takes the high
    // half of byte 0, digit 1 the low half.
    const std::uint8_t nibble = (i % 2 == 0) ? (hash[i / 2] >> 4) : (hash[i / 2] & 0x0f);
    char c = lower[i];
    if (c >= 'a' && c <= 'f' && nibble >= 8) c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
  return out;
}

Result<std::string> secp256k1_address(std::span<const std::uint8_t> key) {
  using ec::secp256k1::Point;
  std::optional<Point> point;
  // Size and tag must agree before the point parser is called.
  if (key.size() == Point::kBytes && (key[0] == 2 || key[0] == 3)) {
    point = Point::from_bytes(key);
  } else if (key.size() == Point::kUncompressedBytes && key[0] == 4) {
    point = Point::from_uncompressed(key);
  } else {
    return Error{"Failed to parse compressed secp256k1 pubkey (" + std::to_string(key.size()) +
                 " bytes): not a SEC1 compressed or uncompressed point"};
  }
  if (!point) return Error{"Failed to decompress secp256k1 public key"};
  auto full = point->to_uncompressed();
  if (!full) return Error{"Failed to decompress secp256k1 public key"};
  // Skips the leading 04 tag; the hash covers the 64 bytes of x and y.
  const auto hash = ec::keccak256(std::span<const std::uint8_t>(full->data() + 1, 64));
  // The address is the last 20 of the 32 hash bytes.
  return eip55(std::span<const std::uint8_t, 20>(hash.data() + 12, 20));
}

}  // namespace

Result<std::string> derive_chain_address(std::span<const std::uint8_t> public_key, CurveType curve) {
  if (curve == CurveType::Secp256k1) return secp256k1_address(public_key);
  auto key = public_key;
  if (key.size() == 33 && key[0] == 0) key = key.subspan(1);
  if (key.size() != 32) {
    // Reports the caller's length, so a 33-byte key without a leading zero is reported as 33.
    return Error{"Ed25519 public key must be 32 bytes, got " + std::to_string(public_key.size())};
  }
  return "0x" + base::to_hex(key);
}

}  // namespace tallowmar::frost_trait
