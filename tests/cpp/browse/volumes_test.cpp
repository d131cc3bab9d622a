// The volume list: what is offered, its order, its window and its rows.
#include "app/browse/volumes.h"

#include <gtest/gtest.h>

namespace tallmap {
namespace {

// Builds a test Mount that is ext4, not hidden and of total 100 unless told otherwise; every other
// field keeps its default.
Mount mount(std::string point, std::string fs = "ext4", bool hidden = false, uint64_t total = 100) {
  Mount m;
  m.point = std::move(point);
  m.fs = std::move(fs);
  m.hidden = hidden;
  m.total = total;
  return m;
}

// Reduces mounts to their points, in order, so one EXPECT_EQ checks both which volumes were kept
// and their order.
std::vector<std::string> points(const std::vector<Mount>& ms) {
  std::vector<std::string> out;
  for (const Mount& m : ms) out.push_back(m.point);
  return out;
}

TEST(VolumeList, FiltersAndSortsByPathComponents) {
  std::vector<Mount> all = {
      mount("/home"),
      mount("/", "overlay", true, 0),  // the root stays whatever it is
      mount("/run", "tmpfs"),
      mount("/var/lib/docker/overlay2/x", "overlay"),
      mount("/dev", "devtmpfs"),
      mount("/snap/core/1", "squashfs"),
      mount("/sys/firmware/efi/efivars", "efivarfs"),
      mount("/hidden", "ext4", true),
      mount("/proc", "proc", false, 0),
      mount("/a-b"),
      mount("/a/b"),
      mount("/a"),
      mount("/data", "btrfs"),
  };
  // "/a/b" sorts before "/a-b": compared by components, not as strings.
  EXPECT_EQ(points(volume_list(all)),
            (std::vector<std::string>{"/", "/a", "/a/b", "/a-b", "/data", "/home"}));
  // An empty mount table gives an empty list.
  EXPECT_TRUE(volume_list({}).empty());
}

TEST(VolumeList, WindowKeepsTheSelectionVisible) {
  struct Case {
    size_t selected, visible, first;
  } cases[] = {
      {0, 3, 0},  {1, 3, 0},   {2, 3, 0}, {4, 3, 2},  // 3 rows, 5th selected: volumes 3 to 5
      {9, 10, 0}, {10, 10, 1},
  };
  // Each case expects the selection to end up in the last visible row once it passes the window:
  // selected 4 with 3 rows gives 4-3+1 = 2, so volumes 2 to 4 are shown.
  for (const Case& c : cases)
    EXPECT_EQ(first_visible(c.selected, c.visible), c.first) << c.selected;
}

TEST(VolumeList, ClickedRows) {
  struct Case {
    size_t row, selected, visible, count;
    std::optional<size_t> index;
  } cases[] = {
      {1, 0, 3, 5, 0},
      {3, 0, 3, 5, 2},
      {1, 4, 3, 5, 2},
      {3, 4, 3, 5, 4},
      {0, 0, 3, 5, std::nullopt},  // the title row
      {4, 0, 3, 5, std::nullopt},  // below the list
      {3, 0, 3, 2, std::nullopt},  // beyond the last volume
  };
  // Row 0 is the title and row r maps to first_visible + r - 1: row 3, selected 4, visible 3 gives
  // 2 + 2 = 4. A row past the window or past count gives nullopt.
  for (const Case& c : cases)
    EXPECT_EQ(volume_at_row(c.row, c.selected, c.visible, c.count), c.index) << c.row;
}

TEST(VolumeList, Row) {
  Mount m = mount("/data");
  m.total = 100ull << 30;
  m.used = 25ull << 30;
  m.free = 70ull << 30;
  const Theme& t = Theme::colour();
  term::Line row = volume_row(m, false, t);
  std::string text;
  for (const auto& s : row) text += s.text;
  // The percentage is used over total: 25 GiB of 100 GiB gives 25.0%.
  EXPECT_EQ(text, "  25.0 GiB used of  100.0 GiB    70.0 GiB free  25.0%  /data");
  EXPECT_EQ(row[0].style, t.size_class(0));
  EXPECT_EQ(row[2].style, t.size_class(0));
  EXPECT_EQ(row[1].style, term::Style{});
  // Lowering used from 25 GiB to 5 MiB moves the first segment to size_class(1).
  m.used = 5 << 20;
  EXPECT_EQ(volume_row(m, false, t)[0].style, t.size_class(1));
}

}  // namespace
}  // namespace tallmap
