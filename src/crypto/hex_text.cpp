/*
 * Checks hex text in full before handing it to the base decoder, so that errors carry this
 * system's wording and the position of the first bad character.
 */
#include "src/crypto/hex_text.h"

#include "libs/base/hex.h"

namespace tallowmar::crypto {
namespace {
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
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
  // Plain char may be signed; without the cast, bytes above 0x7f could turn negative and index
  // kDigits wrongly.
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
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!is_hex_digit(text[i])) return base::Error{"Invalid character " + quote_char(text[i]) + " at position " + std::to_string(i)};
  return base::from_hex(text);  // every digit checked above: it cannot fail now
}

}  // namespace tallowmar::crypto
