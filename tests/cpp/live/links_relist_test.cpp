// Files with links in several folders across relist passes: a pass says
// when it may have counted such a file twice or not at all, stays silent
// when it cannot have, and a pass over every folder brings the totals back
// to those of a fresh scan without moving any id.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/live/relist.h"
#include "core/tree/queries.h"
#include "live/link_oracle.h"
#include "support.h"

namespace tallmap {
namespace {

namespace fs = std::filesystem;

RelistUpdated pass(std::shared_ptr<Tree>& tree, RelistWork work) {
  auto pool = std::move(*Pool::create(2));
  RelistContext ctx{.pool = *pool, .stop = nullptr, .plan = plan_threads(2, 2)};
  RelistResult r = relist_pass(tree, std::move(work), ctx);
  if (auto* e = std::get_if<Error>(&r)) ADD_FAILURE() << e->text;
  auto* u = std::get_if<RelistUpdated>(&r);
  EXPECT_TRUE(u) << r.index();
  return u ? std::move(*u) : RelistUpdated{};
}

FolderId id_of(const Tree& t, const std::string& rel) {
  std::optional<FolderId> id = find(t, std::string(t.name_bytes(0)) + "/" + rel);
  EXPECT_TRUE(id) << rel;
  return id.value_or(0);
}

void link_file(const TempDir& d, const std::string& from, const std::string& to) {
  ASSERT_EQ(link(d.at(from).c_str(), d.at(to).c_str()), 0) << from << " -> " << to;
}

// The folder whose listing counted `rel`, by the tree's link map.
std::string counting_folder(const Tree& t, const TempDir& d, const std::string& rel) {
  struct stat st{};
  EXPECT_EQ(lstat(d.at(rel).c_str(), &st), 0) << rel;
  auto it = t.links().find(DevIno{uint64_t(st.st_dev), uint64_t(st.st_ino)});
  if (it == t.links().end()) {
    ADD_FAILURE() << rel << " is not counted as a linked file";
    return "";
  }
  return t.relative_path_bytes(it->second);
}

struct DoubtCase {
  const char* what;
  std::function<void(const TempDir&)> before;  // on disk before the scan
  // On disk after it; given the folder that counted photos/big and the
  // other one, when the tree holds that link.
  std::function<void(const TempDir&, const std::string&, const std::string&)> change;
  // What the kernel would name; "*" is the counting folder, "~" the other.
  std::vector<std::string> relisted;
  bool doubtful;
};

TEST(LinkDoubt, APassSaysWhenALinkedFileMayBeMiscounted) {
  auto two_folders = [](const TempDir& d) {
    d.dir("photos");
    d.dir("backup");
    d.dir("other");
    d.file("photos/big", 300000);
    d.file("photos/small", 3000);
  };
  auto linked = [&](const TempDir& d) {
    two_folders(d);
    link_file(d, "photos/big", "backup/big");
  };
  std::vector<DoubtCase> cases = {
      {"a link made in another folder",
       two_folders,
       [](const TempDir& d, auto&, auto&) { link_file(d, "photos/big", "backup/big"); },
       {"backup"},
       true},
      {"the counted link removed",
       linked,
       [](const TempDir& d, auto& counting, auto&) { fs::remove(d.at(counting + "/big")); },
       {"*"},
       true},
      {"the uncounted link removed",
       linked,
       [](const TempDir& d, auto&, auto& other) { fs::remove(d.at(other + "/big")); },
       {"~"},
       false},
      {"a folder with links written to",
       linked,
       [](const TempDir& d, auto&, auto&) { d.file("photos/more", 9000); },
       {"photos"},
       false},
      {"a plain file removed",
       two_folders,
       [](const TempDir& d, auto&, auto&) { fs::remove(d.at("photos/small")); },
       {"photos"},
       false},
      {"the counted link moved to a third folder",
       linked,
       [](const TempDir& d, auto& counting, auto&) {
         fs::rename(d.at(counting + "/big"), d.at("other/big2"));
       },
       {"photos", "backup", "other"},
       false},
  };
  for (const DoubtCase& c : cases) {
    TempDir d;
    c.before(d);
    auto tree = fresh_scan(d.path);
    ASSERT_TRUE(tree);
    std::string counting, other;
    if (fs::exists(d.at("backup/big"))) {
      counting = counting_folder(*tree, d, "photos/big");
      other = counting == "photos" ? "backup" : "photos";
    }
    c.change(d, counting, other);
    RelistWork work;
    for (const std::string& r : c.relisted)
      work.folders.push_back(id_of(*tree, r == "*" ? counting : r == "~" ? other : r));
    EXPECT_EQ(pass(tree, work).links_doubtful, c.doubtful)
        << c.what << " (counted in " << counting << ")";
  }
}

// The faults the doubt stands for, each put right by a recount.
TEST(LinkDoubt, ARecountMatchesAFreshScanAndKeepsIds) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> before, change;
    std::vector<std::string> relisted;
  };
  std::vector<Case> cases = {
      {"counted twice: a link beside a file counted alone",
       [](const TempDir& d) {
         d.dir("backup");
         d.dir("photos");
         d.file("photos/big.raw", 500000);
       },
       [](const TempDir& d) { link_file(d, "photos/big.raw", "backup/big.raw"); },
       {"backup"}},
      {"counted twice: a new folder of links, walked whole",
       [](const TempDir& d) {
         d.dir("src/sub");
         for (int i = 0; i < 5; ++i) d.file("src/sub/f" + std::to_string(i), 40000);
       },
       [](const TempDir& d) {
         d.dir("copy/sub");
         for (int i = 0; i < 5; ++i)
           link_file(d, "src/sub/f" + std::to_string(i), "copy/sub/f" + std::to_string(i));
       },
       {""}},
  };
  for (const Case& c : cases) {
    TempDir d;
    c.before(d);
    auto tree = fresh_scan(d.path);
    ASSERT_TRUE(tree);
    c.change(d);
    RelistWork work;
    for (const std::string& r : c.relisted) work.folders.push_back(r.empty() ? 0 : id_of(*tree, r));
    pass(tree, work);
    auto split = link_split_folders(d.path);
    auto want = fresh_scan(d.path);
    ASSERT_TRUE(want);
    EXPECT_NE(root_total(*tree), root_total(*want)) << c.what << ": the fault did not show";
    std::vector<Folder> before(tree->folders().begin(), tree->folders().end());
    uint32_t stamp = tree->stamp();
    RelistUpdated u = pass(tree, recount_work(*tree));
    EXPECT_EQ(link_summary(*tree, split), link_summary(*want, split)) << c.what;
    EXPECT_EQ(root_total(*tree), root_total(*want)) << c.what;
    EXPECT_EQ(tree->stamp(), stamp) << c.what;
    EXPECT_FALSE(u.remap) << c.what;
    ASSERT_EQ(tree->folder_count(), before.size()) << c.what;
    for (FolderId i = 0; i < before.size(); ++i)
      EXPECT_EQ(tree->folder(i).name, before[i].name) << c.what << " " << i;
  }
}

// Which copy counts a file is up to the scan; removing either copy after
// the first pass has settled the count must leave the other counting it.
TEST(LinkDoubt, RemovingEitherCopyOfALinkedTreeIsSettledByARecount) {
  int doubted = 0;
  for (const char* gone : {"daily.0", "daily.1"}) {
    TempDir d;
    d.dir("daily.0");
    d.dir("daily.1");
    for (int i = 0; i < 4; ++i) {
      d.file("daily.0/f" + std::to_string(i), 30000);
      link_file(d, "daily.0/f" + std::to_string(i), "daily.1/f" + std::to_string(i));
    }
    auto tree = fresh_scan(d.path);
    ASSERT_TRUE(tree);
    fs::remove_all(d.at(gone));
    RelistUpdated u = pass(tree, RelistWork{.folders = {0}, .subtrees = {}});
    doubted += u.links_doubtful;
    if (u.links_doubtful) pass(tree, recount_work(*tree));
    auto want = fresh_scan(d.path);
    ASSERT_TRUE(want);
    EXPECT_EQ(summary(*tree), summary(*want)) << gone;
  }
  // One of the two copies was the counting one.
  EXPECT_GE(doubted, 1);
}

}  // namespace
}  // namespace tallmap
