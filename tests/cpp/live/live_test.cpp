// The live scan end to end on real folders: what it reports and in which
// order, that its latest tree always catches up with the disk (the same
// folders and totals as a fresh scan) after any churn, in both watching
// modes and across a compaction, and how it behaves when the kernel runs
// out of watches, drops events, or the root goes away. Every wait has a
// generous deadline; nothing asserts how long anything took.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/live/live.h"
#include "core/sys/log.h"
#include "core/tree/queries.h"
#include "live/fake_notify.h"
#include "live/live_support.h"
#include "live/tree_compare.h"
#include "support.h"

namespace tallmap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A full scan's stop check that holds the walk once `after` folders were
// asked about, until `open` is set.
struct Gate {
  std::atomic<int> asked{0};
  std::atomic<bool> open{false};
  int after = 0;
  StopCheck check() {
    return std::make_shared<const std::function<bool()>>([this] {
      if (asked.fetch_add(1) >= after)
        while (!open.load()) std::this_thread::sleep_for(1ms);
      return false;
    });
  }
};

// ---- Order of events ----

TEST(LiveScan, ScansThenReportsACreatedFileAsChanged) {
  TempDir d;
  tree_of(d, 12);
  Inbox in;
  auto h = LiveHandle::start(options(d.path), in.sink());
  ASSERT_TRUE(in.wait(has_ready));
  EXPECT_TRUE(h->follows_all());
  EXPECT_TRUE(eventually([&] { return h->pending() == 0; }));
  std::shared_ptr<Tree> ready_tree = latest(in.copy());
  ASSERT_TRUE(ready_tree);
  std::vector<Folder> ready_records(ready_tree->folders().begin(), ready_tree->folders().end());
  d.file("d0/e3/new", 50000);
  std::string folder = d.at("d0/e3");
  ASSERT_TRUE(in.wait([&](auto& ms) {
    for (auto& m : ms)
      if (auto* c = event_as<Changed>(m))
        for (auto& ch : c->changes)
          if (ch.path == folder && ch.bytes > 0) return true;
    return false;
  }));
  auto msgs = in.copy();
  size_t ready = index_of_ready(msgs);
  for (size_t i = 0; i < ready; ++i) EXPECT_TRUE(event_as<Scanning>(msgs[i])) << i;
  EXPECT_EQ(count_of<Ready>(msgs), 1u);
  // The live scan hands out the tree it follows, and a relist makes a new
  // one: the tree a reader holds never changes under it.
  std::shared_ptr<Tree> changed = latest(msgs);
  EXPECT_NE(changed, ready_tree);
  ASSERT_EQ(ready_tree->folder_count(), ready_records.size());
  for (FolderId i = 0; i < ready_records.size(); ++i) {
    EXPECT_EQ(ready_tree->folder(i).own, ready_records[i].own) << i;
    EXPECT_EQ(ready_tree->folder(i).flags, ready_records[i].flags) << i;
  }
  EXPECT_EQ(changed->stamp(), ready_tree->stamp());
  EXPECT_NE(root_total(*changed), root_total(*ready_tree));
}

TEST(LiveScan, IntervalZeroStillTicks) {
  TempDir d;
  tree_of(d, 3);
  Inbox in;
  LiveOptions o = options(d.path);
  o.interval = 0s;
  auto h = LiveHandle::start(o, in.sink());
  ASSERT_TRUE(in.wait(has_ready));
  d.file("d0/e1/new", 9000);
  EXPECT_TRUE(caught_up(in, d.path));
}

TEST(LiveScan, MissingRootGivesOneErrorAfterEndedIsSet) {
  TempDir d;
  Inbox in;
  std::atomic<LiveShared*> shared{nullptr};
  std::atomic<int> ended_at_error{-1};
  LiveSink inner = in.sink();
  auto h = LiveHandle::start(options(d.at("missing")), [&](LiveMessage m) {
    if (std::holds_alternative<Error>(m)) {
      while (!shared.load()) std::this_thread::sleep_for(1ms);
      ended_at_error = shared.load()->ended.load();
    }
    inner(std::move(m));
  });
  shared = h->shared().get();
  ASSERT_TRUE(in.wait([](auto& ms) { return !ms.empty(); }));
  EXPECT_EQ(ended_at_error.load(), 1);
  EXPECT_TRUE(h->ended());
  ASSERT_TRUE(eventually([&] { return h->pending() == 0; }));
  h->rescan({0, 0});  // ignored: nothing runs
  EXPECT_EQ(h->stop(), nullptr);
  auto msgs = in.copy();
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Error>(msgs[0]));
  EXPECT_EQ(std::get<Error>(msgs[0]).code, ENOENT);
  EXPECT_EQ(h->pending(), 0);
}

