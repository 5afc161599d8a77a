/*
 * Converts between integers, byte strings and the varint, base58, base32 and multihash encodings.
 * Encoders cannot fail and return or append their output, while decoders return a base::Result.
 * read_varint moves the caller's view past what it read, which lets multihash::decode_view take
 * code, length and digest off one buffer in turn. multihash::decode adds only a copy of the digest
 * to that.
 */
#include "libs/p2p/multiformats.h"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace p2p {

void append_varint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    // The cast keeps the low seven bits and sets the continuation bit: 300 gives ac, then 300 >> 7
    // = 2 ends the number as 02.
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

Bytes encode_varint(std::uint64_t value) {
  Bytes out;
  append_varint(out, value);
  return out;
}

// On error `in` stays where it was; it advances only once a whole varint has been accepted.
base::Result<std::uint64_t> read_varint(ByteView& in) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    if (i >= in.size()) return base::Error{"varint: unexpected end of input"};
    std::uint8_t b = in[i];
    // The shift reaches 56 at most, so nine groups of seven bits fit in 63 bits without overflow.
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // A trailing zero group means the same value had a shorter encoding.
      if (b == 0 && i > 0) return base::Error{"varint: not minimally encoded"};
      in = in.subspan(i + 1);
      return value;
    }
  }
  return base::Error{"varint: longer than 9 bytes"};
}

namespace {
constexpr std::string_view kB58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kB32 = "abcdefghijklmnopqrstuvwxyz234567";
}  // namespace

std::string base58_encode(ByteView bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // log(256)/log(58) ~ 1.366
  std::vector<std::uint8_t> digits((bytes.size() - zeros) * 138 / 100 + 1, 0);
  // Count of significant digits so far, stored at the back of `digits`, most significant first.
  std::size_t used = 0;
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    int carry = bytes[i];
    std::size_t j = 0;
    // Multiplies the number so far by 256 and adds the next byte. It must run through all `used`
    // digits even when the carry is zero, because the higher ones still need multiplying.
    for (auto it = digits.rbegin(); (carry != 0 || j < used) && it != digits.rend(); ++it, ++j) {
      carry += 256 * (*it);
      *it = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    used = j;
  }
  auto it = digits.begin() + static_cast<std::ptrdiff_t>(digits.size() - used);
  // Leading zero bytes have no numeric weight, so each is written as one '1': 00 00 0f becomes
  // "11G".
  std::string out(zeros, '1');
  for (; it != digits.end(); ++it) out.push_back(kB58[*it]);
  return out;
}

base::Result<Bytes> base58_decode(std::string_view text) {
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  // 733/1000 lies just above log(58)/log(256), so the buffer holds the largest value this many
  // digits can express.
  std::vector<std::uint8_t> b256((text.size() - zeros) * 733 / 1000 + 1, 0);
  std::size_t used = 0;
  for (std::size_t i = zeros; i < text.size(); ++i) {
    auto pos = kB58.find(text[i]);
    if (pos == std::string_view::npos) return base::Error{"base58: invalid character"};
    int carry = static_cast<int>(pos);
    std::size_t j = 0;
    for (auto it = b256.rbegin(); (carry != 0 || j < used) && it != b256.rend(); ++it, ++j) {
      carry += 58 * (*it);
      *it = static_cast<std::uint8_t>(carry % 256);
      carry /= 256;
    }
    used = j;
  }
  Bytes out(zeros, 0);
  out.insert(out.end(), b256.end() - static_cast<std::ptrdiff_t>(used), b256.end());
  return out;
}

std::string base32_encode(ByteView bytes) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (auto b : bytes) {
    // Old bits fall off the top of the buffer; only the lowest `bits` bits are still pending,
    // twelve at most.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kB32[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // The leftover bits are padded with zeros on the right: ff gives 11111 and 11100, written "74".
  if (bits > 0) out.push_back(kB32[(buffer << (5 - bits)) & 31]);
  return out;
}

base::Result<Bytes> base32_decode(std::string_view text) {
  Bytes out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    char lc = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    auto pos = kB32.find(lc);
    if (pos == std::string_view::npos) return base::Error{"base32: invalid character"};
    buffer = (buffer << 5) | static_cast<std::uint32_t>(pos);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  return out;
}

namespace multihash {

Bytes encode(std::uint64_t code, ByteView digest) {
  Bytes out;
  append_varint(out, code);
  append_varint(out, digest.size());
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

Bytes sha2_256(ByteView data) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> d{};
  crypto_hash_sha256(d.data(), data.data(), data.size());
  return encode(kSha2_256, d);
}

base::Result<Decoded> decode(ByteView bytes) {
  auto d = decode_view(bytes);
  if (!d) return std::move(d).take_error();
  return Decoded{d->code, Bytes(d->digest.begin(), d->digest.end())};
}

base::Result<DecodedView> decode_view(ByteView bytes) {
  auto code = read_varint(bytes);
  if (!code) return base::Error{"multihash: " + code.error()};
  auto len = read_varint(bytes);
  if (!len) return base::Error{"multihash: " + len.error()};
  // After both reads `bytes` holds only the digest, so this refuses trailing bytes as well as a
  // short digest.
  if (len.value() != bytes.size()) return base::Error{"multihash: digest length does not match"};
  if (code.value() == kSha2_256 && len.value() != 32) return base::Error{"multihash: sha2-256 digest is not 32 bytes"};
  // The digest points into the caller's buffer, which must outlive the result.
  return DecodedView{code.value(), bytes};
}

}  // namespace multihash
}  // namespace p2p
