// The maintenance managers' log target, and how outside text enters their lines.
#pragma once

#include <spdlog/spdlog.h>

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/log_target.h"
#include "libs/base/log_text.h"

namespace tallowmar::maintenance {

inline spdlog::logger* log() { return base::log_target<"tallowmar_agent">(); }

// Wallet and peer ids come from outside: escaped, so a value can neither forge a log line nor
// drive the operator's terminal.
inline std::string safe(std::string_view text) { return base::log_safe(text); }

// ["a", "b"]: how log lines show member lists.
inline std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"' + safe(items[i]) + '"';
  }
  return out + "]";
}

// The first 20 bytes of a peer id, as the "not coordinator" lines show it.
inline std::string short_id(const std::string& peer_id) { return safe(peer_id.substr(0, 20)); }

}  // namespace tallowmar::maintenance
