// What the cross-chain engines share: their clock, their short record ids and 128-bit amounts.
//
// The engines are plain bookkeeping objects: no I/O, no threads of their own. Time comes from an
// injected clock so their tests are deterministic; the clock may read before 1970 (a badly set
// machine), which every engine records as 0.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tallowmar::engines {

using u128 = unsigned __int128;

// Signed Unix seconds, so a clock before the epoch can be told apart.
using Clock = std::function<std::int64_t()>;
Clock system_clock();
// The clock's reading in whole seconds, 0 before the epoch.
std::uint64_t unix_seconds(const Clock& clock);

// 64-bit FNV-1a over the text's bytes.
std::uint64_t fnv1a64(std::string_view text);
// prefix + lower-case hex of fnv1a64(seed), without leading zeros ("ua-6581a8b92509539").
std::string engine_id(std::string_view prefix, std::string_view seed);

// The seed varied ("#1", "#2", ...) until `taken` says no: a same-second repeat of the same inputs
// gets an id of its own instead of replacing the stored record.
template <typename Taken>
std::string fresh_engine_id(std::string_view prefix, const std::string& seed, Taken&& taken) {
  std::string id = engine_id(prefix, seed);
  for (unsigned n = 1; taken(id); ++n) id = engine_id(prefix, seed + "#" + std::to_string(n));
  return id;
}

// An unsigned decimal: an optional "+", then one or more digits, nothing else, at most 2^128 - 1.
std::optional<u128> parse_u128(std::string_view text);
// Canonical decimal: no sign, no leading zeros.
std::string to_decimal(u128 value);

// Lower-cases a chain name for matching against ASCII names. Full Unicode lower-casing maps exactly
// one non-ASCII character onto an ASCII letter, U+212A KELVIN SIGN -> "k"; every other non-ASCII
// character stays non-ASCII, so keeping it as it is gives the same match.
std::string lower_name(std::string_view name);

// Record texts that come from callers go into log lines: control characters are shown escaped.
std::string log_safe(std::string_view text);

}  // namespace tallowmar::engines
