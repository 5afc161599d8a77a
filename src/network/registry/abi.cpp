/*
 * Builds contract call data as hex text in the Ethereum ABI layout and reads the returned data
 * back. An encoder writes the selector, then a head of 32-byte words, then the tails of the
 * variable-length arguments; the head holds each tail's byte offset, counted from just after the
 * selector, so head constants and tail order must change together. Both public record decoders
 * follow such offsets into decode_string_array, which returns what it could read when data runs
 * short, leaving its callers to compare counts.
 */
#include "src/network/registry/abi.h"

#include <cstdio>

#include "src/network/registry/hex_text.h"
#include "src/network/registry/transaction.h"

namespace tallowmar::network::registry {

namespace {

// Rounds up to whole words: 0 stays 0, 5 gives 32, 33 gives 64.
std::uint64_t padded_len(std::uint64_t n) { return (n + 31) / 32 * 32; }

// Length word, then the bytes padded to a multiple of 32.
void append_tail(std::string& out, std::span<const std::uint8_t> bytes) {
  out += number_word(bytes.size());
  out += hex_padded(bytes);
}

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Sixteen hex digits hold the 64-bit value and 48 zeros fill the word to 64 digits; the 17th byte
// of the buffer is for the terminating null.
std::string number_word(std::uint64_t n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(n));
  return std::string(48, '0') + buf;
}

// Left-pads as numbers are: 40 digits get 24 zeros in front. Text of 64 digits or more passes
// unpadded, which also keeps the subtraction below from wrapping.
std::string address_word(std::string_view address) {
  std::string_view digits = strip_0x(address);
  if (digits.size() >= 64) return std::string(digits);
  return std::string(64 - digits.size(), '0') + std::string(digits);
}

// The selector comes without 0x, which is added here. The head is a single word, so the string
// starts at 32.
std::string encode_one_string(std::string_view selector, std::string_view s) {
  std::string out = "0x" + std::string(selector);
  out += number_word(32);
  append_tail(out, bytes_of(s));
  return out;
}

std::string encode_two_strings(std::string_view selector, std::string_view a, std::string_view b) {
  std::string out = "0x" + std::string(selector);
  out += number_word(64);
  // 96 is the two-word head plus the length word of a; with 5 bytes in a, b starts at 128.
  out += number_word(96 + padded_len(a.size()));
  append_tail(out, bytes_of(a));
  append_tail(out, bytes_of(b));
  return out;
}

std::string encode_collect_fee(std::string_view wallet_id, std::span<const std::string> recipients) {
  std::string out = "0xddd9c849";
  out += number_word(64);
  out += number_word(96 + padded_len(wallet_id.size()));
  append_tail(out, bytes_of(wallet_id));
  // Addresses have a fixed size, so they follow the count directly, with no offsets between.
  out += number_word(recipients.size());
  for (const auto& r : recipients) out += address_word(r);
  return out;
}

std::string encode_register_wallet(std::string_view selector, std::span<const std::uint8_t> wallet_id,
                                   std::span<const std::uint8_t> public_key,
                                   std::span<const std::string> committee, std::uint16_t threshold,
                                   std::string_view creator) {
  std::string out = "0x" + std::string(selector);
  // Five head words make 160 bytes. A 32-byte wallet id and a 33-byte key give offsets 160, 224
  // and 320.
  out += number_word(160);
  out += number_word(192 + padded_len(wallet_id.size()));
  out += number_word(224 + padded_len(wallet_id.size()) + padded_len(public_key.size()));
  out += number_word(threshold);
  out += address_word(creator);
  append_tail(out, wallet_id);
  append_tail(out, public_key);
  out += number_word(committee.size());
  // Member offsets count from just after the count word, so the first skips the offset table
  // itself. For two members, the first 44 bytes long, they are 64 and 160.
  std::uint64_t offset = 32 * committee.size();
  for (const auto& member : committee) {
    out += number_word(offset);
    offset += 32 + padded_len(member.size());
  }
  for (const auto& member : committee) append_tail(out, bytes_of(member));
  return out;
}

base::Result<std::vector<std::string>> decode_string_array(std::span<const std::uint8_t> bytes,
                                                           std::uint64_t base) {
  const std::uint64_t size = bytes.size();
  std::vector<std::string> out;
  // Every position is checked against the size before it is formed, so no sum can overflow.
  auto fits = [size](std::uint64_t at, std::uint64_t len) { return at <= size && len <= size - at; };
  // No room for the count yields an empty list, not an error.
  if (!fits(base, 32)) return out;
  // A word's value is read from its last eight bytes, hence the 24.
  std::uint64_t count = read_be_u64(bytes, base + 24);
  const std::uint64_t content = base + 32;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The count comes from the data and may be huge; this bound also keeps 32 * i from wrapping.
    if (i > (size / 32)) break;  // the offset word of i would lie beyond the data
    std::uint64_t word = content + 32 * i;
    if (!fits(word, 32)) break;
    std::uint64_t off = read_be_u64(bytes, word + 24);
    // Must precede the addition below, which a huge offset could wrap.
    if (off > size) break;
    std::uint64_t len_word = content + off;
    if (!fits(len_word, 32)) break;
    std::uint64_t len = read_be_u64(bytes, len_word + 24);
    std::uint64_t start = len_word + 32;
    if (!fits(start, len)) break;
    std::span<const std::uint8_t> text(bytes.data() + start, static_cast<std::size_t>(len));
    // Bad text fails the whole call, unlike short data, which just ends the list.
    if (auto bad = first_invalid_utf8(text))
      return base::Error{"Invalid UTF-8: invalid utf-8 sequence at index " + std::to_string(*bad)};
    out.emplace_back(text.begin(), text.end());
  }
  return out;
}

