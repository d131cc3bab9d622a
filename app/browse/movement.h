// How every list of the browser moves, and how a double click is told from
// two single ones. Both are small and shared by all screens, so a key or a
// click means the same thing everywhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "app/term/event.h"

namespace tallmap {

// The new index when `key` is a movement key, else nothing. Up/"k" and
// Down/"j" move by one, PageUp and PageDown by `page` (0 counts as 1),
// Home/"g" and End/"G" to the ends; the result never leaves 0..count-1
// (0 when the list is empty).
std::optional<size_t> list_move(const term::KeyEvent& key, size_t current, size_t count,
                                size_t page);

// The first visible row of a list of `count` rows shown `height` rows high
// (0 counts as 1), starting from the kept first row `from`: moved just
// enough that the pinned row `pin` (the cursor), when there is one, stays
// in view (pin - (height - 1) <= first <= pin), and never so far down that
// rows are left hidden above blank ones (first <= max(0, count - height)).
// Every scrolled list and column of the browser goes through this rule.
size_t first_row(size_t from, std::optional<size_t> pin, size_t count, size_t height);

// The highest first visible row of `count` rows shown `height` high: the
// one that puts the last row at the bottom (0 when all fit).
size_t last_first_row(size_t count, size_t height);

// The first visible row after one wheel step (`down` or up) from `first`:
// never above the top, never past last_first_row.
size_t wheel_step(size_t first, bool down, size_t count, size_t height);

// Tells double clicks from single ones: a click is double when the click
// before it was on the same cell no more than 0.4 s earlier.
class ClickTracker {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::nanoseconds DOUBLE_CLICK{400'000'000};

  // Records a left click at `now` on (column, row); true when it completes a
  // double click, after which the tracker starts over.
  bool click(Clock::time_point now, uint16_t column, uint16_t row);
  // Whether a click at `now` on (column, row) would complete a double
  // click; records nothing.
  bool pairs(Clock::time_point now, uint16_t column, uint16_t row) const;

 private:
  struct Last {
    Clock::time_point at;  // when the click was
    uint16_t column = 0;   // where it was
    uint16_t row = 0;
  };
  std::optional<Last> last_;  // the previous click, while it may still pair up
};

}  // namespace tallmap
