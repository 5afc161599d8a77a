// Hexadecimal text as the chain side writes it.
//
// JSON-RPC results, call data and addresses are "0x"-prefixed hex. The agent writes lower case and
// reads either case. Some nodes and hand-written configuration double the prefix, so every reader
// here removes every leading "0x", not just one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace tallowmar::network::registry {

// Removes every leading "0x" (a doubled prefix loses both).
std::string_view strip_0x(std::string_view text);

// Decodes hex digits (either case) without any prefix handling. Errors describe the fault and
// where it is, e.g. "odd number of digits (129)" or "invalid character 'z' at position 4".
base::Result<std::vector<std::uint8_t>> decode_hex(std::string_view digits);

// Lower-case hex of the bytes, no prefix.
std::string encode_hex(std::span<const std::uint8_t> bytes);

// Position of the first byte that does not start a well-formed UTF-8 sequence, or nothing.
std::optional<std::size_t> first_invalid_utf8(std::span<const std::uint8_t> bytes);

// A hex quantity ("0x1b48eb57e000") as decimal text ("30000000000000"), any width; nothing for
// an empty or non-hex quantity.
std::optional<std::string> quantity_to_decimal(std::string_view quantity);

// Big-endian unsigned 64-bit value of bytes [at, at+8); the caller checks the bounds.
std::uint64_t read_be_u64(std::span<const std::uint8_t> bytes, std::size_t at);

}  // namespace tallowmar::network::registry
