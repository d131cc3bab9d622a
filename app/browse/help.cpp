// Drawing the help screen.
#include "app/browse/help.h"

#include <fmt/format.h>

#include "app/browse/hints.h"

namespace tallmap {

void draw_help(term::Frame& frame, const Theme& theme) {
  frame.clear();
  const uint16_t height = frame.height();
  // With no rows nothing is drawn, and height - 1 below would wrap.
  if (height == 0) return;
  frame.put(0, 0, "keys", {});
  // Entries take rows 1 to height - 2, so the last row stays free for the hint. Keys are padded to
  // 18 cells, and each description starts where put left off.
  for (size_t i = 0; i < HELP_KEYS.size() && i + 1 < size_t(height - 1); i++) {
    uint16_t row = uint16_t(i + 1);
    uint16_t x = frame.put(0, row, fmt::format("{:<18}", HELP_KEYS[i].key), theme[Theme::HINT_KEY]);
    frame.put(x, row, HELP_KEYS[i].description, {});
  }
  frame.put_line(0, uint16_t(height - 1), hint_line(theme, "? or esc close"));
}

}  // namespace tallmap
