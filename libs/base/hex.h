// Lower-case hex, the form every byte field takes in this system's JSON and files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace base {

std::string to_hex(std::span<const std::uint8_t> bytes);
// Accepts upper- and lower-case digits; an optional "0x" prefix only when allow_prefix is set.
Result<std::vector<std::uint8_t>> from_hex(std::string_view text, bool allow_prefix = false);
// Same, into a fixed-size buffer; the length must match exactly.
Result<void> from_hex_into(std::string_view text, std::span<std::uint8_t> out, bool allow_prefix = false);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace base
