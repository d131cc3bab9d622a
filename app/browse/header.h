// The browser's top line and its selected-item line, built from plain facts
// about the browser's state so that what they say, and what they drop when
// the screen is narrow, depends on nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/browse/theme.h"
#include "app/term/frame.h"

namespace tallmap {

using WallClock = std::chrono::system_clock;

// Where the shown tree came from; None when no tree is shown.
enum class SourceKind : uint8_t { None, Saved, Snapshot, Followed };

// Everything the header says, as values.
struct HeaderFacts {
  SourceKind source = SourceKind::None;           // the shown tree's origin
  uint64_t total = 0;                             // the shown tree's root total (T)
  uint64_t folders = 0;                           // the shown tree's folder count
  bool stopped = false;                           // the shown tree is an incomplete scan
  std::optional<WallClock::time_point> saved_at;  // when the shown saved scan was written
  bool scanning = false;                          // the first full scan is running
  std::optional<uint64_t> disk_used;              // the volume's used bytes, when known
  struct Progress {
    uint64_t bytes = 0;
    uint64_t folders = 0;
  };
  std::optional<Progress> progress;                   // the latest snapshot's numbers
  std::optional<WallClock::time_point> scan_started;  // when the scan was first seen working
  struct Missed {
    WallClock::time_point at;
    bool root_moved = false;
  };
  std::optional<Missed> missed;  // changes were missed since the scan started
  struct Baseline {
    bool empty = false;        // the baseline list has no entries
    uint64_t root = 0;         // its root entry
    WallClock::time_point at;  // when it was taken
  };
  std::optional<Baseline> baseline;               // the change baseline, when one exists
  uint64_t unreadable = 0;                        // folders of the shown tree with DENIED
  bool live = false;                              // a live scan exists
  bool follows_all = false;                       // it follows every change
  std::optional<WallClock::time_point> ready_at;  // when the first full scan finished
  bool by_change = false;                         // rows sorted by change
  std::optional<std::string> rescanning;          // relative path of a running one-folder rescan
};

// format_age of the time from `then` to `now`; 0 seconds when `then` is in
// the future or unknown.
std::string age_text(std::optional<WallClock::time_point> then, WallClock::time_point now);

// The header items, in order, each only under its condition: size (or
// progress), saved scan, missed changes, change of the root, unreadable
// folders, age of the scan, sort order, rescan.
std::vector<term::Span> header_items(const HeaderFacts& facts, WallClock::time_point now, bool si,
                                     const Theme& theme);

// Where the user is: the root's label, then the names of the folders
// entered below the root, joined by "/".
std::string place_text(std::string_view root_label, const std::vector<std::string>& trail);

// The fewest cells the place keeps in a header `width` cells wide: half
// the width, at least PLACE_MIN, never more than the place needs.
inline constexpr size_t PLACE_MIN = 16;

// The top line: `place` (sanitised), two spaces, then as many of `items` as
// fit in `width` joined by " | " in the DIM style. When the line is too
// wide the place loses its middle first, down to its fewest cells; then
// items are dropped from the end, the first always staying; the place
// then takes the cells the items leave, never fewer than its fewest.
term::Line header_line(std::string_view place, std::vector<term::Span> items, size_t width,
                       const Theme& theme);

// Everything the selected-item line says about a row.
struct ItemFacts {
  term::Span name;                    // the row's name_span
  uint64_t size = 0;                  // its size
  bool folder = false;                // it is a folder
  uint64_t own = 0;                   // a folder's own size
  std::optional<std::string> denied;  // a DENIED folder's error text
  bool other_device = false;          // the folder is on another device
  uint64_t unreadable_below = 0;      // unreadable folders below it
  struct Label {
    std::string text;
    std::string explanation;
    uint8_t tier = 0;
  };
  std::optional<Label> label;  // the folder's label
};

// The selected-item line for a screen `width` cells wide: name, size, note
// and label groups joined by " | ", the trailing groups dropped while it is
// too wide (down to two), then the name shortened in the middle.
term::Line item_line(const ItemFacts& facts, size_t width, bool si, const Theme& theme);

}  // namespace tallmap
