/*
 * Turns text and layout into a grid of cells, the grid into terminal bytes, and terminal bytes
 * back into keys. Buffer::put passes its text through clean_glyphs, and draw_line and draw_block
 * write through put, so cleaning and width rules live in one place. A wide character is one cell
 * followed by a continuation cell, a pairing that put maintains and render_diff relies on.
 * render_diff compares two frames, so the caller keeps the one now on the terminal. KeyDecoder
 * stands apart; its only state is the bytes not yet decoded.
 */
#include "libs/term/screen.h"

#include <algorithm>

namespace term {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// Zero-width and combining marks: replaced, since they would merge into the previous cell.
bool zero_width(char32_t c) {
  // The last range is the UTF-16 surrogates. next_code_point lets them through when they are
  // encoded as three bytes, so clean_glyphs depends on this test to replace them.
  return in(c, 0x0300, 0x036F) || in(c, 0x0483, 0x0489) || in(c, 0x0591, 0x05BD) || in(c, 0x0610, 0x061A) ||
         in(c, 0x064B, 0x065F) || in(c, 0x200B, 0x200F) || in(c, 0x202A, 0x202E) || in(c, 0x2060, 0x2064) ||
         in(c, 0x20D0, 0x20FF) || in(c, 0xFE00, 0xFE0F) || in(c, 0xFE20, 0xFE2F) || c == 0xFEFF ||
         in(c, 0xE0000, 0xE01EF) || in(c, 0xD800, 0xDFFF);
}

// East Asian wide and full-width ranges, and the emoji blocks terminals draw two cells wide.
bool wide(char32_t c) {
  return in(c, 0x1100, 0x115F) || in(c, 0x2E80, 0x303E) || in(c, 0x3041, 0x33FF) || in(c, 0x3400, 0x4DBF) ||
         in(c, 0x4E00, 0x9FFF) || in(c, 0xA000, 0xA4CF) || in(c, 0xAC00, 0xD7A3) || in(c, 0xF900, 0xFAFF) ||
         in(c, 0xFE30, 0xFE4F) || in(c, 0xFF00, 0xFF60) || in(c, 0xFFE0, 0xFFE6) || in(c, 0x1F300, 0x1F64F) ||
         in(c, 0x1F900, 0x1F9FF) || in(c, 0x20000, 0x3FFFD);
}

// The lead byte carries the length and the top bits, and each following byte carries six more.
// U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// One code point from `s` at `i` (advanced); invalid or overlong sequences give U+FFFD for one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // The caller must make sure that i is inside s. Every path advances i by at least one, which is
  // what ends the loops in clean_glyphs and decode_utf8.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  char32_t c = len == 2 ? b0 & 0x1F : len == 3 ? b0 & 0x0F : b0 & 0x07;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is given up, so the byte that broke the sequence is decoded afresh:
      // 0xC3 followed by 'A' gives U+FFFD and then 'A'.
      ++i;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // The smallest value that needs this length. The bytes E0 80 AF decode to 0x2F, below 0x800, so
  // a slash cannot slip in under a longer spelling.
  const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
  if (c < min || c > 0x10FFFF) {
    ++i;
    return kReplacement;
  }
  i += len;
  return c;
}

const char* sgr_colour(Color c) {
  switch (c) {
    case Color::Default: return "39";
    case Color::Red: return "31";
    case Color::Green: return "32";
    case Color::Yellow: return "33";
    case Color::Cyan: return "36";
    case Color::Gray: return "37";
    case Color::DarkGray: return "90";
    case Color::White: return "97";
  }
  return "39";
}

}  // namespace

std::vector<Glyph> clean_glyphs(std::string_view s) {
  std::vector<Glyph> out;
  // A glyph uses at least one byte, so the byte count is an upper bound.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = next_code_point(s, i);
    // The replacement happens before the width is taken, so a rejected character always fills
    // exactly one cell.
    if (c < 0x20 || c == 0x7F || in(c, 0x80, 0x9F) || zero_width(c)) c = kReplacement;
    out.push_back({c, static_cast<std::uint8_t>(wide(c) ? 2 : 1)});
  }
  return out;
}

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) out.push_back(next_code_point(s, i));
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

