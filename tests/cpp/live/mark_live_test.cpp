// The live scan following everything through a filesystem mark: the order
// in which the ways of following are chosen (mark, then a watch per
// folder, then only the folders shown), overflow, and, on the real kernel
// when the tests run as root, that the live tree keeps catching up with the
// disk on a tree with more folders than the per-user watch limit allows,
// with folders replaced under the same name, while changes outside the
// tree on the same filesystem go unreported.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/live/live.h"
#include "core/sys/log.h"
#include "live/fake_fanotify.h"
#include "live/fake_notify.h"
#include "live/live_support.h"
#include "support.h"

namespace tallmap {
namespace {

constexpr char WATCH_LIMIT[] = "/proc/sys/fs/inotify/max_user_watches";

// ---- The order of choice, on a played kernel ----

struct Choice {
  const char* what;
  int mark_error;     // the mark is refused with this
  int watches;        // inotify watches the kernel gives
  bool nfs;           // the root is on a filesystem that hides remote changes
  bool follows_all;   // at Ready
  bool used_watches;  // inotify watches were asked for
  std::string log;    // in the log
};

std::string choice_report(const Choice& c) {
  return child_report([&]() -> std::string {
    auto* log = new Captured;
    install_log_sink(log, LogLevel::Info);
    TempDir d;
    tree_of(d, 20);
    auto notify = std::make_shared<FakeNotify>();
    notify->allowed = c.watches;
    if (c.nfs) {
      notify->fake_type = true;
      notify->type = 0x6969;
    }
    auto fan = std::make_shared<FakeFanotify>();
    fan->mark_error = c.mark_error;
    Inbox in;
    LiveOptions o = options(d.path);
    o.notify_system = notify;
    o.fanotify_system = fan;
    auto h = LiveHandle::start(o, in.sink());
    if (!in.wait(has_ready)) return "no Ready";
    std::string report;
    // follows_all is settled before Ready is delivered.
    if (h->follows_all() != c.follows_all) report += "follows_all wrong; ";
    bool used;
    {
      std::lock_guard lock(notify->mu);
      used = !notify->adds.empty();
    }
    if (used != c.used_watches) report += used ? "watches used; " : "no watches used; ";
    if (c.nfs && fan->inits != 0) report += "a mark was tried; ";
    if (!eventually([&] { return log->has(c.log); })) report += "no log record \"" + c.log + "\"; ";
    h->stop();
    return report;
  });
}

TEST(MarkChoice, MarkThenWatchesThenShownFolders) {
  const Choice cases[] = {
      {"the mark is accepted", 0, INT_MAX, false, true, false,
       "through one mark on its filesystem"},
      {"the mark is accepted, watches would run out", 0, 3, false, true, false,
       "through one mark on its filesystem"},
      {"no privilege: a watch per folder", EPERM, INT_MAX, false, true, true,
       "no filesystem mark for "},
      {"no handles on this filesystem: a watch per folder", EOPNOTSUPP, INT_MAX, false, true, true,
       "watching each folder"},
      {"no mark and watches run out: degraded", EPERM, 3, false, false, true,
       "WARN tallmap_core::live live: out of inotify watches"},
      {"a network filesystem: only the folders shown", 0, INT_MAX, true, false, false,
       "INFO tallmap_core::live live: scanning "},
  };
  for (const Choice& c : cases) EXPECT_EQ(choice_report(c), "") << c.what;
}

TEST(MarkChoice, TheChoiceIsLoggedOnceAndKeptForRescans) {
  EXPECT_EQ(child_report([]() -> std::string {
              auto* log = new Captured;
              install_log_sink(log, LogLevel::Info);
              TempDir d;
              tree_of(d, 5);
              auto fan = std::make_shared<FakeFanotify>();
              Inbox in;
              LiveOptions o = options(d.path);
              o.fanotify_system = fan;
              auto h = LiveHandle::start(o, in.sink());
              if (!in.wait(has_ready)) return "no Ready";
              h->rescan({0, 0});
              if (!in.wait([](auto& ms) { return count_of<Ready>(ms) == 2; }))
                return "no 2nd Ready";
              size_t n = 0;
              {
                std::lock_guard lock(log->mu);
                for (auto& l : log->lines) n += l.find("through one mark") != l.npos;
              }
              std::string report;
              if (n != 1) report += std::to_string(n) + " choice records; ";
              if (!h->follows_all()) report += "not following all after the rescan; ";
              return report;
            }),
            "");
}

TEST(MarkChoice, QueueOverflowReportsDroppedChangesAtTheRoot) {
  TempDir d;
  tree_of(d, 3);
  auto fan = std::make_shared<FakeFanotify>();
  Inbox in;
  LiveOptions o = options(d.path);
  o.fanotify_system = fan;
  auto h = LiveHandle::start(o, in.sink());
  ASSERT_TRUE(in.wait(has_ready));
  ASSERT_TRUE(h->follows_all());
  fan->push(fan_overflow());
  ASSERT_TRUE(in.wait([](auto& ms) { return count_of<Missed>(ms) > 0; }));
  for (auto& m : in.copy())
    if (auto* miss = event_as<Missed>(m)) {
      EXPECT_EQ(miss->reason, Reason::Dropped);
      EXPECT_EQ(miss->path, d.path);
    }
}

TEST(MarkChoice, AnEventOfTheMarkBecomesAChangedTree) {
  TempDir d;
  tree_of(d, 3);
  auto fan = std::make_shared<FakeFanotify>();
  Inbox in;
  LiveOptions o = options(d.path);
  o.fanotify_system = fan;
  o.notify_system = std::make_shared<FakeNotify>();
  auto h = LiveHandle::start(o, in.sink());
  ASSERT_TRUE(in.wait(has_ready));
  // Unseen by the played kernel until it says so.
  d.file("d0/e1/late", 50000);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count_of<Changed>(in.copy()), 0u);
  fan->push(fan_record(0x100, fan->handle(d.at("d0/e1")), "late"));
  EXPECT_TRUE(caught_up(in, d.path));
}

// ---- The real kernel ----

bool root() { return geteuid() == 0; }

// Lowers the per-user watch limit for as long as it lives.
struct WatchLimit {
  std::string old;
  explicit WatchLimit(int limit) {
    std::ifstream(WATCH_LIMIT) >> old;
    std::ofstream(WATCH_LIMIT) << limit;
  }
  ~WatchLimit() { std::ofstream(WATCH_LIMIT) << old; }
  WatchLimit(const WatchLimit&) = delete;
  WatchLimit& operator=(const WatchLimit&) = delete;
  int now() const {
    int v = 0;
    std::ifstream(WATCH_LIMIT) >> v;
    return v;
  }
};

TEST(MarkKernel, ChurnBeyondTheWatchLimitCatchesUp) {
  if (!root()) GTEST_SKIP() << "a filesystem mark needs root";
  TempDir d;
  tree_of(d, 120);
  for (int i = 0; i < 60; ++i) d.dir("mass/m" + std::to_string(i));
  const int folders = 120 + 12 + 60 + 2;
  WatchLimit limit(folders / 2);
  ASSERT_EQ(limit.now(), folders / 2);
  Inbox in;
  auto h = LiveHandle::start(options(d.path), in.sink());
  ASSERT_TRUE(in.wait(has_ready));
  ASSERT_GT(latest(in.copy())->folder_count(), uint32_t(limit.now()));
  ASSERT_TRUE(h->follows_all()) << "the kernel refused the mark";
  uint32_t first_stamp = latest(in.copy())->stamp();
  Churn churn{d, std::mt19937(777)};
  for (int round = 0; round < 10; ++round) {
    if (round == 2) fs::remove_all(d.at("mass"));
    for (int i = 0; i < 15; ++i) churn.step();
    ASSERT_TRUE(caught_up(in, d.path)) << "round " << round;
    ASSERT_TRUE(h->follows_all()) << "round " << round;
  }
  EXPECT_NE(latest(in.copy())->stamp(), first_stamp) << "never compacted";
  EXPECT_EQ(count_of<Missed>(in.copy()), 0u);
}

TEST(MarkKernel, AFolderReplacedUnderItsNameIsFollowedAfterwards) {
  if (!root()) GTEST_SKIP() << "a filesystem mark needs root";
  TempDir d;
  d.dir("a/x/inner");
  d.file("a/x/inner/f", 10000);
  Inbox in;
  auto h = LiveHandle::start(options(d.path), in.sink());
  ASSERT_TRUE(in.wait(has_ready));
  ASSERT_TRUE(h->follows_all());
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(d.at("a/x"));
    d.dir("a/x/inner");
    ASSERT_TRUE(caught_up(in, d.path)) << round;
    // Only the new folders' handles can tell of these.
    d.file("a/x/inner/g" + std::to_string(round), 20000 * (round + 1));
    d.file("a/x/h" + std::to_string(round), 7000);
    ASSERT_TRUE(caught_up(in, d.path)) << round;
  }
}

TEST(MarkKernel, WritesOutsideTheTreeAreNotReported) {
  if (!root()) GTEST_SKIP() << "a filesystem mark needs root";
  TempDir d, outside;
  tree_of(d, 10);
  Inbox in;
  auto h = LiveHandle::start(options(d.path), in.sink());
  ASSERT_TRUE(in.wait(has_ready));
  ASSERT_TRUE(h->follows_all());
  size_t seen = in.size();
  {
    std::ofstream log(outside.at("busy.log"));
    for (int i = 0; i < 2000; ++i) log << "line " << i << "\n" << std::flush;
  }
  outside.dir("more/deep");
  outside.file("more/deep/x", 4000);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(in.size(), seen) << "something was reported for changes outside the tree";
  d.file("d0/e3/inside", 9000);
  EXPECT_TRUE(caught_up(in, d.path));
}

}  // namespace
}  // namespace tallmap
