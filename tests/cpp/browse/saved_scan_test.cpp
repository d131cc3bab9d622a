// The browser's saved scan is read on its helper thread: opening never
// waits for the file, the saved tree arrives at a later poll and is shown
// only when nothing newer is, and a file cut short while it is read leaves
// the browser on what it had.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/browse/browser.h"
#include "core/saved/cache.h"
#include "core/saved/scan_read.h"
#include "support.h"
#include "wake_support.h"

namespace tallmap {
namespace {

using namespace std::chrono_literals;

// A flag one thread raises and others wait for, with a bound.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void raise() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return open; });
  }
};

// Installs a body hook for the life of the guard.
struct BodyHook {
  explicit BodyHook(std::function<void(int)> hook) { set_scan_body_hook(std::move(hook)); }
  ~BodyHook() { set_scan_body_hook({}); }
};

// A folder "data" holding one file, and a saved scan of it in "cache"
// whose tree (folders a and c) differs from what is on disk.
struct SavedFixture {
  TempDir tmp;
  std::string data = tmp.at("data"), cache = tmp.at("cache"), file;

  SavedFixture() {
    tmp.dir("data");
    tmp.file("data/f.bin", 4096);
    TreeBuilder b(data, 10);
    b.add(0, "a", 200);
    b.add(0, "c", 100);
    EXPECT_TRUE(save_scan(cache, *b.build(), false).ok());
    file = join_path(cache, scan_key(data)->key + ".scan");
  }

  std::unique_ptr<Browser> open(Wakes& wakes) const {
    return Browser::open(data, std::nullopt,
                         BrowserOptions{.si = false,
                                        .colour = true,
                                        .opener = OpenerKind::None,
                                        .cache_dir = cache,
                                        .home = std::nullopt,
                                        .start_scan = false,
                                        .wake = wakes.wake()});
  }
  // What a scan of the folder found, as a tree of its own.
  std::shared_ptr<Tree> scanned() const {
    TreeBuilder b(data, 4096);
    b.add(0, "new", 0);
    return b.build();
  }
};

std::vector<std::string> names(const Browser& b) {
  std::vector<std::string> out;
  for (const Row& r : b.view.rows) out.emplace_back(b.row_name(b.current(), r));
  return out;
}

TEST(BrowserSavedScan, OpeningDoesNotWaitForTheFile) {
  SavedFixture f;
  Gate opened, read;
  BodyHook hook([&](int) {
    // Held until the browser exists: a read on the UI thread would never
    // get past this while open() runs.
    read.raise();
    EXPECT_TRUE(opened.wait());
  });
  Wakes wakes;
  auto b = f.open(wakes);
  opened.raise();
  EXPECT_TRUE(read.wait());
  EXPECT_EQ(b->tree, nullptr);
  ASSERT_TRUE(wakes.wait_past(0));
  b->poll(WallClock::now());
  EXPECT_EQ(b->source, SourceKind::Saved);
  EXPECT_EQ(b->tree->folder_count(), 3u);
  auto shown = names(*b);
  EXPECT_NE(std::find(shown.begin(), shown.end(), "a"), shown.end());
  EXPECT_NE(std::find(shown.begin(), shown.end(), "c"), shown.end());
}

// Whatever the scan delivers before the saved scan arrives: a snapshot
// gives way to the saved scan, the finished scan does not.
TEST(BrowserSavedScan, ShownOnlyWhenNothingNewerIs) {
  struct Case {
    const char* what;
    bool ready;        // the scan finished (else: a snapshot came)
    SourceKind want;   // shown after the saved scan arrived
    uint32_t folders;  // of the tree shown: 3 saved, 2 scanned
  };
  const Case cases[] = {
      {"snapshot first", false, SourceKind::Saved, 3},
      {"finished scan first", true, SourceKind::Followed, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SavedFixture f;
    Gate arrived;
    BodyHook hook([&](int) { EXPECT_TRUE(arrived.wait()); });
    Wakes wakes;
    auto b = f.open(wakes);
    auto now = WallClock::now();
    if (c.ready)
      b->apply(Event{Ready{f.scanned()}}, now);
    else
      b->apply(Event{Scanning{f.scanned()}}, now);
    arrived.raise();
    ASSERT_TRUE(wakes.wait_past(0));
    b->poll(now);
    EXPECT_EQ(b->source, c.want);
    ASSERT_NE(b->tree, nullptr);
    EXPECT_EQ(b->tree->folder_count(), c.folders);
  }
}

// The file is cut short between its frame and its body. The helper runs
// its jobs in order, so once the snapshot's file listing is back the saved
// scan's read is over too.
TEST(BrowserSavedScan, AFileCutShortWhileReadLeavesWhatIsShown) {
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut" : "whole");
    SavedFixture f;
    int reads = 0;
    Gate go;
    BodyHook hook([&](int) {
      reads++;
      EXPECT_TRUE(go.wait());
      if (cut) {
        EXPECT_EQ(::truncate(f.file.c_str(), 100), 0);
      }
    });
    Wakes wakes;
    auto b = f.open(wakes);
    b->install(f.scanned(), SourceKind::Snapshot);  // asks for the root's files
    go.raise();
    int seen = 0;
    while (!b->cache.files.contains(0)) {
      ASSERT_TRUE(wakes.wait_past(seen));
      { seen = wakes.seen(); }
      b->poll(WallClock::now());
    }
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(b->source, cut ? SourceKind::Snapshot : SourceKind::Saved);
    EXPECT_EQ(b->tree->folder_count(), cut ? 2u : 3u);
    EXPECT_EQ(b->status, std::nullopt);
  }
}

}  // namespace
}  // namespace tallmap
