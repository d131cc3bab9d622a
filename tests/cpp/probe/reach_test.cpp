// A folder of a tree opened on disk from the root, name by name.
#include "core/probe/reach.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "support.h"

namespace tallmap {
namespace {

// The inode of what `fd` is open on.
uint64_t inode_of_fd(int fd) {
  struct stat st{};
  EXPECT_EQ(fstat(fd, &st), 0);
  return st.st_ino;
}

uint64_t inode_of_path(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST(OpenFromRoot, ReachesFoldersByNameAndNeverThroughALink) {
  TempDir t;
  t.dir("a");
  t.dir("a/b");
  t.dir("real");
  t.symlink("l", "real");
  auto tree = make_tree({{NO_PARENT, t.path, 0},
                         {0, "a", 0},
                         {1, "b", 0},
                         {0, "l", 0},  // a folder replaced by a link since
                         {0, "missing", 0},
                         {0, "bad/name", 0}});  // as only a crafted saved scan holds
  Result<Fd> root = open_root(t.path);
  ASSERT_TRUE(root.ok());
  struct Case {
    FolderId id;
    int flags;
    const char* rel;  // what it opens, or nullptr when it fails
    int errnum;       // the failure's errno
  } cases[] = {
      {0, CHILD_OPEN_FLAGS, "", 0},
      {2, CHILD_OPEN_FLAGS, "a/b", 0},
      {2, O_PATH | O_DIRECTORY, "a/b", 0},
      {3, CHILD_OPEN_FLAGS, nullptr, ELOOP},
      {3, O_PATH | O_DIRECTORY, nullptr, ENOTDIR},
      {4, CHILD_OPEN_FLAGS, nullptr, ENOENT},
      {5, CHILD_OPEN_FLAGS, nullptr, EINVAL},
  };
  for (const Case& c : cases) {
    Result<Fd> r = open_from_root(*tree, root->get(), c.id, c.flags);
    if (!c.rel) {
      ASSERT_FALSE(r.ok()) << c.id;
      // O_NOFOLLOW on a link reads ELOOP or, with O_DIRECTORY, ENOTDIR.
      if (c.errnum == ELOOP || c.errnum == ENOTDIR)
        EXPECT_TRUE(r.error().code == ELOOP || r.error().code == ENOTDIR) << c.id;
      else
        EXPECT_EQ(r.error().code, c.errnum) << c.id;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.id << ": " << r.error().text;
    EXPECT_NE(r->get(), root->get()) << "a descriptor of its own";
    EXPECT_EQ(inode_of_fd(r->get()), inode_of_path(*c.rel ? t.at(c.rel) : t.path)) << c.id;
  }
}

}  // namespace
}  // namespace tallmap
