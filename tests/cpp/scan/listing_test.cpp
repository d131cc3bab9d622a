#include "core/scan/listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace tallmap {
namespace {

// The errno of a failed open, 0 for a success.
int err(const Result<Fd>& r) { return r.ok() ? 0 : r.error().code; }
// The descriptor of a successful open, -1 for a failure.
int fdn(const Result<Fd>& r) { return r.ok() ? r->get() : -1; }

struct Shared {
  LinkMap links = make_link_map();
  std::mutex mu;
  LargeThreshold threshold;
  ListingShared view() { return {&links, &mu, &threshold}; }
};

DirListing list_path(const std::string& path, Shared& shared, uint64_t own_start = 0) {
  Result<Fd> fd = open_root(path);
  EXPECT_TRUE(fd.ok()) << path << " errno " << err(fd);
  DirListing out = list_folder(fdn(fd), shared.view(), own_start, 7);
  return out;
}

TEST(ListingTest, EmptyFolderKeepsOwnStartAndPassesReclaimableThrough) {
  TempDir t;
  Shared shared;
  DirListing l = list_path(t.path, shared, 12345);
  EXPECT_EQ(l.own, 12345u);
  EXPECT_EQ(l.reclaimable, 7u);
  EXPECT_TRUE(l.subdirs.empty());
  EXPECT_TRUE(l.candidates.empty());
  EXPECT_TRUE(l.claimed_links.empty());
  EXPECT_FALSE(l.failed());
}

TEST(ListingTest, CountsFilesLinksAndSubfoldersByAllocatedBytes) {
  TempDir t;
  t.dir("sub");
  t.file("sub/inner", 9000);  // not counted: belongs to the subfolder
  t.file("small", 100);
  t.file("empty", 0);
  t.file("big", 20000);
  {  // sparse: a huge length with one written block
    int fd = open(t.at("sparse").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(pwrite(fd, "y", 1, 1 << 30), 1);
    close(fd);
  }
  ASSERT_EQ(symlink("sub", t.at("to_sub").c_str()), 0);
  ASSERT_EQ(link(t.at("big").c_str(), t.at("big_again").c_str()), 0);

  Shared shared;
  DirListing l = list_path(t.path, shared, 1000);
  uint64_t want = 1000 + t.blocks("small") + t.blocks("empty") + t.blocks("big") +
                  t.blocks("sparse") + t.blocks("to_sub");
  EXPECT_EQ(l.own, want);
  EXPECT_LT(t.blocks("sparse"), uint64_t(1) << 20);  // allocated, not apparent, size
  ASSERT_EQ(l.subdirs.size(), 1u);                   // the link to a folder is not one
  // NOLINTNEXTLINE(bugprone-string-constructor): the NUL is part of what is compared
  EXPECT_EQ(l.name_z(l.subdirs[0]), std::string("sub", 4));
  EXPECT_EQ(l.name_bytes(l.subdirs[0]), "sub");
  EXPECT_EQ(l.subdirs[0].size, t.blocks("sub"));
  struct stat st;
  ASSERT_EQ(lstat(t.at("sub").c_str(), &st), 0);
  EXPECT_EQ(l.subdirs[0].ino, uint32_t(st.st_ino));
  EXPECT_TRUE(l.other_subdirs.empty());
  // Two names of one inode in one folder: counted once, claimed once.
  ASSERT_EQ(l.claimed_links.size(), 1u);
  ASSERT_EQ(lstat(t.at("big").c_str(), &st), 0);
  EXPECT_EQ(l.claimed_links[0], (DevIno{uint64_t(st.st_dev), uint64_t(st.st_ino)}));
  EXPECT_EQ(shared.links.at(l.claimed_links[0]), NO_PARENT);
  // Threshold 0: every file with blocks is a candidate, named without NUL.
  std::vector<std::string> names;
  // Whichever name of the linked file the kernel lists first stands for it.
  for (auto& c : l.candidates) names.push_back(c.name == "big_again" ? "big" : c.name);
  std::sort(names.begin(), names.end());
  std::vector<std::string> want_names = {"big", "small", "sparse"};
  if (t.blocks("to_sub") > 0) want_names.push_back("to_sub");
  std::sort(want_names.begin(), want_names.end());
  EXPECT_EQ(names, want_names);
}

TEST(ListingTest, LinkAlreadyCountedElsewhereIsSkipped) {
  TempDir t;
  t.dir("a");
  t.dir("b");
  t.file("a/f", 8192);
  ASSERT_EQ(link(t.at("a/f").c_str(), t.at("b/g").c_str()), 0);
  Shared shared;
  DirListing a = list_path(t.at("a"), shared);
  DirListing b = list_path(t.at("b"), shared);
  EXPECT_EQ(a.own, t.blocks("a/f"));
  EXPECT_EQ(b.own, 0u);
  EXPECT_EQ(a.claimed_links.size(), 1u);
  EXPECT_TRUE(b.claimed_links.empty());
  EXPECT_TRUE(b.candidates.empty());
}

uint64_t inode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return uint64_t(st.st_ino);
}

TEST(ListingTest, ThresholdAdmitsBiggerFilesAndEqualOnesFromItsInodeUp) {
  TempDir t;
  t.file("equal", 4096);
  t.file("bigger", 16384);
  t.file("smaller", 0);
  const uint64_t equal_ino = inode_of(t.at("equal"));
  struct Case {
    uint64_t ino;       // the threshold's inode
    bool equal_passes;  // whether "equal" is a candidate
  };
  for (Case c : {Case{equal_ino, true}, Case{equal_ino + 1, false}, Case{0, true}}) {
    Shared shared;
    shared.threshold.size = t.blocks("equal");
    shared.threshold.ino = c.ino;
    DirListing l = list_path(t.path, shared);
    std::set<std::string> names;
    for (const SizedName& f : l.candidates) names.insert(f.name);
    std::set<std::string> want = {"bigger"};
    if (c.equal_passes) want.insert("equal");
    EXPECT_EQ(names, want) << "threshold inode " << c.ino;
    ASSERT_EQ(l.candidate_keys.size(), l.candidates.size());
    for (size_t i = 0; i < l.candidates.size(); i++) {
      const SizedName& f = l.candidates[i];
      EXPECT_EQ(f.size, t.blocks(f.name));
      EXPECT_EQ(l.candidate_keys[i].ino, inode_of(t.at(f.name))) << f.name;
      EXPECT_NE(l.candidate_keys[i].dev, 0u);
    }
    EXPECT_EQ(l.own, t.blocks("equal") + t.blocks("bigger"));
  }
}

TEST(ListingTest, EmptyFilesAreNeverCandidates) {
  TempDir t;
  t.file("empty", 0);
  Shared shared;  // an empty threshold admits every file with blocks
  EXPECT_TRUE(list_path(t.path, shared).candidates.empty());
}

TEST(ListingTest, OddNamesComeBackByteForByte) {
  TempDir t;
  std::string odd = "bad\xff\xfe\nline";
  t.dir(odd);
  std::string longname(255, 'n');
  t.dir(longname);
  Shared shared;
  DirListing l = list_path(t.path, shared);
  std::vector<std::string> got;
  for (auto& s : l.subdirs) got.push_back(std::string(l.name_bytes(s)));
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {odd, longname};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(ListingTest, BigFolderGrowsTheBufferAndMissesNothing) {
  TempDir t;
  for (int i = 0; i < 3000; ++i) t.file("file_with_a_longish_name_" + std::to_string(i), 0);
  for (int i = 0; i < 50; ++i) t.dir("d" + std::to_string(i));
  Shared shared;
  DirListing l = list_path(t.path, shared);
  EXPECT_FALSE(l.failed());
  EXPECT_EQ(l.subdirs.size(), 50u);
  EXPECT_EQ(l.own, 0u);
}

TEST(ListingTest, OpenRootRejectsNulWithoutTheKernelAndFollowsALinkedRoot) {
  TempDir t;
  t.dir("real");
  ASSERT_EQ(symlink("real", t.at("link").c_str()), 0);
  std::string with_nul = t.path + std::string("\0x", 2);
  Result<Fd> r = open_root(with_nul);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(err(r), EINVAL);
  Result<Fd> linked = open_root(t.at("link"));
  ASSERT_TRUE(linked.ok());
  t.file("plain", 1);
  EXPECT_EQ(err(open_root(t.at("plain"))), ENOTDIR);
  EXPECT_EQ(err(open_root(t.at("missing"))), ENOENT);
}

TEST(ListingTest, OpenChildNeverFollowsLinks) {
  TempDir t;
  t.dir("real");
  t.file("plain", 1);
  ASSERT_EQ(symlink("real", t.at("link").c_str()), 0);
  Result<Fd> root = open_root(t.path);
  ASSERT_TRUE(root.ok());
  struct Case {
    const char* name;
    int errnum;
  } cases[] = {{"real", 0}, {"link", ENOTDIR}, {"plain", ENOTDIR}, {"gone", ENOENT}};
  for (const Case& c : cases) {
    std::string z(c.name);
    z.push_back('\0');
    Result<Fd> r = open_child(fdn(root), z);
    EXPECT_EQ(r.ok(), c.errnum == 0) << c.name;
    // Linux reports a link met with O_DIRECTORY|O_NOFOLLOW as ENOTDIR.
    if (c.errnum == ENOTDIR)
      EXPECT_TRUE(err(r) == ENOTDIR || err(r) == ELOOP) << c.name << " " << err(r);
    else
      EXPECT_EQ(err(r), c.errnum) << c.name;
  }
}

TEST(ListingTest, OpenByComponentsWalksNamesAndStopsAtALink) {
  TempDir t;
  t.dir("a");
  t.dir("a/b");
  t.file("a/b/marker", 1);
  ASSERT_EQ(symlink("b", t.at("a/l").c_str()), 0);
  Result<Fd> root = open_root(t.path);
  ASSERT_TRUE(root.ok());
  std::vector<std::string_view> good = {"a", "b"};
  Result<Fd> r = open_by_components(fdn(root), good);
  ASSERT_TRUE(r.ok());
  struct stat st;
  // NOLINTNEXTLINE(clang-analyzer-unix.StdCLibraryFunctions): r is open, asserted above
  EXPECT_EQ(fstatat(fdn(r), "marker", &st, AT_SYMLINK_NOFOLLOW), 0);
  std::vector<std::string_view> via_link = {"a", "l"};
  int link_err = err(open_by_components(fdn(root), via_link));
  EXPECT_TRUE(link_err == ELOOP || link_err == ENOTDIR) << link_err;
  std::vector<std::string_view> missing = {"a", "zz", "b"};
  EXPECT_EQ(err(open_by_components(fdn(root), missing)), ENOENT);
  Result<Fd> self = open_by_components(fdn(root), {});  // "." of the base: a new descriptor
  ASSERT_TRUE(self.ok());
  EXPECT_NE(fdn(self), fdn(root));
}

TEST(ListingTest, OpenByComponentsRefusesNamesThatResolveFurther) {
  TempDir t;
  t.dir("a/b");
  ASSERT_EQ(symlink("a", t.at("l").c_str()), 0);
  Result<Fd> root = open_root(t.path);
  ASSERT_TRUE(root.ok());
  const std::vector<std::vector<std::string_view>> cases = {
      {"l/b"},      // would follow the link l on the way
      {"a", ".."},  // would climb back out of a
      {"a", "b/"},
      {""},
  };
  for (const auto& names : cases) {
    Result<Fd> r = open_by_components(fdn(root), names);
    EXPECT_EQ(err(r), EINVAL) << names.back();
  }
}

TEST(ListingTest, FolderWithoutSearchPermissionFailsWithEacces) {
  TempDir t;
  t.dir("noexec");
  t.file("noexec/f", 5000);
  ASSERT_EQ(chmod(t.at("noexec").c_str(), 0444), 0);
  uint64_t start = t.blocks("noexec");
  std::string report = child_report([&]() -> std::string {
    if (!drop_to_nobody()) return "cannot drop privileges";
    Shared shared;
    Result<Fd> fd = open_root(t.at("noexec"));
    if (!fd.ok()) return "open failed: " + std::to_string(err(fd));
    DirListing l = list_folder(fdn(fd), shared.view(), start, 0);
    if (!l.failed() || l.errnum != EACCES)
      return "expected EACCES, got " + std::to_string(l.errnum);
    if (l.own != start) return "own changed: " + std::to_string(l.own);
    return "";
  });
  EXPECT_EQ(report, "");
}

TEST(ListingTest, StreamReturnsEveryEntryOnce) {
  TempDir t;
  for (int i = 0; i < 500; ++i) t.file("e" + std::to_string(i), 0);
  Result<Fd> fd = open_root(t.path);
  ASSERT_TRUE(fd.ok());
  DirStream stream(fdn(fd));
  DirStream::Entry e;
  std::vector<std::string> names;
  while (stream.next(e)) {
    ASSERT_EQ(e.name_z.back(), '\0');
    names.emplace_back(e.name_z.substr(0, e.name_z.size() - 1));
  }
  EXPECT_EQ(stream.error(), 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  EXPECT_EQ(names.size(), 502u);  // with "." and ".."
}

}  // namespace
}  // namespace tallmap
