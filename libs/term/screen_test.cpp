#include "libs/term/screen.h"

#include <gtest/gtest.h>

#include <array>

#include "libs/term/qr.h"

namespace term {
namespace {

TEST(CleanText, ControlsEscapesAndBadUtf8BecomeReplacement) {
  struct Case {
    std::string in, out;
    std::size_t width;
  } cases[] = {
      {"plain", "plain", 5},
      {"a\x1b]0;title\x07z", "a\xEF\xBF\xBD]0;title\xEF\xBF\xBDz", 12},  // ESC and BEL
      {"\x1b[2J", "\xEF\xBF\xBD[2J", 4},
      {"tab\there", "tab\xEF\xBF\xBDhere", 8},
      {"\x7f", "\xEF\xBF\xBD", 1},
      {"\xC2\x9B" "31m", "\xEF\xBF\xBD" "31m", 4},  // C1 CSI
      {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD", 2},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", 2},  // overlong "/"
      {"e\xCC\x81", "e\xEF\xBF\xBD", 2},            // combining acute
      {"日本", "日本", 4},
      {"●◉○", "●◉○", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_text(c.in), c.out) << c.in;
    EXPECT_EQ(display_width(c.in), c.width) << c.in;
  }
}

TEST(Buffer, TextIsCutAtTheEdgeAndWideCharactersTakeTwoCells) {
  Buffer b(6, 2);
  EXPECT_EQ(b.put(0, 0, 6, "abcdefgh", {}), 6);
  EXPECT_EQ(b.row_text(0), "abcdef");
  // A wide character that would straddle the edge is left out.
  EXPECT_EQ(b.put(0, 1, 5, "ab日本", {}), 4);
  EXPECT_EQ(b.row_text(1), "ab日  ");
  EXPECT_TRUE(b.at(3, 1).continuation);
  // Out of range: no crash, nothing drawn.
  EXPECT_EQ(b.put(0, 7, 6, "x", {}), 0);
}

TEST(Split, LengthsMinAndPercentagesCoverTheAreaAndCutFromTheBottom) {
  const std::array<Constraint, 5> dash{Constraint{Constraint::Length, 3}, Constraint{Constraint::Length, 6},
                                       Constraint{Constraint::Min, 6}, Constraint{Constraint::Length, 3},
                                       Constraint{Constraint::Length, 1}};
  struct Case {
    std::uint16_t h;
    std::array<std::uint16_t, 5> heights;
  } cases[] = {
      {24, {3, 6, 11, 3, 1}}, {19, {3, 6, 6, 3, 1}}, {50, {3, 6, 37, 3, 1}},
      {12, {3, 6, 3, 0, 0}},  {5, {3, 2, 0, 0, 0}},  {0, {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto rows = split(Rect{0, 0, 80, c.h}, Direction::Vertical, dash);
    std::uint16_t y = 0;
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(rows[i].h, c.heights[i]) << "height " << c.h << " row " << i;
      EXPECT_EQ(rows[i].y, y);
      EXPECT_LE(rows[i].bottom(), c.h);
      y = static_cast<std::uint16_t>(y + rows[i].h);
    }
  }
  const std::array<Constraint, 2> halves{Constraint{Constraint::Percentage, 50}, Constraint{Constraint::Percentage, 50}};
  auto h = split(Rect{0, 0, 81, 6}, Direction::Horizontal, halves);
  EXPECT_EQ(h[0].w + h[1].w, 81);
  EXPECT_EQ(h[1].x, h[0].w);
}

TEST(Block, BordersAndTitlesInTheirPlaces) {
  Buffer b(20, 3);
  const std::array<Title, 3> titles{Title{{{"L", {}}}, TitlePlace::TopLeft}, Title{{{"C", {}}}, TitlePlace::BottomCenter},
                                    Title{{{"R", {}}}, TitlePlace::BottomRight}};
  const Rect in = draw_block(b, b.area(), All, {}, titles);
  EXPECT_EQ(b.row_text(0), "┌L─────────────────┐");
  EXPECT_EQ(b.row_text(1), "│                  │");
  EXPECT_EQ(b.row_text(2), "└────────C────────R┘");
  EXPECT_EQ(in, (Rect{1, 1, 18, 1}));
  // A title longer than the border is cut between the corners.
  Buffer small(5, 1);
  const std::array<Title, 1> long_title{Title{{{"0123456789", {}}}}};
  draw_block(small, small.area(), Top | Left | Right, {}, long_title);
  EXPECT_EQ(small.row_text(0), "┌012┐");
  // Degenerate areas never crash.
  Buffer none(0, 0);
  draw_block(none, none.area(), All, {});
  Buffer one(1, 1);
  draw_block(one, one.area(), All, {}, titles);
}

TEST(RenderDiff, OnlyChangedCellsAreWritten) {
  Buffer a(10, 2), b(10, 2);
  a.put(0, 0, 10, "hello", {});
  b.put(0, 0, 10, "hello", {});
  EXPECT_EQ(render_diff(a, b, 0, 0, false), "");
  b.put(3, 1, 10, "X", {Color::Red, true});
  EXPECT_EQ(render_diff(a, b, 2, 0, false), "\x1b[2;4H\x1b[0;1;31mX\x1b[0m\x1b[1;3H");
  // A size change repaints everything after clearing.
  Buffer c(4, 1);
  const std::string full = render_diff(a, c, 0, 0, false);
  EXPECT_EQ(full.rfind("\x1b[0m\x1b[2J", 0), 0u);
  // The cursor alone moving writes just the move.
  EXPECT_EQ(render_diff(a, a, 5, 1, true), "\x1b[2;6H");
}

TEST(KeyDecoder, SequencesControlsAndUtf8) {
  struct Case {
    std::string bytes;
    Key key;
  } cases[] = {
      {"a", {KeyCode::Char, U'a'}},
      {"\x01", {KeyCode::Char, U'a', true}},
      {"\x03", {KeyCode::Char, U'c', true}},
      {"\x0c", {KeyCode::Char, U'l', true}},
      {"\r", {KeyCode::Enter}},
      {"\n", {KeyCode::Enter}},
      {"\t", {KeyCode::Tab}},
      {"\x7f", {KeyCode::Backspace}},
      {"\x08", {KeyCode::Backspace}},
      {"\x1b[A", {KeyCode::Up}},
      {"\x1bOB", {KeyCode::Down}},
      {"\x1b[C", {KeyCode::Right}},
      {"\x1b[1;5D", {KeyCode::Left}},
      {"\x1b[H", {KeyCode::Home}},
      {"\x1b[1~", {KeyCode::Home}},
      {"\x1bOH", {KeyCode::Home}},
      {"\x1b[7~", {KeyCode::Home}},
      {"\x1b[F", {KeyCode::End}},
      {"\x1b[4~", {KeyCode::End}},
      {"\x1bOF", {KeyCode::End}},
      {"\x1b[8~", {KeyCode::End}},
      {"\x1b[3~", {KeyCode::Delete}},
      {"\x1bx", {KeyCode::Char, U'x', false, true}},
      {"é", {KeyCode::Char, U'é'}},
      {"▪", {KeyCode::Char, U'▪'}},
  };
  for (const auto& c : cases) {
    KeyDecoder d;
    auto keys = d.feed(c.bytes);
    ASSERT_EQ(keys.size(), 1u) << c.bytes;
    EXPECT_EQ(keys[0], c.key) << c.bytes;
    EXPECT_FALSE(d.pending());
  }
  // A lone ESC waits; flush() makes it the Esc key. Split sequences are joined.
  KeyDecoder d;
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_TRUE(d.pending());
  EXPECT_EQ(d.flush(), std::vector<Key>{Key{KeyCode::Esc}});
  EXPECT_TRUE(d.feed("\x1b[").empty());
  EXPECT_EQ(d.feed("B"), std::vector<Key>{Key{KeyCode::Down}});
  EXPECT_TRUE(d.feed("\xE2\x96").empty());
  EXPECT_EQ(d.feed("\xAA"), std::vector<Key>{(Key{KeyCode::Char, U'▪'})});
  EXPECT_EQ(d.feed("\x1b\x1b[A").size(), 2u);
}

TEST(Qr, TooLongGivesNothingAndSizesGrowWithData) {
  EXPECT_EQ(qr_rows("0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266").size(), 29u);  // version 3
  EXPECT_TRUE(qr_rows(std::string(2332, 'a')).empty());
  EXPECT_FALSE(qr_rows(std::string(2331, 'a')).empty());
  EXPECT_TRUE(qr_rows(std::string("a\0b", 3)).empty());
}

}  // namespace
}  // namespace term
