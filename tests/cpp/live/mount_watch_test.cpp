// Following mounts below a root through a mount table a test writes: which
// folders a change names, and when the upkeep of a live scan asks for a
// recount of every folder.
#include <gtest/gtest.h>

#include <chrono>

#include "core/live/upkeep.h"
#include "core/tree/queries.h"
#include "live/fake_mounts.h"
#include "support.h"

namespace tallmap {
namespace {

using namespace std::chrono_literals;

TEST(MountsBelow, OnlyPointsBelowTheRootRelativeToItWithStacksCounted) {
  std::string table = mount_line(1, "/") + mount_line(2, "/data") + mount_line(3, "/data/a") +
                      mount_line(4, "/data/a") + mount_line(5, "/data/x\\040y/deep") +
                      mount_line(6, "/database") + mount_line(7, "/dat") + "garbage line\n";
  std::map<std::string, int> want = {{"", 1}, {"a", 2}, {"x y/deep", 1}};
  EXPECT_EQ(mounts_below(table, "/data"), want);
  std::map<std::string, int> everything = {
      {"", 1}, {"data", 1}, {"data/a", 2}, {"data/x y/deep", 1}, {"database", 1}, {"dat", 1}};
  EXPECT_EQ(mounts_below(table, "/"), everything);
  EXPECT_TRUE(mounts_below(table, "").empty());
}

TEST(MountWatcher, ReportsTheParentsOfPointsThatCameOrWentOnlyWhenSignalled) {
  auto sys = std::make_shared<FakeMounts>();
  std::string base = mount_line(1, "/") + mount_line(2, "/r/keep");
  sys->table = base;
  sys->signalled = true;  // changes before the start are in the first read
  MountWatcher w("/r", sys);
  ASSERT_TRUE(w.active());
  EXPECT_TRUE(w.poll().parents.empty());

  // The table changed but nothing below the root did.
  sys->set(base + mount_line(3, "/elsewhere"));
  MountChanges none = w.poll();
  EXPECT_TRUE(none.parents.empty());
  EXPECT_FALSE(none.root);

  struct Step {
    std::string table;
    std::vector<std::string> parents;
    bool root;
  };
  std::vector<Step> steps = {
      {base + mount_line(4, "/r/a/hide") + mount_line(5, "/r/top"), {"", "a"}, false},
      {base + mount_line(4, "/r/a/hide") + mount_line(5, "/r/top") + mount_line(6, "/r/top"),
       {""},
       false},                   // a second mount stacked on top
      {base, {"", "a"}, false},  // both taken away
      {base + mount_line(7, "/r"), {}, true},
  };
  for (const Step& s : steps) {
    // Not signalled: the table is not even read.
    int reads = sys->reads;
    EXPECT_TRUE(w.poll().parents.empty());
    EXPECT_EQ(sys->reads, reads);
    sys->set(s.table);
    MountChanges c = w.poll();
    EXPECT_EQ(c.parents, s.parents) << s.table;
    EXPECT_EQ(c.root, s.root) << s.table;
  }
}

TEST(MountWatcher, WithoutATableOrACanonicalRootNothingIsFollowed) {
  auto failing = std::make_shared<FakeMounts>();
  failing->open_fails = true;
  EXPECT_FALSE(MountWatcher("/r", failing).active());
  auto unreadable = std::make_shared<FakeMounts>();
  unreadable->read_fails = true;
  EXPECT_FALSE(MountWatcher("/r", unreadable).active());
  auto fine = std::make_shared<FakeMounts>();
  EXPECT_FALSE(MountWatcher("", fine).active());
  EXPECT_FALSE(MountWatcher("relative", fine).active());
  MountWatcher real("/", real_mount_system());
  EXPECT_TRUE(real.active());
  EXPECT_TRUE(real.poll().parents.empty());
}

// root/{a/{b}, dev (another device)}
std::shared_ptr<Tree> small_tree() {
  TreeBuilder b("/r");
  FolderId a = b.add(0, "a", 10);
  b.add(a, "b", 10);
  b.add(0, "dev", 0, OTHER_DEVICE);
  return b.build();
}

TEST(Upkeep, MountChangesNameTheDeepestFolderOfTheTreeButNeverOneOnAnotherDevice) {
  auto sys = std::make_shared<FakeMounts>();
  auto t0 = Clock::now();
  Upkeep u("/r", sys, t0);
  auto tree = small_tree();
  sys->set(mount_line(1, "/r/a/b/c/m") + mount_line(2, "/r/a/n") + mount_line(3, "/r/dev/x") +
           mount_line(4, "/r/gone/y"));
  UpkeepDue due = u.due(*tree, false, t0);
  FolderId a = *find(*tree, "/r/a"), b = *find(*tree, "/r/a/b");
  std::vector<FolderId> want = {0, a, b};  // gone/y: the root; dev/x: nothing
  EXPECT_EQ(due.folders, want);
  EXPECT_FALSE(due.root_mounted);
  EXPECT_FALSE(due.recount);
  EXPECT_EQ(deepest_folder(*tree, "a/b/c/d"), b);
  EXPECT_EQ(deepest_folder(*tree, ""), 0u);
}

RelistResult doubtful(bool doubt) {
  RelistUpdated u;
  u.links_doubtful = doubt;
  return u;
}

TEST(Upkeep, RecountsAtTheFirstQuietSecondAfterADoubtAndPacesItself) {
  auto sys = std::make_shared<FakeMounts>();
  auto t = Clock::now();
  Upkeep u("/r", sys, t);
  auto tree = small_tree();
  u.relisted(doubtful(false), false, t, t);
  EXPECT_FALSE(u.doubtful());
  EXPECT_FALSE(u.due(*tree, false, t + 5s).recount) << "no doubt, no recount";

  t += 10s;
  u.relisted(doubtful(true), false, t, t);
  EXPECT_TRUE(u.doubtful());
  EXPECT_FALSE(u.due(*tree, true, t).recount) << "busy";
  EXPECT_FALSE(u.due(*tree, false, t + 500ms).recount) << "not yet quiet for a second";
  EXPECT_FALSE(u.due(*tree, true, t + 900ms).recount) << "busy again";
  EXPECT_FALSE(u.due(*tree, false, t + 1800ms).recount);
  ASSERT_TRUE(u.due(*tree, false, t + 1900ms).recount);
  // The recount took 2 s; a new doubt waits 20 s after it, quiet or not.
  auto end = t + 3900ms;
  u.relisted(doubtful(true), true, t + 1900ms, end);
  EXPECT_FALSE(u.doubtful()) << "a recount's own doubt counts for nothing";
  u.relisted(doubtful(true), false, end, end);
  EXPECT_FALSE(u.due(*tree, false, end + 19s).recount);
  EXPECT_TRUE(u.due(*tree, false, end + 20s).recount);
  // A recount that failed leaves the doubt.
  u.relisted(RelistResult(Error::from_errno(EACCES)), true, end + 20s, end + 20s);
  EXPECT_TRUE(u.doubtful());
}

TEST(Upkeep, UnderEndlessChurnADoubtIsSettledOnceOldEnough) {
  auto sys = std::make_shared<FakeMounts>();
  auto t = Clock::now();
  Upkeep u("/r", sys, t);
  auto tree = small_tree();
  u.relisted(doubtful(true), false, t, t);
  // A tick with dirty folders never recounts; the next one without does.
  EXPECT_FALSE(u.due(*tree, true, t + RECOUNT_AT_LATEST).recount);
  EXPECT_FALSE(u.due(*tree, false, t + RECOUNT_AT_LATEST - 1ms).recount);
  EXPECT_TRUE(u.due(*tree, false, t + RECOUNT_AT_LATEST + 1ms).recount);
}

TEST(Upkeep, AMountOnTheRootItselfAsksForAFullScan) {
  auto sys = std::make_shared<FakeMounts>();
  Upkeep u("/r", sys);
  auto tree = small_tree();
  sys->set(mount_line(1, "/r"));
  UpkeepDue due = u.due(*tree, false);
  EXPECT_TRUE(due.root_mounted);
  EXPECT_TRUE(due.folders.empty());
}

}  // namespace
}  // namespace tallmap