TEST(LiveScan, WarningsGoToTheFallbackLogUntilALogIsInstalled) {
  TempDir d;
  std::string report = child_report([&]() -> std::string {
    // Installed sinks live as long as the process (a child that exits);
    // the analyser cannot see them kept.
    // NOLINTBEGIN(clang-analyzer-cplusplus.NewDeleteLeaks)
    auto* fallback = new Captured;
    auto* file = new Captured;
    set_fallback_log_sink(fallback, LogLevel::Warn);
    auto run = [&](const std::string& root) {
      Inbox in;
      auto h = LiveHandle::start(options(root), in.sink());
      return in.wait([](auto& ms) { return !ms.empty(); });
    };
    if (!run(d.at("first"))) return "no error";
    if (!fallback->has("WARN tallmap_core::live live: " + d.at("first") + ": "))
      return "no warning in the fallback";
    if (fallback->has("INFO")) return "info went to the fallback";
    install_log_sink(file, LogLevel::Info);
    if (!run(d.at("second"))) return "no second error";
    if (fallback->has(d.at("second"))) return "the fallback kept logging";
    if (!file->has("WARN tallmap_core::live live: " + d.at("second") + ": "))
      return "no warning in the log";
    if (!file->has("INFO tallmap_core::live live: scanning " + d.at("second")))
      return "the log's own level was not kept";
    return "";
    // NOLINTEND(clang-analyzer-cplusplus.NewDeleteLeaks)
  });
  EXPECT_EQ(report, "");
}

TEST(LiveScan, RescanWhileTheFirstScanRunsIsIgnored) {
  TempDir d;
  tree_of(d, 20);
  Gate gate;
  gate.after = 3;
  Inbox in;
  LiveOptions o = options(d.path);
  o.full_scan_check = gate.check();
  auto h = LiveHandle::start(o, in.sink());
  h->rescan({0, 0});
  h->rescan({2, 0});
  ASSERT_TRUE(eventually([&] { return h->pending() == 1; }));
  gate.open = true;
  ASSERT_TRUE(in.wait(has_ready));
  ASSERT_TRUE(eventually([&] { return h->pending() == 0; }));
  h->stop();
  EXPECT_EQ(count_of<Ready>(in.copy()), 1u);
}

TEST(LiveScan, StopDuringTheFirstScanReturnsThePartialTree) {
  TempDir d;
  tree_of(d, 30);
  Gate gate;
  gate.after = 5;
  Inbox in;
  LiveOptions o = options(d.path);
  o.full_scan_check = gate.check();
  auto h = LiveHandle::start(o, in.sink());
  ASSERT_TRUE(in.wait([](auto& ms) { return count_of<Scanning>(ms) > 0; }));
  std::thread opener([&] {
    // The walk ends early once it may go on: the stop flag is set by then.
    while (!h->shared()->stop.load()) std::this_thread::sleep_for(1ms);
    gate.open = true;
  });
  std::shared_ptr<Tree> last = h->stop();
  opener.join();
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(last->stopped());
  EXPECT_LT(last->folder_count(), 30u);
  EXPECT_EQ(count_of<Ready>(in.copy()), 0u);
}

TEST(LiveScan, SnapshotsComeOnlyWhenTheOwnerWantsOne) {
  TempDir d;
  tree_of(d, 30);
  Gate gate;
  gate.after = 5;
  Inbox in;
  std::atomic<int> asked{0};
  std::atomic<bool> wanted{false};
  LiveOptions o = options(d.path);
  o.interval = 1ms;
  o.full_scan_check = gate.check();
  o.snapshot_wanted = [&] {
    asked++;
    return wanted.load();
  };
  auto h = LiveHandle::start(o, in.sink());
  // The walk is held, so ticks keep asking; none of them builds a snapshot.
  ASSERT_TRUE(eventually([&] { return asked.load() >= 20; }));
  EXPECT_EQ(count_of<Scanning>(in.copy()), 0u);
  wanted = true;
  ASSERT_TRUE(in.wait([](auto& ms) { return count_of<Scanning>(ms) > 0; }));
  gate.open = true;
  ASSERT_TRUE(in.wait(has_ready));
  h->stop();
}

