// A live scan whose files have links in several folders, and whose folders
// get filesystems mounted on them: once the disk is quiet, the live tree
// must be what a fresh scan gives, with no event from the kernel to say
// so. Mounting needs root; those tests skip elsewhere and always unmount.
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/live/live.h"
#include "core/tree/queries.h"
#include "live/link_oracle.h"
#include "support.h"

namespace tallmap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto PATIENCE = 60s;

// The latest tree of a live scan, kept as events come.
struct Latest {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Tree> tree;
  int missed = 0;  // Missed events

  LiveSink sink() {
    return [this](LiveMessage m) {
      std::lock_guard lock(mu);
      if (auto* e = std::get_if<Event>(&m)) {
        if (auto* r = std::get_if<Ready>(e)) tree = r->tree;
        if (auto* c = std::get_if<Changed>(e)) tree = c->tree;
        if (std::holds_alternative<Missed>(*e)) ++missed;
      }
      cv.notify_all();
    };
  }
  std::shared_ptr<Tree> get() {
    std::lock_guard lock(mu);
    return tree;
  }
  bool ready() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, PATIENCE, [&] { return tree != nullptr; });
  }
};

LiveOptions options(const std::string& root) {
  LiveOptions o;
  o.root = root;
  o.interval = 20ms;
  o.threads = 2;
  return o;
}

// Waits until the live tree shows what a fresh scan shows, totals of
// folders that split a file's links aside.
::testing::AssertionResult caught_up(Latest& live, const std::string& root) {
  auto split = link_split_folders(root);
  auto fresh = fresh_scan(root);
  if (!fresh) return ::testing::AssertionFailure() << "no fresh scan";
  auto want = link_summary(*fresh, split);
  auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  std::map<std::string, std::string> got;
  while (std::chrono::steady_clock::now() < deadline) {
    auto t = live.get();
    if (t && (got = link_summary(*t, split)) == want) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(20ms);
  }
  std::string diff;
  for (auto& [p, v] : want)
    if (got[p] != v) diff += p + " want " + v + " got " + got[p] + "\n";
  for (auto& [p, v] : got)
    if (!want.count(p)) diff += p + " not on disk, got " + v + "\n";
  return ::testing::AssertionFailure() << "live tree never matched the disk:\n" << diff;
}

// A file, with any folders above it that are missing.
void put(const TempDir& d, const std::string& rel, size_t bytes) {
  fs::create_directories(fs::path(d.at(rel)).parent_path());
  d.file(rel, bytes);
}

void link_file(const std::string& from, const std::string& to) {
  ASSERT_EQ(link(from.c_str(), to.c_str()), 0) << from << " -> " << to;
}
// What `cp -al` does: the folders copied, every file linked.
void copy_linked(const std::string& from, const std::string& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::create_hard_links);
}

