// The browser's state without a terminal or a scan: trees are installed by
// hand, so each test controls exactly which tree replaces which.
#include "app/browse/browser.h"

#include "app/browse/columns.h"

#include <condition_variable>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "core/saved/picks.h"
#include "support.h"
#include "wake_support.h"

namespace tallmap {
namespace {

using term::Key;
using term::KeyEvent;

// Builds a plain character key press with no modifiers.
KeyEvent ch(char32_t c) { return {Key::Char, c, 0}; }
KeyEvent key(Key k) { return {k, 0, 0}; }

// The root used when a test wants nothing on disk to list.
const std::string NOWHERE = "/nowhere-browser-test";

// Opens a browser without starting a scan or any wake hook, so trees arrive only through install.
// Picks are saved only when a cache dir is given.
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

// Row names of the current folder in display order.
std::vector<std::string> names(const Browser& b) {
  std::vector<std::string> out;
  for (const Row& r : b.view.rows) out.emplace_back(b.row_name(b.current(), r));
  return out;
}

// Rows are ordered by size, so the cursor starts on "a" and Enter goes into it.
TEST(Browser, PlaceSurvivesNewTreesByName) {
  auto b = browser();
  b->install(two_folders(100, 10), SourceKind::Snapshot);
  EXPECT_EQ(names(*b), (std::vector<std::string>{"a", "b"}));
  b->key(key(Key::Enter), no_spawn);
  EXPECT_EQ(b->view.trail, (std::vector<std::string>{"a"}));
  EXPECT_EQ(names(*b), (std::vector<std::string>{"x"}));
  // A snapshot in between reorders the root, then going up lands on "a".
  b->install(two_folders(100, 1000), SourceKind::Snapshot);
  // Going up puts the cursor on "a" by name, which is now at index 1 because b grew to 1000.
  b->key(ch(U'h'), no_spawn);
  EXPECT_EQ(names(*b), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(b->view.cursor, 1u);
}

// A followed tree without "a" cuts the trail at the root; the filter set inside "a" is cleared and
// the cursor reset.
TEST(Browser, TrailIsCutWhereAFolderDisappeared) {
  auto b = browser();
  b->install(two_folders(100, 10), SourceKind::Followed);
  b->key(key(Key::Enter), no_spawn);  // into a
  b->key(ch(U'/'), no_spawn);
  b->key(ch(U'x'), no_spawn);
  b->key(key(Key::Enter), no_spawn);
  EXPECT_EQ(b->view.filter, "x");
  b->install(two_folders(0, 10, false), SourceKind::Followed);
  EXPECT_TRUE(b->view.trail.empty());
  EXPECT_EQ(b->view.filter, "");
  EXPECT_EQ(b->view.cursor, 0u);
  EXPECT_EQ(names(*b), (std::vector<std::string>{"b"}));
}

// root / a(100) / x(50) / {p(10), q(20)}, root / b(10), as far as `depth`
// reaches: 1 stops after a, 2 after x, 3 has q but not p, 4 is whole.
std::shared_ptr<Tree> deep(int depth) {
  TreeBuilder t(NOWHERE, 1);
  FolderId a = t.add(0, "a", 100);
  if (depth >= 2) {
    FolderId x = t.add(a, "x", 50);
    if (depth >= 3) t.add(x, "q", 20);
    if (depth >= 4) t.add(x, "p", 10);
  }
  t.add(0, "b", 10);
  return t.build();
}

// Folder 0 is the root, which reads as an empty name.
std::string shown_name(const Browser& b) {
  return b.current() == 0 ? "" : std::string(name(*b.tree, b.current()));
}

TEST(Browser, ARunningScanKeepsThePlaceUntilItsFoldersAppear) {
  auto b = browser();
  b->install(deep(4), SourceKind::Followed);
  b->key(key(Key::Enter), no_spawn);  // a
  b->key(key(Key::Enter), no_spawn);  // x
  // q (20) sorts before p (10), so one step down lands on p.
  b->key(ch(U'j'), no_spawn);         // q, then p
  ASSERT_EQ(b->view.cursor_name, "p");
  // A new scan's snapshots reach the place step by step; none cuts it.
  b->install(deep(1), SourceKind::Snapshot);
  EXPECT_EQ(b->view.trail, (std::vector<std::string>{"a", "x"}));
  EXPECT_EQ(b->view.cursor_name, "p");
  // Snapshots keep the full trail and cursor name but show the deepest folder that exists so far.
  EXPECT_EQ(shown_name(*b), "a");  // the deepest folder reached
  EXPECT_TRUE(names(*b).empty());
  b->install(deep(3), SourceKind::Snapshot);
  EXPECT_EQ(shown_name(*b), "x");
  EXPECT_EQ(names(*b), (std::vector<std::string>{"q"}));
  // With p absent, the cursor sits at 0 while still remembering "p". Once p appears in the
  // finished tree, it returns there at index 1.
  EXPECT_EQ(b->view.cursor, 0u);
  EXPECT_EQ(b->view.cursor_name, "p");
  b->apply(Event(Ready{deep(4)}), WallClock::now());
  EXPECT_EQ(shown_name(*b), "x");
  EXPECT_EQ(names(*b), (std::vector<std::string>{"q", "p"}));
  EXPECT_EQ(b->view.cursor, 1u);
  // A finished tree without the folder cuts the trail there.
  b->apply(Event(Changed{deep(1), {}}), WallClock::now());
  EXPECT_EQ(b->view.trail, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(b->view.cursor_name.has_value());
}

// Each case starts in x and then installs a snapshot that reaches only "a". Moving or filtering
// cuts the trail to "a", going up reaches the root, and changing the order keeps the whole trail.
TEST(Browser, ActingOnAShownAncestorMakesItThePlace) {
  struct Case {
    const char* what;
    std::function<void(Browser&)> act;
    std::vector<std::string> trail;  // afterwards
    std::string shown;
  };
  std::vector<Case> cases = {
      {"move", [](Browser& b) { b.key(ch(U'j'), no_spawn); }, {"a"}, "a"},
      {"up", [](Browser& b) { b.key(ch(U'h'), no_spawn); }, {}, ""},
      {"filter", [](Browser& b) { b.key(ch(U'/'), no_spawn); }, {"a"}, "a"},
      {"change order", [](Browser& b) { b.key(ch(U'c'), no_spawn); }, {"a", "x"}, "a"},
  };
  for (const Case& c : cases) {
    auto b = browser();
    b->install(deep(4), SourceKind::Followed);
    b->key(key(Key::Enter), no_spawn);
    b->key(key(Key::Enter), no_spawn);
    b->install(deep(1), SourceKind::Snapshot);
    c.act(*b);
    EXPECT_EQ(b->view.trail, c.trail) << c.what;
    EXPECT_EQ(shown_name(*b), c.shown) << c.what;
    // The cut also dropped "x", so a whole tree afterwards leaves the place at "a".
    if (c.trail.size() == 1) {  // the cursor's name went with the cut trail
      b->install(deep(4), SourceKind::Snapshot);
      EXPECT_EQ(shown_name(*b), "a") << c.what;
    }
  }
}

// The filter typed in x is kept while a snapshot shows only "a", which has no rows yet. It applies
// again once x is back.
TEST(Browser, TheFilterWaitsForTheTrailsFolder) {
  auto b = browser();
  b->install(deep(4), SourceKind::Followed);
  b->key(key(Key::Enter), no_spawn);  // a
  b->key(key(Key::Enter), no_spawn);  // x
  for (char32_t c : std::u32string_view(U"/p")) b->key(ch(c), no_spawn);
  b->key(key(Key::Enter), no_spawn);
  ASSERT_EQ(names(*b), (std::vector<std::string>{"p"}));
  b->install(deep(1), SourceKind::Snapshot);
  EXPECT_EQ(names(*b), (std::vector<std::string>{}));  // a holds no x yet, unfiltered
  b->install(deep(4), SourceKind::Snapshot);
  EXPECT_EQ(names(*b), (std::vector<std::string>{"p"}));
  EXPECT_EQ(b->view.filter, "p");
}

// key returns false to quit. Esc quits only when no overlay is open; with the filter open, q is
// typed as text.
TEST(Browser, KeysNotHandledAreQuitAndEscWithNothingToClose) {
  auto b = browser();
  b->install(two_folders(100, 10), SourceKind::Followed);
  EXPECT_FALSE(b->key(ch(U'q'), no_spawn));
  EXPECT_FALSE(b->key(key(Key::Esc), no_spawn));
  b->key(ch(U'i'), no_spawn);
  EXPECT_TRUE(std::holds_alternative<InfoPanel>(b->view.overlay));
  EXPECT_FALSE(b->key(ch(U'q'), no_spawn));  // quits from the panel too
  EXPECT_TRUE(b->key(key(Key::Esc), no_spawn));
  EXPECT_FALSE(std::holds_alternative<InfoPanel>(b->view.overlay));
  b->key(ch(U'/'), no_spawn);
  EXPECT_TRUE(b->key(ch(U'q'), no_spawn));  // typed into the filter
  EXPECT_EQ(b->view.filter, "q");
}

TEST(Browser, RescanOfOneFolderNeedsTheFollowedTree) {
  auto b = browser();
  b->install(two_folders(100, 10), SourceKind::Snapshot);
  // The rescan key does nothing while the tree is only a snapshot.
  b->key(ch(U's'), no_spawn);
  EXPECT_FALSE(b->scan.rescanning.has_value());
  EXPECT_TRUE(b->tree != nullptr);
}

TEST(Browser, PickingTwiceRestoresThePicksAndWritesEachTime) {
  // Picks need a cache dir and a root that exists, so both are real temporary directories.
  TempDir cache, data;  // picks are keyed by the root's real path
  auto b = browser(cache.path, data.path);
  EXPECT_FALSE(b->status.has_value()) << *b->status;
  b->install(two_folders(100, 10, true, data.path), SourceKind::Followed);
  b->key(ch(U'j'), no_spawn);
  // Space toggles a pick on the selected row, "b", and rewrites the saved picks. Pressing it again
  // empties them, and status stays empty throughout.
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
  // Equal keys fall back to name: "b" precedes "same" although it was given later. Shrank's change
  // of -2^30 puts it last by change.
  for (const Case& c : {Case{false, {"shrank", "b", "same", "grew"}},
                        Case{true, {"grew", "b", "same", "shrank"}}}) {
    std::vector<Row> sorted = rows;
    sort_rows(sorted, c.by_change, name_of);
    std::vector<std::string> got;
    for (const Row& r : sorted) got.emplace_back(name_of(r));
    EXPECT_EQ(got, c.order) << c.by_change;
  }
}

// Like browser(), but every wake bumps count, and a scan can be started.
std::unique_ptr<Browser> woken_browser(const std::string& root, Wakes& count, bool scan) {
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
  Wakes count;
  auto b = woken_browser(d.path, count, false);
  TreeBuilder t(d.path, 4096);
  // Installing asks for the root's files in the background; they show only after the wake and the
  // next poll.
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
  Wakes count;
  auto b = woken_browser(d.path, count, true);
  // Every wake is followed by a poll, as the main loop does, until the
  // finished scan is shown: no step waits for the one-second tick.
  int seen = 0;
  // Followed marks the finished scan. wait_past failing means no wake came after the last poll,
  // which fails the test.
  while (b->source != SourceKind::Followed) {
    ASSERT_TRUE(count.wait_past(seen)) << "no wake after " << seen;
    seen = count.seen();
    b->poll(WallClock::now());
  }
  EXPECT_EQ(b->row_name(b->current(), b->view.rows.at(0)), "sub");
}

TEST(Browser, AnEmptyFolderSaysSoInOneRowThatCannotBeSelected) {
  Wakes count;
  auto b = woken_browser(NOWHERE, count, false);  // nothing to list: no files
  TreeBuilder t(NOWHERE, 1);
  t.add(0, "a", 100);
  t.add(0, "e", 0);
  b->install(t.build(), SourceKind::Snapshot);
  // "a" (100) sorts before "e" (0), so one step down selects "e".
  b->key(ch(U'j'), no_spawn);
  b->key(key(Key::Enter), no_spawn);
  ASSERT_EQ(b->view.trail, (std::vector<std::string>{"e"}));
  term::Frame f(80, 8);
  draw_browser(*b, f, WallClock::now());
  // Until its files are listed, the empty folder shows a dimmed placeholder row under a header
  // that says it is scanning.
  EXPECT_EQ(f.row_text(0).rfind("/nowhere-browser-test/e  scanning", 0), 0u) << f.row_text(0);
  EXPECT_EQ(f.row_text(1), "(listing files…)");
  EXPECT_EQ(f.at(0, 1).style(), Theme::colour()[Theme::DIM]);
  // Each pass waits for a wake beyond those already counted, then polls, until the folder's files
  // are listed.
  for (int seen = 0; !b->files_listed(b->current());) {
    ASSERT_TRUE(count.wait_past(seen));
    seen++;
    b->poll(WallClock::now());
  }
  b->key(ch(U'j'), no_spawn);
  // The placeholder row cannot be selected, so 'i' opens no panel.
  EXPECT_EQ(b->selected(), nullptr);
  b->key(ch(U'i'), no_spawn);  // nothing to show information about
  term::Frame g(80, 8);
  draw_browser(*b, g, WallClock::now());
  EXPECT_EQ(g.row_text(1), "(empty folder)");
  EXPECT_EQ(g.row_text(2), "");
  EXPECT_EQ(g.row_text(6), "");  // no selected-item line above the hints
  EXPECT_NE(g.row_text(7).find("q quit"), std::string::npos);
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
    // The home prefix becomes "~" only at a path boundary, and a trailing slash on home still
    // matches. "/home/user" is not under "/home/u", and without a home the root is shown as it is.
    EXPECT_EQ(root_label_for(c.root, c.home), c.label) << c.root;
  }
}

}  // namespace
}  // namespace tallmap