std::string clean_text(std::string_view s) {
  std::string out;
  for (const Glyph& g : clean_glyphs(s)) append_utf8(out, g.ch);
  return out;
}

// Counts the same glyph widths by which Buffer::put advances, so draw_block can place a title
// before drawing it.
std::size_t display_width(std::string_view s) {
  std::size_t n = 0;
  for (const Glyph& g : clean_glyphs(s)) n += g.width;
  return n;
}

Buffer::Buffer(std::uint16_t w, std::uint16_t h) : w_(w), h_(h), cells_(static_cast<std::size_t>(w) * h) {}

std::uint16_t Buffer::put(std::uint16_t x, std::uint16_t y, std::uint16_t max_x, std::string_view text,
                          CellStyle style) {
  // A row below the buffer draws nothing and leaves the column where it was.
  if (y >= h_) return x;
  max_x = std::min(max_x, w_);
  for (const Glyph& g : clean_glyphs(text)) {
    // A wide character that does not fit whole ends the text. With x = 4 and max_x = 5 its two
    // columns would reach 6, so column 4 keeps its old content.
    if (x >= max_x || x + g.width > max_x) break;
    // A wide character half overwritten leaves no orphan half behind.
    if (at(x, y).continuation && x > 0) at(static_cast<std::uint16_t>(x - 1), y) = Cell{U' ', at(x - 1, y).style};
    at(x, y) = Cell{g.ch, style, false};
    // The right half carries the same style and the continuation mark, which makes row_text and
    // render_diff skip it as a character of its own.
    if (g.width == 2) at(static_cast<std::uint16_t>(x + 1), y) = Cell{U' ', style, true};
    x = static_cast<std::uint16_t>(x + g.width);
  }
  // If the last character covered the left half of an older wide one, its right half is left over
  // here and becomes a space. This cell can be the one at max_x, just outside the text's own
  // range.
  if (x < w_ && at(x, y).continuation) at(x, y) = Cell{U' ', at(x, y).style};
  return x;
}

// The rectangle may reach beyond the buffer; only the part inside is reset, style included.
void Buffer::clear(Rect r) {
  for (std::uint16_t y = r.y; y < std::min(r.bottom(), h_); ++y)
    for (std::uint16_t x = r.x; x < std::min(r.right(), w_); ++x) at(x, y) = Cell{};
}

void Buffer::wipe() { std::fill(cells_.begin(), cells_.end(), Cell{}); }

std::string Buffer::row_text(std::uint16_t y) const {
  std::string out;
  for (std::uint16_t x = 0; x < w_; ++x)
    if (!at(x, y).continuation) append_utf8(out, at(x, y).ch);
  return out;
}

std::string Buffer::text() const {
  std::string out;
  for (std::uint16_t y = 0; y < h_; ++y) out += row_text(y) + "\n";
  return out;
}

void draw_line(Buffer& buf, Rect r, const Line& line, std::uint16_t row) {
  if (row >= r.h) return;
  std::uint16_t x = r.x;
  // Each span starts at the column where the one before it stopped.
  for (const Span& s : line) x = buf.put(x, static_cast<std::uint16_t>(r.y + row), r.right(), s.text, s.style);
}

