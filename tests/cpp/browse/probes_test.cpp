// The browser's looks at the disk: none on the UI thread, labels kept by
// path across trees, sizes and gone files answered later. A probe stands
// in for the disk, so each test sees every question and where it came from.
#include "app/browse/probes.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/browse/browser.h"
#include "app/browse/columns.h"
#include "app/browse/overlays.h"
#include "support.h"
#include "wake_support.h"

namespace tallmap {
namespace {

using term::Key;
using term::KeyEvent;

// Notes every question and the thread it came on; answers from `answer`
// (the disk when none is set).
struct CountingProbe final : Probe {
  std::shared_ptr<Probe> disk = disk_probe();
  std::thread::id ui = std::this_thread::get_id();
  std::mutex mu;
  int on_ui = 0;                            // questions asked on the test's (UI) thread
  int elsewhere = 0;                        // questions asked on any other thread
  std::map<std::string, int> labels;        // label questions by relative path
  std::map<std::string, int> sizes;         // entry_size questions by full path
  std::map<std::string, uint64_t> on_disk;  // with `fake`: the entries that exist
  bool fake = false;                        // answer from on_disk and by name alone

  void note() {
    std::lock_guard lock(mu);
    (std::this_thread::get_id() == ui ? on_ui : elsewhere)++;
  }
  std::optional<Label> label(const Tree& t, FolderId id) override {
    note();
    {
      std::lock_guard lock(mu);
      labels[t.relative_path_bytes(id)]++;
    }
    if (!fake) return disk->label(t, id);
    // Every folder gets a label, so that a test tells an answer from none yet.
    if (name(t, id) == "node_modules")
      return Label{.tier = Tier::Cache, .text = "fake npm", .why = ""};
    return Label{.tier = Tier::Known, .text = "fake other", .why = ""};
  }
  Result<std::vector<SizedName>> files(const Tree& t, FolderId id) override {
    note();
    if (!fake) return disk->files(t, id);
    return std::vector<SizedName>{};
  }
  std::optional<uint64_t> entry_size(const std::string& path) override {
    note();
    std::lock_guard lock(mu);
    sizes[path]++;
    if (!fake) return disk->entry_size(path);
    auto f = on_disk.find(path);
    return f == on_disk.end() ? std::nullopt : std::optional<uint64_t>(f->second);
  }
  int label_questions(const std::string& rel) {
    std::lock_guard lock(mu);
    return labels[rel];
  }
  int size_questions(const std::string& path) {
    std::lock_guard lock(mu);
    return sizes[path];
  }
  // Questions asked so far on the UI thread and on any other; a listing
  // may still be under way on the helper thread.
  int asked_on_ui() {
    std::lock_guard lock(mu);
    return on_ui;
  }
  int asked_elsewhere() {
    std::lock_guard lock(mu);
    return elsewhere;
  }
};

std::unique_ptr<Browser> probed_browser(const std::string& root, Wakes& wakes,
                                        std::shared_ptr<Probe> probe, bool scan) {
  return Browser::open(root, std::nullopt,
                       BrowserOptions{.si = false,
                                      .colour = true,
                                      .opener = OpenerKind::None,
                                      .cache_dir = std::nullopt,
                                      .home = std::nullopt,
                                      .start_scan = scan,
                                      .wake = wakes.wake()},
                       std::move(probe));
}

// Polls and draws after every wake, as the main loop does, until `done`.
template <class Done>
void run_until(Browser& b, Wakes& wakes, Done&& done) {
  term::Frame frame(100, 30);
  for (;;) {
    int seen = wakes.seen();
    b.poll(WallClock::now());
    draw_browser(b, frame, WallClock::now());
    if (done()) return;
    ASSERT_TRUE(wakes.wait_past(seen)) << "nothing came back";
  }
}

std::optional<FolderId> row_id(Browser& b, std::string_view n) {
  for (const Row& r : b.view.rows)
    if (r.folder && b.row_name(b.current(), r) == n) return r.index;
  return std::nullopt;
}

std::string label_text(Browser& b, std::string_view n) {
  std::optional<FolderId> id = row_id(b, n);
  if (!id) return "no row";
  const std::optional<Label>& l = b.label_of(*id);
  return l ? std::string(l->text) : "none yet";
}

TEST(BrowserProbes, NoLookAtTheDiskOnTheUiThreadDuringAScanOrAfterAChange) {
  TempDir d;
  d.dir("proj/target");
  d.file("proj/Cargo.toml", 100);
  d.file("proj/target/out.bin", 64 * 1024);
  d.dir("tagged");
  write_file(d.at("tagged/CACHEDIR.TAG"), "Signature: 8a477f597d28d172789f06886806bc55\n");
  d.dir("plain");
  d.file("plain/f.bin", 4096);
  auto probe = std::make_shared<CountingProbe>();
  Wakes wakes;
  auto b = probed_browser(d.path, wakes, probe, true);
  run_until(*b, wakes, [&] {
    return b->source == SourceKind::Followed && label_text(*b, "tagged") == "cache";
  });
  b->view.trail = {"proj"};
  b->refresh();
  run_until(*b, wakes, [&] { return label_text(*b, "target") == "cache: cargo"; });
  // A change below the shown folder brings a Changed tree.
  std::shared_ptr<Tree> before = b->tree;
  d.file("proj/target/more.bin", 256 * 1024);
  run_until(*b, wakes, [&] { return b->tree != before; });
  // The new tree names the same folders by the same paths: the labels are
  // on screen at once, with no new question.
  EXPECT_EQ(label_text(*b, "target"), "cache: cargo");
  b->view.trail.clear();
  b->refresh();
  EXPECT_EQ(label_text(*b, "tagged"), "cache");
  term::Frame frame(100, 30);
  draw_browser(*b, frame, WallClock::now());
  EXPECT_EQ(probe->asked_on_ui(), 0);
  EXPECT_GT(probe->asked_elsewhere(), 0);
  for (const char* rel : {"proj", "tagged", "plain", "proj/target"})
    EXPECT_EQ(probe->label_questions(rel), 1) << "'" << rel << "' asked again";
}

// root / node_modules, root / other; folders added in `order`.
std::shared_ptr<Tree> two(const std::string& root, bool nm_first) {
  TreeBuilder t(root);
  if (nm_first) t.add(0, "node_modules", 100);
  t.add(0, "other", 50);
  if (!nm_first) t.add(0, "node_modules", 100);
  return t.build();
}

TEST(BrowserProbes, ALabelShowsWhenItsAnswerComesAndSurvivesNewTrees) {
  auto probe = std::make_shared<CountingProbe>();
  probe->fake = true;
  Wakes wakes;
  const std::string root = "/nowhere-probes";
  auto b = probed_browser(root, wakes, probe, false);
  TreeBuilder first(root);
  first.add(0, "node_modules", 100);
  b->install(first.build(), SourceKind::Snapshot);
  EXPECT_EQ(label_text(*b, "node_modules"), "none yet") << "drawn before the answer";
  run_until(*b, wakes, [&] { return label_text(*b, "node_modules") == "fake npm"; });
  // The next tree gives node_modules another id and adds a folder.
  b->install(two(root, false), SourceKind::Followed);
  EXPECT_EQ(label_text(*b, "node_modules"), "fake npm");
  EXPECT_EQ(label_text(*b, "other"), "none yet");
  run_until(*b, wakes, [&] { return label_text(*b, "other") == "fake other"; });
  EXPECT_EQ(probe->label_questions("node_modules"), 1);
  EXPECT_EQ(probe->label_questions("other"), 1);
  EXPECT_EQ(probe->asked_on_ui(), 0);
}

TEST(BrowserProbes, ForgottenLabelsAreAskedAgainAndLateAnswersDropped) {
  ProbeCache c;
  c.labels = {
      {"a", std::nullopt}, {"a/b", std::nullopt}, {"ab", std::nullopt}, {"c", std::nullopt}};
  c.labels_asked = {{"a/x", 1}, {"c/y", 2}};
  c.by_id = {{1, std::nullopt}};
  c.forget_labels("a");
  std::vector<std::string> kept;
  for (const auto& [rel, l] : c.labels) kept.push_back(rel);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"ab", "c"})) << "a prefix of a name is not a folder";
  EXPECT_FALSE(c.labels_asked.contains("a/x"));
  EXPECT_TRUE(c.labels_asked.contains("c/y"));
  EXPECT_TRUE(c.by_id.empty());
  c.forget_labels("");
  EXPECT_TRUE(c.labels.empty());
  EXPECT_TRUE(c.labels_asked.empty());
}

