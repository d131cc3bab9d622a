// The relist pass against real folders: after a change on disk and a pass
// over the folders it touched, the tree must equal a fresh scan, ids that
// still name the same folder must not move, and the change list must say
// what moved by how much.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/live/relist.h"
#include "core/tree/editor.h"
#include "core/tree/queries.h"
#include "live/tree_compare.h"
#include "support.h"

namespace tallmap {
namespace {

namespace fs = std::filesystem;

// Bundles what every pass in these tests shares: a pool of two workers, a stop check that a test
// can replace, and an optional hook that hears of each folder the walk opens.
struct Relister {
  // Two workers, matching the plan_threads(2, 2) handed to each pass in run.
  std::unique_ptr<Pool> pool = std::move(*Pool::create(2));
  StopCheck stop;
  FolderOpenHook* hook = nullptr;

  // Builds a fresh context on each call and returns the raw result, for tests that expect
  // RelistNothing, RelistScanAll or an Error. The tree is taken by reference to its shared_ptr, so
  // a test can compare tree.get() before and after.
  RelistResult run(std::shared_ptr<Tree>& tree, RelistWork work) {
    RelistContext ctx{.pool = *pool,
                      .stop = stop,
                      .plan = plan_threads(2, 2),
                      .reclaimable = false,
                      .on_open = hook};
    return relist_pass(tree, work, ctx);
  }
  // Expects a RelistUpdated. An Error is reported with its text, and any other alternative is
  // reported by its index. In either case an empty RelistUpdated is returned so the test runs on
  // and fails only on its own checks.
  RelistUpdated updated(std::shared_ptr<Tree>& tree, RelistWork work) {
    RelistResult r = run(tree, std::move(work));
    if (auto* e = std::get_if<Error>(&r)) ADD_FAILURE() << e->text;
    EXPECT_TRUE(std::holds_alternative<RelistUpdated>(r)) << r.index();
    auto* u = std::get_if<RelistUpdated>(&r);
    return u ? std::move(*u) : RelistUpdated{};
  }
};

// Joins the root's name with the relative path, e.g. "a/a1" gives root + "/a/a1", while "" names
// the root itself. A path that cannot be found records a failure and yields 0, the root's id.
FolderId id_of(const Tree& t, std::string_view rel) {
  std::optional<FolderId> id =
      find(t, std::string(t.name_bytes(0)) + (rel.empty() ? "" : "/") + std::string(rel));
  EXPECT_TRUE(id) << rel;
  return id.value_or(0);
}

// root/{a/{a1, a2/deep}, b, c}, each folder with a file.
void build(const TempDir& d) {
  // Seven folders (root, a, a1, a2, deep, b, c), each holding one 5000-byte file.
  d.dir("a/a1");
  d.dir("a/a2/deep");
  d.dir("b");
  d.dir("c");
  for (const char* f : {"top", "a/fa", "a/a1/f1", "a/a2/f2", "a/a2/deep/fd", "b/fb", "c/fc"})
    d.file(f, 5000);
}

// Keyed by path; if a path appeared twice, the later entry's bytes would win.
std::map<std::string, int64_t> as_map(const std::vector<Change>& changes) {
  std::map<std::string, int64_t> out;
  for (const Change& c : changes) out[c.path] = c.bytes;
  return out;
}

TEST(RelistPass, EmptyWorkLeavesTheTreeAlone) {
  TempDir d;
  build(d);
  auto tree = fresh_scan(d.path);
  Tree* before = tree.get();
  Relister r;
  // With no work the pass reports RelistNothing and leaves the same Tree object in place.
  EXPECT_TRUE(std::holds_alternative<RelistNothing>(r.run(tree, {})));
  EXPECT_EQ(tree.get(), before);
}

TEST(RelistPass, NothingChangedKeepsIdsStampAndTotals) {
  TempDir d;
  build(d);
  auto tree = fresh_scan(d.path);
  auto before = summary(*tree);
  // Records are copied before the pass because the pass edits the tree in place.
  std::vector<Folder> records(tree->folders().begin(), tree->folders().end());
  uint32_t stamp = tree->stamp();
  Relister r;
  std::vector<FolderId> all;
  for (FolderId i = 0; i < tree->folder_count(); ++i) all.push_back(i);
  // Relists every id from 0 to folder_count - 1, yet an unchanged disk must yield no changes, no
  // remap and the same stamp.
  RelistUpdated u = r.updated(tree, {.folders = all, .subtrees = {}});
  EXPECT_TRUE(u.changes.empty());
  EXPECT_FALSE(u.remap);
  EXPECT_EQ(tree->stamp(), stamp);
  ASSERT_EQ(tree->folder_count(), records.size());
  for (FolderId i = 0; i < records.size(); ++i) {
    EXPECT_EQ(tree->folder(i).own, records[i].own) << i;
    EXPECT_EQ(tree->folder(i).parent, records[i].parent) << i;
    EXPECT_EQ(tree->folder(i).ino, records[i].ino) << i;
  }
  EXPECT_EQ(summary(*tree), before);
}

// One change on disk, the folders it touched, and what must follow.
struct Case {
  // Label shown by SCOPED_TRACE when a check fails.
  const char* what;
  // Runs after the ids are taken and before the pass, so ids reflect the tree as scanned.
  std::function<void(const TempDir&)> change;
  std::vector<std::string> relist;   // relative paths, listed again
  std::vector<std::string> gone;     // relative paths whose old id must be gone
  std::vector<std::string> kept;     // relative paths whose id must not move
  std::map<std::string, int> signs;  // relative path -> sign of its change
};

TEST(RelistPass, ChangesOnDiskMatchAFreshScan) {
  std::vector<Case> cases = {
      {"file created",
       [](const TempDir& d) { d.file("a/a1/new", 70000); },
       {"a/a1"},
       {},
       {"a/a1", "a/a2/deep"},
       {{"a/a1", 1}, {"a", 1}, {"", 1}}},
      {"file deleted",
       [](const TempDir& d) { fs::remove(d.at("b/fb")); },
       {"b"},
       {},
       {"b"},
       {{"b", -1}, {"", -1}}},
      {"subfolder renamed",
       [](const TempDir& d) { fs::rename(d.at("a/a2"), d.at("a/z2")); },
       {"a"},
       {"a/a2", "a/a2/deep"},
       {"a/a1"},
       {{"a/a2", -1}, {"a/z2", 1}}},
      {"subfolder replaced by a new folder",
       [](const TempDir& d) {
         // Held open, the old folder's inode cannot be handed to the new one.
         static int held = -1;
         // held is static, so each call closes the descriptor kept by the call before it and then
         // keeps the new one open.
         if (held >= 0) close(held);
         held = open(d.at("a/a2").c_str(), O_RDONLY | O_DIRECTORY);
         fs::remove_all(d.at("a/a2"));
         d.dir("a/a2/other");
         d.file("a/a2/other/x", 9000);
       },
       {"a"},
       {"a/a2", "a/a2/deep"},
       {"a/a1"},
       {}},
      {"subfolder replaced by a file",
       [](const TempDir& d) {
         // Same name a/a2, now a 100-byte file, so the folder record must go and the parent's
         // total shrinks.
         fs::remove_all(d.at("a/a2"));
         d.file("a/a2", 100);
       },
       {"a"},
       {"a/a2", "a/a2/deep"},
       {"a/a1"},
       {{"a/a2", -1}}},
      {"subfolder replaced by a symbolic link",
       [](const TempDir& d) {
         // b becomes a link to c. The parent of b is the root, so the root is what gets relisted.
         fs::remove_all(d.at("b"));
         d.symlink("b", d.at("c"));
       },
       {""},
       {"b"},
       {"a", "c"},
       {{"b", -1}}},
      {"relisted folder deleted",
       [](const TempDir& d) { fs::remove_all(d.at("a/a2")); },
       {"a/a2"},
       {"a/a2", "a/a2/deep"},
       {"a/a1"},
       {{"a/a2", -1}, {"a", -1}}},
      {"new nested subtree",
       [](const TempDir& d) {
         // Three new levels under c; relisting c alone must walk down through all of them.
         d.dir("c/n1/n2/n3");
         d.file("c/n1/n2/n3/f", 40000);
       },
       {"c"},
       {},
       {"c", "a"},
       {{"c/n1", 1}, {"c", 1}}},
      {"hard link in the same folder",
       [](const TempDir& d) {
         // A second name for fb in the same folder, plus a new 8192-byte file. The sign check only
         // asks that b grows, and the totals are checked against a fresh scan below.
         ASSERT_EQ(link(d.at("b/fb").c_str(), d.at("b/fb2").c_str()), 0);
         d.file("b/more", 8192);
       },
       {"b"},
       {},
       {"b"},
       {{"b", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    build(d);
    auto tree = fresh_scan(d.path);
    // Kept as the before picture, since the pass rewrites tree; it supplies old totals and old
    // paths.
    auto old_copy = tree->copy();
    std::map<std::string, FolderId> ids;
    // Ids are taken before the change, because paths listed in gone no longer resolve afterward.
    for (const auto& p : c.gone) ids[p] = id_of(*tree, p);
    for (const auto& p : c.kept) ids[p] = id_of(*tree, p);
    std::vector<FolderId> work;
    for (const auto& p : c.relist) work.push_back(id_of(*tree, p));
    c.change(d);
    Relister r;
    RelistUpdated u = r.updated(tree, {.folders = work, .subtrees = {}});
    EXPECT_FALSE(u.remap);
    EXPECT_EQ(summary(*tree), fresh_summary(d.path));
    // No compaction happens in these cases (remap is false), so a gone id still indexes a record
    // whose flags are exactly GONE.
    for (const auto& p : c.gone) EXPECT_TRUE(tree->folder(ids[p]).flags == GONE) << p;
    for (const auto& p : c.kept) EXPECT_EQ(id_of(*tree, p), ids[p]) << p;
    auto changes = as_map(u.changes);
    for (auto [rel, sign] : c.signs) {
      // Change paths are absolute; the root's entry is keyed by d.path itself.
      std::string full = d.path + (rel.empty() ? "" : "/" + rel);
      ASSERT_TRUE(changes.count(full)) << full;
      // A change of zero would read as -1 here.
      EXPECT_EQ(changes[full] > 0 ? 1 : -1, sign) << full;
    }
    // The change of every folder is its new total minus its old one.
    for (const auto& [path, bytes] : changes) {
      // A path missing from either tree counts as 0. E.g. for the renamed a/a2, now is empty, so
      // its change must be 0 minus its old total, and a/z2 gets its new total minus 0.
      std::optional<FolderId> now = find(*tree, path);
      std::optional<FolderId> then = find(*old_copy, path);
      int64_t after = now ? int64_t(size(*tree, *now)) : 0;
      int64_t before = then ? int64_t(size(*old_copy, *then)) : 0;
      EXPECT_EQ(bytes, after - before) << path;
    }
    // The change list must be ordered by path.
    EXPECT_TRUE(std::is_sorted(u.changes.begin(), u.changes.end(),
                               [](const Change& a, const Change& b) { return a.path < b.path; }));
  }
}

// A subtree rescan keeps the id of its top folder. Everything below gets new ids appended after
// the old count, the old records are flagged GONE, and first_added equals the old folder_count.
TEST(RelistPass, RescanOfASubtreeScansItWholeWithNewIds) {
  TempDir d;
  build(d);
  auto tree = fresh_scan(d.path);
  FolderId a = id_of(*tree, "a"), deep = id_of(*tree, "a/a2/deep");
  uint32_t count = tree->folder_count();
  d.file("a/a2/deep/unseen", 30000);  // no relist of deep: only the rescan finds it
  Relister r;
  RelistUpdated u = r.updated(tree, {.folders = {}, .subtrees = {"a"}});
  EXPECT_EQ(summary(*tree), fresh_summary(d.path));
  EXPECT_EQ(id_of(*tree, "a"), a);
  EXPECT_EQ(tree->folder(deep).flags, GONE);
  EXPECT_GE(id_of(*tree, "a/a2/deep"), count);
  EXPECT_EQ(u.first_added, count);
}

// A subtree path that names no folder turns the whole pass into RelistScanAll, even with folder 1
// also listed, and the tree stays as it was.
TEST(RelistPass, RescanOfAPathThatNamesNothingAsksForAFullScan) {
  TempDir d;
  build(d);
  auto tree = fresh_scan(d.path);
  auto before = summary(*tree);
  Relister r;
  EXPECT_TRUE(
      std::holds_alternative<RelistScanAll>(r.run(tree, {.folders = {1}, .subtrees = {"a/nope"}})));
  EXPECT_EQ(summary(*tree), before);
}

TEST(RelistPass, RootThatCannotBeOpenedIsAnErrorAndChangesNothing) {
  TempDir d;
  build(d);
  auto tree = fresh_scan(d.path);
  auto before = summary(*tree);
  // Moving the root away makes opening it fail with ENOENT. It is moved back before any assertion,
  // so the folder is in place again even when a check aborts the test.
  fs::rename(d.path, d.path + ".moved");
  Relister r;
  RelistResult res = r.run(tree, {.folders = {0}, .subtrees = {}});
  fs::rename(d.path + ".moved", d.path);
  ASSERT_TRUE(std::holds_alternative<Error>(res));
  EXPECT_EQ(std::get<Error>(res).code, ENOENT);
  EXPECT_EQ(summary(*tree), before);
}

TEST(RelistPass, CompactsWhenMostRecordsAreGone) {
  TempDir d;
  d.dir("keep/inner");
  d.file("keep/inner/f", 4096);
  // Removing drop below leaves 25 of the 28 scanned folders gone (drop, 12 dN, 12 x), enough for
  // the pass to compact and hand back a remap.
  for (int i = 0; i < 12; ++i) d.dir("drop/d" + std::to_string(i) + "/x");
  auto tree = fresh_scan(d.path);
  auto old_copy = tree->copy();
  uint32_t old_stamp = tree->stamp();
  FolderId inner = id_of(*tree, "keep/inner");
  fs::remove_all(d.at("drop"));
  d.dir("fresh");
  Relister r;
  RelistUpdated u = r.updated(tree, {.folders = {0}, .subtrees = {}});
  ASSERT_TRUE(u.remap);
  EXPECT_NE(tree->stamp(), old_stamp);
  EXPECT_EQ(summary(*tree), fresh_summary(d.path));
  for (const Folder& f : tree->folders()) EXPECT_FALSE(f.flags & GONE);
  // Every old id maps to the folder of the same path, or to nothing when it went.
  ASSERT_EQ(u.remap->size(), old_copy->folder_count() + 1);  // and "fresh", added by the pass
  for (FolderId old = 0; old < old_copy->folder_count(); ++old) {
    uint32_t to = (*u.remap)[old];
    // An old id mapped to REMAP_REMOVED must name a path that no longer exists in the new tree.
    if (to == REMAP_REMOVED) {
      EXPECT_FALSE(find(*tree, old_copy->path_bytes(old))) << old_copy->path_bytes(old);
      continue;
    }
    EXPECT_EQ(tree->path_bytes(to), old_copy->path_bytes(old));
  }
  // A reference carrying the stamp from before compaction is refused with this exact message.
  Result<void> stale = check_ref(*tree, {inner, old_stamp});
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().text, fmt::format("folder id {} is from another tree", inner));
  EXPECT_TRUE(find(*tree, d.at("fresh")));
}

TEST(RelistPass, LargestFilesFollowTheListings) {
  TempDir d;
  build(d);
  auto tree = fresh_scan(d.path);
  d.file("c/huge", 300000);
  fs::remove_all(d.at("a/a2"));
  Relister r;
  // c gains a 300000-byte file and a loses a2. Only c and a are relisted, so b's entry must
  // survive untouched.
  r.updated(tree, {.folders = {id_of(*tree, "c"), id_of(*tree, "a")}, .subtrees = {}});
  std::set<std::string> names;
  for (const LargeFile& f : tree->largest_files())
    names.insert(tree->path_bytes(f.folder) + "/" + f.name);
  EXPECT_TRUE(names.count(d.at("c/huge")));
  EXPECT_FALSE(names.count(d.at("a/a2/f2")));
  EXPECT_TRUE(names.count(d.at("b/fb")));
  for (const LargeFile& f : tree->largest_files())
    EXPECT_FALSE(tree->folder(f.folder).flags & GONE);
}

// Tells which folders a walk opened, before listing them.
struct Recorder final : FolderOpenHook {
  std::mutex mu;
  std::vector<int> fds;
  std::set<FolderId> ids;
  // Returns the descriptor's position in fds as its token. The bool is ignored.
  int opened(int fd, bool) override {
    std::lock_guard lock(mu);
    fds.push_back(fd);
    return int(fds.size() - 1);
  }
  // Only the folder id is kept; the token argument is ignored.
  void recorded(int, FolderId id) override {
    std::lock_guard lock(mu);
    ids.insert(id);
  }
};

TEST(RelistPass, TellsTheHookOfEveryFolderItOpens) {
  TempDir d;
  build(d);
  auto tree = fresh_scan(d.path);
  FolderId b = id_of(*tree, "b");
  d.dir("b/new/newer");
  Recorder hook;
  Relister r;
  r.hook = &hook;
  r.updated(tree, {.folders = {b}, .subtrees = {}});
  std::set<FolderId> want = {b, id_of(*tree, "b/new"), id_of(*tree, "b/new/newer")};
  EXPECT_EQ(hook.ids, want);
  // Each folder is opened once: as many descriptors as distinct ids.
  EXPECT_EQ(hook.fds.size(), want.size());
}

TEST(RelistPass, StopDuringTheWalkOfNewFoldersMarksTheTreeStopped) {
  TempDir d;
  build(d);
  auto tree = fresh_scan(d.path);
  for (int i = 0; i < 5; ++i) d.dir("b/n" + std::to_string(i) + "/m");
  Relister r;
  r.stop = std::make_shared<const std::function<bool()>>([] { return true; });
  r.updated(tree, {.folders = {id_of(*tree, "b")}, .subtrees = {}});
  EXPECT_TRUE(tree->stopped());
  EXPECT_FALSE(find(*tree, d.at("b/n0/m")));
}

// As root every folder is readable; only an unprivileged child sees a
// folder that cannot be read and then can.
TEST(RelistPass, FolderThatBecomesReadableIsListedWithItsContents) {
  TempDir d;
  // World-writable, so the child running as nobody can create folders inside.
  ASSERT_EQ(chmod(d.path.c_str(), 0777), 0);
  // The child returns an empty string on success, or names the first step that failed.
  std::string report = child_report([&]() -> std::string {
    if (!drop_to_nobody()) return "cannot become nobody";
    std::string locked = d.at("locked");
    if (mkdir(locked.c_str(), 0755) != 0 || mkdir((locked + "/in").c_str(), 0755) != 0)
      return "mkdir failed";
    FILE* f = fopen((locked + "/in/data").c_str(), "w");
    if (!f) return "fopen failed";
    fputs(std::string(20000, 'x').c_str(), f);
    fclose(f);
    // Mode 0 makes the first scan mark locked as DENIED.
    if (chmod(locked.c_str(), 0) != 0) return "chmod failed";
    auto tree = fresh_scan(d.path);
    FolderId id = id_of(*tree, "locked");
    if (!(tree->folder(id).flags & DENIED)) return "not denied at first";
    chmod(locked.c_str(), 0755);
    Relister r;
    // Only the root is relisted, yet locked must come back with flags exactly 0 and with the
    // contents of in.
    r.updated(tree, {.folders = {0}, .subtrees = {}});
    if (tree->folder(id).flags != 0) return "still denied";
    if (summary(*tree) != fresh_summary(d.path)) return "differs from a fresh scan";
    return "";
  });
  EXPECT_EQ(report, "");
}

TEST(TreeEditor, GoneRecordsObeyTheRules) {
  TempDir d;
  build(d);
  auto tree = fresh_scan(d.path);
  FolderId a = id_of(*tree, "a"), deep = id_of(*tree, "a/a2/deep");
  TreeEditor e(*tree);
  // Marking a and pruning must also mark a1, a2 and deep: four GONE records, each with own set to
  // 0, and no largest file may point into them.
  e.mark_gone(a);
  e.prune();
  for (FolderId id : {a, deep}) {
    EXPECT_EQ(tree->folder(id).flags, GONE);
    EXPECT_EQ(tree->folder(id).own, 0u);
  }
  for (const LargeFile& f : tree->largest_files())
    EXPECT_FALSE(tree->folder(f.folder).flags & GONE);
  EXPECT_EQ(e.gone_count(), 4u);  // a, a1, a2, deep
  // Boundary pairs for the compaction rule: (5, 10) does not compact, (6, 11) does.
  EXPECT_FALSE(should_compact(5, 10));
  EXPECT_TRUE(should_compact(6, 11));
}

}  // namespace
}  // namespace tallmap
