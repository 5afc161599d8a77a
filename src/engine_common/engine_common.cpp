/*
 * Small helpers for time, record ids, 128-bit amounts and text. An id is the FNV-1a hash of its
 * seed written in hex behind a prefix, so equal inputs give equal ids. Characters are tested by
 * byte range, which keeps the results independent of the locale.
 */
#include "src/engine_common/engine_common.h"

#include <chrono>

namespace tallowmar::engines {

Clock system_clock() {
  return [] {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
}

std::uint64_t unix_seconds(const Clock& clock) {
  const std::int64_t now = clock();
  // Without the check, -5 would convert to a huge unsigned time.
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

std::uint64_t fnv1a64(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    // The XOR comes before the multiplication; the other order is FNV-1, with different ids.
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string engine_id(std::string_view prefix, std::string_view seed) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t h = fnv1a64(seed);
  char digits[16];
  int n = 0;
  // Runs at least once, so a hash of 0 still yields one digit. Digits come out lowest first and
  // are appended in reverse.
  do {
    digits[n++] = kHex[h & 0xF];
    h >>= 4;
  } while (h != 0);
  std::string out(prefix);
  while (n > 0) out.push_back(digits[--n]);
  return out;
}

std::optional<u128> parse_u128(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr u128 kMax = ~u128{0};
  u128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, as u128 would wrap silently. For 2^128 the last digit is 6 and the
    // value so far exceeds (kMax - 6) / 10 by one.
    if (value > (kMax - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::string to_decimal(u128 value) {
  if (value == 0) return "0";
  std::string out;
  while (value != 0) {
    out.push_back(static_cast<char>('0' + static_cast<unsigned>(value % 10)));
    value /= 10;
  }
  return {out.rbegin(), out.rend()};
}

std::string lower_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      // The sign takes three bytes; the loop's own step skips the third.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string log_safe(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Makes bytes from 0x80 up positive, so UTF-8 text is not mistaken for control characters.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace tallowmar::engines