// Works in three passes: sizes for the fixed parts, then the leftover space, then positions. The
// result has one Rect per constraint in the same order, some possibly of zero length, so callers
// can index it like their constraints.
std::vector<Rect> split(Rect area, Direction dir, std::span<const Constraint> cs) {
  const bool vertical = dir == Direction::Vertical;
  const std::uint32_t total = vertical ? area.h : area.w;
  std::vector<std::uint32_t> sizes(cs.size(), 0);
  std::uint32_t fixed = 0, min_count = 0;
  for (std::size_t i = 0; i < cs.size(); ++i) {
    if (cs[i].kind == Constraint::Length) sizes[i] = cs[i].value;
    // Rounds down, so percentages that add up to 100 can still leave cells over: 30, 40 and 30
    // percent of 25 give 7, 10 and 7.
    if (cs[i].kind == Constraint::Percentage) sizes[i] = total * std::min<std::uint32_t>(cs[i].value, 100) / 100;
    if (cs[i].kind == Constraint::Min) {
      ++min_count;
      continue;
    }
    fixed += sizes[i];
  }
  // What the fixed parts leave goes to the Min parts; with none, to the last part, so the whole
  // area is covered when percentages round down.
  const std::uint32_t rest = total > fixed ? total - fixed : 0;
  std::uint32_t given = 0;
  for (std::size_t i = 0, seen = 0; i < cs.size(); ++i) {
    if (cs[i].kind != Constraint::Min) continue;
    ++seen;
    // The last Min part takes what the division left: a rest of 7 over two parts is shared as 3
    // and 4.
    std::uint32_t share = seen == min_count ? rest - given : rest / min_count;
    // A minimum may exceed the share. Only the share counts as given, so the sizes can then add up
    // to more than the area, and the final pass cuts them.
    sizes[i] = std::max<std::uint32_t>(share, cs[i].value);
    given += share;
  }
  if (min_count == 0 && !cs.empty() && fixed < total && cs.back().kind == Constraint::Percentage) {
    // Centre the middle of three percentage parts: the remainder is shared by both ends.
    const std::uint32_t extra = total - fixed;
    // With sizes 7, 10 and 7 in 25 the extra cell goes to the third part, giving 7, 10 and 8.
    if (cs.size() == 3) {
      sizes[0] += extra / 2;
      sizes[2] += extra - extra / 2;
    } else {
      sizes.back() += extra;
    }
  }
  std::vector<Rect> out;
  std::uint32_t pos = 0;
  for (std::uint32_t s : sizes) {
    // Parts that start beyond the end get length 0, and the part that crosses it is shortened. pos
    // therefore never passes total.
    const std::uint32_t len = pos >= total ? 0 : std::min(s, total - pos);
    Rect r = area;
    if (vertical) {
      r.y = static_cast<std::uint16_t>(area.y + pos);
      r.h = static_cast<std::uint16_t>(len);
    } else {
      r.x = static_cast<std::uint16_t>(area.x + pos);
      r.w = static_cast<std::uint16_t>(len);
    }
    out.push_back(r);
    pos += len;
  }
  return out;
}

Rect draw_block(Buffer& buf, Rect r, std::uint8_t borders, CellStyle border, std::span<const Title> titles) {
  // Has to come first: the last column and row below are found by subtracting 1, which would wrap
  // around for a zero size.
  if (r.empty()) return r;
  const std::uint16_t x1 = static_cast<std::uint16_t>(r.right() - 1), y1 = static_cast<std::uint16_t>(r.bottom() - 1);
  auto put = [&](std::uint16_t x, std::uint16_t y, const char* s) { buf.put(x, y, static_cast<std::uint16_t>(x + 1), s, border); };
  if (borders & Top)
    for (std::uint16_t x = r.x; x <= x1; ++x) put(x, r.y, "─");
  if (borders & Bottom)
    for (std::uint16_t x = r.x; x <= x1; ++x) put(x, y1, "─");
  if (borders & Left)
    for (std::uint16_t y = r.y; y <= y1; ++y) put(r.x, y, "│");
  if (borders & Right)
    for (std::uint16_t y = r.y; y <= y1; ++y) put(x1, y, "│");
  // Corners are drawn after the lines because they overwrite the line ends, and only where both of
  // their sides are drawn.
  if ((borders & Top) && (borders & Left)) put(r.x, r.y, "┌");
  if ((borders & Top) && (borders & Right)) put(x1, r.y, "┐");
  if ((borders & Bottom) && (borders & Left)) put(r.x, y1, "└");
  if ((borders & Bottom) && (borders & Right)) put(x1, y1, "┘");
  // Titles sit between the corners.
  const std::uint16_t lo = static_cast<std::uint16_t>(r.x + ((borders & Left) ? 1 : 0));
  // The range from lo to hi excludes hi. In a block one column wide with both sides drawn, hi
  // falls below lo and the room becomes 0.
  const std::uint16_t hi = static_cast<std::uint16_t>(r.right() - ((borders & Right) ? 1 : 0));
  for (const Title& t : titles) {
    const bool top = t.place == TitlePlace::TopLeft || t.place == TitlePlace::TopCenter || t.place == TitlePlace::TopRight;
    const std::uint16_t y = top ? r.y : y1;
    std::size_t width = 0;
    for (const Span& s : t.line) width += display_width(s.text);
    const std::uint16_t room = hi > lo ? static_cast<std::uint16_t>(hi - lo) : 0;
    // Limiting the width to the room keeps the subtractions below from going negative; a title
    // that is too long starts at lo and is cut at hi.
    const std::uint16_t w = static_cast<std::uint16_t>(std::min<std::size_t>(width, room));
    std::uint16_t x = lo;
    // With lo = 1, room = 8 and a width of 3, the title starts at 1 + 5 / 2 = 3.
    if (t.place == TitlePlace::TopCenter || t.place == TitlePlace::BottomCenter) x = static_cast<std::uint16_t>(lo + (room - w) / 2);
    if (t.place == TitlePlace::TopRight || t.place == TitlePlace::BottomRight) x = static_cast<std::uint16_t>(hi - w);
    // Titles are drawn in the order given, so a later one covers an earlier one where they
    // overlap.
    for (const Span& s : t.line) x = buf.put(x, y, hi, s.text, s.style);
  }
  Rect inner = r;
  if (borders & Left) ++inner.x, --inner.w;
  // The left border may already have taken the only column, so the width is checked before it
  // shrinks again; the bottom border needs the same check after the top one.
  if ((borders & Right) && inner.w > 0) --inner.w;
  if (borders & Top) ++inner.y, --inner.h;
  if ((borders & Bottom) && inner.h > 0) --inner.h;
  return inner;
}