TEST(BrowserProbes, PickSizesOnDiskComeLaterAndAreAskedAgainForANewTree) {
  auto probe = std::make_shared<CountingProbe>();
  probe->fake = true;
  const std::string root = "/nowhere-probes";
  probe->on_disk[root + "/file.txt"] = 8192;
  Wakes wakes;
  auto b = probed_browser(root, wakes, probe, false);
  b->install(two(root, true), SourceKind::Followed);
  struct Case {
    const char* pick;
    bool known_at_once;
    std::optional<uint64_t> bytes;
  };
  // In the tree: its total at once. On disk or gone: asked, answered later.
  for (const Case& c : {Case{"node_modules", true, 100}, Case{"file.txt", false, 8192},
                        Case{"gone.txt", false, std::nullopt}}) {
    DiskSize first = pick_size(*b, c.pick);
    EXPECT_EQ(first.known, c.known_at_once) << c.pick;
    run_until(*b, wakes, [&] { return pick_size(*b, c.pick).known; });
    EXPECT_EQ(pick_size(*b, c.pick).bytes, c.bytes) << c.pick;
  }
  EXPECT_EQ(probe->size_questions(root + "/node_modules"), 0);
  EXPECT_EQ(probe->size_questions(root + "/file.txt"), 1);
  // A new tree: the last answer still shows while the question goes out again.
  {
    std::lock_guard lock(probe->mu);
    probe->on_disk.erase(root + "/file.txt");
  }
  b->install(two(root, false), SourceKind::Followed);
  EXPECT_EQ(pick_size(*b, "file.txt").bytes, 8192u);
  run_until(*b, wakes, [&] { return !pick_size(*b, "file.txt").bytes; });
  EXPECT_EQ(probe->size_questions(root + "/file.txt"), 2);
  EXPECT_EQ(probe->asked_on_ui(), 0);
}

