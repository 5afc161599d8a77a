// Outside text (peer ids, multiaddrs, wallet ids, URLs, query values) made safe for one log line.
//
// Control characters and backslashes are escaped so a value can neither forge a second log line
// nor send escape sequences to the operator's terminal, and the text is cut at `max_bytes` on a
// UTF-8 character boundary (an ellipsis marks the cut).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr std::size_t kLogTextMaxBytes = 256;

std::string log_safe(std::string_view text, std::size_t max_bytes = kLogTextMaxBytes);

}  // namespace base
