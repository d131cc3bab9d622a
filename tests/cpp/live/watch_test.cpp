// The change watcher against the real kernel on scratch folders, and
// through a recording system interface where the kernel cannot be made to
// do something on demand: look like NFS, run out of watches, or hand over
// a particular record.
#include "core/live/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "live/fake_notify.h"
#include "support.h"

namespace tallmap {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Filesystem type numbers that the fake system interface reports for the root, so a test can make
// the root look like NFS, FUSE or a local ext4 disk.
constexpr uint32_t NFS = 0x00006969;
constexpr uint32_t FUSE = 0x65735546;
constexpr uint32_t EXT4 = 0xEF53;

// Concatenates byte runs in the given order, so several crafted records can arrive in a single
// read of the descriptor.
std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Watches the kernel holds on a notification descriptor.
int kernel_watches(int fd) {
  // The kernel lists each watch on an inotify descriptor as one "inotify wd:" line in its fdinfo
  // file. Counting those lines tells whether a watch was really added or removed, not just whether
  // the fake recorded a call.
  std::string info = read_file("/proc/self/fdinfo/" + std::to_string(fd));
  int n = 0;
  // Searching on from at + 1 moves past the current match, so each line is counted once.
  for (size_t at = info.find("inotify wd:"); at != info.npos; at = info.find("inotify wd:", at + 1))
    n++;
  return n;
}

// Notification descriptors open in this process.
int open_notify_descriptors() {
  // Counts this process's inotify descriptors by their link targets. Tests compare the count
  // before and after a start, to show that refused watches never cause a second descriptor to be
  // opened.
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    // readlink does not add a terminator, so the buffer starts zeroed and one byte is held back to
    // keep the target a valid C string.
    char target[256] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
        std::string_view(target) == "anon_inode:inotify")
      n++;
  }
  closedir(d);
  return n;
}

// Puts the taken dirty folders in a set, so a test can compare them without caring about order.
// Duplicates also vanish here, so a test that checks "marked once" calls take_dirty directly.
std::set<FolderId> dirty_of(ChangeWatcher& w) {
  auto v = w.take_dirty();
  return {v.begin(), v.end()};
}

// EXPECT rather than ASSERT: a failed open is recorded, and -1 is returned to the caller.
int open_dir(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  return fd;
}

// root/{a/b, c} on disk and as a tree with the same shape.
struct Disk {
  TempDir t;
  // Initialised from t, so t must stay declared before root.
  std::string root = t.at("r");
  // Filled in by the builder. The cases below depend on these being a 1, a/b 2 and c 3, with the
  // root 0.
  FolderId a = 0, ab = 0, c = 0;
  std::shared_ptr<Tree> tree;
  Disk() {
    t.dir("r/a/b");
    t.dir("r/c");
    // Builds a tree whose folder ids follow the order of add, with id 0 for the root. That keeps
    // it in step with the folders made on disk just above.
    TreeBuilder b(root);
    a = b.add(0, "a", 0);
    ab = b.add(a, "b", 0);
    c = b.add(0, "c", 0);
    tree = b.build();
  }
  std::string at(std::string_view rel) const { return root + "/" + std::string(rel); }
  // Writes a 10-byte file below r, which gives the folder holding it a create record to report.
  void touch(std::string_view rel) const { t.file("r/" + std::string(rel), 10); }
};

// ---- The pure parts ----

TEST(Notify, FilesystemsThatHideRemoteChangesAreNotWatched) {
  for (uint32_t magic : UNWATCHED_MAGICS)
    EXPECT_FALSE(watchable_filesystem(magic)) << std::hex << magic;
  // The exact count is pinned, so adding or removing an unwatched type also means changing this
  // test.
  EXPECT_EQ(std::size(UNWATCHED_MAGICS), 15u);
  EXPECT_FALSE(watchable_filesystem(std::nullopt));  // statfs failed
  // Local filesystems; tmpfs differs from 9p only in the low bits.
  for (uint32_t magic :
       {EXT4, 0x01021994u /* tmpfs */, 0x9123683Eu /* btrfs */, 0x58465342u /* xfs */})
    EXPECT_TRUE(watchable_filesystem(magic)) << std::hex << magic;
}

TEST(Notify, RecordWalkSkipsNamesAndStopsAtACutRecord) {
  // Three records: the first and third carry names of different lengths, the middle one has no
  // name. The walk has to step over each name to find the next record.
  auto bytes = join({record(3, 0x100, "file"), record(4, 0x2), record(5, 0x200, "longer-name-x")});
  std::vector<std::pair<int32_t, uint32_t>> seen;
  auto collect = [&](NotifyRecord r) { seen.emplace_back(r.wd, r.mask); };
  // Only wd and mask are kept. Seeing all three proves the names were skipped by their recorded
  // length.
  for_each_record(bytes, collect);
  EXPECT_EQ(seen, (std::vector<std::pair<int32_t, uint32_t>>{{3, 0x100}, {4, 0x2}, {5, 0x200}}));
  seen.clear();
  // Dropping the last byte leaves the third record shorter than its header claims. The walk must
  // stop after the two whole records rather than read past the end.
  for_each_record(std::span(bytes).first(bytes.size() - 1), collect);  // last name cut
  EXPECT_EQ(seen.size(), 2u);
}

