/*
 * Tests of the folder scan and its helper rules. scan_once and scan_initial walk a root into a
 * Tree whose folders get ids with parents before children, each holding the blocks of its own
 * entries. A hard-linked inode is counted in one folder only, and the links map records which
 * folder that is. The largest files are kept by size and then by inode. Further tests cover a stop
 * check asked once per folder below the root, OS errors and limits reported through Result, and
 * snapshots taken during a scan being prefixes of the final tree. They also check the pure rules
 * plan_threads, governed_limit and raise_open_file_limit. Tests that change privileges, resource
 * limits or mounts do so inside child_report and report failure as a non-empty string.
 */
#include "core/scan/scan.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/scan/walk.h"
#include "support.h"

namespace tallmap {
namespace {

// Prints the error text on failure and returns nullptr, so callers stop at their ASSERT_TRUE on
// the tree.
std::shared_ptr<Tree> scan_ok(const std::string& path, ScanOptions options = {}) {
  auto r = scan_once(path, options);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  return r.ok() ? *r : nullptr;
}

// Folder ids by root-relative path.
std::map<std::string, FolderId> by_path(const Tree& tree) {
  std::map<std::string, FolderId> out;
  // Keys are root-relative path bytes, with the root itself under the empty string, so tests can
  // look up folders by name.
  for (FolderId id = 0; id < tree.folder_count(); ++id) out[tree.relative_path_bytes(id)] = id;
  return out;
}

// fetch_add returns the count before the increment, so the first n calls return false and every
// later one returns true; with n = 3, calls 0, 1 and 2 continue and call 3 stops. The shared
// counter lets the test read how often the check was asked.
StopCheck stop_after(uint64_t n, std::shared_ptr<std::atomic<uint64_t>> calls) {
  return std::make_shared<const std::function<bool()>>(
      [n, calls] { return calls->fetch_add(1) >= n; });
}

// A mixed tree: hard links within and across folders, links to files and
// folders, sparse and empty files, odd names.
struct MixedTree {
  TempDir t;
  // A folder name that is not valid UTF-8 and contains a newline.
  std::string odd = "odd\xff\xfe\nname";
  MixedTree() {
    t.dir("a");
    t.dir("a/src");
    t.dir("b");
    t.dir("b/src");
    t.dir(odd);
    t.file("top", 3000);
    t.file("a/f", 20000);
    t.file("a/empty", 0);
    t.file("a/src/x", 5000);
    t.file(odd + "/y", 7000);
    EXPECT_EQ(link(t.at("a/f").c_str(), t.at("b/f_link").c_str()), 0);      // across folders
    EXPECT_EQ(link(t.at("a/src/x").c_str(), t.at("a/src/x2").c_str()), 0);  // within one
    int fd = open(t.at("b/sparse").c_str(), O_WRONLY | O_CREAT, 0644);
    // A 1-byte write at offset 1 GiB makes a file over 1 GiB long that allocates only the blocks
    // around that byte on a file system with holes, so block counting sees it as small.
    EXPECT_EQ(pwrite(fd, "y", 1, 1 << 30), 1);
    close(fd);
    EXPECT_EQ(symlink("a", t.at("link_to_a").c_str()), 0);
    EXPECT_EQ(symlink("../top", t.at("b/link_to_top").c_str()), 0);
  }
  // Everything counted once: all folders and every inode.
  uint64_t total() const {
    // b/f_link and a/src/x2 are left out because they share inodes with a/f and a/src/x; the
    // symlinks count only their own blocks.
    const char* rels[] = {"",    "a",       "a/src",   "b",        "b/src",     "top",
                          "a/f", "a/empty", "a/src/x", "b/sparse", "link_to_a", "b/link_to_top"};
    // The odd-named folder and its file are added separately because their path is a std::string
    // rather than a literal in the array.
    uint64_t sum = t.blocks(odd) + t.blocks(odd + "/y");
    for (const char* r : rels) sum += t.blocks(r);
    return sum;
  }
};

// The root is id 0 with no parent and name index 0, and every other folder's parent id is lower
// than its own, so one forward pass over ids always meets a parent before its children.
void expect_parents_before_children(const Tree& tree) {
  ASSERT_GE(tree.folder_count(), 1u);
  EXPECT_EQ(tree.folder(0).parent, NO_PARENT);
  EXPECT_EQ(tree.folder(0).name, 0u);
  for (FolderId id = 1; id < tree.folder_count(); ++id)
    ASSERT_LT(tree.folder(id).parent, id) << "folder " << id;
}

TEST(ScanTest, MixedTreeHasExactTotalsAndNames) {
  MixedTree m;
  auto tree = scan_ok(m.t.path);
  ASSERT_TRUE(tree);
  expect_parents_before_children(*tree);
  EXPECT_FALSE(tree->stopped());
  EXPECT_EQ(tree->folder_count(), 6u);  // root, a, a/src, b, b/src, odd: links not entered
  // totals[0] is the root's whole subtree, which must equal every folder and inode counted exactly
  // once.
  EXPECT_EQ(tree->index().totals[0], m.total());
  // The root's name is the path exactly as given to the scan.
  EXPECT_EQ(tree->name_bytes(0), m.t.path);
  auto ids = by_path(*tree);
  ASSERT_TRUE(ids.count(m.odd));
  EXPECT_EQ(tree->folder(ids[m.odd]).own, m.t.blocks(m.odd) + m.t.blocks(m.odd + "/y"));
  EXPECT_EQ(tree->folder(ids["a/src"]).own, m.t.blocks("a/src") + m.t.blocks("a/src/x"));
  EXPECT_EQ(tree->folder(ids["a/src"]).name, tree->folder(ids["b/src"]).name);  // interned
  // The cross-folder link is counted in exactly one of its folders.
  uint64_t a = tree->folder(ids["a"]).own - m.t.blocks("a") - m.t.blocks("a/empty");
  uint64_t b = tree->folder(ids["b"]).own - m.t.blocks("b") - m.t.blocks("b/sparse") -
               m.t.blocks("b/link_to_top");
  EXPECT_EQ(a + b, m.t.blocks("a/f"));
  EXPECT_TRUE(a == 0 || b == 0);
  struct stat st;
  ASSERT_EQ(lstat(m.t.at("a/f").c_str(), &st), 0);
  auto it = tree->links().find({uint64_t(st.st_dev), uint64_t(st.st_ino)});
  ASSERT_NE(it, tree->links().end());
  EXPECT_EQ(it->second, a ? ids["a"] : ids["b"]);
  // Only the two inodes with a second link, a/f and a/src/x, are entered; single-link files such
  // as b/sparse are not.
  EXPECT_EQ(tree->links().size(), 2u);
  for (auto& [key, folder] : tree->links()) EXPECT_LT(folder, tree->folder_count());
}

TEST(ScanTest, RootGivenAsLinkIsFollowedAndKeepsItsName) {
  MixedTree m;
  TempDir other;
  std::string link_path = other.at("root_link");
  ASSERT_EQ(symlink(m.t.path.c_str(), link_path.c_str()), 0);
  auto tree = scan_ok(link_path);
  ASSERT_TRUE(tree);
  // The root symlink is followed for the walk, but the tree keeps the link's path rather than its
  // target as the root name.
  EXPECT_EQ(tree->name_bytes(0), link_path);
  EXPECT_EQ(tree->folder_count(), 6u);
  EXPECT_EQ(tree->index().totals[0], m.total());
}

TEST(ScanTest, IdsFollowParentsInEveryRunAndThreadCountsAgree) {
  TempDir t;
  for (int i = 0; i < 6; ++i) {
    std::string a = "d" + std::to_string(i);
    t.dir(a);
    for (int j = 0; j < 6; ++j) {
      std::string b = a + "/e" + std::to_string(j);
      t.dir(b);
      t.file(b + "/f", 1000 * size_t(j + 1));
      for (int k = 0; k < 3; ++k) t.dir(b + "/g" + std::to_string(k));
    }
  }
  // Aggregate order is {stop, threads}; a single-threaded scan gives the reference total. The tree
  // has 1 + 6 * (1 + 6 * 4) = 151 folders.
  auto one = scan_ok(t.path, ScanOptions{nullptr, 1u});
  ASSERT_TRUE(one);
  uint64_t total = one->index().totals[0];
  // Forty runs alternating 4 threads and the automatic count give ordering races a chance to show
  // up as a wrong parent or total.
  for (int run = 0; run < 40; ++run) {
    ScanOptions options;
    if (run % 2) options.threads = 4;  // else automatic
    auto tree = scan_ok(t.path, options);
    ASSERT_TRUE(tree);
    expect_parents_before_children(*tree);
    ASSERT_EQ(tree->folder_count(), one->folder_count());
    ASSERT_EQ(tree->index().totals[0], total);
  }
}

TEST(ScanTest, EqualSizedFilesAreKeptByInodeWhateverTheOrder) {
  TempDir t;
  // (inode, path below the root) of every file; all have one size.
  std::vector<std::pair<uint64_t, std::string>> files;
  for (int d = 0; d < 20; ++d) {
    std::string dir = "d" + std::to_string(d);
    t.dir(dir);
    for (int f = 0; f < 100; ++f) {
      std::string rel = dir + "/" + std::to_string(f);
      // Every file has size 1, so only the inode number can decide which 2000 files are kept.
      t.file(rel, 1);
      struct stat st{};
      ASSERT_EQ(lstat(t.at(rel).c_str(), &st), 0);
      files.emplace_back(uint64_t(st.st_ino), rel);
    }
  }
  // The files with the highest inode numbers are the ones kept.
  std::sort(files.rbegin(), files.rend());
  std::set<std::string> want;
  // The LARGE_FILES_MAX files with the highest inodes are the expected set.
  for (size_t i = 0; i < LARGE_FILES_MAX; ++i) want.insert(files[i].second);
  for (int run = 0; run < 6; ++run) {
    ScanOptions options;
    options.threads = run % 2 ? 4u : 1u;
    auto tree = scan_ok(t.path, options);
    ASSERT_TRUE(tree);
    const auto& large = tree->largest_files();
    ASSERT_EQ(large.size(), LARGE_FILES_MAX);
    std::set<std::string> kept;
    for (const LargeFile& f : large)
      kept.insert(std::string(tree->name_bytes(tree->folder(f.folder).name)) + "/" + f.name);
    EXPECT_EQ(kept, want) << "run " << run;
  }
}

TEST(ScanTest, HeapKeepsTheLargestAndSetsThresholdWhenFull) {
  LargeFileHeap heap;
  // Candidates of one folder as a listing gives them: (size, name, inode), device 1.
  struct Offered {
    uint64_t size;
    std::string name;
    uint64_t ino;
  };
  auto offer = [&](FolderId folder, const std::vector<Offered>& files) {
    std::vector<SizedName> names;
    std::vector<DevIno> keys;
    for (const Offered& f : files) {
      names.push_back({f.size, f.name});
      keys.push_back({1, f.ino});
    }
    // offer takes one folder's names with their sizes and a parallel vector of device and inode
    // keys.
    heap.offer(folder, names, keys);
  };
  std::vector<Offered> batch;
  for (int i = 0; i < 999; ++i)
    batch.push_back({uint64_t(100 + i), "f" + std::to_string(i), uint64_t(1000 + i)});
  // Sizes 100 to 1098 fill all but one slot.
  offer(1, batch);
  EXPECT_EQ(heap.threshold().size.load(), 0u);  // not full yet
  offer(2, {{50, "small", 70}});
  // The 1000th entry fills the heap, and the threshold becomes its smallest entry, size 50 with
  // inode 70.
  EXPECT_EQ(heap.threshold().size.load(), 50u);
  EXPECT_EQ(heap.threshold().ino.load(), 70u);
  // Of equal size, a lower inode stays out and a higher one displaces.
  offer(3, {{50, "lower", 60}});
  offer(3, {{50, "higher", 80}});
  auto kept = heap.entries_below(10);
  auto has = [&](const char* name) {
    return std::any_of(kept.begin(), kept.end(), [&](auto& f) { return f.name == name; });
  };
  EXPECT_FALSE(has("small"));
  EXPECT_FALSE(has("lower"));
  EXPECT_TRUE(has("higher"));
  EXPECT_EQ(heap.threshold().ino.load(), 80u);
  offer(3, {{40, "smaller", 90}, {5000, "huge", 91}});
  // The entry 40 is below the threshold; 5000 evicts (50, 80), leaving f0 at size 100 as the
  // smallest.
  EXPECT_EQ(heap.threshold().size.load(), 100u);  // "higher" left, "huge" came in
  auto below = heap.entries_below(3);
  // entries_below(f) returns the entries whose folder id is below f: the 999 from folder 1, not
  // "huge" from folder 3.
  EXPECT_EQ(below.size(), LARGE_FILES_MAX - 1);  // all but the folder-3 entry
  auto all = heap.take();
  ASSERT_EQ(all.size(), LARGE_FILES_MAX);
  std::set<std::string> names;
  for (auto& f : all) names.insert(f.name);
  EXPECT_TRUE(names.count("huge"));
  for (const char* gone : {"small", "lower", "higher", "smaller"}) EXPECT_FALSE(names.count(gone));
}

// The root holds own_file and d0 to d3, each with a sub folder, for 9 folders in all.
TEST(ScanTest, StopAfterCountsFoldersBelowTheRoot) {
  TempDir t;
  t.file("own_file", 4000);
  for (int i = 0; i < 4; ++i) {
    t.dir("d" + std::to_string(i));
    t.dir("d" + std::to_string(i) + "/sub");
  }
  struct Case {
    uint64_t n;
    uint32_t folders;
    bool stopped;
  } cases[] = {{0, 1, true}, {3, 4, true}, {7, 8, true}, {8, 9, false}, {50, 9, false}};
  for (const Case& c : cases) {
    for (unsigned threads : {1u, 3u}) {
      auto calls = std::make_shared<std::atomic<uint64_t>>(0);
      ScanOptions options{stop_after(c.n, calls), threads};
      auto tree = scan_ok(t.path, options);
      ASSERT_TRUE(tree);
      EXPECT_EQ(tree->folder_count(), c.folders) << "n=" << c.n << " threads=" << threads;
      EXPECT_EQ(tree->stopped(), c.stopped) << "n=" << c.n;
      expect_parents_before_children(*tree);
      if (c.n == 0) {
        // Even when the first check stops the walk, the root's own entries are counted.
        EXPECT_EQ(tree->folder(0).own, t.blocks("") + t.blocks("own_file"));
      }
    }
  }
}

TEST(ScanTest, RootWithoutSubfoldersNeverAsksTheStopCheck) {
  TempDir t;
  t.file("f", 100);
  auto calls = std::make_shared<std::atomic<uint64_t>>(0);
  auto tree = scan_ok(t.path, ScanOptions{stop_after(0, calls), {}});
  ASSERT_TRUE(tree);
  // stop_after(0) would stop at the first call, so zero calls proves the check is never asked when
  // there is no folder below the root.
  EXPECT_EQ(calls->load(), 0u);
  EXPECT_FALSE(tree->stopped());
  EXPECT_EQ(tree->folder_count(), 1u);
  EXPECT_EQ(tree->index().totals[0], t.blocks("") + t.blocks("f"));
}

TEST(ScanTest, DriverErrorsCarryTheOsErrorAndTakeNoStamp) {
  TempDir t;
  t.file("plain", 10);
  struct Case {
    std::string path;
    int errnum;
  } cases[] = {{t.at("missing"), ENOENT},
               {t.at("plain"), ENOTDIR},
               {t.path + std::string("\0/x", 3), EINVAL}};
  for (const Case& c : cases) {
    uint32_t before = next_stamp();
    auto r = scan_once(c.path, {});
    uint32_t after = next_stamp();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Error::Kind::Os);
    EXPECT_EQ(r.error().code, c.errnum);
    // The two next_stamp calls differ by exactly one, the one taken by the first call, so the
    // failed scan took none.
    EXPECT_EQ(after, before + 1) << "a failed scan took a stamp";
  }
  // An OS error's text is the system message followed by "(os error N)".
  EXPECT_EQ(scan_once(t.at("missing"), {}).error().text, "No such file or directory (os error 2)");
  EXPECT_EQ(thread_start_error("no luck").text, "cannot start threads: no luck");
}

TEST(ScanTest, ThreadStartFailureIsAThreadsError) {
  std::string report = child_report([]() -> std::string {
    // The NPROC limit is enforced only for an unprivileged user, hence the drop to nobody.
    if (!drop_to_nobody()) return "cannot drop privileges";
    struct rlimit none{0, 0};
    // A limit of zero processes means no new thread can start.
    if (setrlimit(RLIMIT_NPROC, &none) != 0) return "setrlimit failed";
    auto r = scan_once("/tmp", ScanOptions{nullptr, 4u});
    if (r.ok()) return "scan succeeded without threads";
    if (r.error().kind != Error::Kind::Program) return "wrong kind: " + r.error().text;
    if (r.error().text.rfind("cannot start threads: ", 0) != 0) return r.error().text;
    return "";
  });
  EXPECT_EQ(report, "");
}

TEST(ScanTest, UnreadableFoldersAreDeniedWithTheirErrno) {
  TempDir t;
  t.dir("open");
  t.file("open/f", 3000);
  t.dir("locked");
  t.dir("locked/inner");
  t.file("locked/f", 9000);
  t.dir("noexec");
  t.file("noexec/f", 9000);
  // Mode 0 forbids listing and entering locked; mode 0444 on noexec allows listing but not
  // entering.
  ASSERT_EQ(chmod(t.at("locked").c_str(), 0), 0);
  ASSERT_EQ(chmod(t.at("noexec").c_str(), 0444), 0);
  uint64_t locked_own = t.blocks("locked"), noexec_own = t.blocks("noexec");
  uint64_t open_own = t.blocks("open") + t.blocks("open/f");
  std::string report = child_report([&]() -> std::string {
    // Permission checks apply only after dropping privileges.
    if (!drop_to_nobody()) return "cannot drop privileges";
    auto r = scan_once(t.path, {});
    if (!r.ok()) return r.error().text;
    const Tree& tree = **r;
    auto ids = by_path(tree);
    // The root, open, locked and noexec: nothing below a denied folder is recorded.
    if (tree.folder_count() != 4) return "folders: " + std::to_string(tree.folder_count());
    std::string bad;
    const Folder& locked = tree.folder(ids["locked"]);
    // A denied folder keeps EACCES and counts only its own inode's blocks.
    if (locked.flags != DENIED || locked.errnum != EACCES || locked.own != locked_own)
      bad += "locked ";
    const Folder& noexec = tree.folder(ids["noexec"]);
    if (noexec.flags != DENIED || noexec.errnum != EACCES || noexec.own != noexec_own)
      bad += "noexec ";
    const Folder& open = tree.folder(ids["open"]);
    if (open.flags != 0 || open.own != open_own) bad += "open ";
    // A denied folder anywhere below marks the root PARTIAL.
    if (!(tree.index().derived_flags[0] & PARTIAL)) bad += "root-not-partial ";
    return bad;
  });
  EXPECT_EQ(report, "");
}

TEST(ScanTest, OtherDeviceIsRecordedButNotEntered) {
  TempDir t;
  t.dir("mnt");
  t.dir("plain");
  t.file("f", 2000);
  std::string report = child_report([&]() -> std::string {
    // A private mount namespace: the mount vanishes with this process.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", t.at("mnt").c_str(), "tmpfs", 0, "size=4m") != 0)
      return "SKIP";
    int fd = open((t.at("mnt") + "/inside").c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0 || write(fd, std::string(50000, 'x').data(), 50000) != 50000) return "write failed";
    close(fd);
    if (mkdir((t.at("mnt") + "/deeper").c_str(), 0755) != 0) return "mkdir failed";
    std::string bad;
    // n = 0 stops at the first check, and n = 100 never stops, so the other-device folder is
    // checked in both cases.
    for (uint64_t n : {uint64_t(0), uint64_t(100)}) {
      auto calls = std::make_shared<std::atomic<uint64_t>>(0);
      auto r = scan_once(t.path, ScanOptions{stop_after(n, calls), {}});
      if (!r.ok()) return r.error().text;
      const Tree& tree = **r;
      auto ids = by_path(tree);
      // The mount point is recorded, but mnt/deeper must not be, since its contents are on another
      // device.
      if (!ids.count("mnt") || ids.count("mnt/deeper")) return "mnt missing or entered";
      const Folder& mnt = tree.folder(ids["mnt"]);
      // The mount point is recorded under the root with OTHER_DEVICE and no blocks of its own.
      if (mnt.flags != OTHER_DEVICE || mnt.own != 0 || mnt.parent != 0) bad += "mnt-record ";
      // Another device does not make the root PARTIAL, unlike a denied folder.
      if (tree.index().derived_flags[0] & PARTIAL) bad += "partial ";
      // With n = 0, the mount point is still recorded while plain is not, so recording it does not
      // ask the stop check.
      if (n == 0 && (ids.count("plain") || !tree.stopped())) bad += "stop0 ";
      if (n == 100 && (!ids.count("plain") || tree.stopped())) bad += "full ";
      // The total never includes the tmpfs, and includes plain only when the walk was not stopped.
      if (tree.index().totals[0] != t.blocks("") + t.blocks("f") + (n ? t.blocks("plain") : 0))
        bad += "total ";
    }
    return bad;
  });
  if (report == "SKIP") GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(report, "");
}

TEST(ScanTest, RunningOutOfDescriptorsDeniesFoldersWithEmfile) {
  TempDir t;
  std::vector<std::string> level = {""};
  // Four levels of three folders each give 3 + 9 + 27 + 81 = 120 folders below the root.
  for (int depth = 0; depth < 4; ++depth) {
    std::vector<std::string> next;
    for (auto& p : level)
      for (int i = 0; i < 3; ++i) {
        std::string d = p + (p.empty() ? "" : "/") + "n" + std::to_string(i);
        t.dir(d);
        next.push_back(d);
      }
    level = next;
  }
  std::string report = child_report([&]() -> std::string {
    // Opening /dev/null finds the lowest free descriptor number; closing it frees that number
    // again.
    int lowest = open("/dev/null", O_RDONLY);
    close(lowest);
    // Room for the root's descriptor only, which stays open until all its
    // children are open, so every folder below it fails whatever the order;
    // the hard limit is too low for the driver's raise to help.
    struct rlimit tight{rlim_t(lowest + 1), rlim_t(lowest + 1)};
    if (setrlimit(RLIMIT_NOFILE, &tight) != 0) return "setrlimit failed";
    auto r = scan_once(t.path, ScanOptions{nullptr, 1u});
    if (!r.ok()) return r.error().text;
    const Tree& tree = **r;
    int emfile = 0;
    for (FolderId id = 0; id < tree.folder_count(); ++id)
      if (tree.folder(id).flags == DENIED && tree.folder(id).errnum == EMFILE) ++emfile;
    // The root plus its three children, each recorded as denied; nothing deeper is reached.
    if (tree.folder_count() != 4) return "folders: " + std::to_string(tree.folder_count());
    if (emfile != 3) return "folders denied with EMFILE: " + std::to_string(emfile);
    for (FolderId id = 1; id < tree.folder_count(); ++id)
      if (tree.folder(id).parent >= id) return "bad parent";
    return "";
  });
  EXPECT_EQ(report, "");
}

TEST(ScanTest, OpenFileLimitRaiseRule) {
  struct Case {
    rlim_t soft, hard, want;
  };
  struct rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  // Expected rule: the soft limit rises to min(hard, 65536), is never lowered, and the hard limit
  // stays. 1024/1048576 becomes 65536, 1024/4096 becomes 4096, and 100000 stays.
  std::vector<Case> cases = {{1024, 1048576, 65536},
                             {1024, 4096, 4096},
                             {100000, 1048576, 100000},
                             {512, now.rlim_max, std::min<rlim_t>(now.rlim_max, 65536)}};
  int skipped = 0;
  for (const Case& c : cases) {
    std::string report = child_report([&]() -> std::string {
      struct rlimit set{c.soft, c.hard};
      // Raising a hard limit needs CAP_SYS_RESOURCE, which a container may lack.
      if (setrlimit(RLIMIT_NOFILE, &set) != 0) return errno == EPERM ? "SKIP" : "setrlimit failed";
      raise_open_file_limit();
      struct rlimit got{};
      getrlimit(RLIMIT_NOFILE, &got);
      if (got.rlim_cur != c.want || got.rlim_max != c.hard)
        return "soft " + std::to_string(got.rlim_cur) + " hard " + std::to_string(got.rlim_max);
      return "";
    });
    if (report == "SKIP") {
      ++skipped;
      continue;
    }
    EXPECT_EQ(report, "") << c.soft << "/" << c.hard;
  }
  if (skipped)
    std::printf("note: %d limit cases need CAP_SYS_RESOURCE and were skipped\n", skipped);
}

TEST(ScanTest, SnapshotsArePrefixesWithStableIds) {
  TempDir t;
  t.file("root_file", 5000);
  for (int i = 0; i < 5; ++i) {
    // Five folders each with an x below them, plus the root, give 11 folders.
    t.dir("d" + std::to_string(i));
    t.file("d" + std::to_string(i) + "/f", 1000);
    t.dir("d" + std::to_string(i) + "/x");
  }
  auto pool = Pool::create(1);
  ASSERT_TRUE(pool.ok());
  ScanHandles handles;
  std::shared_ptr<Tree> before_root, first, second;
  std::vector<std::string> messages;
  auto calls = std::make_shared<std::atomic<uint64_t>>(0);
  ScanOptions options;
  options.threads = 1;
  options.stop = std::make_shared<const std::function<bool()>>([&] {
    uint64_t n = calls->fetch_add(1);
    // Snapshots are taken from inside the stop check, on the first call and on the fifth.
    if (n == 0) first = snapshot(handles);
    if (n == 4) second = snapshot(handles);
    return false;
  });
  auto r = scan_initial(t.path, options, **pool, [&](ScanMessage m) {
    if (auto* s = std::get_if<ScanStarted>(&m)) {
      handles = s->handles;
      // A snapshot taken when ScanStarted arrives, before the root is recorded, must be nullptr.
      before_root = snapshot(handles);
      messages.push_back("started");
    } else {
      messages.push_back("done");
    }
  });
  ASSERT_TRUE(r.ok());
  const Tree& final_tree = **r;
  EXPECT_EQ(messages, (std::vector<std::string>{"started", "done"}));
  EXPECT_EQ(before_root, nullptr);
  ASSERT_TRUE(first && second);
  // The first check comes right after the root was recorded.
  ASSERT_EQ(first->folder_count(), 1u);
  EXPECT_EQ(first->folder(0).own, t.blocks("") + t.blocks("root_file"));
  EXPECT_TRUE(first->links().empty());
  EXPECT_FALSE(first->stopped());
  EXPECT_GE(second->folder_count(), first->folder_count());
  EXPECT_LT(second->folder_count(), final_tree.folder_count());
  for (const Tree* snap : {first.get(), second.get()}) {
    // Snapshots share the final tree's stamp, and each id keeps the same path and own blocks, so a
    // snapshot is a prefix of the final tree.
    EXPECT_EQ(snap->stamp(), final_tree.stamp());
    for (FolderId id = 0; id < snap->folder_count(); ++id) {
      EXPECT_EQ(snap->path_bytes(id), final_tree.path_bytes(id));
      EXPECT_EQ(snap->folder(id).own, final_tree.folder(id).own);
    }
    // Large files in a snapshot refer only to folders the snapshot already holds.
    for (const LargeFile& f : snap->largest_files()) EXPECT_LT(f.folder, snap->folder_count());
  }
  EXPECT_EQ(final_tree.folder_count(), 11u);
}

TEST(ScanTest, MissingRootSendsOnlyScanDone) {
  auto pool = Pool::create(2);
  ASSERT_TRUE(pool.ok());
  std::vector<std::string> messages;
  auto r = scan_initial("/nonexistent/tallmap/root", {}, **pool, [&](ScanMessage m) {
    messages.push_back(std::holds_alternative<ScanStarted>(m) ? "started" : "done");
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ENOENT);
  // A root that cannot be opened produces only the done message, never ScanStarted.
  EXPECT_EQ(messages, std::vector<std::string>{"done"});
}

TEST(ScanTest, RunningOutOfIdsEndsTheScanWithAnError) {
  TempDir t;
  for (int i = 0; i < 10; ++i) t.dir("d" + std::to_string(i));
  auto pool = Pool::create(2);
  ASSERT_TRUE(pool.ok());
  Result<Fd> root = open_root(t.path);
  ASSERT_TRUE(root.ok());
  struct stat st;
  ASSERT_EQ(fstat(root->get(), &st), 0);
  auto store = new_records(t.path, false);
  // Lowering id_limit to 4 makes the store run out after ids 0 to 3 without creating billions of
  // folders.
  store->id_limit = 4;
  ScanState state(store, **pool, st.st_dev, nullptr, plan_threads(2u, 2), make_link_map());
  // The walk runs directly on a hand-built ScanState, and finish turns its outcome into the
  // Result.
  run(state, std::move(*root), uint32_t(st.st_ino), 0, 0);
  auto r = finish(state);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Error::Kind::Limit);
  // The message names the uint32 maximum even though this store's limit was lowered to 4.
  EXPECT_EQ(r.error().text, "over 4294967295 folders in one scan");
  EXPECT_EQ(store->records.written_prefix(), 4u);  // ids below the limit only
}

TEST(ScanTest, ThreadPlans) {
  struct Case {
    std::optional<unsigned> requested;
    unsigned cores;
    // Fields in order: pool_size, automatic, min_threads, max_threads, start.
    ThreadPlan want;
  } cases[] = {
      // Automatic: start at min(cores, 4), grow up to max(cores, 64).
      {std::nullopt, 2, {64, true, 2, 64, 2}},
      {0u, 8, {64, true, 4, 64, 4}},
      {std::nullopt, 1, {64, true, 1, 64, 1}},
      {std::nullopt, 128, {128, true, 4, 128, 4}},
      {std::nullopt, 100000, {THREADS_MAX, true, 4, THREADS_MAX, 4}},
      // A count means exactly that many, up to the documented maximum.
      {1u, 2, {1, false, 1, 1, 1}},
      {64u, 2, {64, false, 64, 64, 64}},
      {100000000u, 2, {THREADS_MAX, false, THREADS_MAX, THREADS_MAX, THREADS_MAX}},
      {4294967295u, 2, {THREADS_MAX, false, THREADS_MAX, THREADS_MAX, THREADS_MAX}},
  };
  for (const Case& c : cases) {
    // For example, automatic on 128 cores gives pool 128 and start 4, and an explicit 64 gives 64
    // everywhere.
    ThreadPlan got = plan_threads(c.requested, c.cores);
    std::string label = (c.requested ? std::to_string(*c.requested) : "auto") + " on " +
                        std::to_string(c.cores) + " cores";
    EXPECT_EQ(got.pool_size, c.want.pool_size) << label;
    EXPECT_EQ(got.automatic, c.want.automatic) << label;
    EXPECT_EQ(got.min_threads, c.want.min_threads) << label;
    EXPECT_EQ(got.max_threads, c.want.max_threads) << label;
    EXPECT_EQ(got.start, c.want.start) << label;
  }
}

TEST(ScanTest, HugeThreadCountsAreClampedOrRefusedAndTheProcessLives) {
  TempDir t;
  t.dir("a");
  t.dir("a/b");
  for (unsigned requested : {100000000u, 4294967295u}) {
    std::string report = child_report([&]() -> std::string {
    // 1 GiB of address space: far less than THREADS_MAX default stacks.
    // Sanitizers reserve terabytes of shadow memory, so under them the
    // count is only checked to be clamped.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
      struct rlimit as{rlim_t(1) << 30, rlim_t(1) << 30};
      if (setrlimit(RLIMIT_AS, &as) != 0) return "setrlimit failed";
#endif
      // The huge count must be clamped to THREADS_MAX; the scan either finishes with root, a and
      // a/b or fails to start threads, but never aborts the process.
      auto r = scan_once(t.path, ScanOptions{nullptr, requested});
      if (r.ok()) return (*r)->folder_count() == 3 ? "" : "wrong tree";
      if (r.error().text.rfind("cannot start threads: ", 0) == 0) return "";
      return "unexpected error: " + r.error().text;
    });
    EXPECT_EQ(report, "") << requested;
  }
}

TEST(ScanTest, AStopCheckThatThrowsBecomesTheScansError) {
  TempDir t;
  for (int i = 0; i < 40; ++i) t.dir("d" + std::to_string(i) + "/e");
  for (std::optional<unsigned> threads : {std::optional<unsigned>(1u), std::optional<unsigned>()}) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    ScanOptions options;
    options.threads = threads;
    options.stop = std::make_shared<const std::function<bool()>>([calls]() -> bool {
      // fetch_add returns 5 on the sixth call, so the check throws once five folders below the
      // root have been passed.
      if (calls->fetch_add(1) == 5) throw std::runtime_error("the check broke");
      return false;
    });
    auto r = scan_once(t.path, options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "the check broke");
    // The exception's message becomes the text of a Program-kind error, with one thread and with
    // the automatic count alike.
    EXPECT_EQ(r.error().kind, Error::Kind::Program);
  }
}

