// The multiformats primitives every libp2p message is built from: unsigned varints, base58btc and
// multihash (identity and sha2-256).
//
// Decoders take bytes from a peer, so they refuse rather than assume: a varint longer than 9 bytes or
// not minimally encoded, a base58 character outside the alphabet, a multihash whose declared length
// disagrees with what follows are all errors, never undefined reads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace p2p {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// --- unsigned varint (multiformats/unsigned-varint) ---
void append_varint(Bytes& out, std::uint64_t value);
Bytes encode_varint(std::uint64_t value);
// Reads one varint from the front of `in` and advances it. At most 9 bytes (63 bits), minimal form.
base::Result<std::uint64_t> read_varint(ByteView& in);

// --- base58btc (the bitcoin alphabet) ---
std::string base58_encode(ByteView bytes);
base::Result<Bytes> base58_decode(std::string_view text);

// --- base32 lower case, no padding (RFC 4648), for CIDv1 text ("b..." multibase) ---
std::string base32_encode(ByteView bytes);
base::Result<Bytes> base32_decode(std::string_view text);

// --- multihash ---
namespace multihash {
constexpr std::uint64_t kIdentity = 0x00;
constexpr std::uint64_t kSha2_256 = 0x12;

struct Decoded {
  std::uint64_t code = 0;
  Bytes digest;
};
Bytes encode(std::uint64_t code, ByteView digest);
Bytes sha2_256(ByteView data);  // the multihash of sha2-256(data)
// The whole of `bytes` must be exactly one multihash.
base::Result<Decoded> decode(ByteView bytes);
// The same, with the digest left in `bytes` (no copy): for the paths that only look at it.
struct DecodedView {
  std::uint64_t code = 0;
  ByteView digest;
};
base::Result<DecodedView> decode_view(ByteView bytes);
}  // namespace multihash

}  // namespace p2p
