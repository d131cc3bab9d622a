// Column layout, middle truncation and names.
#include "app/browse/layout.h"

#include <gtest/gtest.h>

#include "app/term/text.h"

namespace tallmap {
namespace {

using K = ColumnKind;

// Shorthand for one expected column; slots adds the row and height shared by all of them.
struct Col {
  K kind;
  uint16_t level, x, width;
};

// The default y = 0 and height = 30 match the area the WidthsAndDepths cases lay out.
std::vector<ColumnSlot> slots(std::vector<Col> cols, uint16_t y = 0, uint16_t height = 30) {
  std::vector<ColumnSlot> out;
  for (const Col& c : cols) out.push_back({c.kind, c.level, c.x, y, c.width, height});
  return out;
}

// Under 60 cells only the current column shows. From 60, a preview is added. From 100, with depth
// above 1, ancestors appear; at 200, at most three appear, so depth 5 matches depth 4. Level
// counts upward from the current column. For example: 20 + 1 + 49 + 1 + 29 = 100.
TEST(ColumnLayout, WidthsAndDepths) {
  const auto only_current_59 = slots({{K::Current, 0, 0, 59}});
  const auto two_60 = slots({{K::Current, 0, 0, 35}, {K::Preview, 0, 36, 24}});
  const auto two_99 = slots({{K::Current, 0, 0, 59}, {K::Preview, 0, 60, 39}});
  const auto root_100 = slots({{K::Current, 0, 0, 59}, {K::Preview, 0, 60, 40}});
  const auto deep_100 =
      slots({{K::Ancestor, 1, 0, 20}, {K::Current, 0, 21, 49}, {K::Preview, 0, 71, 29}});
  const auto root_120 = slots({{K::Current, 0, 0, 60}, {K::Preview, 0, 61, 40}});
  const auto deep_120 =
      slots({{K::Ancestor, 1, 0, 24}, {K::Current, 0, 25, 59}, {K::Preview, 0, 85, 35}});
  const auto root_200 = slots({{K::Current, 0, 0, 60}, {K::Preview, 0, 61, 40}});
  const auto d2_200 =
      slots({{K::Ancestor, 1, 0, 30}, {K::Current, 0, 31, 60}, {K::Preview, 0, 92, 40}});
  const auto d3_200 = slots({{K::Ancestor, 2, 0, 30},
                             {K::Ancestor, 1, 31, 30},
                             {K::Current, 0, 62, 60},
                             {K::Preview, 0, 123, 40}});
  const auto d4_200 = slots({{K::Ancestor, 3, 0, 30},
                             {K::Ancestor, 2, 31, 30},
                             {K::Ancestor, 1, 62, 30},
                             {K::Current, 0, 93, 60},
                             {K::Preview, 0, 154, 40}});
  struct Case {
    uint16_t width;
    size_t depth;
    std::vector<ColumnSlot> want;
  } cases[] = {
      {59, 1, only_current_59}, {59, 5, only_current_59}, {60, 1, two_60},    {60, 5, two_60},
      {99, 1, two_99},          {99, 3, two_99},          {100, 1, root_100}, {100, 2, deep_100},
      {100, 5, deep_100},       {120, 1, root_120},       {120, 2, deep_120}, {120, 5, deep_120},
      {200, 1, root_200},       {200, 2, d2_200},         {200, 3, d3_200},   {200, 4, d4_200},
      {200, 5, d4_200},
  };
  // Besides the exact slots, each neighbour must start one blank cell after the previous column,
  // and the last column must end inside the width.
  for (const Case& c : cases) {
    EXPECT_EQ(column_layout({0, 0, c.width, 30}, c.depth), c.want)
        << c.width << " cells, depth " << c.depth;
    // Every column fits in the area, with a blank cell between neighbours.
    auto got = column_layout({0, 0, c.width, 30}, c.depth);
    for (size_t i = 1; i < got.size(); i++)
      EXPECT_EQ(got[i].x, got[i - 1].x + got[i - 1].width + 1);
    EXPECT_LE(got.back().x + got.back().width, c.width);
  }
}

// The area starts at column 5, row 1, so the slots span 5–28, 30–88 and 90–124, and rows 1–20;
// slot_at gives nothing for gaps, for row 0 and for row 21.
TEST(ColumnLayout, FollowsTheAreaAndFindsColumnsUnderThePointer) {
  auto got = column_layout({5, 1, 120, 20}, 2);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (ColumnSlot{K::Ancestor, 1, 5, 1, 24, 20}));
  EXPECT_EQ(got[1], (ColumnSlot{K::Current, 0, 30, 1, 59, 20}));
  EXPECT_EQ(got[2], (ColumnSlot{K::Preview, 0, 90, 1, 35, 20}));
  struct Case {
    uint16_t col, row;
    std::optional<size_t> slot;
  } cases[] = {
      {5, 1, 0},
      {28, 20, 0},
      {29, 5, std::nullopt},  // the gap
      {30, 5, 1},
      {88, 5, 1},
      {90, 5, 2},
      {124, 5, 2},
      {125, 5, std::nullopt},
      {40, 0, std::nullopt},   // the header row
      {40, 21, std::nullopt},  // below the area
      {0, 5, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(slot_at(got, c.col, c.row), c.slot) << c.col << "," << c.row;
}

std::string plain(const term::Line& line) {
  std::string s;
  for (const auto& span : line) s += span.text;
  return s;
}

// One cell goes to "…" and the rest is split with the extra cell at the head: width 10 leaves 9 =
// 5 + 4. With wide characters, width 10 leaves a 5-cell head that holds only two characters, so 4
// + 4.
TEST(TruncateMiddle, Table) {
  const std::string wide = "\xe7\x95\x8c";  // 2 cells
  const std::string e_acute = "e\xcc\x81";  // e + combining acute: 1 cell
  std::string accents;
  for (int i = 0; i < 12; i++) accents += e_acute;
  struct Case {
    std::string text;
    size_t width;
    std::string want;
  } cases[] = {
      {"abcdefghijklmnop", 10, "abcde…mnop"},
      {"abcdefghijklmnop", 11, "abcde…lmnop"},
      {"abcdefghij", 10, "abcdefghij"},  // fits whole
      {"abc", 3, "abc"},
      {"abcd", 1, "…"},
      {"abcd", 2, "a…"},
      {"abcd", 3, "a…d"},
      {"abcd", 0, ""},
      {wide + wide + wide + wide + wide + wide, 10,
       wide + wide + "…" + wide + wide},  // head 4 cells, tail 4
      {wide + wide + wide + wide + wide + wide, 9, wide + wide + "…" + wide + wide},
      {"ab" + wide + wide + wide + "cdef", 6, "ab…def"},  // the cell the head left goes to the tail
      {"a" + wide + wide + wide + "bcd", 6, "a" + wide + "…cd"},
      // Zero-width characters cost nothing: the head keeps the marks of its
      // last letter, and the tail takes characters while they fit, a mark
      // included.
      {accents, 10,
       e_acute + e_acute + e_acute + e_acute + e_acute + "…\xcc\x81" + e_acute + e_acute + e_acute +
           e_acute},
      {"ab\xe2\x80\x8b"
       "cdefghijkl",
       6,
       "ab\xe2\x80\x8b"
       "c…kl"},
  };
  const Theme& t = Theme::colour();
  for (const Case& c : cases) {
    // Every result must also fit the width, whatever the characters' cell counts.
    term::Line got = truncate_middle(c.text, c.width, {}, t);
    EXPECT_EQ(plain(got), c.want) << c.text << " in " << c.width;
    EXPECT_LE(term::line_width(got), c.width);
  }
}

// Only the ellipsis is dim, and the head and tail keep the style passed in; text that fits stays
// one span, and width 0 gives an empty line.
TEST(TruncateMiddle, EllipsisIsDimAndTheRestKeepsItsStyle) {
  const Theme& t = Theme::colour();
  const term::Style red = t[Theme::DENIED];
  term::Line got = truncate_middle("abcdefghijklmnop", 10, red, t);
  EXPECT_EQ(got, (term::Line{{"abcde", red}, {"…", t[Theme::DIM]}, {"mnop", red}}));
  EXPECT_EQ(truncate_middle("short", 10, red, t), (term::Line{{"short", red}}));
  EXPECT_TRUE(truncate_middle("short", 0, red, t).empty());
}

// Over every width, the result never overflows, wastes at most one cell from width 3 up, and keeps
// a byte prefix and suffix of the text; the "…" is 3 bytes in UTF-8, hence dots + 3.
TEST(TruncateMiddle, NeverWiderThanAskedOverManyWidths) {
  const std::string text = "mixed \xe7\x95\x8c\xe7\x95\x8c e\xcc\x81 text \xf0\x9f\x98\x80 end";
  const Theme& t = Theme::monochrome();
  for (size_t w = 0; w <= term::text_width(text) + 1; w++) {
    term::Line got = truncate_middle(text, w, {}, t);
    EXPECT_LE(term::line_width(got), w) << w;
    if (w >= 3 && w < term::text_width(text)) {
      EXPECT_GE(term::line_width(got), w - 1) << w;
    }
    std::string s = plain(got);
    size_t dots = s.find("…");
    if (w > 0 && w < term::text_width(text)) {
      ASSERT_NE(dots, std::string::npos) << w;
      EXPECT_EQ(text.substr(0, dots), s.substr(0, dots)) << "head is a prefix, " << w;
      std::string tail = s.substr(dots + 3);
      EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << "tail is a suffix, " << w;
    }
  }
}

// Folders get a trailing "/" and the folder style, and a label value of 1 gives bold green in the
// colour theme; ESC and the invalid UTF-8 byte 0xFF each become term::REPLACEMENT.
TEST(NameSpan, FoldersFilesLabelsAndControlBytes) {
  const Theme& t = Theme::colour();
  EXPECT_EQ(name_span("notes.txt", false, std::nullopt, t), (term::Span{"notes.txt", {}}));
  EXPECT_EQ(name_span("src", true, std::nullopt, t), (term::Span{"src/", t[Theme::FOLDER]}));
  EXPECT_EQ(name_span("node_modules", true, uint8_t(1), t),
            (term::Span{"node_modules/", term::Style{term::colors::GREEN, {}, term::BOLD}}));
  const std::string r(term::REPLACEMENT);
  EXPECT_EQ(name_span("evil\x1b[2J\xff", false, std::nullopt, t).text, "evil" + r + "[2J" + r);
}

}  // namespace
}  // namespace tallmap
