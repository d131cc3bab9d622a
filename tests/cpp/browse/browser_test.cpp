// The browser's state without a terminal or a scan: trees are installed by
// hand, so each test controls exactly which tree replaces which.
#include "app/browse/browser.h"

#include <condition_variable>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "core/saved/picks.h"
#include "support.h"

namespace tallmap {
namespace {

using term::Key;
using term::KeyEvent;

KeyEvent ch(char32_t c) { return {Key::Char, c, 0}; }
KeyEvent key(Key k) { return {k, 0, 0}; }

Spawner no_spawn = [](const std::string&, const std::vector<std::string>&) -> Result<void> {
  return {};
};

const std::string NOWHERE = "/nowhere-browser-test";

std::unique_ptr<Browser> browser(std::optional<std::string> cache = std::nullopt,
                                 const std::string& root = NOWHERE) {
  return Browser::open(root, std::nullopt,
                       BrowserOptions{.si = false,
                                      .colour = true,
                                      .opener = OpenerKind::None,
                                      .cache_dir = std::move(cache),
                                      .home = std::nullopt,
                                      .start_scan = false,
                                      .wake = {}});
}

// root / a(a_size) / x(5), root / b(b_size)
std::shared_ptr<Tree> two_folders(uint64_t a_size, uint64_t b_size, bool with_a = true,
                                  const std::string& root = NOWHERE) {
  TreeBuilder t(root, 1);
  if (with_a) {
    FolderId a = t.add(0, "a", a_size);
    t.add(a, "x", 5);
  }
  t.add(0, "b", b_size);
  return t.build();
}

std::vector<std::string> names(const Browser& b) {
  std::vector<std::string> out;
  for (const Row& r : b.rows) out.emplace_back(b.row_name(b.current(), r));
  return out;
}

TEST(Browser, PlaceSurvivesNewTreesByName) {
  auto b = browser();
  b->install(two_folders(100, 10), SourceKind::Snapshot);
  EXPECT_EQ(names(*b), (std::vector<std::string>{"a", "b"}));
  b->key(key(Key::Enter), no_spawn);
  EXPECT_EQ(b->trail, (std::vector<std::string>{"a"}));
  EXPECT_EQ(names(*b), (std::vector<std::string>{"x"}));
  // A snapshot in between reorders the root, then going up lands on "a".
  b->install(two_folders(100, 1000), SourceKind::Snapshot);
  b->key(ch(U'h'), no_spawn);
  EXPECT_EQ(names(*b), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(b->cursor, 1u);
}

TEST(Browser, TrailIsCutWhereAFolderDisappeared) {
  auto b = browser();
  b->install(two_folders(100, 10), SourceKind::Followed);
  b->key(key(Key::Enter), no_spawn);  // into a
  b->key(ch(U'/'), no_spawn);
  b->key(ch(U'x'), no_spawn);
  b->key(key(Key::Enter), no_spawn);
  EXPECT_EQ(b->filter, "x");
  b->install(two_folders(0, 10, false), SourceKind::Followed);
  EXPECT_TRUE(b->trail.empty());
  EXPECT_EQ(b->filter, "");
  EXPECT_EQ(b->cursor, 0u);
  EXPECT_EQ(names(*b), (std::vector<std::string>{"b"}));
}

TEST(Browser, KeysNotHandledAreQuitAndEscWithNothingToClose) {
  auto b = browser();
  b->install(two_folders(100, 10), SourceKind::Followed);
  EXPECT_FALSE(b->key(ch(U'q'), no_spawn));
  EXPECT_FALSE(b->key(key(Key::Esc), no_spawn));
  b->key(ch(U'i'), no_spawn);
  EXPECT_TRUE(b->info_open);
  EXPECT_FALSE(b->key(ch(U'q'), no_spawn));  // quits from the panel too
  EXPECT_TRUE(b->key(key(Key::Esc), no_spawn));
  EXPECT_FALSE(b->info_open);
  b->key(ch(U'/'), no_spawn);
  EXPECT_TRUE(b->key(ch(U'q'), no_spawn));  // typed into the filter
  EXPECT_EQ(b->filter, "q");
}

TEST(Browser, RescanOfOneFolderNeedsTheFollowedTree) {
  auto b = browser();
  b->install(two_folders(100, 10), SourceKind::Snapshot);
  b->key(ch(U's'), no_spawn);
  EXPECT_FALSE(b->rescanning.has_value());
  EXPECT_TRUE(b->tree != nullptr);
}

TEST(Browser, PickingTwiceRestoresThePicksAndWritesEachTime) {
  TempDir cache, data;  // picks are keyed by the root's real path
  auto b = browser(cache.path, data.path);
  EXPECT_FALSE(b->status.has_value()) << *b->status;
  b->install(two_folders(100, 10, true, data.path), SourceKind::Followed);
  b->key(ch(U'j'), no_spawn);
  b->key(ch(U' '), no_spawn);
  EXPECT_EQ(b->picks, (std::vector<std::string>{"b"}));
  EXPECT_EQ(*read_picks(cache.path, b->root), (std::vector<std::string>{"b"}));
  b->key(ch(U' '), no_spawn);
  EXPECT_TRUE(b->picks.empty());
  EXPECT_TRUE(read_picks(cache.path, b->root)->empty());
  EXPECT_FALSE(b->status.has_value());
}

TEST(Browser, ChangeOrderPutsGrowthFirstAndShrinkLast) {
  struct R {
    const char* name;
    uint64_t size;
    int64_t change;
  };
  std::vector<R> given = {
      {"same", 50, 0}, {"shrank", 900, -(int64_t(1) << 30)}, {"grew", 10, 1}, {"b", 50, 0}};
  std::vector<Row> rows;
  for (uint32_t i = 0; i < given.size(); i++)
    rows.push_back(
        Row{.folder = true, .index = i, .size = given[i].size, .change = given[i].change});
  auto name_of = [&](const Row& r) { return std::string_view(given[r.index].name); };
  struct Case {
    bool by_change;
    std::vector<std::string> order;
  };
  for (const Case& c : {Case{false, {"shrank", "b", "same", "grew"}},
                        Case{true, {"grew", "b", "same", "shrank"}}}) {
    std::vector<Row> sorted = rows;
    sort_rows(sorted, c.by_change, name_of);
    std::vector<std::string> got;
    for (const Row& r : sorted) got.emplace_back(name_of(r));
    EXPECT_EQ(got, c.order) << c.by_change;
  }
}

// Counts the browser's wake calls, from any thread.
struct WakeCount {
  std::mutex mu;
  std::condition_variable cv;
  int wakes = 0;
  std::function<void()> wake() {
    return [this] {
      std::lock_guard lock(mu);
      wakes++;
      cv.notify_all();
    };
  }
  // Waits until wakes exceeds `seen`; false after 30 s.
  bool wait_past(int seen) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return wakes > seen; });
  }
};

