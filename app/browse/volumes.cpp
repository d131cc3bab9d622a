// Volume list filtering, ordering and rows.
#include "app/browse/volumes.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "core/report/format.h"
#include "core/sys/text.h"

namespace tallmap {

namespace {

// Matched by exact file system type name; any other type passes.
constexpr std::array<std::string_view, 5> SKIPPED_TYPES = {"tmpfs", "overlay", "devtmpfs",
                                                           "squashfs", "efivarfs"};

// "/" is checked first, so it is offered even when hidden or of zero size.
bool offered(const Mount& m) {
  if (m.point == "/") return true;
  if (m.hidden || m.total == 0) return false;
  return std::find(SKIPPED_TYPES.begin(), SKIPPED_TYPES.end(), m.fs) == SKIPPED_TYPES.end();
}

}  // namespace

std::vector<Mount> volume_list(std::vector<Mount> mounts) {
  std::erase_if(mounts, [](const Mount& m) { return !offered(m); });
  // Compares paths by components, so "/a/b" (a, b) sorts before "/a-b" (a-b), unlike a plain
  // string compare. The stable sort keeps equal mount points in their input order.
  std::stable_sort(mounts.begin(), mounts.end(), [](const Mount& a, const Mount& b) {
    auto pa = split_nonempty(a.point, '/'), pb = split_nonempty(b.point, '/');
    return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
  });
  return mounts;
}

size_t first_visible(size_t selected, size_t visible) {
  // Scrolls only once the selection passes the window, then keeps it on the last row: selected 7
  // in 5 rows gives 3, showing 3..7. The comparison avoids an unsigned underflow.
  return selected + 1 < visible ? 0 : selected + 1 - visible;
}

std::optional<size_t> volume_at_row(size_t row, size_t selected, size_t visible, size_t count) {
  if (row < 1 || row > visible) return std::nullopt;
  // Row 1 shows the first visible index.
  size_t index = first_visible(selected, visible) + row - 1;
  if (index >= count) return std::nullopt;
  return index;
}

term::Line volume_row(const Mount& m, bool si, const Theme& theme) {
  SizeCell used = size_class(si, m.used);
  // The used size's class styles both the used column and the share.
  const term::Style style = theme.size_class(used.size_class);
  return {
      {used.column, style},
      {fmt::format(" used of {:>10}  {:>10} free  ", format_size(si, m.total),
                   format_size(si, m.free)),
       {}},
      {format_share(m.used, m.total), style},
      {"  " + m.point, {}},
  };
}

}  // namespace tallmap
