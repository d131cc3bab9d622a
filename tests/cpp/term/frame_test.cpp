// The cell grid, its sanitising writes and the bytes of its diff.
#include "app/term/frame.h"

#include <gtest/gtest.h>

#include "app/term/text.h"

namespace tallmap::term {
namespace {

const std::string R(REPLACEMENT);
constexpr Style RED{colors::RED, {}, 0};
constexpr Style BOLD_STYLE{{}, {}, BOLD};

TEST(Frame, NameWithEscapeSequenceIsDrawnAsReplacements) {
  Frame f(30, 2);
  std::string name =
      "x\x1b[2J\x1b]0;pwned\x07\x9b"
      "1m\r\n";
  uint16_t used = f.put(0, 0, name, {});
  EXPECT_EQ(f.row_text(0), "x" + R + "[2J" + R + "]0;pwned" + R + R + "1m" + R + R);
  EXPECT_EQ(used, 20);
  // Nothing of the name reaches the terminal as a control byte; the only
  // escapes in the output are the layer's own cursor moves and styles.
  std::string bytes = frame_full(f);
  std::string stripped;
  for (size_t i = 0; i < bytes.size(); i++) {
    if (bytes[i] == '\x1b') {
      ASSERT_EQ(bytes[i + 1], '[') << i;
      size_t end = bytes.find_first_of("HJm", i);
      ASSERT_NE(end, std::string::npos);
      for (size_t k = i + 2; k < end; k++)
        ASSERT_TRUE(isdigit(uint8_t(bytes[k])) || bytes[k] == ';') << k;
      i = end;
      continue;
    }
    unsigned char b = bytes[i];
    ASSERT_FALSE(b < 0x20 || b == 0x7f) << i;
    stripped += bytes[i];
  }
  EXPECT_EQ(stripped, "x" + R + "[2J" + R + "]0;pwned" + R + R + "1m" + R + R);
}

TEST(Frame, PutClipsAtWidthAndEdge) {
  struct Case {
    uint16_t x;
    std::string text;
    uint16_t max;
    std::string row;
    uint16_t used;
  } cases[] = {
      {0, "abcdef", 3, "abc", 3},
      {2, "abcdef", 100, "  abcd", 4},                        // stops at the right edge
      {6, "abc", 100, "", 0},                                 // starts beyond the edge
      {0, "\xe7\x95\x8c\xe7\x95\x8c", 3, "\xe7\x95\x8c", 2},  // half a wide char is left out
      {5, "\xe7\x95\x8c", 100, "", 0},          // a wide char never straddles the edge
      {0, "e\xcc\x81x", 100, "e\xcc\x81x", 2},  // the mark rides with its base
      {0, "\xcc\x81x", 100, "x", 1},            // a mark with no base is dropped
  };
  for (const Case& c : cases) {
    Frame f(6, 1);
    EXPECT_EQ(f.put(c.x, 0, c.text, {}, c.max), c.used) << c.text;
    EXPECT_EQ(f.row_text(0), c.row) << c.text;
  }
}

TEST(Frame, OverwritingHalfAWideCharacterBlanksTheOtherHalf) {
  Frame f(6, 1);
  f.put(0, 0, "\xe7\x95\x8c\xe7\x95\x8c", {});  // cells 0-1 and 2-3
  f.put(1, 0, "a", {});                         // right half of the first
  EXPECT_EQ(f.row_text(0), " a\xe7\x95\x8c");
  f.put(2, 0, "b", {});  // left half of the second
  EXPECT_EQ(f.row_text(0), " ab");
  EXPECT_EQ(f.at(3, 0).width(), 1);
}

TEST(Frame, PatchStyleLaysColoursAndModifiersOver) {
  Frame f(4, 1);
  f.put(0, 0, "ab", RED);
  f.patch_style({0, 0, 4, 1}, BOLD_STYLE);
  EXPECT_EQ(f.at(0, 0).style(), (Style{colors::RED, {}, BOLD}));
  EXPECT_EQ(f.at(3, 0).style(), BOLD_STYLE);
  f.patch_style({0, 0, 1, 1}, Style{colors::WHITE, colors::BLUE, 0});
  EXPECT_EQ(f.at(0, 0).style(), (Style{colors::WHITE, colors::BLUE, BOLD}));
}

TEST(Sgr, EncodesColoursAndModifiers) {
  struct Case {
    Style style;
    std::string sgr;
  } cases[] = {
      {{}, "\x1b[0m"},
      {RED, "\x1b[0;31m"},
      {{colors::DARK_GRAY, {}, 0}, "\x1b[0;90m"},
      {{Color::indexed(231), Color::indexed(25), BOLD}, "\x1b[0;1;38;5;231;48;5;25m"},
      {{colors::WHITE, colors::DARK_GRAY, 0}, "\x1b[0;37;100m"},
      {{{}, {}, REVERSED | UNDERLINED}, "\x1b[0;4;7m"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_sgr(out, c.style);
    EXPECT_EQ(out, c.sgr);
  }
}

TEST(Diff, WritesOnlyChangedCells) {
  auto frame = [](std::initializer_list<std::pair<std::pair<int, int>, std::string>> puts,
                  Style s = {}) {
    Frame f(10, 3);
    for (const auto& [at, text] : puts) f.put(uint16_t(at.first), uint16_t(at.second), text, s);
    return f;
  };
  struct Case {
    const char* what;
    Frame prev, next;
    std::string bytes;
  } cases[] = {
      {"equal frames", frame({{{0, 0}, "hello"}}), frame({{{0, 0}, "hello"}}), ""},
      {"one cell", frame({{{0, 0}, "hello"}}), frame({{{0, 0}, "hallo"}}), "\x1b[1;2H\x1b[0ma"},
      {"a run needs one move", frame({{{0, 0}, "hello"}}), frame({{{0, 0}, "HELlo"}}),
       "\x1b[1;1H\x1b[0mHEL"},
      {"a gap needs a second move", frame({{{0, 1}, "abcde"}}), frame({{{0, 1}, "xbcdy"}}),
       "\x1b[2;1H\x1b[0mx\x1b[2;5Hy"},
      {"style only", frame({{{0, 2}, "ab"}}), frame({{{0, 2}, "ab"}}, RED),
       "\x1b[3;1H\x1b[0;31mab"},
      {"wide character", frame({{{0, 0}, "ab"}}), frame({{{0, 0}, "\xe7\x95\x8c"}}),
       "\x1b[1;1H\x1b[0m\xe7\x95\x8c"},
      {"wide character gone", frame({{{0, 0}, "\xe7\x95\x8c"}}), frame({{{0, 0}, "a"}}),
       "\x1b[1;1H\x1b[0ma "},
      {"cleared text", frame({{{3, 0}, "xy"}}), frame({}), "\x1b[1;4H\x1b[0m  "},
  };
  for (const Case& c : cases) EXPECT_EQ(frame_diff(c.prev, c.next), c.bytes) << c.what;
}

TEST(Diff, StyleIsSetOnceForARunAndAgainWhenItChanges) {
  Frame a(10, 1), b(10, 1);
  b.put(0, 0, "ab", RED);
  b.put(2, 0, "cd", BOLD_STYLE);
  b.put(4, 0, "e", RED);
  EXPECT_EQ(frame_diff(a, b), "\x1b[1;1H\x1b[0;31mab\x1b[0;1mcd\x1b[0;31me");
}

TEST(Diff, FullRedrawClearsThenWritesEveryNonBlankCell) {
  Frame f(5, 2);
  f.put(1, 1, "hi", RED);
  EXPECT_EQ(frame_full(f), "\x1b[0m\x1b[2J\x1b[2;2H\x1b[0;31mhi");
  // Replaying a diff of the full frame on top gives nothing new.
  EXPECT_EQ(frame_diff(f, f), "");
  // Frames of another size cannot be diffed: everything is drawn again.
  EXPECT_EQ(frame_diff(Frame(4, 2), f), frame_full(f));
}

TEST(Line, WidthCountsSanitisedCells) {
  Line line{{"ab", {}}, {"\xe7\x95\x8c", RED}, {"\x1b", {}}};
  EXPECT_EQ(line_width(line), 5u);  // the ESC is drawn as one replacement cell
  Frame f(10, 1);
  EXPECT_EQ(f.put_line(0, 0, line), 5);
  Frame g(10, 1);
  EXPECT_EQ(g.put_line(0, 0, line, 3), 2);  // the wide char does not fit, and nothing follows it
  EXPECT_EQ(g.row_text(0), "ab");
}

}  // namespace
}  // namespace tallmap::term