std::string render_diff(const Buffer& prev, const Buffer& next, std::uint16_t cx, std::uint16_t cy, bool cursor_moved) {
  std::string out;
  // Frames of different sizes cannot be compared cell by cell, so the screen is cleared and every
  // cell is written.
  const bool full = prev.area() != next.area();
  if (full) out += "\x1b[0m\x1b[2J";
  CellStyle cur{};
  bool style_known = false;
  // Where the terminal's cursor stands after the last character written. The start value matches
  // no cell, so the first one written gets an explicit move.
  int at_x = -1, at_y = -1;
  const Rect a = next.area();
  for (std::uint16_t y = 0; y < a.h; ++y) {
    for (std::uint16_t x = 0; x < a.w; ++x) {
      const Cell& c = next.at(x, y);
      if (c.continuation) continue;
      if (!full && prev.at(x, y) == c) {
        // A wide character's right half changing alone still needs the character redrawn.
        if (!(x + 1 < a.w && next.at(static_cast<std::uint16_t>(x + 1), y).continuation &&
              !(prev.at(static_cast<std::uint16_t>(x + 1), y) == next.at(static_cast<std::uint16_t>(x + 1), y))))
          continue;
      }
      // Neighbouring cells need no move, as writing a character already advances the cursor. A new
      // row always gets one, so nothing depends on the terminal wrapping. Terminal positions count
      // from 1: cell (0, 0) is row 1, column 1.
      if (at_x != x || at_y != y) out += "\x1b[" + std::to_string(y + 1) + ";" + std::to_string(x + 1) + "H";
      if (!style_known || !(cur == c.style)) {
        // Each style starts from a reset, so bold or a colour of the previous cell does not carry
        // over. Bold red becomes 0;1;31.
        out += "\x1b[0";
        if (c.style.bold) out += ";1";
        if (c.style.fg != Color::Default) out += std::string{";"} + sgr_colour(c.style.fg);
        out += "m";
        cur = c.style;
        style_known = true;
      }
      append_utf8(out, c.ch);
      at_x = x + ((x + 1 < a.w && next.at(static_cast<std::uint16_t>(x + 1), y).continuation) ? 2 : 1);
      at_y = y;
    }
  }
  if (out.empty() && !cursor_moved) return out;
  // Leaves the terminal in its default style, and the next call sets the style of its first cell
  // again.
  if (style_known) out += "\x1b[0m";
  out += "\x1b[" + std::to_string(cy + 1) + ";" + std::to_string(cx + 1) + "H";
  return out;
}

