/*
 * Paints one frame of the dashboard from a read-only state object, and keeps nothing of its own
 * between calls. `render` cuts the frame into five horizontal bands and hands each to a drawing
 * function, which usually draws a bordered block first and then writes text lines into the inner
 * rectangle it gets back. The overlay for the current focus is painted last, because it has to
 * cover the bands already drawn. The command row also yields the cursor position, which `render`
 * limits to the frame before returning it.
 */
#include "src/tui/ui.h"

#include <array>

#include "src/api/rest/version.h"

namespace tallowmar::tui::ui {
namespace {

using term::CellStyle;
using term::Color;
using term::Constraint;
using term::Line;
using term::Rect;
using term::Span;

constexpr CellStyle kNone{};
CellStyle fg(Color c, bool bold = false) { return {c, bold}; }

Color line_colour(app::LineStyle s) {
  switch (s) {
    case app::LineStyle::Normal: return Color::White;
    case app::LineStyle::Highlight: return Color::Yellow;
    case app::LineStyle::Muted: return Color::DarkGray;
    case app::LineStyle::Success: return Color::Green;
    case app::LineStyle::Error: return Color::Red;
  }
  // Reached only by a value outside the listed enumerators; such a line is drawn as normal text.
  return Color::White;
}

// Lengths are counted in UTF-32 units, not bytes, so a multi-byte character is not split. The
// three dots come on top of `head` and `tail`: with 16, 8 and 6, a 42-character address becomes 8
// + 3 + 6 = 17 characters, while one of 16 comes back whole. Keep `tail` no larger than `limit`,
// or `u.size() - tail` can wrap and make `substr` throw.
std::string cut_middle(const std::string& s, std::size_t limit, std::size_t head, std::size_t tail) {
  const std::u32string u = app::to_u32(s);
  if (u.size() <= limit) return s;
  return app::to_utf8(u.substr(0, head)) + "..." + app::to_utf8(u.substr(u.size() - tail));
}

void header(term::Buffer& f, Rect r, const app::TuiApp& a) {
  const std::array<term::Title, 1> titles{term::Title{
      Line{{" ", fg(Color::DarkGray)},
           {a.network_name + " (" + std::to_string(a.chain_id) + ")", fg(Color::Yellow)},
           {" ", fg(Color::DarkGray)}},
      term::TitlePlace::BottomRight}};
  const Rect in = term::draw_block(f, r, term::All, fg(Color::Cyan, true), titles);
  const bool online = a.connected_peers > 0;
  // The second and fourth frames are the same, so the dot swells and shrinks evenly as `pulse`
  // grows: a pulse of 5 gives 5 % 4 = 1, the ringed dot. Offline, the animation is bypassed and a
  // hollow dot stays put.
  static constexpr const char* kDots[] = {"●", "◉", "○", "◉"};
  // Peers alone do not make the agent reachable: one missing from the registry says so instead.
  std::pair<const char*, Color> status{online ? " Online" : " Offline", online ? Color::Green : Color::Red};
  // Registration replaces only the status word and its colour. The dot and the peer count still
  // follow `online`, so an agent with three peers and a failed registration shows a green dot
  // beside red text. A registered agent keeps the Online or Offline word.
  if (a.registration) {
    using State = api::rest::AgentRegistration::State;
    if (a.registration->state == State::Failed) status = {" Registration failed", Color::Red};
    else if (a.registration->state == State::Skipped) status = {" Not registered", Color::Yellow};
    else if (a.registration->state == State::Registering) status = {" Registering", Color::Yellow};
  }
  Line l{{" Tallowmar ", fg(Color::Cyan, true)},
         {std::string{"Agent v"} + api::rest::kAgentVersion, fg(Color::DarkGray)},
         {"  ", kNone},
         {online ? kDots[a.pulse % 4] : "○", fg(online ? Color::Green : Color::Red, true)},
         {status.first, fg(status.second, true)},
         {"  ", kNone},
         {std::to_string(a.connected_peers) + " peers", fg(online ? Color::Green : Color::Red)},
         {"  ", kNone},
         {std::to_string(a.wallets_serving) + " wallets", fg(Color::White)}};
  // The badges are appended after the fixed spans, so they extend the line to the right without
  // shifting what stands before them. The upgrade badge carries a count; the paused one only tells
  // that the list is not empty.
  if (!a.upgrade_alerts.empty()) {
    l.push_back({"  ", kNone});
    l.push_back({"[UPGRADE PROPOSED: " + std::to_string(a.upgrade_alerts.size()) + "]", fg(Color::Red, true)});
  }
  if (!a.paused_contracts.empty()) {
    l.push_back({"  ", kNone});
    l.push_back({"[PAUSED]", fg(Color::Red, true)});
  }
  if (a.update_notice) {
    l.push_back({"  ", kNone});
    l.push_back({"[UPDATE]", fg(Color::Yellow, true)});
  }
  term::draw_line(f, in, l);
}

void figures(term::Buffer& f, Rect r, const app::TuiApp& a) {
  const std::array<Constraint, 2> halves{Constraint{Constraint::Percentage, 50}, Constraint{Constraint::Percentage, 50}};
  const auto cols = term::split(r, term::Direction::Horizontal, halves);
  // The left block has no right border and the right block no left one, so the halves read as a
  // single box. Neither draws a top edge, since the header's box ends directly above.
  const Rect left = term::draw_block(f, cols[0], term::Left | term::Bottom, fg(Color::DarkGray));
  const Rect right = term::draw_block(f, cols[1], term::Right | term::Bottom, fg(Color::DarkGray));
  // Labels are padded by hand to eleven characters so that the values start in the same column; a
  // new label needs the same width.
  auto row = [&](Rect in, std::uint16_t i, const char* label, const std::string& value, Color c) {
    term::draw_line(f, in, Line{{label, fg(Color::Gray)}, {value, fg(c)}}, i);
  };
  row(left, 0, "  Wallet   ", cut_middle(a.wallet_address, 16, 8, 6), Color::White);
  row(left, 1, "  Balance  ", a.balance_text, Color::Yellow);
  row(left, 2, "  Earned   ", a.earned_text, Color::Green);
  row(left, 3, "  Uptime   ", a.uptime_text, Color::White);
  row(right, 0, "  Peer ID  ", cut_middle(a.peer_id, 20, 10, 6), Color::White);
  row(right, 1, "  DKG      ", std::to_string(a.active_dkg_sessions) + " active", Color::White);
  row(right, 2, "  Signing  ", std::to_string(a.active_signing_sessions) + " active", Color::White);
  row(right, 3, "  API      ", "http://localhost:" + std::to_string(a.api_port), Color::DarkGray);
  // Uses row 4, the one below the four rows of figures. `render` asks for six rows for this band
  // and the bottom border takes one, which leaves rows 0 to 4, so another row would need a taller
  // band there.
  if (a.registration) {
    // Across both halves: the reason is the part worth reading.
    using State = api::rest::AgentRegistration::State;
    const State st = a.registration->state;
    // Skipped and Registering share yellow, as does any state other than Failed and Registered.
    const Color c = st == State::Failed ? Color::Red : st == State::Registered ? Color::Green : Color::Yellow;
    // The width runs from the left block's inner edge to the right block's inner edge. With left.x
    // = 1, right.x = 40 and right.w = 39 it is 40 + 39 - 1 = 78. The cast is needed because the
    // arithmetic is done in `int`, which braces refuse to narrow.
    const Rect both{left.x, left.y, static_cast<std::uint16_t>(right.x + right.w - left.x), left.h};
    row(both, 4, "  Registry ", app::registration_text(a.registration), c);
  }
}

// Kinds are matched exactly, case included, and an unknown one falls to the grey dash instead of
// being dropped. Fees and withdrawals share a symbol and differ only in colour.
std::pair<const char*, Color> marker(const std::string& kind) {
  if (kind == "sign") return {"[ok]", Color::Green};
  if (kind == "fee") return {"[$]", Color::Yellow};
  if (kind == "withdraw") return {"[$]", Color::Green};
  if (kind == "info") return {"[i]", Color::Gray};
  if (kind == "error") return {"[!]", Color::Red};
  if (kind == "wallet") return {"[w]", Color::Green};
  if (kind == "heartbeat") return {"[~]", Color::DarkGray};
  if (kind == "dkg") return {"[+]", Color::Cyan};
  if (kind == "peer") return {"[>]", Color::Cyan};
  return {"[-]", Color::DarkGray};
}

void activity(term::Buffer& f, Rect r, const app::TuiApp& a) {
  const std::array<term::Title, 1> titles{term::Title{Line{{" Activity ", fg(Color::Cyan, true)}}}};
  const Rect in = term::draw_block(f, r, term::Top, fg(Color::DarkGray), titles);
  std::uint16_t i = 0;
  // Walks the list backwards, so its last entry takes the top row, and stops when the panel is
  // full. With ten entries and five rows, entries 9 down to 5 are shown.
  for (auto it = a.activity.rbegin(); it != a.activity.rend() && i < in.h; ++it, ++i) {
    auto [m, c] = marker(it->kind);
    term::draw_line(f, in,
                    Line{{"  " + it->time + "  ", fg(Color::DarkGray)}, {m, fg(c)}, {"  ", kNone},
                         {it->message, fg(Color::White)}},
                    i);
  }
}

CursorPos command_row(term::Buffer& f, Rect r, const app::TuiApp& a) {
  const std::array<term::Title, 1> titles{term::Title{Line{{" Command ", fg(Color::Cyan, true)}}}};
  const Rect in = term::draw_block(f, r, term::All, fg(Color::Cyan), titles);
  Line l{{"  > ", fg(Color::Yellow)}};
  // The placeholder is display only: the cursor is computed from `a.cursor`, not from the text
  // drawn, so the hint's length does not push it along.
  if (a.input.empty()) l.push_back({"Type /help for commands", fg(Color::DarkGray)});
  else l.push_back({a.input_text(), fg(Color::White)});
  term::draw_line(f, in, l);
  // Measured from the outer rectangle: one column of border plus four for the prompt makes 5, and
  // one row of border makes 1. With r.x = 0 and the cursor at 3, the column is 8. Changing the
  // prompt's width means changing the 5.
  return {static_cast<std::uint16_t>(r.x + 5 + a.cursor), static_cast<std::uint16_t>(r.y + 1)};
}

void hints(term::Buffer& f, Rect r) {
  Line l{{"  /help", fg(Color::Yellow)}};
  for (const char* h : {"  /wallet", "  /receive", "  /stats", "  /peers", "  /keys", "  /withdraw", "  /quit"})
    l.push_back({h, fg(Color::DarkGray)});
  l.push_back({"    ", kNone});
  l.push_back({"Tab", fg(Color::Gray, true)});
  l.push_back({" autocomplete  ", fg(Color::DarkGray)});
  l.push_back({"Ctrl+C", fg(Color::Gray, true)});
  l.push_back({" quit", fg(Color::DarkGray)});
  term::draw_line(f, r, l);
}

Rect overlay(term::Buffer& f, Rect r, CellStyle border, Line title, std::span<const term::Title> extra = {}) {
  // Clearing comes first because the bands below are already painted, and their text would show
  // through in cells the overlay leaves untouched.
  f.clear(r);
  std::vector<term::Title> titles{term::Title{std::move(title)}};
  titles.insert(titles.end(), extra.begin(), extra.end());
  return term::draw_block(f, r, term::All, border, titles);
}

// A QR row: four spaces, then only "█" and spaces.
bool is_qr_line(const app::CommandLine& l) {
  std::string_view t = l.text;
  if (t.size() <= 4 || t.substr(0, 4) != "    ") return false;
  t.remove_prefix(4);
  // A row must hold at least one block to count, so a line of spaces alone is not taken for part
  // of a code.
  bool dark = false;
  while (!t.empty()) {
    if (t.front() == ' ') {
      t.remove_prefix(1);
    } else if (t.substr(0, 3) == "█") {
      dark = true;
      // The block character is three bytes in UTF-8, so one step must drop all three. `substr`
      // shortens itself near the end of the text, so a truncated tail fails the comparison and the
      // line is rejected.
      t.remove_prefix(3);
    } else {
      return false;
    }
  }
  return dark;
}

// Goes over the lines twice: first to find the last code row and the widest one, then to draw. The
// decision has to be made before the first row is painted, because the code is shown whole or not
// at all.
void result_overlay(term::Buffer& f, Rect area, const app::CommandResult& res) {
  const Rect r = centered_rect(70, 70, area);
  const std::array<term::Title, 1> bottom{
      term::Title{Line{{" Esc to close ", fg(Color::DarkGray)}}, term::TitlePlace::BottomCenter}};
  const Rect in = overlay(f, r, fg(Color::Cyan, true), Line{{" " + res.title + " ", fg(Color::Cyan, true)}}, bottom);
  // A QR code cut at an edge would scan wrongly or not at all: when its rows do not fit, one line
  // says so instead.
  std::size_t last_qr = 0, qr_width = 0;
  bool has_qr = false;
  for (std::size_t i = 0; i < res.lines.size(); ++i)
    if (is_qr_line(res.lines[i])) has_qr = true, last_qr = i, qr_width = std::max(qr_width, term::display_width(res.lines[i].text));
  // Each line takes one row while the code is shown, so a line's index is also its row: a last
  // code row at index 20 needs an inner height of at least 21. Width is compared in display cells,
  // since a block's three bytes would overstate it.
  const bool qr_fits = !has_qr || (last_qr < in.h && qr_width <= in.w);
  std::uint16_t row = 0;
  bool qr_noted = false;
  for (const auto& l : res.lines) {
    if (row >= in.h) break;
    if (!qr_fits && is_qr_line(l)) {
      // Further code rows are skipped without advancing `row`, so the text after the code moves up
      // and has a better chance of fitting.
      if (qr_noted) continue;
      qr_noted = true;
      term::draw_line(f, in, Line{{kEnlargeForQr, fg(Color::DarkGray)}}, row++);
      continue;
    }
    term::draw_line(f, in, Line{{l.text, fg(line_colour(l.style))}}, row++);
  }
}

}  // namespace

// Percentages above 100 are capped first, which keeps the margins from going negative. A width of
// 70 leaves (100 - 70) / 2 = 15 percent on each side. The division drops the remainder: a height
// of 25 gives margins of 37, so the three parts add up to 99.
Rect centered_rect(std::uint16_t px, std::uint16_t py, Rect area) {
  px = std::min<std::uint16_t>(px, 100);
  py = std::min<std::uint16_t>(py, 100);
  const std::array<Constraint, 3> rows{Constraint{Constraint::Percentage, static_cast<std::uint16_t>((100 - py) / 2)},
                                       Constraint{Constraint::Percentage, py},
                                       Constraint{Constraint::Percentage, static_cast<std::uint16_t>((100 - py) / 2)}};
  const auto v = term::split(area, term::Direction::Vertical, rows);
  const std::array<Constraint, 3> cols{Constraint{Constraint::Percentage, static_cast<std::uint16_t>((100 - px) / 2)},
                                       Constraint{Constraint::Percentage, px},
                                       Constraint{Constraint::Percentage, static_cast<std::uint16_t>((100 - px) / 2)}};
  return term::split(v[1], term::Direction::Horizontal, cols)[1];
}

CursorPos render(term::Buffer& f, const app::TuiApp& a) {
  const Rect area = f.area();
  // The fixed bands take 3 + 6 + 3 + 1 = 13 rows and the activity list asks for at least 6, so the
  // full layout needs 19.
  const std::array<Constraint, 5> rows{Constraint{Constraint::Length, 3}, Constraint{Constraint::Length, 6},
                                       Constraint{Constraint::Min, 6}, Constraint{Constraint::Length, 3},
                                       Constraint{Constraint::Length, 1}};
  const auto r = term::split(area, term::Direction::Vertical, rows);
  header(f, r[0], a);
  figures(f, r[1], a);
  activity(f, r[2], a);
  CursorPos cursor{};
  if (!r[3].empty()) cursor = command_row(f, r[3], a);
  hints(f, r[4]);

  // `focus` holds one alternative at a time, so at most one overlay appears; any alternative not
  // tested here leaves the bands uncovered.
  if (const auto* s = std::get_if<app::focus::ShowResult>(&a.focus)) {
    result_overlay(f, area, s->result);
  } else if (std::holds_alternative<app::focus::ConfirmQuit>(a.focus)) {
    const Rect in = overlay(f, centered_rect(40, 20, area), fg(Color::Red), Line{{" Quit ", fg(Color::Red)}});
    term::draw_line(f, in, Line{{"  Shut down Tallowmar Agent?", fg(Color::White)}}, 1);
    term::draw_line(f, in,
                    Line{{"  Press ", fg(Color::DarkGray)}, {"Ctrl+C", fg(Color::Red, true)},
                         {" again or ", fg(Color::DarkGray)}, {"Enter", fg(Color::Red, true)},
                         {" to confirm", fg(Color::DarkGray)}},
                    3);
    term::draw_line(f, in, Line{{"  Press Esc to cancel", fg(Color::DarkGray)}}, 4);
  } else if (std::holds_alternative<app::focus::ConfirmReveal>(a.focus)) {
    // Draws the question only; the key itself is not read in this branch.
    const Rect in = overlay(f, centered_rect(50, 25, area), fg(Color::Yellow),
                            Line{{" Reveal Private Key ", fg(Color::Yellow)}});
    term::draw_line(f, in, Line{{"  Your private key controls all funds.", fg(Color::White)}}, 1);
    term::draw_line(f, in, Line{{"  Never share it with anyone.", fg(Color::Red)}}, 2);
    term::draw_line(f, in,
                    Line{{"  Press ", fg(Color::DarkGray)}, {"Enter", fg(Color::Yellow, true)},
                         {" to reveal", fg(Color::DarkGray)}},
                    4);
    term::draw_line(f, in, Line{{"  Press Esc to cancel", fg(Color::DarkGray)}}, 5);
  }
  // Never outside the frame, whatever its size.
  if (area.w == 0 || area.h == 0) return {};
  // The check for an empty frame must stay ahead of this: a width of 0 would give -1, which the
  // cast turns into 65535. In a frame 80 wide, a cursor at 95 ends up at 79.
  cursor.x = std::min<std::uint16_t>(cursor.x, static_cast<std::uint16_t>(area.w - 1));
  cursor.y = std::min<std::uint16_t>(cursor.y, static_cast<std::uint16_t>(area.h - 1));
  return cursor;
}

}  // namespace tallowmar::tui::ui
