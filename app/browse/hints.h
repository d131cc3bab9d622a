// The key-hint line at the bottom of every screen. A hint text is a list of
// items separated by two spaces, each item a key and what it does; the key
// is highlighted. The browser's main hints shrink to fit narrow screens by
// dropping the least needed items first.
#pragma once

#include <string>
#include <string_view>

#include "app/browse/theme.h"
#include "app/term/frame.h"

namespace tallmap {

// The browser's full main hints, in order of importance except for the last
// two, which always stay.
inline constexpr std::string_view MAIN_HINTS =
    "hjkl move  i info  u units  space pick  p picks  r reveal  s/S rescan  / filter  t top  o "
    "open  "
    "? help  q quit";

// One screen line from a hint text: items split at each double space and
// joined again by two spaces; in each item the part before its first space
// has the HINT_KEY style and the rest, from that space on, the default.
term::Line hint_line(const Theme& theme, std::string_view text);

// MAIN_HINTS with items dropped, the one before the last two each time,
// while the line is wider than `width` and at least four items remain.
std::string fit_main_hints(size_t width);

// What the browser's bottom line asks for.
enum class HintMode {
  Columns,     // the columns, no filter
  Filtered,    // the columns with a filter set, not typing
  Typing,      // typing a filter
  Info,        // the info panel is open
  Unreadable,  // the unreadable list is open
  Largest,     // the largest-files list is open
  Picks,       // the picks list is open
};

// The hint text for `mode`; `filter` is the filter text, `width` the screen
// width the main hints must fit.
std::string hint_text(HintMode mode, std::string_view filter, size_t width);

// A status message as one row: its lines joined by single spaces.
std::string one_row(std::string_view text);

}  // namespace tallmap
