// The volume list: which mounts are worth offering, in what order, how one
// row reads, and which rows a window of the screen shows.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "app/browse/theme.h"
#include "app/term/frame.h"
#include "core/sys/mounts.h"

namespace tallmap {

// The mounts to offer: "/" always; any other only when it is not hidden,
// has a size and is not of a pseudo or image type (tmpfs, overlay,
// devtmpfs, squashfs, efivarfs). Sorted by mount point, compared as paths
// component by component.
std::vector<Mount> volume_list(std::vector<Mount> mounts);

// The first list index shown when `selected` must be visible in `visible`
// rows.
size_t first_visible(size_t selected, size_t visible);

// The list index under screen row `row` (the list starts at row 1 and
// shows `visible` rows), or nothing below the list or past its end.
std::optional<size_t> volume_at_row(size_t row, size_t selected, size_t visible, size_t count);

// One row: used size, " used of {total}  {free} free  ", share of used in
// total, "  " and the mount point; sizes and share in the used size's
// size-class style.
term::Line volume_row(const Mount& m, bool si, const Theme& theme);

}  // namespace tallmap
