// The handle table: every handle answers for the folder it was last bound
// to and for nothing else, through growth, hash collisions, folders that
// take new handles, handles that move between folders or out of the tree,
// and folder ids that move in a compaction.
#include "core/live/handle_cache.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/tree/editor.h"

namespace tallmap {
namespace {

using Kind = HandleCache::Kind;

// An 8-byte handle, as ext4 makes them for folders: inode and generation.
FileHandle h8(uint32_t ino, uint32_t gen = 1) {
  FileHandle h;
  h.type = 1;
  h.size = 8;
  std::memcpy(h.bytes, &ino, 4);
  std::memcpy(h.bytes + 4, &gen, 4);
  return h;
}

uint64_t collide(std::string_view) { return 0x1234567890abcdefULL; }

::testing::AssertionResult names(const HandleCache& c, const FileHandle& h, Kind kind,
                                 FolderId id = 0) {
  HandleCache::Hit hit = c.find(h);
  if (hit.kind != kind) return ::testing::AssertionFailure() << "kind " << int(hit.kind);
  if (kind == Kind::Folder && hit.id != id)
    return ::testing::AssertionFailure() << "folder " << hit.id << " not " << id;
  return ::testing::AssertionSuccess();
}

class HandleCacheHashes : public ::testing::TestWithParam<bool> {
 protected:
  HandleCache make() { return HandleCache(GetParam() ? &collide : nullptr); }
};

TEST_P(HandleCacheHashes, EveryHandleFindsItsOwnFolderThroughGrowth) {
  HandleCache c = make();
  const uint32_t n = GetParam() ? 300 : 50000;  // all colliding: every look-up probes them all
  for (uint32_t i = 0; i < n; ++i) c.bind(h8(1000 + i), i);
  for (uint32_t i = 0; i < n; i += 7) {
    ASSERT_TRUE(names(c, h8(1000 + i), Kind::Folder, i)) << i;
  }
  EXPECT_TRUE(names(c, h8(1000 + n), Kind::Unknown));
  EXPECT_TRUE(names(c, h8(1000, 2), Kind::Unknown)) << "same inode, another generation";
  EXPECT_EQ(c.folder_count(), n);
}

TEST_P(HandleCacheHashes, AReplacedFolderNeverAnswersForItsOldHandle) {
  HandleCache c = make();
  for (uint32_t i = 0; i < 40; ++i) c.bind(h8(i), i);
  // Folder 5 is deleted and made again: a new generation, same id after
  // a relist kept it, or a new id.
  c.bind(h8(5, 2), 5);
  EXPECT_TRUE(names(c, h8(5, 2), Kind::Folder, 5));
  EXPECT_TRUE(names(c, h8(5, 1), Kind::Unknown));
  c.bind(h8(5, 3), 40);
  EXPECT_TRUE(names(c, h8(5, 3), Kind::Folder, 40));
  EXPECT_TRUE(names(c, h8(5, 2), Kind::Folder, 5)) << "folder 5 keeps its own";
  // A folder moved in the tree: its handle now names its new id only.
  c.bind(h8(7), 41);
  EXPECT_TRUE(names(c, h8(7), Kind::Folder, 41));
  c.bind(h8(99), 7);  // the old id taken by another folder
  EXPECT_TRUE(names(c, h8(99), Kind::Folder, 7));
  EXPECT_TRUE(names(c, h8(7), Kind::Folder, 41));
  for (uint32_t i = 0; i < 40; ++i)
    if (i != 5 && i != 7) {
      ASSERT_TRUE(names(c, h8(i), Kind::Folder, i)) << i;
    }
}

TEST_P(HandleCacheHashes, OutsideHandlesAreRememberedUntilAFolderTakesThem) {
  HandleCache c = make();
  c.bind(h8(1), 0);
  c.bind_outside(h8(500));
  c.bind_outside(h8(501));
  c.bind_outside(h8(1));  // a folder of the tree stays one
  EXPECT_TRUE(names(c, h8(500), Kind::Outside));
  EXPECT_TRUE(names(c, h8(1), Kind::Folder, 0));
  EXPECT_EQ(c.outside_count(), 2u);
  c.bind(h8(500), 3);  // moved into the tree
  EXPECT_TRUE(names(c, h8(500), Kind::Folder, 3));
  EXPECT_TRUE(names(c, h8(501), Kind::Outside));
  EXPECT_EQ(c.outside_count(), 1u);
  for (uint32_t i = 0; i < 100; ++i) c.bind(h8(2000 + i), 10 + i);  // rebuilds the table
  EXPECT_TRUE(names(c, h8(500), Kind::Folder, 3));
  EXPECT_TRUE(names(c, h8(501), Kind::Outside));
}

TEST_P(HandleCacheHashes, ACompactionMovesFoldersAndForgetsRemovedOnes) {
  HandleCache c = make();
  for (uint32_t i = 0; i < 10; ++i) c.bind(h8(i), i);
  c.bind_outside(h8(77));
  // 0..9 -> 0, gone, 1, gone, 2, ...
  std::vector<uint32_t> remap;
  remap.reserve(10);
  for (uint32_t i = 0; i < 10; ++i) remap.push_back(i % 2 ? REMAP_REMOVED : i / 2);
  c.remap(remap);
  for (uint32_t i = 0; i < 10; ++i) {
    if (i % 2)
      EXPECT_TRUE(names(c, h8(i), Kind::Unknown)) << i;
    else
      EXPECT_TRUE(names(c, h8(i), Kind::Folder, i / 2)) << i;
  }
  EXPECT_TRUE(names(c, h8(77), Kind::Outside));
  // New folders after the compaction take the freed ids above the kept ones.
  c.bind(h8(100), 5);
  EXPECT_TRUE(names(c, h8(100), Kind::Folder, 5));
  EXPECT_TRUE(names(c, h8(8), Kind::Folder, 4));
}

INSTANTIATE_TEST_SUITE_P(Hash, HandleCacheHashes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AllCollide" : "Keyed"; });

TEST(HandleCache, HandlesOfAnotherSizeOrTypeWorkBesideTheTable) {
  HandleCache c;
  c.bind(h8(1), 0);
  FileHandle wide;
  wide.type = 0x81;
  wide.size = 20;
  std::memset(wide.bytes, 0xab, 20);
  FileHandle other_type = h8(1);
  other_type.type = 2;
  c.bind(wide, 4);
  c.bind_outside(other_type);
  EXPECT_TRUE(names(c, wide, Kind::Folder, 4));
  EXPECT_TRUE(names(c, other_type, Kind::Outside));
  EXPECT_TRUE(names(c, h8(1), Kind::Folder, 0));
  c.remap(std::vector<uint32_t>{1, REMAP_REMOVED, REMAP_REMOVED, REMAP_REMOVED, 0});
  EXPECT_TRUE(names(c, wide, Kind::Folder, 0));
  EXPECT_TRUE(names(c, h8(1), Kind::Folder, 1));
}

TEST(HandleCache, OutsideHandlesBeyondTheBoundAreForgottenNotFolders) {
  HandleCache c;
  c.bind(h8(1), 0);
  for (uint32_t i = 0; i <= OUTSIDE_HANDLES_MAX; ++i) c.bind_outside(h8(100000 + i));
  EXPECT_LE(c.outside_count(), OUTSIDE_HANDLES_MAX);
  EXPECT_TRUE(names(c, h8(100000 + OUTSIDE_HANDLES_MAX), Kind::Outside)) << "the newest stays";
  EXPECT_TRUE(names(c, h8(1), Kind::Folder, 0));
}

}  // namespace
}  // namespace tallmap
