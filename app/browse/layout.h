// Where the browser's columns go and how a name is made to fit its column.
// The layout is a pure function of the area and the depth, so drawing and
// mouse handling compute the same columns and a click always lands on the
// column that was drawn under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/browse/theme.h"
#include "app/term/frame.h"

namespace tallmap {

enum class ColumnKind : uint8_t {
  Ancestor,  // a folder above the current one; see ColumnSlot::level
  Current,   // the folder the user is in
  Preview,   // the selected folder's contents
};

// One column of the layout.
struct ColumnSlot {
  ColumnKind kind = ColumnKind::Current;
  uint16_t level = 0;  // for Ancestor: 1 the parent, 2 the grandparent, ...; else 0
  uint16_t x = 0, y = 0, width = 0, height = 0;  // on screen
  bool operator==(const ColumnSlot&) const = default;
};

// Widest columns of each kind, and the narrowest area given more than one.
inline constexpr uint16_t CURRENT_MAX = 60;
inline constexpr uint16_t PREVIEW_MAX = 40;
inline constexpr uint16_t ANCESTOR_WIDTH = 30;

// The columns for `area` when the path from the root has `depth` folders (1
// at the root), left to right with one blank cell between neighbours: below
// 60 cells the current column alone; below 100 cells or at the root the
// current column and the preview; else the parent, the current column and
// the preview, with further ancestors of 30 cells at the left while more
// than 30 cells remain.
std::vector<ColumnSlot> column_layout(term::Rect area, size_t depth);

// The index of the slot holding (column, row), if any.
std::optional<size_t> slot_at(const std::vector<ColumnSlot>& slots, uint16_t column, uint16_t row);

// `text` in at most `width` display cells: whole when it fits; else its
// head, "…" in the DIM style and its tail, the head taking at most
// width - 1 - (width - 1) / 2 cells and the tail the rest. Empty for width 0.
term::Line truncate_middle(std::string_view text, size_t width, term::Style style,
                           const Theme& theme);

// How a name is shown: sanitised (invalid bytes and control characters as
// U+FFFD); a folder's followed by "/" in the FOLDER style, combined with
// its label tier's style when it has a label; a file's in the default style.
term::Span name_span(std::string_view name, bool folder, std::optional<uint8_t> tier,
                     const Theme& theme);

}  // namespace tallmap
