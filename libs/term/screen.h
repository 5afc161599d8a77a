// A small full-screen toolkit: a grid of styled cells, a layout splitter, bordered blocks with
// titles, one-line paragraphs of spans, and a renderer that writes only the cells that changed.
//
// Text from outside is cleaned where it is drawn: control characters (C0, C1, DEL, ESC) and
// invalid UTF-8 become U+FFFD, so a wallet id or an error text can never move the cursor, set the
// window title or shift a border. Wide characters take two cells; zero-width ones are replaced.
// Nothing wraps: text is cut at the right edge of its area.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace term {

// The 16-colour palette entries the dashboard uses. Gray is normal white (SGR 37), DarkGray
// bright black (90), White bright white (97).
enum class Color : std::uint8_t { Default, Red, Green, Yellow, Cyan, Gray, DarkGray, White };

struct CellStyle {
  Color fg = Color::Default;
  bool bold = false;
  friend bool operator==(const CellStyle&, const CellStyle&) = default;
};

struct Cell {
  char32_t ch = U' ';
  CellStyle style;
  bool continuation = false;  // the right half of a wide character
  friend bool operator==(const Cell&, const Cell&) = default;
};

struct Rect {
  std::uint16_t x = 0, y = 0, w = 0, h = 0;
  std::uint16_t right() const { return static_cast<std::uint16_t>(x + w); }
  std::uint16_t bottom() const { return static_cast<std::uint16_t>(y + h); }
  bool empty() const { return w == 0 || h == 0; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Decodes UTF-8, replacing what must never reach the terminal. Each result is one display cell
// or two (wide).
struct Glyph {
  char32_t ch;
  std::uint8_t width;
};
std::vector<Glyph> clean_glyphs(std::string_view utf8);
// The cleaned text as UTF-8 (for places that print lines rather than cells).
std::string clean_text(std::string_view utf8);
// UTF-8 to code points (an invalid byte becomes U+FFFD) and back; no cleaning.
std::u32string decode_utf8(std::string_view utf8);
std::string encode_utf8(std::u32string_view text);
// Display width of the cleaned text.
std::size_t display_width(std::string_view utf8);

class Buffer {
 public:
  Buffer() = default;
  Buffer(std::uint16_t w, std::uint16_t h);
  Rect area() const { return {0, 0, w_, h_}; }
  const Cell& at(std::uint16_t x, std::uint16_t y) const { return cells_[static_cast<std::size_t>(y) * w_ + x]; }
  Cell& at(std::uint16_t x, std::uint16_t y) { return cells_[static_cast<std::size_t>(y) * w_ + x]; }
  // Writes `text` from (x, y), never past `max_x` (exclusive); returns the column after it.
  std::uint16_t put(std::uint16_t x, std::uint16_t y, std::uint16_t max_x, std::string_view text, CellStyle style);
  void clear(Rect r);
  // Overwrites every cell with spaces (for wiping secrets out of a frame).
  void wipe();
  // Rows as plain text (wide characters once), for tests and screen dumps.
  std::string text() const;
  std::string row_text(std::uint16_t y) const;

 private:
  std::uint16_t w_ = 0, h_ = 0;
  std::vector<Cell> cells_;
};

struct Span {
  std::string text;
  CellStyle style;
};
using Line = std::vector<Span>;

// Draws one line of spans in `r`'s first row, cut at its right edge.
void draw_line(Buffer& buf, Rect r, const Line& line, std::uint16_t row = 0);

// Layout: each constraint takes its length from the area; the Min rows share what is left
// (at least their minimum). When the area is too small the rows are cut from the end.
struct Constraint {
  enum Kind : std::uint8_t { Length, Min, Percentage } kind;
  std::uint16_t value;
};
enum class Direction { Vertical, Horizontal };
std::vector<Rect> split(Rect area, Direction dir, std::span<const Constraint> constraints);

enum Borders : std::uint8_t { None = 0, Top = 1, Bottom = 2, Left = 4, Right = 8, All = 15 };
enum class TitlePlace { TopLeft, TopCenter, TopRight, BottomLeft, BottomCenter, BottomRight };
struct Title {
  Line line;
  TitlePlace place = TitlePlace::TopLeft;
};
// Draws the borders and titles; returns the inner area.
Rect draw_block(Buffer& buf, Rect r, std::uint8_t borders, CellStyle border, std::span<const Title> titles = {});

// The bytes that turn a terminal showing `prev` into one showing `next`, with the cursor left at
// (cursor_x, cursor_y). A size change repaints everything. Returns empty when nothing changed.
std::string render_diff(const Buffer& prev, const Buffer& next, std::uint16_t cursor_x, std::uint16_t cursor_y,
                        bool cursor_moved);

// Keys, decoded from the bytes a terminal sends. No mouse, focus or paste reports are asked for.
enum class KeyCode : std::uint8_t { Char, Enter, Tab, Backspace, Delete, Left, Right, Up, Down, Home, End, Esc, Other };
struct Key {
  KeyCode code = KeyCode::Other;
  char32_t ch = 0;
  bool ctrl = false;
  bool alt = false;
  friend bool operator==(const Key&, const Key&) = default;
};

class KeyDecoder {
 public:
  // Decodes what can be decoded; an incomplete sequence waits for more bytes.
  std::vector<Key> feed(std::string_view bytes);
  // True when bytes wait that may still be the start of a sequence (a lone ESC).
  bool pending() const { return !buf_.empty(); }
  // No more bytes came: a lone ESC is the Esc key, anything else is dropped.
  std::vector<Key> flush();

 private:
  std::string buf_;
};

}  // namespace term
