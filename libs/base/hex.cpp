/*
 * Converts between bytes and hex text, two digits a byte with the high half first. Both decoders
 * strip the optional prefix before they look at the length, and from_hex sizes a vector and leaves
 * the digits to from_hex_into.
 */
#include "libs/base/hex.h"

namespace base {
namespace {
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
std::string_view strip(std::string_view text, bool allow_prefix) {
  if (allow_prefix && text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  return text;
}
}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // For the byte 0xaf, the shift gives 10, hence 'a', and the mask below gives 15, hence 'f'.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

// A wrong length leaves the buffer untouched, but an invalid digit is found midway, after earlier
// pairs were stored.
Result<void> from_hex_into(std::string_view text, std::span<std::uint8_t> out, bool allow_prefix) {
  text = strip(text, allow_prefix);
  if (text.size() != out.size() * 2)
    return Error{"expected " + std::to_string(out.size() * 2) + " hex digits, got " +
                 std::to_string(text.size())};
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error{"invalid hex digit"};
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return {};
}

Result<std::vector<std::uint8_t>> from_hex(std::string_view text, bool allow_prefix) {
  text = strip(text, allow_prefix);
  if (text.size() % 2 != 0) return Error{"odd number of hex digits"};
  std::vector<std::uint8_t> out(text.size() / 2);
  // Passes false because the prefix is already gone; with true, "0x0x12" would lose two.
  auto r = from_hex_into(text, out, false);
  if (!r) return std::move(r).take_error();
  return out;
}

}  // namespace base