// The cases show that a relist falls due once elapsed reaches ten times the last relist's
// duration. A poll waits for that gate too, but never for less than 2 s. For example, last 100 ms
// opens relist at 1000 ms while poll still waits until 2000 ms; last 300 ms opens both at 3000 ms.
TEST(Notify, ShownPacing) {
  struct Case {
    milliseconds last, elapsed;
    bool poll, relist;
  };
  const Case cases[] = {
      {milliseconds(0), milliseconds(0), false, true},
      {milliseconds(0), milliseconds(1999), false, true},
      {milliseconds(0), milliseconds(2000), true, true},  // equal is due
      {milliseconds(100), milliseconds(999), false, false},
      {milliseconds(100), milliseconds(1000), false, true},
      {milliseconds(300), milliseconds(2999), false, false},
      {milliseconds(300), milliseconds(3000), true, true},
      {milliseconds(500), milliseconds(-5000), false, false},  // clock went back
      {milliseconds(-500), milliseconds(0), false, true},
  };
  // Each case is printed as last and elapsed on failure, so a broken row can be named.
  for (const Case& c : cases) {
    Pacing p = shown_pacing(c.last, c.elapsed);
    EXPECT_EQ(p.poll, c.poll) << c.last.count() << " " << c.elapsed.count();
    EXPECT_EQ(p.relist, c.relist) << c.last.count() << " " << c.elapsed.count();
  }
  // Ten times this duration would overflow the clock's range. The expected result is that neither
  // action falls due.
  Pacing huge = shown_pacing(Clock::duration::max() / 3, seconds(3600));
  EXPECT_FALSE(huge.poll);
  EXPECT_FALSE(huge.relist);
}

// ---- FollowAll ----

