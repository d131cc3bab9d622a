// The change baseline carried across the three ways a live scan replaces
// its tree: a relist that keeps the ids and appends, a compaction that
// renumbers them, and a scan of everything that builds a new tree.
#include "app/browse/baseline.h"

#include <gtest/gtest.h>

#include "support.h"

namespace tallmap {
namespace {

using Clock = std::chrono::system_clock;

// `b`'s tree under the identity stamp `stamp`, as a relist keeps it.
std::shared_ptr<Tree> with_stamp(const TreeBuilder& b, uint32_t stamp) {
  return Tree::from_parts(b.folders, b.files, b.reclaimable, b.names, b.links, stamp, false);
}

// root(1) / a(10) / a/x(100), root / b(1000)
TreeBuilder first_scan() {
  TreeBuilder t("/r", 1);
  FolderId a = t.add(0, "a", 10);
  t.add(a, "x", 100);
  t.add(0, "b", 1000);
  return t;
}

TEST(Baseline, TakenFromTotalsWithGoneFoldersAtZero) {
  TreeBuilder t = first_scan();
  t.add(0, "old", 5, GONE);
  auto tree = t.build();
  Baseline b = take_baseline(*tree, Clock::time_point{});
  // The root keeps the tree's own total; only the gone record reads 0.
  EXPECT_EQ(b.totals, (std::vector<uint64_t>{tree->index().totals[0], 110, 100, 1000, 0}));
  EXPECT_NE(tree->index().totals[4], 0u);
}

struct CarryCase {
  const char* what;
  bool same_stamp;                   // the new tree keeps the old identity
  std::function<TreeBuilder()> now;  // the new tree's folders
  std::vector<uint64_t> expected;    // the carried baseline, by new id
};

class Carry : public ::testing::TestWithParam<CarryCase> {};

TEST_P(Carry, KeepsEachFolderItsFirstTotal) {
  const CarryCase& c = GetParam();
  TreeBuilder before = first_scan();
  auto old_tree = with_stamp(before, 7);
  Baseline b = take_baseline(*old_tree, Clock::time_point{});
  TreeBuilder after = c.now();
  auto new_tree = with_stamp(after, c.same_stamp ? 7 : 8);
  carry_baseline(b, *old_tree, *new_tree);
  EXPECT_EQ(b.totals, c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Trees, Carry,
    ::testing::Values(CarryCase{"relist appends a folder: old ids keep, the new one starts at 0",
                                true,
                                [] {
                                  TreeBuilder t = first_scan();
                                  t.folders[3].own = 5000;  // b grew
                                  t.add(3, "new", 7);
                                  return t;
                                },
                                {1111, 110, 100, 1000, 0}},
                      CarryCase{"relist marks a folder gone: its entry is kept by id",
                                true,
                                [] {
                                  TreeBuilder t = first_scan();
                                  t.folders[2].flags = GONE;
                                  return t;
                                },
                                {1111, 110, 100, 1000}},
                      CarryCase{"compaction renumbers: entries follow parent and name",
                                false,
                                [] {
                                  TreeBuilder t("/r", 1);
                                  t.add(0, "b", 1000);
                                  FolderId a = t.add(0, "a", 10);
                                  t.add(a, "x", 100);
                                  return t;
                                },
                                {1111, 1000, 110, 100}},
                      CarryCase{"rescan of everything: moved and new folders",
                                false,
                                [] {
                                  TreeBuilder t("/r", 1);
                                  FolderId c = t.add(0, "c", 3);  // new
                                  t.add(c, "x", 9);               // same name as a/x, other parent
                                  FolderId a = t.add(0, "a", 10);
                                  t.add(a, "x", 50);  // shrank, keeps its first total
                                  t.add(a, "y", 4);   // new below a matched folder
                                  return t;
                                },
                                {1111, 0, 0, 110, 100, 0}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(Baseline, CarriedTwiceStillCountsFromTheFirstScan) {
  TreeBuilder before = first_scan();
  auto first = with_stamp(before, 1);
  Baseline b = take_baseline(*first, Clock::time_point{});
  // A scan of everything puts b first, then a relist of it appends below a.
  TreeBuilder second_b("/r", 1);
  second_b.add(0, "b", 2000);
  FolderId a = second_b.add(0, "a", 10);
  second_b.add(a, "x", 100);
  auto second = with_stamp(second_b, 2);
  carry_baseline(b, *first, *second);
  second_b.add(a, "z", 1);
  auto third = with_stamp(second_b, 2);
  carry_baseline(b, *second, *third);
  EXPECT_EQ(b.totals, (std::vector<uint64_t>{1111, 1000, 110, 100, 0}));
  EXPECT_EQ(change_since(b, 1, third->index().totals[1]), 1000);
  EXPECT_EQ(change_since(b, 4, 1), 1);
  EXPECT_EQ(change_since(b, 99, 42), 42);  // past the list: all growth
  EXPECT_EQ(change_since(b, 3, 40), -60);
}

}  // namespace
}  // namespace tallmap
