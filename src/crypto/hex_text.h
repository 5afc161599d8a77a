// Hex decoding with the error texts operators see in this system's messages: "Odd number of digits"
// and "Invalid character 'X' at position 1" (zero-based position). Length is checked before the
// characters, so "0X" + 64 digits reports the 'X'.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace tallowmar::crypto {

base::Result<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// Removes one leading "0x" (lower-case x only) when the text has at least two characters.
inline std::string_view strip_0x(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') text.remove_prefix(2);
  return text;
}

}  // namespace tallowmar::crypto
