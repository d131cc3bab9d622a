// The cell grid, its sanitising writes and the bytes of its diff.
#include "app/term/frame.h"

#include <cstdio>
#include <vector>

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

TEST(Diff, RewritesOnlyChangedRows) {
  auto frame = [](std::initializer_list<std::pair<std::pair<int, int>, std::string>> puts,
                  Style s = {}) {
    Frame f(10, 3);
    for (const auto& [at, text] : puts) f.put(uint16_t(at.first), uint16_t(at.second), text, s);
    return f;
  };
  const std::string row1 = "\x1b[1;1H\x1b[0m\x1b[2K", row2 = "\x1b[2;1H\x1b[0m\x1b[2K",
                    row3 = "\x1b[3;1H\x1b[0m\x1b[2K";
  struct Case {
    const char* what;
    Frame prev, next;
    std::string bytes;
  } cases[] = {
      {"equal frames", frame({{{0, 0}, "hello"}}), frame({{{0, 0}, "hello"}}), ""},
      {"one cell: its row again", frame({{{0, 0}, "hello"}, {{0, 1}, "same"}}),
       frame({{{0, 0}, "hallo"}, {{0, 1}, "same"}}), row1 + "\x1b[1;1H\x1b[0mhallo"},
      {"a gap of blanks is skipped", frame({{{0, 1}, "abcde"}}), frame({{{0, 1}, "ab  e"}}),
       row2 + "\x1b[2;1H\x1b[0mab\x1b[2;5He"},
      {"style only", frame({{{0, 2}, "ab"}}), frame({{{0, 2}, "ab"}}, RED),
       row3 + "\x1b[3;1H\x1b[0;31mab"},
      {"wide character", frame({{{0, 0}, "ab"}}), frame({{{0, 0}, "\xe7\x95\x8c"}}),
       row1 + "\x1b[1;1H\x1b[0m\xe7\x95\x8c"},
      {"cleared text: the erase is all", frame({{{3, 0}, "xy"}}), frame({}), row1},
      {"ASCII after an emoji is put in its column", frame({}),
       frame({{{0, 0},
               "\xf0\x9f\x98\x80\xe7\x95\x8c"
               "ab"}}),
       row1 + "\x1b[1;1H\x1b[0m\xf0\x9f\x98\x80\xe7\x95\x8c\x1b[1;5Hab"},
      {"two rows", frame({{{0, 0}, "a"}, {{0, 2}, "c"}}), frame({{{0, 0}, "A"}, {{0, 2}, "C"}}),
       row1 + "\x1b[1;1H\x1b[0mA" + row3 + "\x1b[3;1H\x1b[0mC"},
  };
  for (const Case& c : cases) EXPECT_EQ(frame_diff(c.prev, c.next), c.bytes) << c.what;
}

TEST(Diff, StyledBlanksAreWrittenAndStyleIsSetOncePerRun) {
  Frame a(10, 1), b(10, 1);
  b.put(0, 0, "ab", RED);
  b.put(2, 0, "cd", BOLD_STYLE);
  b.put(4, 0, "e", RED);
  b.fill({5, 0, 2, 1}, RED);  // a coloured bar: blanks, but not default ones
  EXPECT_EQ(frame_diff(a, b),
            "\x1b[1;1H\x1b[0m\x1b[2K\x1b[1;1H\x1b[0;31mab\x1b[0;1mcd\x1b[0;31me  ");
}

// A terminal just capable enough to replay the diff's bytes: cursor moves,
// erasing, styles (ignored) and text, with its own idea of how wide a
// regional indicator (half of a flag) is. Text past the right edge is lost.
struct Screen {
  uint16_t width, height;
  int indicator_width;                          // cells a regional indicator takes here
  std::vector<std::vector<std::string>> cells;  // per cell its text, "" after a wide one
  int cx = 0, cy = 0;

  Screen(uint16_t w, uint16_t h, int indicator)
      : width(w),
        height(h),
        indicator_width(indicator),
        cells(h, std::vector<std::string>(w, " ")) {}

