// Hint lines and how the main hints shrink.
#include "app/browse/hints.h"

#include <gtest/gtest.h>

#include "app/term/text.h"

namespace tallmap {
namespace {

// hint_line splits items at two spaces; the text before an item's first space is the key, styled
// HINT_KEY, and the rest is unstyled.
TEST(HintLine, KeysHighlightedAndItemsJoinedByTwoSpaces) {
  const Theme& t = Theme::colour();
  const term::Style key = t[Theme::HINT_KEY];
  term::Line line = hint_line(t, "arrows/jk move  enter scan  ? help  q quit");
  term::Line want = {
      {"arrows/jk", key}, {" move", {}}, {"  ", {}}, {"enter", key}, {" scan", {}}, {"  ", {}},
      {"?", key},         {" help", {}}, {"  ", {}}, {"q", key},     {" quit", {}},
  };
  EXPECT_EQ(line, want);
  // An item without a space is all key; the filter hint keeps the filter in the key.
  EXPECT_EQ(hint_line(t, "/abc  esc clear"),
            (term::Line{{"/abc", key}, {"  ", {}}, {"esc", key}, {" clear", {}}}));
  EXPECT_EQ(hint_line(t, "/a b  esc clear"),
            (term::Line{{"/a", key}, {" b", {}}, {"  ", {}}, {"esc", key}, {" clear", {}}}));
}

// fit_main_hints drops items until the text fits. At 33 cells it keeps "i info" (exactly 33), and
// at 32 it drops it. The three-item floor is 25 cells wide, so narrower cases are not held to
// their width.
TEST(MainHints, ShrinkToTheWidth) {
  const std::string full(MAIN_HINTS);
  struct Case {
    size_t width;
    std::string text;
  } cases[] = {
      {200, full},
      {110, full},  // exactly its width
      {109,
       "hjkl move  i info  u units  space pick  p picks  r reveal  s/S rescan  / filter  t top  ? "
       "help  q quit"},
      {80, "hjkl move  i info  u units  space pick  p picks  r reveal  ? help  q quit"},
      {40, "hjkl move  i info  ? help  q quit"},
      {33, "hjkl move  i info  ? help  q quit"},
      {32, "hjkl move  ? help  q quit"},
      {0, "hjkl move  ? help  q quit"},  // never fewer than three items
  };
  for (const Case& c : cases) {
    std::string got = fit_main_hints(c.width);
    EXPECT_EQ(got, c.text) << c.width;
    if (c.width >= 25) {
      EXPECT_LE(term::text_width(got), c.width);
    }
  }
}

// Each mode has its own fixed hint, except that Typing and Filtered put the filter text after "/",
// and Columns uses fit_main_hints at the given width.
TEST(HintText, ByMode) {
  EXPECT_EQ(hint_text(HintMode::Info, "", 80), "i close  ? help  q quit");
  EXPECT_EQ(hint_text(HintMode::Unreadable, "", 80), "arrows/jk scroll  d close  ? help  q quit");
  EXPECT_EQ(hint_text(HintMode::Largest, "", 80),
            "arrows/jk move  r reveal  o open  t close  ? help  q quit");
  EXPECT_EQ(hint_text(HintMode::Picks, "", 80),
            "arrows/jk move  r reveal  o open  space unpick  p close  ? help  q quit");
  EXPECT_EQ(hint_text(HintMode::Typing, "node_mod", 80), "/node_mod  enter keep  esc clear");
  EXPECT_EQ(hint_text(HintMode::Filtered, "x", 80), "/x  esc clear");
  EXPECT_EQ(hint_text(HintMode::Columns, "", 40), fit_main_hints(40));
}

// Line breaks become a single space, "\r\n" counts as one break, and a trailing break leaves
// nothing behind.
TEST(OneRow, JoinsLines) {
  EXPECT_EQ(one_row("cannot scan: No such file\nor directory"),
            "cannot scan: No such file or directory");
  EXPECT_EQ(one_row("a\r\nb\n"), "a b");
  EXPECT_EQ(one_row("plain"), "plain");
}

}  // namespace
}  // namespace tallmap
