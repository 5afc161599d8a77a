// The agent's version text: /health reports it, `tallowmar-agent version` prints it and the
// dashboard shows it. Kept apart so the terminal UI and the command line share it without either
// including the other.
#pragma once

namespace tallowmar::api::rest {

inline constexpr const char* kAgentVersion = "2.4.4";

}  // namespace tallowmar::api::rest
