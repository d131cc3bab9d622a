// Files listed from disk at the moment of asking, and one entry's size.
#include "core/probe/files.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "support.h"

namespace tallmap {
namespace {

class FilesQuery : public ::testing::Test {
 protected:
  // sub holds a 10000-byte file, an empty file, a folder and a symlink to a. These cover each kind
  // of entry the listing has to size or skip.
  void SetUp() override {
    tmp_.dir("sub");
    tmp_.file("sub/a", 10000);
    tmp_.file("sub/empty", 0);
    tmp_.dir("sub/inner");
    tmp_.symlink("sub/link", "a");
  }
  TempDir tmp_;
  // Initialised from tmp_, so tmp_ must stay declared first.
  const std::string root_ = tmp_.path;
};

TEST_F(FilesQuery, ListsNonFoldersWithAllocatedSizes) {
  // Folder 1 is sub. Folder 2, mnt, is flagged as on another device and does not exist on disk.
  auto t = make_tree({{NO_PARENT, root_.c_str(), 0}, {0, "sub", 0}, {0, "mnt", 0, OTHER_DEVICE}});
  auto listed = files(*t, 1);
  ASSERT_TRUE(listed.ok()) << listed.error().text;
  std::map<std::string, uint64_t> got;
  for (auto& e : *listed) got[e.name] = e.size;
  std::map<std::string, uint64_t> want = {
      {"a", tmp_.blocks("sub/a")}, {"empty", 0}, {"link", tmp_.blocks("sub/link")}};
  EXPECT_EQ(got, want);
  EXPECT_GT(got["a"], 0u);
  // The other-device folder lists nothing, and no error comes from the missing mnt.
  auto none = files(*t, 2);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto at_root = files(*t, 0);
  ASSERT_TRUE(at_root.ok());
  EXPECT_TRUE(at_root->empty()) << "the root holds only a folder";
}

TEST_F(FilesQuery, DeletedFolderFailsWithEnoent) {
  auto t = make_tree({{NO_PARENT, root_.c_str(), 0}, {0, "sub", 0}});
  std::filesystem::remove_all(root_ + "/sub");
  auto listed = files(*t, 1);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().code, ENOENT);
  // The error text is the system message followed by the errno number in parentheses.
  EXPECT_EQ(listed.error().text, std::string(strerror(ENOENT)) + " (os error 2)");
}

// Whether the open fails with ELOOP or ENOTDIR, the link is never followed to moved.
TEST_F(FilesQuery, FolderReplacedBySymlinkIsNotFollowed) {
  auto t = make_tree({{NO_PARENT, root_.c_str(), 0}, {0, "sub", 0}, {0, "other", 0}});
  std::filesystem::rename(root_ + "/sub", root_ + "/moved");
  symlink("moved", (root_ + "/sub").c_str());
  auto listed = files(*t, 1);
  ASSERT_FALSE(listed.ok());
  EXPECT_TRUE(listed.error().code == ELOOP || listed.error().code == ENOTDIR)
      << listed.error().code;
}

// A link in the middle of the path must stop the listing too. Otherwise secret would be listed as
// the contents of sub/inner.
TEST_F(FilesQuery, FolderOnTheWayReplacedBySymlinkIsNotFollowed) {
  tmp_.dir("elsewhere/inner");
  tmp_.file("elsewhere/inner/secret", 5000);
  auto t = make_tree({{NO_PARENT, root_.c_str(), 0}, {0, "sub", 0}, {1, "inner", 0}});
  std::filesystem::rename(root_ + "/sub", root_ + "/moved");
  symlink("elsewhere", (root_ + "/sub").c_str());
  auto listed = files(*t, 2);
  ASSERT_FALSE(listed.ok()) << "listed " << listed->size() << " entries through the link";
  EXPECT_TRUE(listed.error().code == ELOOP || listed.error().code == ENOTDIR)
      << listed.error().code;
}

// A folder is sized by its own blocks, and the link by itself. A missing path, or one running
// through a file, gives no size.
TEST_F(FilesQuery, EntrySizeIsTheEntryItselfAndNothingWhenGone) {
  struct Case {
    const char* rel;
    std::optional<uint64_t> want;
  };
  for (const Case& c :
       {Case{"sub/a", tmp_.blocks("sub/a")}, Case{"sub/empty", 0},
        Case{"sub/link", tmp_.blocks("sub/link")}, Case{"sub/inner", tmp_.blocks("sub/inner")},
        Case{"sub/missing", std::nullopt}, Case{"sub/a/below", std::nullopt}}) {
    EXPECT_EQ(entry_size(tmp_.at(c.rel)), c.want) << c.rel;
  }
  EXPECT_NE(tmp_.blocks("sub/link"), tmp_.blocks("sub/a")) << "the link is not followed";
  // A path with an embedded NUL byte gives no size.
  EXPECT_EQ(entry_size(std::string("sub\0a", 5)), std::nullopt);
}

}  // namespace
}  // namespace tallmap