TEST(LiveLinks, LinksAcrossFoldersAreCountedOnceAfterQuiet) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> before, change;
  };
  auto big = [](const TempDir& d) {
    d.dir("backup");
    put(d, "photos/big.raw", 2 << 20);
  };
  auto daily = [](const TempDir& d) {
    for (int i = 0; i < 6; ++i) put(d, "daily.0/s/f" + std::to_string(i), 100000);
    copy_linked(d.at("daily.0"), d.at("daily.1"));
  };
  std::vector<Case> cases = {
      {"ln into another folder", big,
       [](const TempDir& d) { link_file(d.at("photos/big.raw"), d.at("backup/big.raw")); }},
      {"cp -al of a folder",
       [](const TempDir& d) {
         for (int i = 0; i < 6; ++i) put(d, "src/s/f" + std::to_string(i), 100000);
       },
       [](const TempDir& d) { copy_linked(d.at("src"), d.at("copy")); }},
      // Whichever copy counts the files, removing each in turn removes it.
      {"rm -rf of the first copy", daily,
       [](const TempDir& d) { fs::remove_all(d.at("daily.0")); }},
      {"rm -rf of the second copy", daily,
       [](const TempDir& d) { fs::remove_all(d.at("daily.1")); }},
      {"a link from outside the root", [](const TempDir& d) { d.dir("in"); },
       [](const TempDir& d) {
         // Only the link inside is the tree's; it counts once.
         TempDir outside;
         put(outside, "big", 300000);
         link_file(outside.at("big"), d.at("in/big"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    c.before(d);
    Latest live;
    auto h = LiveHandle::start(options(d.path), live.sink());
    ASSERT_TRUE(live.ready());
    c.change(d);
    EXPECT_TRUE(caught_up(live, d.path));
    EXPECT_EQ(live.missed, 0);
  }
}

// Random changes, among them links across folders made and removed on
// either side, and whole linked copies of folders.
struct LinkChurn {
  TempDir& d;
  std::mt19937 rng;
  int serial = 0;

  std::vector<std::string> under(bool folders) {
    std::vector<std::string> out;
    if (folders) out.push_back("");
    for (auto it = fs::recursive_directory_iterator(d.path);
         it != fs::recursive_directory_iterator(); ++it)
      if (it->is_directory() == folders && !it->is_symlink())
        out.push_back(fs::relative(it->path(), d.path).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  template <class V>
  const std::string& pick(const V& v) {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
  }
  std::string in(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
  }
  std::string fresh(const char* stem) { return stem + std::to_string(serial++); }

  void step() {
    auto dirs = under(true);
    auto files = under(false);
    std::vector<std::string> inner(dirs.begin() + 1, dirs.end());
    switch (std::uniform_int_distribution<int>(0, 6)(rng)) {
      case 0: d.file(in(pick(dirs), fresh("f")), 1 + rng() % 80000); break;
      case 1:  // a link in another folder
      case 2:
        if (!files.empty()) link_file(d.at(pick(files)), d.at(in(pick(dirs), fresh("h"))));
        break;
      case 3:  // one side of a link, or a plain file, removed
        if (!files.empty()) fs::remove(d.at(pick(files)));
        break;
      case 4:  // a linked copy of a folder
        if (!inner.empty()) {
          std::string from = pick(inner), to = pick(dirs);
          if (to == from || to.rfind(from + "/", 0) == 0) break;
          copy_linked(d.at(from), d.at(in(to, fresh("c"))));
        }
        break;
      case 5:  // a folder removed, linked or not
        if (inner.size() > 2) fs::remove_all(d.at(pick(inner)));
        break;
      case 6: {
        std::string n = in(pick(dirs), fresh("n"));
        d.dir(n);
        d.file(n + "/x", 5000);
        break;
      }
    }
  }
};

TEST(LiveLinks, ChurnWithLinksAcrossFolders) {
  TempDir d;
  for (int i = 0; i < 8; ++i)
    put(d, "d" + std::to_string(i % 3) + "/e" + std::to_string(i) + "/f", 3000 * (i + 1));
  Latest live;
  auto h = LiveHandle::start(options(d.path), live.sink());
  ASSERT_TRUE(live.ready());
  LinkChurn churn{d, std::mt19937(4242)};
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 12; ++i) churn.step();
    ASSERT_TRUE(caught_up(live, d.path)) << "round " << round;
  }
}

// ---- Mounts (root only) ----

// Unmounts whatever the test mounted, however it ends.
struct Mounted {
  std::vector<std::string> points;
  ~Mounted() {
    for (auto it = points.rbegin(); it != points.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  }
  bool mount(const char* source, const std::string& point, const char* type, unsigned long flags) {
    if (::mount(source, point.c_str(), type, flags, nullptr) != 0) {
      ADD_FAILURE() << "mount " << point << ": " << strerror(errno);
      return false;
    }
    points.push_back(point);
    return true;
  }
  void unmount(const std::string& point) {
    EXPECT_EQ(umount2(point.c_str(), 0), 0) << point << ": " << strerror(errno);
    std::erase(points, point);
  }
};

TEST(LiveMounts, AFilesystemMountedOverAFolderAndTakenOffAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  TempDir d;
  for (int i = 0; i < 4; ++i) put(d, "hide/sub/f" + std::to_string(i), 80000);
  put(d, "keep/k", 4000);
  Latest live;
  auto h = LiveHandle::start(options(d.path), live.sink());
  ASSERT_TRUE(live.ready());
  uint64_t before = root_total(*live.get());
  Mounted m;
  ASSERT_TRUE(m.mount("none", d.at("hide"), "tmpfs", 0));
  ASSERT_TRUE(caught_up(live, d.path));
  EXPECT_LT(root_total(*live.get()), before);
  // A file written into the mounted filesystem is not the tree's.
  write_file(d.at("hide/on-tmpfs"), std::string(50000, 'x'));
  m.unmount(d.at("hide"));
  ASSERT_TRUE(caught_up(live, d.path));
  EXPECT_EQ(root_total(*live.get()), before);
}

TEST(LiveMounts, ABindMountAppearingAndGoing) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  TempDir d;
  put(d, "src/s1/f", 30000);
  d.dir("b");
  Latest live;
  auto h = LiveHandle::start(options(d.path), live.sink());
  ASSERT_TRUE(live.ready());
  Mounted m;
  ASSERT_TRUE(m.mount(d.at("src").c_str(), d.at("b"), nullptr, MS_BIND));
  ASSERT_TRUE(caught_up(live, d.path));
  EXPECT_TRUE(live.get()->folder_count() >= 5) << "b/s1 missing";
  m.unmount(d.at("b"));
  ASSERT_TRUE(caught_up(live, d.path));
}

}  // namespace
}  // namespace tallmap