std::unique_ptr<Browser> woken_browser(const std::string& root, WakeCount& count, bool scan) {
  return Browser::open(root, std::nullopt,
                       BrowserOptions{.si = false,
                                      .colour = true,
                                      .opener = OpenerKind::None,
                                      .cache_dir = std::nullopt,
                                      .home = std::nullopt,
                                      .start_scan = scan,
                                      .wake = count.wake()});
}

TEST(Browser, ListedFilesWakeTheLoopAndArriveAtTheNextPoll) {
  TempDir d;
  d.file("f.bin", 4096);
  WakeCount count;
  auto b = woken_browser(d.path, count, false);
  TreeBuilder t(d.path, 4096);
  b->install(t.build(), SourceKind::Snapshot);  // the root's files are asked for
  EXPECT_TRUE(names(*b).empty());
  ASSERT_TRUE(count.wait_past(0));
  b->poll(WallClock::now());
  EXPECT_EQ(names(*b), (std::vector<std::string>{"f.bin"}));
}

TEST(Browser, ScanMessagesWakeTheLoop) {
  TempDir d;
  d.dir("sub");
  d.file("sub/f.bin", 4096);
  WakeCount count;
  auto b = woken_browser(d.path, count, true);
  // Every wake is followed by a poll, as the main loop does, until the
  // finished scan is shown: no step waits for the one-second tick.
  int seen = 0;
  while (b->source != SourceKind::Followed) {
    ASSERT_TRUE(count.wait_past(seen)) << "no wake after " << seen;
    {
      std::lock_guard lock(count.mu);
      seen = count.wakes;
    }
    b->poll(WallClock::now());
  }
  EXPECT_EQ(b->row_name(b->current(), b->rows.at(0)), "sub");
}

TEST(Browser, RootLabelUnderHome) {
  struct Case {
    const char* root;
    std::optional<std::string> home;
    const char* label;
  };
  for (const Case& c :
       {Case{"/home/u", "/home/u", "~"}, Case{"/home/u/src", "/home/u/", "~/src"},
        Case{"/home/user", "/home/u", "/home/user"}, Case{"/data", std::nullopt, "/data"}}) {
    EXPECT_EQ(root_label_for(c.root, c.home), c.label) << c.root;
  }
}

}  // namespace
}  // namespace tallmap