TEST(BrowserProbes, GoneLargestFilesLeaveTheListWhenTheirAnswerComes) {
  auto probe = std::make_shared<CountingProbe>();
  probe->fake = true;
  const std::string root = "/nowhere-probes";
  TreeBuilder t(root);
  FolderId sub = t.add(0, "sub", 0);
  t.file(sub, "big", 3000);
  t.file(sub, "mid", 2000);
  t.file(sub, "small", 1000);
  probe->on_disk[root + "/sub/big"] = 4096;
  probe->on_disk[root + "/sub/small"] = 4096;
  Wakes wakes;
  auto b = probed_browser(root, wakes, probe, false);
  b->install(t.build(), SourceKind::Followed);
  b->key(KeyEvent{Key::Char, U't', 0}, no_spawn);
  auto largest = [&] { return std::get_if<LargestList>(&b->view.overlay); };
  auto all_answered = [&] { return largest() && largest()->gone.size() == 3; };
  ASSERT_TRUE(largest());
  EXPECT_EQ(b->largest_shown(*largest()).size(), 3u) << "nothing known gone before the answers";
  run_until(*b, wakes, all_answered);
  std::vector<std::string> shown;
  for (size_t i : b->largest_shown(*largest())) shown.push_back(b->cache.largest[i].name);
  EXPECT_EQ(shown, (std::vector<std::string>{"sub/big", "sub/small"}));
  EXPECT_EQ(probe->size_questions(root + "/sub/mid"), 1);
  // Closing forgets; the next opening asks again.
  b->key(KeyEvent{Key::Char, U't', 0}, no_spawn);
  b->key(KeyEvent{Key::Char, U't', 0}, no_spawn);
  run_until(*b, wakes, all_answered);
  EXPECT_EQ(probe->size_questions(root + "/sub/mid"), 2);
  EXPECT_EQ(probe->asked_on_ui(), 0);
}

}  // namespace
}  // namespace tallmap
