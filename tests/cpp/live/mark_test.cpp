// Following through a filesystem mark without privilege: the records a
// kernel lays out, and how their handles become dirty folders on a real
// tree scanned with the mark's hook (a played kernel makes the handles):
// the folder of a change, a folder that went away, handles outside the
// tree (dropped, and looked up once), folders the tree does not hold yet,
// stale handles of removed and replaced folders, overflow, and handles
// kept right across a compaction.
#include "core/live/mark.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "core/live/relist.h"
#include "core/scan/pool.h"
#include "core/tree/queries.h"
#include "live/fake_fanotify.h"
#include "support.h"

namespace tallmap {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t CREATE = 0x100, DELETE_SELF = 0x400, MODIFY = 0x2, ONDIR = FAN_BIT_ONDIR;

// ---- The record walk ----

struct Walked {
  uint64_t mask;
  bool has_handle;
  std::string name;
  bool operator==(const Walked&) const = default;
};

std::vector<Walked> walk(const std::vector<uint8_t>& bytes) {
  std::vector<Walked> out;
  for_each_fan_record(bytes, [&](const FanRecord& r) {
    out.push_back({r.mask, r.handle != nullptr, std::string(r.name)});
  });
  return out;
}

std::vector<uint8_t> cat(std::vector<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FanRecords, WalkAsTheKernelLaysThemOut) {
  FileHandle h;
  h.type = 1;
  h.size = 8;
  std::memset(h.bytes, 7, 8);
  auto named = fan_record(CREATE, h, "new-file");
  auto folder_only = fan_record(DELETE_SELF | ONDIR, h, nullptr);
  // A pid record (type 4) before the folder record is skipped.
  auto with_pid = fan_record(MODIFY, h, "x");
  std::vector<uint8_t> pid = {4, 0, 8, 0, 1, 2, 3, 4};
  with_pid.insert(with_pid.begin() + 24, pid.begin(), pid.end());
  uint32_t grown = uint32_t(with_pid.size());
  std::memcpy(with_pid.data(), &grown, 4);
  auto cut = cat({named, folder_only});
  cut.resize(cut.size() - 3);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::vector<Walked> want;
  };
  const Case cases[] = {
      {"a folder and a name", named, {{CREATE, true, "new-file"}}},
      {"the folder alone", folder_only, {{DELETE_SELF | ONDIR, true, ""}}},
      {"an overflow", fan_overflow(), {{FAN_BIT_OVERFLOW, false, ""}}},
      {"one read, three records",
       cat({named, fan_overflow(), folder_only}),
       {{CREATE, true, "new-file"},
        {FAN_BIT_OVERFLOW, false, ""},
        {DELETE_SELF | ONDIR, true, ""}}},
      {"another info type first", with_pid, {{MODIFY, true, "x"}}},
      {"the last record cut short", cut, {{CREATE, true, "new-file"}}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(walk(c.bytes), c.want) << c.what;

  FileHandle back;
  for_each_fan_record(
      named, [&](const FanRecord& r) { ASSERT_TRUE(read_handle(r.handle, r.handle_room, back)); });
  EXPECT_TRUE(back == h);
}

TEST(FanRecords, AHandleLongerThanItsRecordIsNotRead) {
  FileHandle h;
  h.type = 1;
  h.size = 8;
  auto b = fan_record(MODIFY, h, "x");
  uint32_t huge = 4000;
  std::memcpy(b.data() + 24 + 12, &huge, 4);
  bool handle = true;
  for_each_fan_record(b, [&](const FanRecord& r) { handle = r.handle != nullptr; });
  EXPECT_FALSE(handle);
}

// ---- Handles to folders ----

StopCheck never_stop() {
  return std::make_shared<const std::function<bool()>>([] { return false; });
}

// A tree scanned under a mark of the played kernel.
struct Marked {
  TempDir d;
  std::shared_ptr<FakeFanotify> sys = std::make_shared<FakeFanotify>();
  std::unique_ptr<FsMark> mark;
  std::shared_ptr<Tree> tree;

  explicit Marked(const std::vector<std::string>& folders) {
    for (auto& f : folders) d.dir(f);
    int error = -1;
    mark = FsMark::open(d.path, sys, error);
    EXPECT_TRUE(mark) << error;
    ScanOptions o;
    o.threads = 2;
    o.on_open = &mark->hook();
    auto r = scan_once(d.path, o);
    EXPECT_TRUE(r.ok());
    tree = *r;
  }
  FolderId id(const std::string& rel) const {
    auto f = find(*tree, rel.empty() ? d.path : d.at(rel));
    EXPECT_TRUE(f) << rel;
    return f ? *f : 0;
  }
  // The dirty set after `records` were read.
  std::set<FolderId> dirty(std::vector<std::vector<uint8_t>> records, bool* overflowed = nullptr) {
    for (auto& r : records) sys->push(std::move(r));
    std::unordered_set<FolderId> out;
    bool over = mark->drain(*tree, out);
    if (overflowed) *overflowed = over;
    return {out.begin(), out.end()};
  }
};

TEST(FsMark, ChangesMarkTheFolderThatHoldsThemAndSelfEventsItsParentToo) {
  Marked m({"a/b/c", "x"});
  FileHandle b = m.sys->handle(m.d.at("a/b"));
  FileHandle root = m.sys->handle(m.d.path);
  EXPECT_EQ(m.dirty({fan_record(MODIFY, b, "file")}), std::set<FolderId>{m.id("a/b")});
  EXPECT_EQ(m.dirty({fan_record(CREATE | ONDIR, b, "sub")}), std::set<FolderId>{m.id("a/b")});
  EXPECT_EQ(m.dirty({fan_record(DELETE_SELF | ONDIR, b, nullptr)}),
            (std::set<FolderId>{m.id("a/b"), m.id("a")}));
  EXPECT_EQ(m.dirty({fan_record(0x4 | ONDIR, b, ".")}),
            (std::set<FolderId>{m.id("a/b"), m.id("a")}))
      << "a folder's own mode change";
  EXPECT_EQ(m.dirty({fan_record(DELETE_SELF | ONDIR, root, nullptr)}), std::set<FolderId>{0});
  EXPECT_EQ(m.sys->opened_by_handle, 0) << "every folder of the tree was known";
}

TEST(FsMark, EventsOutsideTheTreeAreDroppedAndLookedUpOnlyOnce) {
  Marked m({"a"});
  TempDir elsewhere;
  elsewhere.dir("logs/deep");
  FileHandle logs = m.sys->handle(elsewhere.at("logs/deep"));
  EXPECT_EQ(m.dirty({fan_record(MODIFY, logs, "app.log")}), std::set<FolderId>{});
  int lookups = m.sys->opened_by_handle;
  EXPECT_EQ(lookups, 1);
  std::vector<std::vector<uint8_t>> many(500, fan_record(MODIFY, logs, "app.log"));
  EXPECT_EQ(m.dirty(many), std::set<FolderId>{});
  EXPECT_EQ(m.sys->opened_by_handle, lookups) << "an outside folder is remembered";
  EXPECT_EQ(m.mark->stats().outside, 501u);
}

TEST(FsMark, AFolderTheTreeDoesNotHoldYetMarksItsNearestKnownFolder) {
  Marked m({"a/b"});
  m.d.dir("a/b/new/newer");
  FileHandle newer = m.sys->handle(m.d.at("a/b/new/newer"));
  EXPECT_EQ(m.dirty({fan_record(CREATE, newer, "f")}), std::set<FolderId>{m.id("a/b")});
  // Not remembered as outside: the next read looks it up again, once
  // however many events name it.
  std::vector<std::vector<uint8_t>> burst(50, fan_record(CREATE, newer, "g"));
  EXPECT_EQ(m.dirty(burst), std::set<FolderId>{m.id("a/b")});
  EXPECT_EQ(m.sys->opened_by_handle, 2);
}

TEST(FsMark, AFolderTheScanCouldNotBindIsFoundByItsInodeAndRemembered) {
  Marked m({"a/b"});
  // A relist of a/b that could not take handles: a/b/c is in the tree
  // without one.
  m.d.dir("a/b/c/d");
  m.sys->no_handles = true;
  auto pool = Pool::create(2, 2);
  ASSERT_TRUE(pool.ok());
  RelistContext ctx{.pool = **pool,
                    .stop = never_stop(),
                    .plan = plan_threads(2, 2),
                    .reclaimable = false,
                    .on_open = &m.mark->hook()};
  RelistResult r = relist_pass(m.tree, RelistWork{.folders = {m.id("a/b")}, .subtrees = {}}, ctx);
  ASSERT_TRUE(std::holds_alternative<RelistUpdated>(r));
  m.sys->no_handles = false;
  FileHandle d = m.sys->handle(m.d.at("a/b/c/d"));
  EXPECT_EQ(m.dirty({fan_record(MODIFY, d, "f")}), std::set<FolderId>{m.id("a/b/c/d")});
  EXPECT_EQ(m.sys->opened_by_handle, 1);
  EXPECT_EQ(m.dirty({fan_record(MODIFY, d, "f")}), std::set<FolderId>{m.id("a/b/c/d")});
  EXPECT_EQ(m.sys->opened_by_handle, 1) << "found once, then remembered";
}

TEST(FsMark, AStaleHandleOfARemovedFolderIsDropped) {
  Marked m({"a/gone"});
  FileHandle gone = m.sys->handle(m.d.at("a/gone"));
  FileHandle never = gone;
  never.bytes[0] ^= 0x5a;  // a handle the kernel never made
  fs::remove(m.d.at("a/gone"));
  // Still in the tree, so its handle is known: the change is its own.
  EXPECT_EQ(m.dirty({fan_record(DELETE_SELF | ONDIR, gone, nullptr)}),
            (std::set<FolderId>{m.id("a/gone"), m.id("a")}));
  EXPECT_EQ(m.dirty({fan_record(MODIFY, never, "f")}), std::set<FolderId>{});
}

TEST(FsMark, AFolderMovedOutOfTheTreeNoLongerCounts) {
  Marked m({"a/b/c", "d", "e", "f"});
  TempDir elsewhere;
  FileHandle b = m.sys->handle(m.d.at("a/b"));
  FolderId old_b = m.id("a/b");
  fs::rename(m.d.at("a/b"), elsewhere.at("b"));
  auto pool = Pool::create(2, 2);
  ASSERT_TRUE(pool.ok());
  RelistContext ctx{.pool = **pool,
                    .stop = never_stop(),
                    .plan = plan_threads(2, 2),
                    .reclaimable = false,
                    .on_open = &m.mark->hook()};
  RelistResult r = relist_pass(m.tree, RelistWork{.folders = {m.id("a")}, .subtrees = {}}, ctx);
  auto* u = std::get_if<RelistUpdated>(&r);
  ASSERT_TRUE(u);
  ASSERT_FALSE(u->remap) << "a few folders went: ids stay";
  ASSERT_TRUE(m.tree->folder(old_b).flags & GONE);
  // Its handle is still the cache's, for a folder that is gone from the tree.
  EXPECT_EQ(m.dirty({fan_record(MODIFY, b, "f"), fan_record(DELETE_SELF | ONDIR, b, nullptr)}),
            std::set<FolderId>{});
  EXPECT_EQ(m.sys->opened_by_handle, 0);
}

TEST(FsMark, OverflowIsReportedAndTheRestStillRead) {
  Marked m({"a"});
  bool overflowed = false;
  FileHandle a = m.sys->handle(m.d.at("a"));
  EXPECT_EQ(m.dirty({fan_overflow(), fan_record(MODIFY, a, "f")}, &overflowed),
            std::set<FolderId>{m.id("a")});
  EXPECT_TRUE(overflowed);
  EXPECT_EQ(m.dirty({fan_record(MODIFY, a, "f")}, &overflowed), std::set<FolderId>{m.id("a")});
  EXPECT_FALSE(overflowed);
}

TEST(FsMark, EventsCollectedDuringTheScanAreReadOnceTheTreeIsThere) {
  Marked m({"a/b"});
  FileHandle b = m.sys->handle(m.d.at("a/b"));
  m.sys->push(fan_record(MODIFY, b, "f"));
  m.sys->push(fan_record(DELETE_SELF | ONDIR, b, nullptr));
  m.sys->push(fan_overflow());
  m.mark->collect();
  bool overflowed = false;
  EXPECT_EQ(m.dirty({}, &overflowed), (std::set<FolderId>{m.id("a/b"), m.id("a")}));
  EXPECT_TRUE(overflowed);
  EXPECT_EQ(m.dirty({}, &overflowed), std::set<FolderId>{}) << "read once";
  EXPECT_FALSE(overflowed);
}

// A folder deleted and made again under the same name, and a compaction:
// the old handle names nothing living, the new one the new folder, before
// and after ids move.
TEST(FsMark, ReplacedFoldersAndCompactionKeepHandlesOnTheRightFolder) {
  std::vector<std::string> folders{"keep/k1"};
  for (int i = 0; i < 30; ++i) folders.push_back("x/sub" + std::to_string(i));
  Marked m(folders);
  FileHandle old_x = m.sys->handle(m.d.at("x"));
  FolderId old_id = m.id("x");
  // The new folder is made while the old one exists, so it cannot have
  // the old one's inode number.
  m.d.dir("x-new/other");
  fs::remove_all(m.d.at("x"));
  fs::rename(m.d.at("x-new"), m.d.at("x"));
  FileHandle new_x = m.sys->handle(m.d.at("x"));

  auto pool = Pool::create(2, 2);
  ASSERT_TRUE(pool.ok());
  RelistContext ctx{.pool = **pool,
                    .stop = never_stop(),
                    .plan = plan_threads(2, 2),
                    .reclaimable = false,
                    .on_open = &m.mark->hook()};
  RelistResult r = relist_pass(m.tree, RelistWork{.folders = {0}, .subtrees = {}}, ctx);
  auto* u = std::get_if<RelistUpdated>(&r);
  ASSERT_TRUE(u);
  ASSERT_TRUE(u->remap) << "most folders went: the pass compacts";
  m.mark->apply_remap(u->remap.value_or(std::vector<uint32_t>{}));
  FolderId new_id = m.id("x");
  EXPECT_EQ(m.dirty({fan_record(MODIFY, new_x, "f")}), std::set<FolderId>{new_id});
  EXPECT_EQ(m.dirty({fan_record(MODIFY, old_x, "f")}), std::set<FolderId>{})
      << "the removed folder's handle (id " << old_id << " before)";
  EXPECT_EQ(m.dirty({fan_record(MODIFY, m.sys->handle(m.d.at("keep/k1")), "f")}),
            std::set<FolderId>{m.id("keep/k1")});
  EXPECT_EQ(m.dirty({fan_record(MODIFY, m.sys->handle(m.d.at("x/other")), "f")}),
            std::set<FolderId>{m.id("x/other")});
}

TEST(FsMark, ARefusedGroupOrMarkGivesTheErrorAndNoMark) {
  TempDir d;
  auto sys = std::make_shared<FakeFanotify>();
  int error = 0;
  sys->init_error = EPERM;
  EXPECT_FALSE(FsMark::open(d.path, sys, error));
  EXPECT_EQ(error, EPERM);
  sys->init_error = 0;
  sys->mark_error = EOPNOTSUPP;
  EXPECT_FALSE(FsMark::open(d.path, sys, error));
  EXPECT_EQ(error, EOPNOTSUPP);
  sys->mark_error = 0;
  EXPECT_TRUE(FsMark::open(d.path, sys, error));
  EXPECT_FALSE(FsMark::open(d.at("missing"), sys, error));
  EXPECT_EQ(error, ENOENT);
}

}  // namespace
}  // namespace tallmap
