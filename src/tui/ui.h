// The dashboard's screen: header, figures, activity, command line, key hints, and the overlay of
// the current focus, drawn from the dashboard state into a cell buffer.
#pragma once

#include <cstdint>

#include "libs/term/screen.h"
#include "src/tui/state.h"

namespace tallowmar::tui::ui {

struct CursorPos {
  std::uint16_t x = 0, y = 0;
};

// Draws everything into `frame` (already cleared) and returns where the cursor goes.
CursorPos render(term::Buffer& frame, const app::TuiApp& app);

term::Rect centered_rect(std::uint16_t percent_x, std::uint16_t percent_y, term::Rect area);

// Overlay lines that do not fit: one muted line in place of the whole QR code.
inline constexpr const char* kEnlargeForQr = "  (enlarge the terminal to show the QR code)";

}  // namespace tallowmar::tui::ui
