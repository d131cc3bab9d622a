// Drawing the browser screen: the header, the columns (or the overlay
// that replaces them: info panel, picks, unreadable folders, largest
// files), the selected-item line and the hint or status line. Drawing
// reads the browser and keeps its scroll offsets in step with the screen.
#pragma once

#include "app/browse/browser.h"
#include "app/browse/theme.h"
#include "app/term/frame.h"

namespace tallmap {

// Draws the whole browser screen on `frame`; `now` is the wall-clock time
// for ages. Records the column area in `b.area`.
void draw_browser(Browser& b, term::Frame& frame, WallClock::time_point now);

// The span groups of one row of a column `width` cells wide.
term::Line row_line(Browser& b, FolderId folder, const Row& row, uint64_t folder_total,
                    size_t width, bool change_column, bool share, const Theme& theme);

}  // namespace tallmap
