/*
 * Shortens over-long text first and then copies it byte by byte, escaping as it goes, so the limit
 * counts input bytes and the escapes and ellipsis can make the result longer than max_bytes.
 */
#include "libs/base/log_text.h"

namespace base {

std::string log_safe(std::string_view text, std::size_t max_bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool cut = text.size() > max_bytes;
  if (cut) {
    // Cut on a character boundary: never inside a UTF-8 sequence.
    std::size_t n = max_bytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80) --n;
    text = text.substr(0, n);
  }
  std::string out;
  out.reserve(text.size() + (cut ? 3 : 0));
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f && c != '\\') {
      out.push_back(ch);
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // The remaining control bytes become two hex digits, so 0x1b is written as \x1b; bytes from
      // 0x80 up were already copied as they are.
      default:
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  if (cut) out += "…";
  return out;
}

}  // namespace base
