#include "src/crypto/hex_text.h"

namespace tallowmar::crypto {
namespace {
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
std::string quote_char(char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\0': return "'\\0'";
    default: break;
  }
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u >= 0x7f) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s = "'\\u{";
    if (u >= 16) s += kDigits[u >> 4];
    s += kDigits[u & 15];
    return s + "}'";
  }
  return std::string{"'"} + c + "'";
}
}  // namespace

base::Result<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return base::Error{"Odd number of digits"};
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    if (hi < 0) return base::Error{"Invalid character " + quote_char(text[i]) + " at position " + std::to_string(i)};
    const int lo = nibble(text[i + 1]);
    if (lo < 0)
      return base::Error{"Invalid character " + quote_char(text[i + 1]) + " at position " + std::to_string(i + 1)};
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace tallowmar::crypto
