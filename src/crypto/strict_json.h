// Reading JSON from key files and key records.
//
// nlohmann's DOM parser silently keeps the last of two equal keys, so a file or record that names a
// member twice would be read as something its writer never wrote. parse_strict() refuses any object
// that repeats a key, at any depth, nesting deeper than 64 levels, and anything but whitespace around
// the one value. Its messages give positions (byte offset, line, column) but never quote the input:
// that input may be a key.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/result.h"

namespace tallowmar::crypto::json {

base::Result<nlohmann::json> parse_strict(std::string_view text);

// "line L column C" of the end of the text: where a reader notices a missing member.
std::string end_position(std::string_view text);

// Typed member access with messages that name the member: missing field `salt`, invalid type for
// `threshold`: expected u16. `where` is appended (" at line L column C") when not empty.
base::Result<std::string> get_string(const nlohmann::json& obj, const char* key, const std::string& where = {});
base::Result<std::optional<std::string>> get_optional_string(const nlohmann::json& obj, const char* key);
base::Result<std::uint64_t> get_unsigned(const nlohmann::json& obj, const char* key, std::uint64_t max,
                                         const std::string& where = {});
base::Result<std::optional<std::uint64_t>> get_optional_unsigned(const nlohmann::json& obj, const char* key,
                                                                 std::uint64_t max);

}  // namespace tallowmar::crypto::json