  void erase_row(int y) { cells[size_t(y)].assign(width, " "); }

  void feed(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
      if (bytes[i] == '\x1b') {
        size_t end = bytes.find_first_of("HJKm", i);
        ASSERT_NE(end, std::string::npos);
        std::string params(bytes.substr(i + 2, end - i - 2));
        if (bytes[end] == 'H') {
          int row = 1, col = 1;
          sscanf(params.c_str(), "%d;%d", &row, &col);
          cy = row - 1, cx = col - 1;
        } else if (bytes[end] == 'J') {
          for (int y = 0; y < height; y++) erase_row(y);
        } else if (bytes[end] == 'K') {
          ASSERT_EQ(params, "2");
          erase_row(cy);
        }
        i = end + 1;
        continue;
      }
      Decoded d = decode_at(bytes, i);
      std::string ch(bytes.substr(i, d.len));
      i += d.len;
      bool indicator = d.code >= 0x1F1E6 && d.code <= 0x1F1FF;
      int w = indicator ? indicator_width : char_width(d.code);
      if (w == 0 || cx + w > width) continue;
      cells[size_t(cy)][size_t(cx)] = ch;
      if (w == 2) cells[size_t(cy)][size_t(cx) + 1] = "";
      cx += w;
    }
  }

  std::string row(int y) const {
    std::string out;
    for (const std::string& c : cells[size_t(y)]) out += c;
    return out;
  }
};

TEST(Diff, TextAfterACharacterOfDisputedWidthStaysInItsColumn) {
  // A selected-item line: the name, then sizes in two styles, with blanks
  // of the default style between some of them.
  const std::string flag = "\xf0\x9f\x87\xba\xf0\x9f\x87\xb8";
  Frame f(40, 1);
  uint16_t x = f.put(0, 0, flag + "/", BOLD_STYLE);
  x = uint16_t(x + f.put(x, 0, " | ", RED));
  f.put(x, 0, "72.0 KiB  own 72.0 KiB", {});
  for (int indicator : {1, 2}) {
    SCOPED_TRACE(indicator);
    Screen screen(40, 1, indicator);
    screen.feed(frame_full(f));
    // Past the flag every cell shows what the frame holds there.
    for (uint16_t col = 2; col < 40; col++)
      EXPECT_EQ(screen.cells[0][col], std::string(f.at(col, 0).text())) << col;
  }
}

TEST(Diff, ACharacterOfDisputedWidthLeavesNothingStale) {
  // The layer counts a flag as two cells, one per half; a terminal that
  // draws each half two cells wide takes four. Either way, a row updated
  // by the diff must look exactly as the same row drawn on a fresh screen.
  const std::string flag = "\xf0\x9f\x87\xba\xf0\x9f\x87\xb8";
  ASSERT_EQ(text_width(flag), 2u);
  struct Case {
    const char* what;
    std::string before, after;
  } cases[] = {
      {"the size gets shorter", flag + " own 68.0 KiB  x", flag + " own 8.0 KiB  x"},
      {"the name gets shorter", flag + "abcdefgh own 1 KiB", flag + "abc own 1 KiB"},
      {"a styled row loses its text", flag + " selected", ""},
  };
  for (int indicator : {1, 2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << ", indicators " << indicator << " wide");
      Frame prev(24, 2), next(24, 2);
      prev.put(0, 0, c.before, RED);
      prev.put(0, 1, "unchanged", {});
      next.put(0, 0, c.after, RED);
      next.put(0, 1, "unchanged", {});
      Screen updated(24, 2, indicator), fresh(24, 2, indicator);
      updated.feed(frame_full(prev));
      updated.feed(frame_diff(prev, next));
      fresh.feed(frame_full(next));
      EXPECT_EQ(updated.row(0), fresh.row(0));
      EXPECT_EQ(updated.row(1), fresh.row(1));
    }
  }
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
