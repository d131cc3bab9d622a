// What replaces or covers the columns: the info panel over them, and the
// three lists (picks, unreadable folders, largest files) in their place.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/browse/browser.h"
#include "app/browse/theme.h"
#include "app/term/frame.h"

namespace tallmap {

// One line of the info panel.
struct InfoField {
  std::string name;   // "size", "folders", ...
  std::string value;  // the text after the name
  term::Style style;  // the value's style
};

// The info panel's fields for the selected row, in order.
std::vector<InfoField> info_fields(Browser& b, WallClock::time_point now, const Theme& theme);

// The info panel, centred in the column area.
void draw_info(Browser& b, term::Frame& f, WallClock::time_point now, const Theme& theme);
// The picks list in the column area; keeps its first row in step.
void draw_picks(Browser& b, PicksList& list, term::Frame& f, const Theme& theme);
// The unreadable list in the column area; keeps its first row in step.
void draw_unreadable(Browser& b, UnreadableList& list, term::Frame& f, const Theme& theme);
// The largest-files list in the column area; looks up the entries on
// screen on disk, once each.
void draw_largest(Browser& b, LargestList& list, term::Frame& f, const Theme& theme);

// The size of a pick: the folder's total when its path leads through the
// tree to a folder, else its allocated bytes on disk as last answered
// (unknown until the first answer, no bytes when it is gone).
DiskSize pick_size(Browser& b, const std::string& rel);

}  // namespace tallmap
