/*
 * Converts the chain's hex text to bytes, integers and decimal text and back to hex, and checks
 * that bytes are UTF-8. The functions share no state. strip_0x returns a view into its argument,
 * so the caller's text must outlive the result; decode_hex expects the prefix to be gone already,
 * while quantity_to_decimal strips it itself.
 */
#include "src/network/registry/hex_text.h"

#include <cctype>

#include "libs/base/hex.h"

namespace tallowmar::network::registry {

std::string_view strip_0x(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  return text;
}

base::Result<std::vector<std::uint8_t>> decode_hex(std::string_view digits) {
  if (digits.size() % 2 != 0)
    return base::Error{"odd number of digits (" + std::to_string(digits.size()) + ")"};
  auto bytes = base::from_hex(digits);
  if (bytes) return std::move(bytes).value();
  // Only on failure: say which character is wrong and where.
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // isxdigit is undefined for negative values, so the character is taken as unsigned. A byte
    // outside printable ASCII is then shown in escaped form, such as \xff.
    auto c = static_cast<unsigned char>(digits[i]);
    if (std::isxdigit(c)) continue;
    std::string shown = (c >= 0x20 && c < 0x7f) ? std::string(1, static_cast<char>(c))
                                                : "\\x" + encode_hex(std::span(&c, 1));
    return base::Error{"invalid character '" + shown + "' at position " + std::to_string(i)};
  }
  // Reached only if from_hex refused text in which each character passes isxdigit; its own message
  // is then passed on.
  return base::Error{bytes.error()};
}

std::string encode_hex(std::span<const std::uint8_t> bytes) { return base::to_hex(bytes); }

std::optional<std::string> quantity_to_decimal(std::string_view quantity) {
  std::string_view digits = strip_0x(quantity);
  if (digits.empty()) return std::nullopt;
  // Base-10^9 limbs, least significant first; 256-bit amounts need nine of them.
  std::vector<std::uint32_t> limbs{0};
  for (char ch : digits) {
    int v = 0;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    else return std::nullopt;
    std::uint64_t carry = static_cast<std::uint64_t>(v);
    // Multiplies the whole number by 16 and adds the digit. A limb stays below 10^9, so x is below
    // 16 * 10^9, which fits 64 bits and leaves a carry of at most 15.
    for (auto& limb : limbs) {
      const std::uint64_t x = static_cast<std::uint64_t>(limb) * 16 + carry;
      limb = static_cast<std::uint32_t>(x % 1'000'000'000);
      carry = x / 1'000'000'000;
    }
    // The number gains a limb when the top one overflows: 0x3b9aca0 is 62500000, and one more 0
    // digit makes 1000000000, stored as limbs {0, 1}.
    if (carry) limbs.push_back(static_cast<std::uint32_t>(carry));
  }
  std::string out = std::to_string(limbs.back());
  // Lower limbs need their leading zeros back, or {0, 1} would print as "10" instead of
  // "1000000000".
  for (auto it = limbs.rbegin() + 1; it != limbs.rend(); ++it) {
    std::string part = std::to_string(*it);
    out += std::string(9 - part.size(), '0') + part;
  }
  return out;
}

std::optional<std::size_t> first_invalid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint8_t c = s[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return i;
    }
    // The last continuation byte sits at i + n, so a sequence cut off by the end of the input is
    // reported at its lead byte. For E2 82 AC, n is 2 and cp grows from 0x2 through 0x82 to
    // 0x20AC.
    if (i + n >= s.size()) return i;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return i;
      cp = cp << 6 | (s[i + k] & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return i;
    i += n + 1;
  }
  return std::nullopt;
}

std::uint64_t read_be_u64(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = v << 8 | bytes[at + i];
  return v;
}

}  // namespace tallowmar::network::registry