base::Result<FactoryWallet> decode_factory_wallet(std::span<const std::uint8_t> bytes) {
  const std::uint64_t size = bytes.size();
  auto fits = [size](std::uint64_t at, std::uint64_t len) { return at <= size && len <= size - at; };
  const base::Error truncated{"Truncated wallet record (" + std::to_string(size) + " bytes)"};
  // Three head words: key offset, committee offset, threshold.
  if (!fits(0, 96)) return truncated;
  FactoryWallet out;
  const std::uint64_t key_at = read_be_u64(bytes, 24);
  if (!fits(key_at, 32)) return truncated;
  const std::uint64_t key_len = read_be_u64(bytes, key_at + 24);
  if (!fits(key_at + 32, key_len)) return truncated;
  out.public_key.assign(bytes.begin() + static_cast<std::ptrdiff_t>(key_at + 32),
                        bytes.begin() + static_cast<std::ptrdiff_t>(key_at + 32 + key_len));
  const std::uint64_t committee_at = read_be_u64(bytes, 56);
  // The count is read again below at this position, so it must lie inside the data; the array
  // reader alone would just return an empty list.
  if (!fits(committee_at, 32)) return truncated;
  auto committee = decode_string_array(bytes, committee_at);
  if (!committee) return std::move(committee).take_error();
  // That reader stops at the first member it cannot read; here a missing member is an error.
  if (committee->size() != read_be_u64(bytes, committee_at + 24)) return truncated;
  out.committee = std::move(committee).value();
  const std::uint64_t threshold = read_be_u64(bytes, 88);
  if (threshold > 0xffff) return base::Error{"Invalid threshold in wallet record: " + std::to_string(threshold)};
  out.threshold = static_cast<std::uint16_t>(threshold);
  return out;
}

base::Result<std::vector<DiscoveredPeer>> decode_string_arrays(std::string_view result) {
  auto decoded = decode_hex(strip_0x(result));
  if (!decoded) return base::Error{"Invalid hex: " + decoded.error()};
  const auto& bytes = decoded.value();
  std::vector<DiscoveredPeer> peers;
  // Too short for two offsets, as with an empty result: no peers, not an error.
  if (bytes.size() < 64) return peers;
  auto ids = decode_string_array(bytes, read_be_u64(bytes, 24));
  if (!ids) return std::move(ids).take_error();
  auto addrs = decode_string_array(bytes, read_be_u64(bytes, 56));
  if (!addrs) return std::move(addrs).take_error();
  // Entries are paired by index, so an array cut short on one side only is refused here.
  if (ids->size() != addrs->size())
    return base::Error{"Array length mismatch: " + std::to_string(ids->size()) + " vs " +
                       std::to_string(addrs->size())};
  peers.reserve(ids->size());
  for (std::size_t i = 0; i < ids->size(); ++i)
    peers.push_back({std::move((*ids)[i]), std::move((*addrs)[i])});
  return peers;
}

}  // namespace tallowmar::network::registry