TEST(FollowAll, WatchesByPathWithTheRootFollowedAndNothingBelow) {
  // FakeNotify records each add and still passes it to the kernel, so the recorded calls and the
  // kernel's count can both be checked.
  Disk d;
  auto sys = std::make_shared<FakeNotify>();
  ChangeWatcher w = ChangeWatcher::start_follow_all(*d.tree, sys);
  ASSERT_TRUE(w.follows_all());
  // The adds come in folder id order. The root gets a different mask from every folder below it.
  EXPECT_EQ(sys->adds, (std::vector<std::pair<std::string, uint32_t>>{{d.root, 0x01000FCEu},
                                                                      {d.at("a"), 0x03000FCEu},
                                                                      {d.at("a/b"), 0x03000FCEu},
                                                                      {d.at("c"), 0x03000FCEu}}));
  // All four folders have a real watch on the one descriptor.
  EXPECT_EQ(kernel_watches(w.all()->fd.get()), 4);
  // The descriptor must not block a drain when no records are waiting, and must not leak into
  // child processes.
  EXPECT_EQ(fcntl(w.all()->fd.get(), F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  EXPECT_EQ(fcntl(w.all()->fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// Each folder mode is tried once. Denied, other-device and gone folders are never passed to the
// system at all. The ghost is tried and fails because it is not on disk, and the folder added
// after it is still watched.
TEST(FollowAll, SkipsUnreadableFoldersAndGoesOnPastFailures) {
  TempDir t;
  t.dir("ok");
  t.dir("denied");
  t.dir("gone");
  t.dir("other");
  TreeBuilder b(t.path);
  FolderId denied = b.add(0, "denied", 0, DENIED, EACCES);
  FolderId ghost = b.add(0, "ghost", 0);  // not on disk
  FolderId other = b.add(0, "other", 0, OTHER_DEVICE);
  FolderId gone = b.add(0, "gone", 0, GONE);
  FolderId ok = b.add(0, "ok", 0);
  auto tree = b.build();
  auto sys = std::make_shared<FakeNotify>();
  ChangeWatcher w = ChangeWatcher::start_follow_all(*tree, sys);
  ASSERT_TRUE(w.follows_all());
  const auto& table = w.all()->table;
  // The table has one slot per folder, watched or not, so a folder id can index it directly.
  ASSERT_EQ(table.size(), tree->folder_count());
  for (FolderId id : {denied, ghost, other, gone}) EXPECT_EQ(table[id].watched, 0u) << id;
  EXPECT_EQ(table[0].watched, 1u);
  EXPECT_EQ(table[ok].watched, 1u);
  std::vector<std::string> paths;
  for (auto& [p, f] : sys->adds) paths.push_back(p);
  // Only the root, the ghost's failed attempt and ok reach the system.
  EXPECT_EQ(paths, (std::vector<std::string>{t.path, t.at("ghost"), t.at("ok")}));
}

// Creating a file in a/b is reported against a/b alone, not against its parent. Drain's result is
// false because no queue overflow happened.
TEST(FollowAll, AChangeMarksTheFolderItHappenedInOnce) {
  Disk d;
  ChangeWatcher w = ChangeWatcher::start_follow_all(*d.tree);
  ASSERT_TRUE(w.follows_all());
  d.touch("a/b/new");
  EXPECT_FALSE(w.drain(*d.tree));
  EXPECT_EQ(dirty_of(w), std::set<FolderId>{d.ab});
  // Two hundred creates and a chmod in a still give a single entry for a. A folder enters the
  // dirty list once, however many records name it.
  for (int i = 0; i < 200; i++) d.touch("a/f" + std::to_string(i));
  ASSERT_EQ(chmod(d.at("a/f0").c_str(), 0600), 0);
  w.drain(*d.tree);
  EXPECT_EQ(w.take_dirty(), std::vector<FolderId>{d.a});
  // take_dirty empties the list, so a second take finds nothing.
  EXPECT_TRUE(w.take_dirty().empty());
}

// Traces for the expected sets. Moving a/b to c marks both parents, a 1 and c 3, plus a/b 2.
// Deleting the root removes b, a, c and then r, and each removal marks the folder and its parent,
// giving 0 to 3.
TEST(FollowAll, AFolderThatGoesAwayMarksItsParent) {
  struct Case {
    const char* what;
    std::function<void(const Disk&)> act;
    std::set<FolderId> expected;  // by the Disk's layout: a 1, a/b 2, c 3
    FolderId went;                // whose watch is dropped
  };
  const Case cases[] = {
      {"delete a/b", [](const Disk& d) { ASSERT_EQ(rmdir(d.at("a/b").c_str()), 0); }, {1, 2}, 2},
      {"move a/b out",
       [](const Disk& d) { ASSERT_EQ(rename(d.at("a/b").c_str(), d.t.at("out").c_str()), 0); },
       {1, 2},
       2},
      {"move a/b to c",
       [](const Disk& d) { ASSERT_EQ(rename(d.at("a/b").c_str(), d.at("c/b").c_str()), 0); },
       {1, 2, 3},
       2},
      {"move the root",
       [](const Disk& d) { ASSERT_EQ(rename(d.root.c_str(), d.t.at("r2").c_str()), 0); },
       {0},
       0},
      {"delete the root",
       [](const Disk& d) { std::filesystem::remove_all(d.root); },
       {0, 1, 2, 3},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Disk d;
    auto sys = std::make_shared<FakeNotify>();
    ChangeWatcher w = ChangeWatcher::start_follow_all(*d.tree, sys);
    ASSERT_TRUE(w.follows_all());
    // The wd is read before the act, because the table entry is reset once the folder's watch is
    // dropped.
    int32_t wd = w.all()->table[c.went].wd;
    c.act(d);
    EXPECT_FALSE(w.drain(*d.tree));
    // The folder itself is listed again too: if the same directory was
    // watched again elsewhere, that lists it and watches it afresh.
    EXPECT_EQ(dirty_of(w), c.expected);
    EXPECT_EQ(w.all()->wds.count(wd), 0u);
    EXPECT_EQ(w.all()->table[c.went].watched, 0u);
    // The watcher asks the system to remove that wd exactly once, even though the kernel has
    // already let it go.
    EXPECT_EQ(std::count(sys->rms.begin(), sys->rms.end(), wd), 1);
  }
}

// An ignored record by itself is not taken as the folder going away. Nothing is marked, all four
// wds stay, and no removal is asked for.
TEST(FollowAll, AnIgnoredRecordAloneChangesNothing) {
  Disk d;
  auto sys = std::make_shared<FakeNotify>();
  ChangeWatcher w = ChangeWatcher::start_follow_all(*d.tree, sys);
  int32_t wd = w.all()->table[d.a].wd;
  sys->crafted.push_back(record(wd, EVENT_IGNORED));
  EXPECT_FALSE(w.drain(*d.tree));
  EXPECT_TRUE(w.take_dirty().empty());
  EXPECT_EQ(w.all()->wds.size(), 4u);
  EXPECT_TRUE(sys->rms.empty());
}

// The overflow record comes first, then a real change in c, then a change for a wd the watcher
// never made. Drain must still handle the records after the overflow.
TEST(FollowAll, QueueOverflowIsReportedAndOtherRecordsStillCount) {
  Disk d;
  auto sys = std::make_shared<FakeNotify>();
  ChangeWatcher w = ChangeWatcher::start_follow_all(*d.tree, sys);
  int32_t wd = w.all()->table[d.c].wd;
  sys->crafted.push_back(
      join({record(-1, EVENT_Q_OVERFLOW), record(wd, 0x100, "x"), record(9999, 0x100, "y")}));
  // True reports the overflow to the caller, who has to treat every folder as possibly changed.
  EXPECT_TRUE(w.drain(*d.tree));
  EXPECT_EQ(dirty_of(w), std::set<FolderId>{d.c});  // the unknown wd is ignored
  EXPECT_FALSE(w.drain(*d.tree));                   // reported once
}

// Each case makes the root look unwatchable. The watcher then falls back to following only shown
// folders, with no entries yet and no add calls. Scan-time watches are refused too, both by
// for_root and by adopting nothing.
TEST(FollowAll, UnwatchedRootFilesystemFollowsShown) {
  struct Case {
    const char* what;
    std::optional<uint32_t> type;
  };
  for (Case c : {Case{"NFS", NFS}, Case{"FUSE", FUSE}, Case{"statfs fails", std::nullopt}}) {
    SCOPED_TRACE(c.what);
    Disk d;
    auto sys = std::make_shared<FakeNotify>();
    sys->fake_type = true;
    sys->type = c.type;
    ChangeWatcher w = ChangeWatcher::start_follow_all(*d.tree, sys);
    EXPECT_FALSE(w.follows_all());
    ASSERT_NE(w.shown(), nullptr);
    EXPECT_TRUE(w.shown()->entries.empty());
    EXPECT_TRUE(w.shown()->fd);  // followed folders can still be watched where possible
    EXPECT_FALSE(w.degraded());  // following only shown folders here is no loss
    EXPECT_TRUE(sys->adds.empty());
    EXPECT_EQ(ScanWatches::for_root(d.root, sys), nullptr);
    EXPECT_FALSE(ChangeWatcher::adopt(nullptr, *d.tree, sys).follows_all());
  }
}

// The first descriptor attempt fails with EMFILE. Every folder then counts as missing, and
// take_missed names the root once, because the root covers the whole tree.
TEST(FollowAll, WithoutADescriptorEveryFolderIsMissingUntilOneCanBeHad) {
  Disk d;
  auto sys = std::make_shared<FakeNotify>();
  sys->init_fails = true;
  ChangeWatcher w = ChangeWatcher::start_follow_all(*d.tree, sys);
  ASSERT_NE(w.all(), nullptr);
  EXPECT_FALSE(w.follows_all());
  EXPECT_TRUE(w.degraded());
  EXPECT_EQ(w.all()->instance_error, EMFILE);
  EXPECT_EQ(w.missing_count(), 4u);
  EXPECT_EQ(w.take_missed(*d.tree), std::optional<FolderId>(0));  // the whole tree
  EXPECT_EQ(w.take_missed(*d.tree), std::nullopt);                // said once

  // Scan watches still open for the root, but each add hands back the missing token and carries
  // the same error.
  auto watches = ScanWatches::for_root(d.root, sys);
  ASSERT_NE(watches, nullptr);
  EXPECT_EQ(watches->instance_error(), EMFILE);
  int fd = open_dir(d.root);
  EXPECT_EQ(watches->add(fd), WATCH_MISSING);
  close(fd);

  // The retry interval here is 3 s, counted from the first retry. A retry 2 s in makes no attempt;
  // one at 3 s makes the descriptor and watches all four folders.
  auto t0 = Clock::now();
  w.retry(*d.tree, t0, seconds(3));  // starts the clock
  sys->init_fails = false;
  w.retry(*d.tree, t0 + seconds(2), seconds(3));
  EXPECT_FALSE(w.all()->fd);  // not yet due
  w.retry(*d.tree, t0 + seconds(3), seconds(3));
  ASSERT_TRUE(w.all()->fd);
  EXPECT_TRUE(w.follows_all());
  EXPECT_EQ(kernel_watches(w.all()->fd.get()), 4);
  // What changed unseen is listed again.
  EXPECT_EQ(dirty_of(w), (std::set<FolderId>{0, d.a, d.ab, d.c}));
  d.touch("a/b/x");
  w.drain(*d.tree);
  EXPECT_EQ(dirty_of(w), std::set<FolderId>{d.ab});
}

// With two watches allowed, the root and a succeed. a/b is refused, and that attempt is the third
// add. c is then not tried at all.
TEST(FollowAll, RunningOutOfWatchesKeepsTheWatchesItHasAndWinsTheRestBack) {
  Disk d;
  int before = open_notify_descriptors();
  auto sys = std::make_shared<FakeNotify>();
  sys->allowed = 2;  // four folders
  ChangeWatcher w = ChangeWatcher::start_follow_all(*d.tree, sys);
  ASSERT_NE(w.all(), nullptr);
  EXPECT_FALSE(w.follows_all());
  EXPECT_EQ(sys->adds.size(), 3u);  // stopped at the first refusal
  // The refusal does not lead to a second descriptor.
  EXPECT_EQ(open_notify_descriptors(), before + 1);
  EXPECT_EQ(kernel_watches(w.all()->fd.get()), 2);
  EXPECT_EQ(w.all()->missing, (std::set<FolderId>{d.ab, d.c}));
  // a/b and c have only the root in common.
  EXPECT_EQ(w.take_missed(*d.tree), std::optional<FolderId>(0));
  // The watches it kept still report.
  d.touch("a/x");
  w.drain(*d.tree);
  EXPECT_EQ(dirty_of(w), std::set<FolderId>{d.a});

  auto t0 = Clock::now();
  // The first retry starts the 3 s clock. Then exactly one more watch is allowed.
  w.retry(*d.tree, t0, seconds(3));
  sys->allowed = 1;  // one more, then refused again
  w.retry(*d.tree, t0 + seconds(3), seconds(3));
  EXPECT_EQ(w.all()->missing, std::set<FolderId>{d.c});
  // a/b gained its watch, and is listed again because changes inside it before that point were
  // unseen.
  EXPECT_EQ(dirty_of(w), std::set<FolderId>{d.ab});
  EXPECT_FALSE(w.follows_all());
  // c was already covered when the root was reported, so nothing new is named.
  EXPECT_EQ(w.take_missed(*d.tree), std::nullopt);  // nothing new went missing

  sys->allowed = INT_MAX;
  // Only 1 s has passed since the last attempt, at t0 + 3 s, so this retry is not yet due. The one
  // at t0 + 6 s is.
  w.retry(*d.tree, t0 + seconds(4), seconds(3));
  EXPECT_FALSE(w.follows_all());  // every 3 s at most
  w.retry(*d.tree, t0 + seconds(6), seconds(3));
  EXPECT_TRUE(w.follows_all());
  EXPECT_EQ(dirty_of(w), std::set<FolderId>{d.c});
  EXPECT_EQ(kernel_watches(w.all()->fd.get()), 4);
}

// Missing folders are reported as the highest new one. A folder inside an already reported one is
// never named again.
TEST(FollowAll, AMissedFolderIsReportedOnceAndOnlyOutsideWhatWasReported) {
  // root/{a/b, c}: the scan leaves a/b unwatched, a relist then a, then c.
  Disk d;
  auto sys = std::make_shared<FakeNotify>();
  auto watches = ScanWatches::for_root(d.root, sys);
  int fd = open_dir(d.root);
  // The add token goes straight to bind, which ties that watch to the root's id.
  watches->bind(watches->add(fd), 0);
  close(fd);
  // Binding the missing token records a/b as a folder the scan could not watch.
  watches->bind(WATCH_MISSING, d.ab);
  ChangeWatcher w = ChangeWatcher::adopt(std::move(watches), *d.tree, sys);
  EXPECT_EQ(w.all()->table[0].watched, 1u);
  struct Step {
    FolderId missing;                  // bound missing by a relist
    std::optional<FolderId> reported;  // what take_missed says then
  };
  EXPECT_EQ(w.take_missed(*d.tree), std::optional<FolderId>(d.ab));
  // Trace: a/b again is already reported. a is new and encloses a/b, so a is named. a/b is now
  // inside a. c is named. a again is already reported.
  for (Step step : {Step{d.ab, std::nullopt}, Step{d.a, d.a}, Step{d.ab, std::nullopt},
                    Step{d.c, d.c}, Step{d.a, std::nullopt}}) {
    SCOPED_TRACE(step.missing);
    auto more = w.relist_watches();
    more->bind(WATCH_MISSING, step.missing);
    w.adopt_relist(*more);
    EXPECT_EQ(w.take_missed(*d.tree), step.reported);
  }
  // A relisted folder that keeps its watch is not missing.
  auto again = w.relist_watches();
  again->bind(WATCH_MISSING, 0);
  w.adopt_relist(*again);
  EXPECT_EQ(w.all()->missing, (std::set<FolderId>{d.a, d.ab, d.c}));
}

// In follow-all mode, follow adds no watches, because every folder is already watched. pace
// reports only whether drained dirt is waiting.
TEST(FollowAll, FollowAndPacingDoNothingButReportDirt) {
  Disk d;
  auto sys = std::make_shared<FakeNotify>();
  ChangeWatcher w = ChangeWatcher::start_follow_all(*d.tree, sys);
  size_t adds = sys->adds.size();
  FolderRef refs[] = {{d.a, 0}};
  w.follow(*d.tree, refs);
  EXPECT_EQ(sys->adds.size(), adds);
  EXPECT_TRUE(w.follows_all());
  EXPECT_FALSE(w.pace(Clock::now()));
  d.touch("c/x");
  w.drain(*d.tree);
  EXPECT_TRUE(w.pace(Clock::now()));
}

TEST(FollowAll, ApplyRemapMovesWatchesAndDirtAndDropsRemoved) {
  // Old tree: root, a, a/b, c. The new one lost a/b; c moved from 3 to 2.
  Disk d;
  auto sys = std::make_shared<FakeNotify>();
  ChangeWatcher w = ChangeWatcher::start_follow_all(*d.tree, sys);
  int32_t wd_b = w.all()->table[d.ab].wd, wd_c = w.all()->table[d.c].wd;
  d.touch("a/b/x");
  d.touch("c/x");
  w.drain(*d.tree);  // dirty: a/b and c, kept for a later tick
  TreeBuilder nb(d.root);
  FolderId a = nb.add(0, "a", 0);
  FolderId c = nb.add(0, "c", 0);
  auto compacted = nb.build();
  // Indexed by old id, giving the new id. The all-ones entry marks a/b as dropped, and c moves
  // from 3 to 2.
  const uint32_t remap[] = {0, a, 0xFFFFFFFFu, c};
  w.apply_remap(remap, *compacted);
  const auto& all = *w.all();
  ASSERT_EQ(all.table.size(), 3u);
  EXPECT_EQ(all.table[c].wd, wd_c);
  EXPECT_EQ(all.table[c].watched, 1u);
  EXPECT_EQ(all.wds.at(wd_c), c);
  EXPECT_EQ(all.wds.count(wd_b), 0u);
  // a/b's directory still exists on disk, so its kernel watch has to be removed by hand. Otherwise
  // it would keep reporting for a folder that no longer has an id.
  EXPECT_EQ(sys->rms, std::vector<int>{wd_b});  // its directory still exists: free the watch
  EXPECT_EQ(kernel_watches(all.fd.get()), 3);
  // a/b's dirt is dropped with it, and c's dirt follows c to its new id.
  EXPECT_EQ(dirty_of(w), std::set<FolderId>{c});
  d.touch("c/y");
  w.drain(*compacted);
  EXPECT_EQ(dirty_of(w), std::set<FolderId>{c});
  // An empty table leaves ids, watches and dirt as they were.
  w.apply_remap({}, *compacted);  // no table: nothing moves
  EXPECT_EQ(w.all()->wds.at(wd_c), c);
}

// The kernel gives one wd to both folders, and the wd map keeps the last one bound. Dropping that
// folder has to point the map back at the folder still using the watch, without removing the
// watch.
TEST(FollowAll, ApplyRemapKeepsAWatchAnotherPathStillUses) {
  // Two folders on one directory ("a" and "a/."); the one in the wd map goes.
  TempDir t;
  t.dir("a");
  TreeBuilder b(t.path);
  FolderId a = b.add(0, "a", 0);
  b.add(a, ".", 0);
  auto tree = b.build();
  auto sys = std::make_shared<FakeNotify>();
  ChangeWatcher w = ChangeWatcher::start_follow_all(*tree, sys);
  ASSERT_EQ(w.all()->table[1].wd, w.all()->table[2].wd);
  int32_t wd = w.all()->table[1].wd;
  ASSERT_EQ(w.all()->wds.at(wd), 2u);  // the last added wins
  TreeBuilder nb(t.path);
  nb.add(0, "a", 0);
  auto compacted = nb.build();
  const uint32_t remap[] = {0, 1, 0xFFFFFFFFu};
  w.apply_remap(remap, *compacted);
  EXPECT_EQ(w.all()->wds.at(wd), 1u);
  EXPECT_TRUE(sys->rms.empty());
  t.file("a/x", 1);
  w.drain(*compacted);
  EXPECT_EQ(dirty_of(w), std::set<FolderId>{1});
}

// ---- Watching before listing ----

TEST(ScanWatches, AChangeBetweenWatchAndIdIsFoundAfterAdoption) {
  // Watches are added before folder ids exist and bound to ids later. A change made between the
  // two steps must not be lost.
  Disk d;
  auto sys = std::make_shared<FakeNotify>();
  auto watches = ScanWatches::for_root(d.root, sys);
  ASSERT_NE(watches, nullptr);
  int root_fd = open_dir(d.root), a_fd = open_dir(d.at("a"));
  int wd_root = watches->add(root_fd);
  int wd_a = watches->add(a_fd);
  ASSERT_GE(wd_root, 0);
  ASSERT_GE(wd_a, 0);
  // Through the descriptor, with no refusal of links: the descriptor
  // itself was opened without following one.
  EXPECT_EQ(sys->adds[1], std::make_pair("/proc/self/fd/" + std::to_string(a_fd), 0x01000FCEu));
  // The descriptors are closed before binding; the watches live on in the notify instance.
  close(root_fd);
  close(a_fd);
  d.touch("a/written-while-listing");
  watches->bind(wd_root, 0);
  watches->bind(wd_a, d.a);
  // The token -1 binds c with no watch, yet the watcher still counts as following all.
  watches->bind(-1, d.c);  // a folder whose watch failed
  ChangeWatcher w = ChangeWatcher::adopt(std::move(watches), *d.tree, sys);
  ASSERT_TRUE(w.follows_all());
  EXPECT_EQ(w.all()->table[d.a].watched, 1u);
  EXPECT_EQ(w.all()->table[d.c].watched, 0u);
  // The create in a, queued before adoption, is read now and marks a through its bound wd.
  EXPECT_FALSE(w.drain(*d.tree));
  EXPECT_EQ(dirty_of(w), std::set<FolderId>{d.a});
}

// Four threads each take every fourth folder and add and bind concurrently. Afterwards each folder
// must have its own wd, map back from it, and report a change.
TEST(ScanWatches, ManyThreadsAddAndBind) {
  TempDir t;
  TreeBuilder b(t.path);
  for (int i = 0; i < 64; i++) {
    t.dir("d" + std::to_string(i));
    b.add(0, "d" + std::to_string(i), 0);
  }
  auto tree = b.build();
  auto watches = ScanWatches::for_root(t.path);
  ASSERT_NE(watches, nullptr);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; k++)
    threads.emplace_back([&, k] {
      for (FolderId id = 1 + k; id < tree->folder_count(); id += 4) {
        int fd = open_dir(tree->path_bytes(id));
        int wd = watches->add(fd);
        close(fd);
        watches->bind(wd, id);
      }
    });
  for (auto& th : threads) th.join();
  ChangeWatcher w = ChangeWatcher::adopt(std::move(watches), *tree);
  ASSERT_TRUE(w.follows_all());
  std::set<FolderId> all;
  for (FolderId id = 1; id < tree->folder_count(); id++) {
    EXPECT_EQ(w.all()->table[id].watched, 1u) << id;
    EXPECT_EQ(w.all()->wds.at(w.all()->table[id].wd), id);
    t.file(tree->relative_path_bytes(id) + "/x", 1);
    all.insert(id);
  }
  w.drain(*tree);
  EXPECT_EQ(dirty_of(w), all);
}

// With one watch allowed, the root succeeds and a is refused. From then on the scan watches answer
// the missing token without calling the system again, so c costs no add.
TEST(ScanWatches, RunningOutDuringTheScanKeepsWhatItHasAndNotesTheRest) {
  Disk d;
  int before = open_notify_descriptors();
  auto sys = std::make_shared<FakeNotify>();
  sys->allowed = 1;
  auto watches = ScanWatches::for_root(d.root, sys);
  int fds[] = {open_dir(d.root), open_dir(d.at("a")), open_dir(d.at("c"))};
  int wd_root = watches->add(fds[0]);
  EXPECT_GT(wd_root, 0);
  int wd_a = watches->add(fds[1]);
  EXPECT_EQ(wd_a, WATCH_MISSING);
  EXPECT_TRUE(watches->out_of_watches());
  int wd_c = watches->add(fds[2]);
  EXPECT_EQ(wd_c, WATCH_MISSING);
  EXPECT_EQ(sys->adds.size(), 2u);  // no more calls once out
  for (int fd : fds) close(fd);
  watches->bind(wd_root, 0);
  watches->bind(wd_a, d.a);
  watches->bind(wd_c, d.c);
  ChangeWatcher w = ChangeWatcher::adopt(std::move(watches), *d.tree, sys);
  EXPECT_FALSE(w.follows_all());
  // a and c are noted missing, the root's watch is kept, and still only one descriptor was opened.
  EXPECT_EQ(w.all()->missing, (std::set<FolderId>{d.a, d.c}));
  EXPECT_EQ(w.all()->table[0].watched, 1u);  // kept
  EXPECT_EQ(open_notify_descriptors(), before + 1);
}

// A relist adds its watches on the watcher's own descriptor, so a new folder a/n joins the same
// kernel instance and its count goes to five. A file made before bind is still caught.
TEST(ScanWatches, ARelistWatchesNewFoldersOnTheWatchersDescriptor) {
  Disk d;
  auto sys = std::make_shared<FakeNotify>();
  ChangeWatcher w = ChangeWatcher::start_follow_all(*d.tree, sys);
  ASSERT_TRUE(w.follows_all());
  // The relist finds a new folder a/n and gives it id 4.
  d.t.dir("r/a/n");
  TreeBuilder b(d.root);
  FolderId a = b.add(0, "a", 0);
  b.add(a, "b", 0);
  b.add(0, "c", 0);
  FolderId n = b.add(a, "n", 0);
  auto grown = b.build();
  auto watches = w.relist_watches();
  ASSERT_NE(watches, nullptr);
  int fd = open_dir(d.at("a/n"));
  int wd = watches->add(fd);
  close(fd);
  d.touch("a/n/early");
  watches->bind(wd, n);
  w.adopt_relist(*watches);
  EXPECT_EQ(kernel_watches(w.all()->fd.get()), 5);
  w.drain(*grown);
  std::set<FolderId> dirty = dirty_of(w);
  EXPECT_TRUE(dirty.count(n));
  // a also saw a/n being made inside it.
  EXPECT_TRUE(dirty.count(a));  // its parent saw it made

  // Out of watches, a relisted folder is refused its watch again; it
  // keeps the one it has.
  sys->allowed = 0;
  auto more = w.relist_watches();
  int fd2 = open_dir(d.at("c"));
  int token = more->add(fd2);
  EXPECT_EQ(token, WATCH_MISSING);
  close(fd2);
  more->bind(token, d.c);
  w.adopt_relist(*more);
  EXPECT_TRUE(w.follows_all());

  ChangeWatcher shown = ChangeWatcher::start_follow_shown(true, sys);
  // Shown mode has no watches to hand to a relist.
  EXPECT_EQ(shown.relist_watches(), nullptr);
}

TEST(ScanWatches, ADirectoryMovedAndReachedAgainIsListedAgain) {
  // A scan lists x (id 1), x is renamed y, the scan reaches y (id 2): one
  // kernel watch, now bound to y. The move's record must not leave y
  // unwatched for good.
  TempDir t;
  t.dir("x");
  TreeBuilder b(t.path);
  b.add(0, "x", 0);
  FolderId y = b.add(0, "y", 0);
  auto tree = b.build();
  auto watches = ScanWatches::for_root(t.path);
  int root_fd = open_dir(t.path), x_fd = open_dir(t.at("x"));
  watches->bind(watches->add(root_fd), 0);
  // x is bound to id 1, then renamed. The watch on y is the same kernel watch, and is bound again
  // to y's id.
  watches->bind(watches->add(x_fd), 1);
  ASSERT_EQ(rename(t.at("x").c_str(), t.at("y").c_str()), 0);
  int y_fd = open_dir(t.at("y"));
  int wd_y = watches->add(y_fd);
  watches->bind(wd_y, y);
  for (int fd : {root_fd, x_fd, y_fd}) close(fd);
  ChangeWatcher w = ChangeWatcher::adopt(std::move(watches), *tree);
  w.drain(*tree);
  std::set<FolderId> dirty = dirty_of(w);
  // The rename record must still mark y dirty, even though the same wd now belongs to y.
  EXPECT_TRUE(dirty.count(y));  // so the relist watches it afresh
  EXPECT_TRUE(dirty.count(0));
}

// ---- FollowShown ----

TEST(FollowShown, FollowKeepsOnlyLivingReadableFoldersOfThisTree) {
  // Only entries for living, readable folders of this tree are kept, in list order and without
  // duplicates. Dropped here: gone, the out-of-range id 99, b with a stamp one past this tree's,
  // denied, other, and the second a.
  TempDir t;
  for (const char* n : {"a", "b", "c", "denied", "other", "gone"}) t.dir(n);
  TreeBuilder b(t.path);
  FolderId a = b.add(0, "a", 0), bb = b.add(0, "b", 0), c = b.add(0, "c", 0);
  FolderId denied = b.add(0, "denied", 0, DENIED, EACCES),
           other = b.add(0, "other", 0, OTHER_DEVICE);
  FolderId gone = b.add(0, "gone", 0, GONE);
  auto tree = b.build();
  auto sys = std::make_shared<FakeNotify>();
  ChangeWatcher w = ChangeWatcher::start_follow_shown(true, sys);
  const FolderRef refs[] = {{c, tree->stamp()},      {a, 0},      {gone, 0},  {99, 0},
                            {bb, tree->stamp() + 1}, {denied, 0}, {other, 0}, {a, 0}};
  w.follow(*tree, refs);
  ASSERT_EQ(w.shown()->entries.size(), 2u);
  EXPECT_EQ(w.shown()->entries[0].folder, c);
  EXPECT_EQ(w.shown()->entries[1].folder, a);
  EXPECT_EQ(w.shown()->entries[1].watched, 1u);
  EXPECT_EQ(sys->adds, (std::vector<std::pair<std::string, uint32_t>>{{t.at("c"), 0x03000FCEu},
                                                                      {t.at("a"), 0x03000FCEu}}));
  int fd = w.shown()->fd.get();
  EXPECT_EQ(kernel_watches(fd), 2);

  // Following the same list again changes no watch.
  w.follow(*tree, refs);  // the same list again
  EXPECT_EQ(sys->adds.size(), 2u);
  EXPECT_TRUE(sys->rms.empty());
  EXPECT_EQ(kernel_watches(fd), 2);

  // c is dropped and its watch removed. The root is added with the root mask, so the kernel still
  // holds two watches.
  const FolderRef root_and_a[] = {{0, 0}, {a, 0}};
  w.follow(*tree, root_and_a);
  EXPECT_EQ(sys->rms.size(), 1u);
  EXPECT_EQ(sys->adds.back(), std::make_pair(t.path, 0x01000FCEu));
  EXPECT_EQ(kernel_watches(fd), 2);
  t.file("a/x", 1);
  t.file("c/x", 1);  // no longer followed
  w.drain(*tree);
  EXPECT_EQ(dirty_of(w), std::set<FolderId>{a});
}

// The kernel hands out one wd for a and a/., so both entries share one watch and one change marks
// both.
TEST(FollowShown, TwoFoldersOnOneDirectoryShareOneWatch) {
  TempDir t;
  t.dir("a");
  TreeBuilder b(t.path);
  FolderId a = b.add(0, "a", 0);
  FolderId same = b.add(a, ".", 0);
  auto tree = b.build();
  auto sys = std::make_shared<FakeNotify>();
  ChangeWatcher w = ChangeWatcher::start_follow_shown(true, sys);
  const FolderRef both[] = {{a, 0}, {same, 0}};
  w.follow(*tree, both);
  const auto& e = w.shown()->entries;
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].wd, e[1].wd);
  int fd = w.shown()->fd.get();
  EXPECT_EQ(kernel_watches(fd), 1);
  t.file("a/x", 1);
  w.drain(*tree);
  EXPECT_EQ(dirty_of(w), (std::set<FolderId>{a, same}));

  // While one entry still uses the shared watch, it is kept. Only an empty list removes it.
  const FolderRef one[] = {{same, 0}};
  w.follow(*tree, one);
  EXPECT_TRUE(sys->rms.empty());
  EXPECT_EQ(kernel_watches(fd), 1);
  t.file("a/y", 1);
  w.drain(*tree);
  EXPECT_EQ(dirty_of(w), std::set<FolderId>{same});

  w.follow(*tree, {});
  EXPECT_EQ(sys->rms.size(), 1u);
  EXPECT_EQ(kernel_watches(fd), 0);
}

// On FUSE nothing is watched, and the entry is polled instead. The first poll falls due at the 2 s
// floor and marks every polled folder dirty.
TEST(FollowShown, UnwatchableFoldersArePolledAfterTenRelistsOrTwoSeconds) {
  Disk d;
  auto sys = std::make_shared<FakeNotify>();
  sys->fake_type = true;
  sys->type = FUSE;
  Clock::time_point t0{};
  ChangeWatcher w = ChangeWatcher::start_follow_shown(true, sys, t0);
  const FolderRef refs[] = {{d.a, 0}};
  w.follow(*d.tree, refs);
  ASSERT_EQ(w.shown()->entries.size(), 1u);
  EXPECT_EQ(w.shown()->entries[0].watched, 0u);
  EXPECT_TRUE(sys->adds.empty());

  EXPECT_FALSE(w.pace(t0 + milliseconds(1999)));
  EXPECT_TRUE(w.take_dirty().empty());
  EXPECT_TRUE(w.pace(t0 + seconds(2)));
  EXPECT_EQ(w.take_dirty(), std::vector<FolderId>{d.a});

  // A relist that took 500 ms: the next poll is 5 s after it ended.
  Clock::time_point end = t0 + milliseconds(2500);
  // 500 ms times ten is a 5 s gate from the relist's end. That is above the 2 s floor, so it is
  // used.
  w.record_relist(t0 + seconds(2), end);
  EXPECT_FALSE(w.pace(end + milliseconds(4999)));
  EXPECT_TRUE(w.pace(end + seconds(5)));
  EXPECT_EQ(w.take_dirty(), std::vector<FolderId>{d.a});

  // An end before the start is stored as zero rather than as a negative duration.
  w.record_relist(end + seconds(1), end);  // clock went back: duration zero
  EXPECT_EQ(w.shown()->last_duration, Clock::duration::zero());
}

// A watched folder's dirt waits behind the same gate as polling. A 1 s relist means nothing is
// released until 10 s after it ended.
TEST(FollowShown, RelistingOfWatchedFoldersWaitsForTheGate) {
  Disk d;
  Clock::time_point t0{};
  ChangeWatcher w = ChangeWatcher::start_follow_shown(true, real_notify_system(), t0);
  const FolderRef refs[] = {{d.c, 0}};
  w.follow(*d.tree, refs);
  ASSERT_EQ(w.shown()->entries[0].watched, 1u);
  Clock::time_point end = t0 + seconds(2);
  w.record_relist(end - seconds(1), end);
  d.touch("c/x");
  EXPECT_FALSE(w.drain(*d.tree));
  EXPECT_FALSE(w.pace(end + milliseconds(9999)));  // dirty, but the gate is closed
  EXPECT_TRUE(w.pace(end + seconds(10)));
  EXPECT_EQ(w.take_dirty(), std::vector<FolderId>{d.c});
}

// With notification off, no descriptor is made and no watch added. Every followed folder is polled
// at the 2 s floor.
TEST(FollowShown, NotificationOffPollsEverything) {
  Disk d;
  auto sys = std::make_shared<FakeNotify>();
  Clock::time_point t0{};
  ChangeWatcher w = ChangeWatcher::start_follow_shown(false, sys, t0);
  EXPECT_FALSE(w.shown()->fd);
  const FolderRef refs[] = {{d.a, 0}, {d.c, 0}};
  w.follow(*d.tree, refs);
  EXPECT_TRUE(sys->adds.empty());
  EXPECT_FALSE(w.drain(*d.tree));
  EXPECT_TRUE(w.pace(t0 + seconds(2)));
  EXPECT_EQ(dirty_of(w), (std::set<FolderId>{d.a, d.c}));
}

// In shown mode drain handles the overflow itself and does not report it. Every followed folder is
// marked to be listed again.
TEST(FollowShown, OverflowAndSelfRecords) {
  Disk d;
  auto sys = std::make_shared<FakeNotify>();
  ChangeWatcher w = ChangeWatcher::start_follow_shown(true, sys);
  const FolderRef refs[] = {{d.ab, 0}, {d.c, 0}};
  w.follow(*d.tree, refs);
  sys->crafted.push_back(record(-1, EVENT_Q_OVERFLOW));
  EXPECT_FALSE(w.drain(*d.tree));  // handled here: everything followed is listed again
  EXPECT_EQ(dirty_of(w), (std::set<FolderId>{d.ab, d.c}));

  sys->crafted.push_back(record(w.shown()->entries[0].wd, EVENT_IGNORED));
  w.drain(*d.tree);
  EXPECT_TRUE(w.take_dirty().empty());

  // Removing a/b marks its parent a, even though a is not followed. a/b's entry loses its watch,
  // so a/b is polled from then on.
  ASSERT_EQ(rmdir(d.at("a/b").c_str()), 0);
  w.drain(*d.tree);
  EXPECT_EQ(dirty_of(w), std::set<FolderId>{d.a});
  // Its watch went with it: from now on it is polled.
  EXPECT_EQ(w.shown()->entries[0].watched, 0u);
  EXPECT_EQ(w.shown()->entries[1].watched, 1u);
}

// Remapping keeps the surviving entries in order under their new ids. It removes a/b's watch and
// entry, and carries c's dirt to c's new id.
TEST(FollowShown, ApplyRemapMovesEntriesAndDropsThoseOfRemovedFolders) {
  Disk d;
  auto sys = std::make_shared<FakeNotify>();
  ChangeWatcher w = ChangeWatcher::start_follow_shown(true, sys);
  const FolderRef refs[] = {{d.c, 0}, {d.ab, 0}, {d.a, 0}};
  w.follow(*d.tree, refs);
  int32_t wd_b = w.shown()->entries[1].wd;
  d.touch("a/b/x");
  d.touch("c/x");
  w.drain(*d.tree);
  TreeBuilder nb(d.root);
  FolderId a = nb.add(0, "a", 0);
  FolderId c = nb.add(0, "c", 0);
  auto compacted = nb.build();
  const uint32_t remap[] = {0, a, 0xFFFFFFFFu, c};
  w.apply_remap(remap, *compacted);
  const auto& e = w.shown()->entries;
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].folder, c);
  EXPECT_EQ(e[1].folder, a);
  EXPECT_EQ(sys->rms, std::vector<int>{wd_b});
  EXPECT_EQ(kernel_watches(w.shown()->fd.get()), 2);
  EXPECT_EQ(dirty_of(w), std::set<FolderId>{c});  // a/b's dirt went with it; c's moved

  // Following the new tree's folders again adds and removes nothing.
  const FolderRef again[] = {{c, compacted->stamp()}, {a, compacted->stamp()}};
  size_t adds = sys->adds.size();
  w.follow(*compacted, again);
  EXPECT_EQ(sys->adds.size(), adds);
  EXPECT_EQ(sys->rms.size(), 1u);
}

}  // namespace
}  // namespace tallmap