TEST(LiveScan, RelistWithoutChangeIsSilentAndRescanAlwaysReports) {
  TempDir d;
  tree_of(d, 5);
  Inbox in;
  auto h = LiveHandle::start(options(d.path), in.sink());
  ASSERT_TRUE(in.wait(has_ready));
  auto t = latest(in.copy());
  std::optional<FolderId> found = find(*t, d.at("d0/e2"));
  ASSERT_TRUE(found);
  FolderId e2 = found.value_or(0);
  size_t before = in.size();
  h->relist({{e2, t->stamp()}, {e2, 12345678}, {999999, 0}});
  h->rescan({e2, t->stamp()});
  ASSERT_TRUE(in.wait([&](auto& ms) { return ms.size() > before; }));
  auto msgs = in.copy();
  const Changed* c = event_as<Changed>(msgs[before]);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->changes.empty());
  ASSERT_TRUE(eventually([&] { return h->pending() == 0; }));
}

// ---- Changes made while scanning ----

TEST(LiveScan, WritesIntoScannedFoldersDuringTheFirstScanAreInTheFirstChanged) {
  TempDir d;
  tree_of(d, 40);
  Gate gate;
  gate.after = 15;
  Inbox in;
  LiveOptions o = options(d.path);
  o.full_scan_check = gate.check();
  auto h = LiveHandle::start(o, in.sink());
  std::shared_ptr<Tree> snap;
  ASSERT_TRUE(in.wait([&](auto& ms) {
    for (auto& m : ms)
      if (auto* s = event_as<Scanning>(m); s && s->tree->folder_count() >= 8) snap = s->tree;
    return snap != nullptr;
  }));
  // Every folder the snapshot holds was listed already.
  int written = 0;
  for (FolderId id = 0; id < snap->folder_count(); ++id) {
    std::string p = snap->path_bytes(id);
    d.file(fs::relative(p, d.path).string() + "/late" + std::to_string(id), 20000);
    if (id % 2) d.dir(fs::relative(p, d.path).string() + "/sub" + std::to_string(id));
    written++;
  }
  ASSERT_GE(written, 8);
  gate.open = true;
  ASSERT_TRUE(in.wait(has_ready));
  auto want = fresh_summary(d.path);
  size_t ready = index_of_ready(in.copy());
  ASSERT_TRUE(in.wait([&](auto& ms) {
    for (size_t i = ready; i < ms.size(); ++i)
      if (event_as<Changed>(ms[i])) return true;
    return false;
  }));
  auto msgs = in.copy();
  for (size_t i = ready; i < msgs.size(); ++i)
    if (auto* c = event_as<Changed>(msgs[i])) {
      EXPECT_EQ(summary(*c->tree), want);
      break;
    }
}

TEST(LiveScan, FilesInAFolderARelistJustCreatedAreFound) {
  TempDir d;
  tree_of(d, 4);
  Inbox in;
  auto h = LiveHandle::start(options(d.path), in.sink());
  ASSERT_TRUE(in.wait(has_ready));
  for (int round = 0; round < 3; ++round) {
    std::string rel = "d0/new" + std::to_string(round);
    d.dir(rel);
    std::string full = d.at(rel);
    ASSERT_TRUE(in.wait([&](auto& ms) {
      auto t = latest(ms);
      return t && find(*t, full);
    }));
    d.file(rel + "/f", 70000);
    d.dir(rel + "/inner");
    d.file(rel + "/inner/g", 30000);
    EXPECT_TRUE(caught_up(in, d.path)) << round;
  }
}

// ---- Churn ----

void churn_test(bool shown_only) {
  TempDir d;
  tree_of(d, 30);
  // Many folders to delete in one go, so that a round compacts the tree.
  for (int i = 0; i < 60; ++i) d.dir("mass/m" + std::to_string(i));
  Inbox in;
  LiveOptions o = options(d.path, shown_only);
  o.fanotify_system = nullptr;  // the filesystem mark has a churn test of its own
  auto h = LiveHandle::start(o, in.sink());
  ASSERT_TRUE(in.wait(has_ready));
  EXPECT_EQ(h->follows_all(), !shown_only);
  uint32_t first_stamp = latest(in.copy())->stamp();
  std::function<void()> nudge;
  if (shown_only)
    nudge = [&] {
      auto t = latest(in.copy());
      h->follow(all_refs(*t));
      h->relist(all_refs(*t));
    };
  Churn churn{d, std::mt19937(12345)};
  for (int round = 0; round < 16; ++round) {
    if (round == 3) fs::remove_all(d.at("mass"));
    for (int i = 0; i < 15; ++i) churn.step();
    ASSERT_TRUE(caught_up(in, d.path, nudge)) << "round " << round;
  }
  EXPECT_NE(latest(in.copy())->stamp(), first_stamp) << "never compacted";
}

TEST(LiveScan, ChurnFollowingEverything) { churn_test(false); }
TEST(LiveScan, ChurnFollowingTheShownFolders) { churn_test(true); }