namespace {

// One key from the plain character at `i`; 0 bytes used when a UTF-8 sequence is incomplete.
std::size_t decode_char(std::string_view b, std::size_t i, Key& k) {
  const auto c = static_cast<unsigned char>(b[i]);
  if (c >= 0x80) {
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // Returning 0 tells feed to keep these bytes until the rest of the character arrives.
    if (i + len > b.size()) return 0;
    const auto g = clean_glyphs(b.substr(i, len));
    k = Key{KeyCode::Char, g.empty() ? char32_t{0xFFFD} : g.front().ch};
    return len;
  }
  switch (c) {
    case '\r':
    case '\n': k = Key{KeyCode::Enter}; break;
    case '\t': k = Key{KeyCode::Tab}; break;
    case 0x7f:
    case 0x08: k = Key{KeyCode::Backspace}; break;
    default:
      // Other C0 controls are Ctrl and a letter (0x01 is Ctrl+A, 0x03 Ctrl+C).
      if (c < 0x20) k = Key{KeyCode::Char, static_cast<char32_t>(c + 0x60), true};
      else k = Key{KeyCode::Char, c};
  }
  return 1;
}

// A final byte or number not listed gives KeyCode::Other, so an unknown sequence is still consumed
// as one key.
Key csi_key(char fin, std::string_view params) {
  Key k;
  switch (fin) {
    case 'A': k.code = KeyCode::Up; break;
    case 'B': k.code = KeyCode::Down; break;
    case 'C': k.code = KeyCode::Right; break;
    case 'D': k.code = KeyCode::Left; break;
    case 'H': k.code = KeyCode::Home; break;
    case 'F': k.code = KeyCode::End; break;
    case '~': {
      // Only the number before the first semicolon selects the key; modifiers after it are
      // ignored, so 3;5 is plain Delete.
      const std::string_view num = params.substr(0, params.find(';'));
      if (num == "1" || num == "7") k.code = KeyCode::Home;
      else if (num == "4" || num == "8") k.code = KeyCode::End;
      else if (num == "3") k.code = KeyCode::Delete;
      break;
    }
    default: break;
  }
  return k;
}

}  // namespace

// Bytes may arrive cut at any point. Every break below leaves i at the start of the unfinished
// key, and the final erase drops only what came before it, so the next call resumes there.
std::vector<Key> KeyDecoder::feed(std::string_view bytes) {
  buf_.append(bytes);
  const std::string_view b = buf_;
  std::vector<Key> out;
  std::size_t i = 0;
  while (i < b.size()) {
    if (b[i] != 0x1b) {
      Key k;
      const std::size_t n = decode_char(b, i, k);
      if (n == 0) break;
      out.push_back(k);
      i += n;
      continue;
    }
    if (i + 1 >= b.size()) break;  // a lone ESC so far: flush() decides
    const char n = b[i + 1];
    if (n == '[' || n == 'O') {
      std::size_t j = i + 2;
      while (j < b.size() && static_cast<unsigned char>(b[j]) >= 0x20 && static_cast<unsigned char>(b[j]) < 0x40) ++j;
      // The scan stopped because the bytes ran out before a final byte. When one is there, as in
      // ESC [ 3 ~, j is 3, the parameters are "3" and i moves to 4.
      if (j >= b.size()) break;
      out.push_back(csi_key(b[j], b.substr(i + 2, j - i - 2)));
      i = j + 1;
      continue;
    }
    if (n == 0x1b) {  // ESC ESC: the first is the Esc key
      out.push_back(Key{KeyCode::Esc});
      // Only one ESC is consumed, since the second may begin a sequence of its own.
      ++i;
      continue;
    }
    // ESC and a character: that key with Alt.
    Key k;
    // The character after ESC may itself be incomplete; then the ESC waits together with it.
    const std::size_t used = decode_char(b, i + 1, k);
    if (used == 0) break;
    k.alt = true;
    out.push_back(k);
    i += 1 + used;
  }
  buf_.erase(0, i);
  return out;
}

std::vector<Key> KeyDecoder::flush() {
  std::vector<Key> out;
  // Only a buffer holding exactly one ESC counts as the key. An unfinished ESC [ or half a UTF-8
  // character gives nothing and is cleared, so it cannot mix with later input.
  if (buf_ == "\x1b") out.push_back(Key{KeyCode::Esc});
  buf_.clear();
  return out;
}

}  // namespace term