TEST(ScanTest, WideFolderIsWalkedInSlicesWithNothingLost) {
  TempDir t;
  // More subfolders than one slice, some of them wide themselves.
  for (int i = 0; i < 300; ++i) t.dir("w" + std::to_string(i));
  for (int i = 0; i < 70; ++i) t.dir("w7/x" + std::to_string(i));
  for (int i = 0; i < 5; ++i) t.file("w7/x3/f" + std::to_string(i), 4096 * (i + 1));
  // 0 threads means the automatic plan.
  for (unsigned threads : {1u, 3u, 0u}) {
    auto tree = scan_ok(t.path, ScanOptions{nullptr, threads});
    ASSERT_TRUE(tree);
    // The root, 300 top folders and the 70 below w7.
    EXPECT_EQ(tree->folder_count(), 1u + 300 + 70) << threads;
    auto ids = by_path(*tree);
    // A folder nested inside a wide folder must still get all five of its files.
    EXPECT_EQ(tree->folder(ids["w7/x3"]).own, t.blocks("w7/x3") + t.blocks("w7/x3/f0") +
                                                  t.blocks("w7/x3/f1") + t.blocks("w7/x3/f2") +
                                                  t.blocks("w7/x3/f3") + t.blocks("w7/x3/f4"));
    expect_parents_before_children(*tree);
  }
}

TEST(ScanTest, GovernorRule) {
  struct Case {
    unsigned limit;
    int64_t pending;
    double ratio;
    unsigned want;
  } cases[] = {
      {4, 100, 0.1, 8},    // waiting on the disk with work queued: double
      {4, 100, 0.3, 5},    // somewhat idle: one more
      {4, 100, 0.6, 4},    // fine as it is
      {6, 100, 0.9, 5},    // busy: one fewer
      {4, 100, 0.9, 4},    // never below the minimum
      {12, 100, 0.1, 16},  // never above the maximum
      {4, 4, 0.1, 4},      // no queued work beyond the limit: no growth
      {6, 2, 0.3, 6},
  };
  // Low busy ratios with queued work double the limit (4 to 8, or 12 to 24 clamped to 16),
  // moderate ones add one, high ones remove one down to the minimum. A pending count no larger
  // than the limit blocks any growth, so 6 with 2 pending stays 6.
  for (const Case& c : cases)
    EXPECT_EQ(governed_limit(c.limit, c.pending, c.ratio, 4, 16), c.want)
        << c.limit << " " << c.pending << " " << c.ratio;
}

}  // namespace
}  // namespace tallmap