// ---- Watching modes ----

TEST(LiveScan, FollowedFoldersSurviveACompaction) {
  TempDir d;
  for (int i = 0; i < 40; ++i) d.dir("big/b" + std::to_string(i));
  d.dir("zkeep");
  Inbox in;
  auto h = LiveHandle::start(options(d.path, true), in.sink());
  ASSERT_TRUE(in.wait(has_ready));
  EXPECT_FALSE(h->follows_all());
  auto t = latest(in.copy());
  std::optional<FolderId> found = find(*t, d.at("zkeep"));
  ASSERT_TRUE(found);
  FolderId keep = found.value_or(0);
  h->follow({{keep, t->stamp()}});
  h->follow({{keep, t->stamp()}});  // the same list again changes nothing
  fs::remove_all(d.at("big"));
  h->relist({{0, t->stamp()}});
  ASSERT_TRUE(in.wait([&](auto& ms) {
    auto l = latest(ms);
    return l && l->stamp() != t->stamp();
  }));
  size_t seen = in.size();
  d.file("zkeep/new", 40000);  // only the watch of the followed folder can tell
  std::string path = d.at("zkeep");
  ASSERT_TRUE(in.wait([&](auto& ms) {
    for (size_t i = seen; i < ms.size(); ++i)
      if (auto* c = event_as<Changed>(ms[i]))
        for (auto& ch : c->changes)
          if (ch.path == path && ch.bytes > 0) return true;
    return false;
  }));
}

// What a lost watch costs: one Missed(MustScan) for the part of the tree
// no longer followed, a warning, `follows_all` false; and once the kernel
// gives watches again, a tree equal to a fresh scan, with `follows_all`
// true only from then on. Runs in a child that keeps the log records.
struct Degradation {
  std::string root{};                          // the tree followed
  std::string missed_at{};                     // the one Missed's path; empty: any path in the tree
  std::string warning{};                       // in the log when following degrades
  std::function<void(FakeNotify&)> lose{};     // before the scan, or after Ready with lose_late
  bool lose_late = false;                      // lose after Ready
  std::function<void()> change_unseen{};       // while degraded
  std::function<void(FakeNotify&)> restore{};  // gives the kernel's resources back
};

std::string degradation_report(const Degradation& g) {
  return child_report([&]() -> std::string {
    auto* log = new Captured;
    install_log_sink(log, LogLevel::Info);
    auto sys = std::make_shared<FakeNotify>();
    Inbox in;
    LiveOptions o = options(g.root);
    o.notify_system = sys;
    o.fanotify_system = nullptr;  // watches per folder, which can run out
    o.watch_retry = 50ms;
    if (!g.lose_late) g.lose(*sys);
    auto h = LiveHandle::start(o, in.sink());
    if (!in.wait(has_ready)) return "no Ready";
    if (g.lose_late) {
      if (!h->follows_all()) return "not following all at first";
      g.lose(*sys);
    }
    if (!in.wait([](auto& ms) { return count_of<Missed>(ms) > 0; })) return "no Missed";
    if (h->follows_all()) return "follows all while degraded";
    g.change_unseen();
    std::this_thread::sleep_for(300ms);  // several failed retries
    g.restore(*sys);
    if (!eventually([&] { return h->follows_all(); })) return "never follows all again";
    // The relist of what went unseen came before the flag.
    auto msgs = in.copy();
    auto t = latest(msgs);
    if (!t || summary(*t) != fresh_summary(g.root)) return "followed all before catching up";
    std::string report;
    size_t missed = 0;
    for (auto& m : msgs)
      if (auto* miss = event_as<Missed>(m)) {
        missed++;
        if (miss->reason != Reason::MustScan) report += "reason not MustScan; ";
        bool in_tree = miss->path == g.root || miss->path.rfind(g.root + "/", 0) == 0;
        if (g.missed_at.empty() ? !in_tree : miss->path != g.missed_at)
          report += "Missed at " + miss->path + "; ";
      }
    if (missed != 1) report += std::to_string(missed) + " Missed; ";
    if (!log->has("WARN tallmap_core::live live: " + g.warning)) report += "no warning; ";
    if (!log->has("WARN tallmap_core::live live: missed changes at "))
      report += "no missed record; ";
    if (!log->has("INFO tallmap_core::live live: following every folder of " + g.root + " again"))
      report += "no recovery record; ";
    return report;
  });
}

