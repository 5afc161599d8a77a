// Deeply nested JSON texts, for the tests of every reader's depth bound (json_bounds.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::testing {

enum class Nesting { kArrays, kObjects };

// `depth` arrays `[…]` or objects `{"a":…}` one inside the other, the innermost holding `inner` (a
// JSON value), or nothing when `inner` is empty: nested_json(2, kArrays) is "[[]]".
inline std::string nested_json(std::size_t depth, Nesting kind, std::string_view inner = {}) {
  if (depth == 0) return std::string(inner);
  const bool arrays = kind == Nesting::kArrays;
  const std::string_view open = arrays ? "[" : "{\"a\":", close = arrays ? "]" : "}";
  const std::size_t wrapped = inner.empty() && !arrays ? depth - 1 : depth;
  std::string out;
  out.reserve(wrapped * (open.size() + close.size()) + inner.size() + 2);
  for (std::size_t i = 0; i < wrapped; ++i) out += open;
  out += wrapped == depth ? inner : std::string_view("{}");
  for (std::size_t i = 0; i < wrapped; ++i) out += close;
  return out;
}

// The depths a reader's test runs through: each side of the bound, in arrays and in objects, and
// 200 kB of each (what once overflowed the stack).
struct DepthCase {
  std::size_t depth;
  Nesting kind;
  bool refused;
};
inline constexpr DepthCase kDepthCases[] = {
    {64, Nesting::kArrays, false},  {65, Nesting::kArrays, true},    {64, Nesting::kObjects, false},
    {65, Nesting::kObjects, true},  {100'000, Nesting::kArrays, true}, {33'000, Nesting::kObjects, true},
};
inline std::string describe(const DepthCase& c) {
  return std::to_string(c.depth) + (c.kind == Nesting::kArrays ? " arrays" : " objects") + " deep";
}

}  // namespace base::testing
