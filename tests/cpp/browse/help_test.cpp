// The help screen.
#include "app/browse/help.h"

#include <gtest/gtest.h>

namespace tallmap {
namespace {

// In a 10-row frame, row 0 is the title, rows 1 to 8 show the first eight entries, and the last
// row is the close hint. Keys are padded to 18 cells, and the padding keeps the key style.
TEST(Help, TenRowsShowTitleEightEntriesAndTheHint) {
  term::Frame f(100, 10);
  // Stale text on row 5 must be fully overwritten by the entry drawn there.
  f.put(0, 5, "left over from the screen below", {});
  draw_help(f, Theme::colour());
  EXPECT_EQ(f.row_text(0), "keys");
  for (uint16_t row = 1; row <= 8; row++) {
    const HelpKey& k = HELP_KEYS[row - 1];
    std::string key(k.key);
    EXPECT_EQ(f.row_text(row), key + std::string(18 - key.size(), ' ') + std::string(k.description))
        << row;
    EXPECT_EQ(f.at(0, row).style(), Theme::colour()[Theme::HINT_KEY]);
    EXPECT_EQ(f.at(17, row).style(), Theme::colour()[Theme::HINT_KEY])
        << "the padding belongs to the key";
    EXPECT_EQ(f.at(18, row).style(), term::Style{});
  }
  EXPECT_EQ(f.row_text(9), "? or esc close");
  EXPECT_EQ(f.at(0, 9).style(), Theme::colour()[Theme::HINT_KEY]);
}

// With room to spare, all entries are listed in order from row 1, and the row after them is blank,
// while the hint stays on the frame's last row.
TEST(Help, TallScreenShowsEveryEntryInOrder) {
  term::Frame f(120, 30);
  draw_help(f, Theme::monochrome());
  for (size_t i = 0; i < HELP_KEYS.size(); i++) {
    std::string row = f.row_text(uint16_t(i + 1));
    EXPECT_EQ(row.substr(0, HELP_KEYS[i].key.size()), HELP_KEYS[i].key) << i;
    EXPECT_EQ(row.substr(18), HELP_KEYS[i].description) << i;
  }
  EXPECT_EQ(f.row_text(23), "");
  EXPECT_EQ(f.row_text(29), "? or esc close");
  EXPECT_EQ(HELP_KEYS.front().key, "Up Down k j");
  EXPECT_EQ(HELP_KEYS.back().key, "wheel");
}

// With two rows, the title and the hint take them both and no entry is shown; a frame with no rows
// draws nothing.
TEST(Help, TinyScreens) {
  term::Frame two(40, 2);
  draw_help(two, Theme::colour());
  EXPECT_EQ(two.row_text(0), "keys");
  EXPECT_EQ(two.row_text(1), "? or esc close");
  term::Frame none(40, 0);
  draw_help(none, Theme::colour());  // nothing to draw on, and no crash
  EXPECT_EQ(none.text(), "");
}

}  // namespace
}  // namespace tallmap