TEST(LiveScan, OutOfWatchesAtStartIsReportedAndWonBack) {
  TempDir d;
  tree_of(d, 30);
  Degradation g{.root = d.path,
                .warning = "out of inotify watches, ",
                .lose = [](FakeNotify& sys) { sys.allowed = 3; },
                .change_unseen =
                    [&] {
                      for (int i = 0; i < 30; i += 7)
                        d.file("d" + std::to_string(i / 10) + "/e" + std::to_string(i) + "/late",
                               20000);
                    },
                .restore = [](FakeNotify& sys) { sys.allowed = INT_MAX; }};
  EXPECT_EQ(degradation_report(g), "");
}

TEST(LiveScan, OutOfWatchesAfterARelistReportsTheNewSubtreeAndWinsItBack) {
  TempDir d, outside;
  tree_of(d, 10);
  outside.dir("sub/x1/x2");
  outside.dir("sub/y1");
  Degradation g{.root = d.path,
                .missed_at = d.path + "/d0/sub",
                .warning = "out of inotify watches, 4 folders not followed",
                // d0's own watch again, then none: the subtree moved in
                // at once is all missing.
                .lose =
                    [&](FakeNotify& sys) {
                      sys.allowed = 1;
                      ASSERT_EQ(rename(outside.at("sub").c_str(), d.at("d0/sub").c_str()), 0);
                    },
                .lose_late = true,
                .change_unseen =
                    [&] {
                      d.file("d0/sub/x1/x2/late", 50000);
                      d.dir("d0/sub/y1/z");
                    },
                .restore = [](FakeNotify& sys) { sys.allowed = INT_MAX; }};
  EXPECT_EQ(degradation_report(g), "");
}

TEST(LiveScan, NoNotificationInstanceIsReportedAtTheRootAndWonBack) {
  TempDir d;
  tree_of(d, 10);
  Degradation g{.root = d.path,
                .missed_at = d.path,
                .warning = "no inotify instance for " + d.path,
                .lose = [](FakeNotify& sys) { sys.init_fails = true; },
                .change_unseen = [&] { d.file("d0/e1/late", 40000); },
                .restore = [](FakeNotify& sys) { sys.init_fails = false; }};
  EXPECT_EQ(degradation_report(g), "");
}

TEST(LiveScan, QueueOverflowReportsDroppedChangesAtTheRoot) {
  TempDir d;
  tree_of(d, 3);
  auto sys = std::make_shared<FakeNotify>();
  Inbox in;
  LiveOptions o = options(d.path);
  o.notify_system = sys;
  o.fanotify_system = nullptr;
  auto h = LiveHandle::start(o, in.sink());
  ASSERT_TRUE(in.wait(has_ready));
  {
    std::lock_guard lock(sys->mu);
    sys->crafted.push_back(record(-1, EVENT_Q_OVERFLOW));
  }
  ASSERT_TRUE(in.wait([](auto& ms) { return count_of<Missed>(ms) > 0; }));
  for (auto& m : in.copy())
    if (auto* miss = event_as<Missed>(m)) {
      EXPECT_EQ(miss->reason, Reason::Dropped);
      EXPECT_EQ(miss->path, d.path);
    }
}

TEST(LiveScan, DeletedRootIsReportedAsAnErrorAndTheScanStaysStoppable) {
  TempDir d;
  tree_of(d, 3);
  std::string root = d.path + "/inner-root";
  d.dir("inner-root/a");
  Inbox in;
  auto h = LiveHandle::start(options(root), in.sink());
  ASSERT_TRUE(in.wait(has_ready));
  fs::remove_all(root);
  ASSERT_TRUE(in.wait([](auto& ms) {
    return std::any_of(ms.begin(), ms.end(), [](auto& m) {
      return std::holds_alternative<Error>(m) && std::get<Error>(m).code == ENOENT;
    });
  }));
  EXPECT_FALSE(h->ended());
  EXPECT_EQ(h->stop(), nullptr);
}

TEST(LiveScan, RescanOfTheRootStartsTheCycleAgain) {
  TempDir d;
  tree_of(d, 6);
  Inbox in;
  auto h = LiveHandle::start(options(d.path), in.sink());
  ASSERT_TRUE(in.wait(has_ready));
  d.file("d0/e0/more", 10000);
  h->rescan({0, 0});
  ASSERT_TRUE(in.wait([](auto& ms) { return count_of<Ready>(ms) == 2; }));
  ASSERT_TRUE(eventually([&] { return h->pending() == 0; }));
  auto msgs = in.copy();
  size_t second = 0;
  for (size_t i = 0; i < msgs.size(); ++i)
    if (event_as<Ready>(msgs[i])) second = i;
  EXPECT_EQ(summary(*event_as<Ready>(msgs[second])->tree), fresh_summary(d.path));
  EXPECT_TRUE(h->follows_all());
}

}  // namespace
}  // namespace tallmap
