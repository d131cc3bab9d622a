// List movement and double-click detection.
#include "app/browse/movement.h"

#include <algorithm>
#include <limits>

namespace tallmap {

using term::Key;

// Each key computes an unclamped next index, and the single min at the end brings it into
// 0..count-1. For example, count 5, current 3 and PageDown with page 10 gives 13, which is clamped
// to 4. On an empty list, last is 0, so every movement key yields 0.
std::optional<size_t> list_move(const term::KeyEvent& key, size_t current, size_t count,
                                size_t page) {
  // A page of 0 would leave PageUp and PageDown standing still.
  if (page == 0) page = 1;
  const size_t last = count == 0 ? 0 : count - 1;
  size_t next;
  if (key.is(Key::Up) || key.is_char(U'k')) {
    next = current == 0 ? 0 : current - 1;
  } else if (key.is(Key::Down) || key.is_char(U'j')) {
    // Stops current + 1 from wrapping to 0; the final clamp to last still applies.
    next = current == std::numeric_limits<size_t>::max() ? current : current + 1;
  } else if (key.is(Key::Home) || key.is_char(U'g')) {
    next = 0;
  } else if (key.is(Key::End) || key.is_char(U'G')) {
    next = last;
  } else if (key.is(Key::PageUp)) {
    next = current < page ? 0 : current - page;
  } else if (key.is(Key::PageDown)) {
    // When current + page would wrap past the largest size_t, the cursor jumps straight to the
    // last row instead.
    next = current > std::numeric_limits<size_t>::max() - page ? last : current + page;
  } else {
    return std::nullopt;
  }
  return std::min(next, last);
}

// For example, height 10, pin 25 and from 3 raise from to 16 (25 + 1 - 10). With count 30,
// last_first_row gives 20, so 16 stands.
size_t first_row(size_t from, std::optional<size_t> pin, size_t count, size_t height) {
  if (height == 0) height = 1;
  if (pin) {
    // The pin + 1 > height test keeps the subtraction from underflowing while the pin is still on
    // the first screen.
    if (*pin + 1 > height && from < *pin + 1 - height) from = *pin + 1 - height;
    if (from > *pin) from = *pin;
  }
  // With the pin inside the list this keeps it in view: pin <= count - 1
  // puts pin - (height - 1) at or below count - height.
  return std::min(from, last_first_row(count, height));
}

// For example, 30 rows shown 10 high give 20.
size_t last_first_row(size_t count, size_t height) { return count > height ? count - height : 0; }

size_t wheel_step(size_t first, bool down, size_t count, size_t height) {
  size_t last = last_first_row(count, height);
  if (down) return first < last ? first + 1 : last;
  // A first row left past last by a shrunken list is first pulled to last + 1, so one step up
  // lands on last. For example, first 25 with last 20 gives 20.
  return first > 0 ? std::min(first, last + 1) - 1 : 0;
}

bool ClickTracker::pairs(Clock::time_point now, uint16_t column, uint16_t row) const {
  // A time before the recorded click never pairs.
  return last_ && last_->column == column && last_->row == row && now >= last_->at &&
         now - last_->at <= DOUBLE_CLICK;
}

bool ClickTracker::click(Clock::time_point now, uint16_t column, uint16_t row) {
  bool is_double = pairs(now, column, row);
  if (is_double) {
    // Forgetting the pair means a third quick click starts a new pair instead of making a second
    // double.
    last_.reset();
  } else {
    last_ = Last{now, column, row};
  }
  return is_double;
}

}  // namespace tallmap
