// List movement and double clicks.
#include "app/browse/movement.h"

#include <gtest/gtest.h>

namespace tallmap {
namespace {

using term::Key;
using term::KeyEvent;

KeyEvent K(Key k) { return {k, 0, 0}; }
KeyEvent C(char32_t c, uint8_t mods = 0) { return {Key::Char, c, mods}; }

TEST(ListMove, Table) {
  struct Case {
    KeyEvent key;
    size_t current, count, page;
    std::optional<size_t> result;
  } cases[] = {
      {K(Key::Up), 5, 10, 3, 4},
      {C(U'k'), 5, 10, 3, 4},
      {K(Key::Up), 0, 10, 3, 0},  // not below 0
      {K(Key::Down), 5, 10, 3, 6},
      {C(U'j'), 9, 10, 3, 9},  // not past the last
      {K(Key::Home), 7, 10, 3, 0},
      {C(U'g'), 7, 10, 3, 0},
      {K(Key::End), 2, 10, 3, 9},
      {C(U'G'), 2, 10, 3, 9},
      {K(Key::PageUp), 7, 10, 3, 4},
      {K(Key::PageUp), 2, 10, 3, 0},
      {K(Key::PageDown), 2, 10, 3, 5},
      {K(Key::PageDown), 8, 10, 3, 9},
      {K(Key::PageDown), 2, 10, 0, 3},  // a page of 0 counts as 1
      {K(Key::PageUp), 2, 10, 0, 1},
      {K(Key::Down), 0, 0, 3, 0},  // empty list
      {K(Key::End), 0, 0, 3, 0},
      {K(Key::Up), 12, 10, 3, 9},  // a stale index is clamped
      {K(Key::Left), 5, 10, 3, std::nullopt},
      {K(Key::Enter), 5, 10, 3, std::nullopt},
      {C(U'x'), 5, 10, 3, std::nullopt},
      {C(U'j', term::CTRL), 5, 10, 3, std::nullopt},  // Ctrl+J is not "j"
      {C(U'K'), 5, 10, 3, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list_move(c.key, c.current, c.count, c.page), c.result)
        << int(c.key.key) << " " << uint32_t(c.key.ch) << " from " << c.current;
  }
}

TEST(ClickTracker, DoubleWithinFourTenthsInclusive) {
  using namespace std::chrono_literals;
  const ClickTracker::Clock::time_point t0{10s};
  struct Case {
    std::chrono::nanoseconds gap;
    uint16_t col2, row2;
    bool is_double;
  } cases[] = {
      {400ms, 3, 4, true},        {0ms, 3, 4, true},    {410ms, 3, 4, false},
      {400ms + 1ns, 3, 4, false}, {100ms, 4, 4, false},  // another cell
      {100ms, 3, 5, false},
  };
  for (const Case& c : cases) {
    ClickTracker t;
    EXPECT_FALSE(t.click(t0, 3, 4));
    EXPECT_EQ(t.click(t0 + c.gap, c.col2, c.row2), c.is_double) << c.gap.count();
  }
}

TEST(ClickTracker, ThirdQuickClickStartsOverAndAMissPairsWithTheNext) {
  using namespace std::chrono_literals;
  const ClickTracker::Clock::time_point t0{10s};
  ClickTracker t;
  EXPECT_FALSE(t.click(t0, 1, 1));
  EXPECT_TRUE(t.click(t0 + 100ms, 1, 1));
  EXPECT_FALSE(t.click(t0 + 200ms, 1, 1));  // forgotten after the double
  EXPECT_TRUE(t.click(t0 + 300ms, 1, 1));   // and this pairs with the third
  // A click elsewhere replaces the one to pair with.
  EXPECT_FALSE(t.click(t0 + 1s, 1, 1));
  EXPECT_FALSE(t.click(t0 + 1s + 100ms, 2, 2));
  EXPECT_TRUE(t.click(t0 + 1s + 200ms, 2, 2));
}

TEST(ClickTracker, PairsTellsWithoutRecording) {
  using namespace std::chrono_literals;
  const ClickTracker::Clock::time_point t0{10s};
  ClickTracker t;
  EXPECT_FALSE(t.pairs(t0, 1, 1));  // nothing recorded yet
  EXPECT_FALSE(t.click(t0, 1, 1));
  EXPECT_TRUE(t.pairs(t0 + 400ms, 1, 1));
  EXPECT_FALSE(t.pairs(t0 + 410ms, 1, 1));
  EXPECT_FALSE(t.pairs(t0 + 100ms, 2, 1));
  // Asking changed nothing: the recorded click still pairs.
  EXPECT_TRUE(t.click(t0 + 100ms, 1, 1));
  EXPECT_FALSE(t.pairs(t0 + 200ms, 1, 1));
}

TEST(FirstRow, Table) {
  constexpr std::optional<size_t> NONE;
  struct Case {
    size_t from;
    std::optional<size_t> pin;
    size_t count, height, first;
  } cases[] = {
      {0, 0, 60, 5, 0},
      {0, 4, 60, 5, 0},  // the pin already shown
      {0, 5, 60, 5, 1},
      {0, 59, 60, 20, 40},  // pinned row at the bottom
      {30, 35, 60, 20, 30},
      {30, 10, 60, 20, 10},  // already shown; above
      {7, 3, 60, 0, 3},      // no room: the pin itself
      // The terminal grew: 30 rows, the cursor on row 15 kept row 7 first at
      // 9 rows high; at 37 rows every row fits and none may stay hidden.
      {7, 15, 30, 37, 0},
      // A filter left 9 rows with the cursor on the last; the offset kept
      // from the 30-row list must not hide the 8 rows above it.
      {21, 8, 9, 9, 0},
      {21, 8, 9, 5, 4},
      {12, 12, 13, 12, 1},  // the last row pinned: only as far as the end
      {0, 0, 0, 10, 0},     // an empty list
      // Lists without a cursor are only held at the end.
      {50, NONE, 60, 20, 40},
      {3, NONE, 60, 20, 3},
      {3, NONE, 5, 20, 0},
  };
  for (const Case& c : cases) {
    size_t got = first_row(c.from, c.pin, c.count, c.height);
    EXPECT_EQ(got, c.first) << c.from << " " << c.pin.value_or(999) << " " << c.count << " "
                            << c.height;
    // The three bounds hold for every case with a pin inside the list.
    size_t h = c.height == 0 ? 1 : c.height;
    if (c.pin && *c.pin < c.count) {
      EXPECT_LE(got, *c.pin);
      EXPECT_LE(*c.pin, got + h - 1);
    }
    EXPECT_LE(got, c.count > h ? c.count - h : 0);
  }
}

TEST(WheelStep, Table) {
  struct Case {
    size_t first;
    bool down;
    size_t count, height, result;
  } cases[] = {
      {0, true, 60, 20, 1},    {39, true, 60, 20, 40}, {40, true, 60, 20, 40},  // held at the end
      {40, false, 60, 20, 39}, {0, false, 60, 20, 0},                           // held at the top
      {0, true, 5, 20, 0},     {3, false, 5, 20, 0},                            // all rows fit
      {50, false, 60, 20, 40}, {50, true, 60, 20, 40},  // a first row past the end (the list
                                                        // shrank)
  };
  for (const Case& c : cases)
    EXPECT_EQ(wheel_step(c.first, c.down, c.count, c.height), c.result)
        << c.first << (c.down ? " down " : " up ") << c.count << " " << c.height;
  EXPECT_EQ(last_first_row(60, 20), 40u);
  EXPECT_EQ(last_first_row(20, 20), 0u);
  EXPECT_EQ(last_first_row(3, 20), 0u);
}

}  // namespace
}  // namespace tallmap
