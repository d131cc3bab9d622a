/*
 * Tests how label(tree, id) picks a label for a folder in a scanned tree. It draws on three
 * sources: a table of name rules, a cache tag file inside the folder, and a table of path rules
 * compared against canonical paths, some of them relative to HOME. Each test builds a real layout
 * in a TempDir and makes a tree whose rows name those folders. It then compares results through
 * describe, which turns an optional Label into one string, so a missing label and every field show
 * in one assertion. HomeVar and in_dir put HOME and the working folder back; in_child runs checks
 * that need fewer privileges or could block.
 */
#include "core/probe/markers.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace tallmap {
namespace {

namespace fs = std::filesystem;

// Sets or unsets HOME for one test and puts the old value back.
class HomeVar {
 public:
  // An unset HOME leaves old_ empty, so the destructor unsets HOME instead of setting it to an
  // empty string.
  HomeVar() {
    if (const char* h = getenv("HOME")) old_ = h;
  }
  // Runs when the test's scope ends, and also after a failed ASSERT returns early from the test
  // body, so later tests see HOME as it was.
  ~HomeVar() {
    if (old_)
      setenv("HOME", old_->c_str(), 1);
    else
      unsetenv("HOME");
  }
  void set(const std::string& v) { setenv("HOME", v.c_str(), 1); }
  void unset() { unsetenv("HOME"); }

 private:
  std::optional<std::string> old_;
};

// A tree whose folders form one chain root/a/b/...; the last id is the deepest.
std::shared_ptr<Tree> chain_tree(std::string_view root, std::string_view rel) {
  // Row 0 is the root; each later row's parent is the row just before it. For root "/h" and rel
  // "a/b" the rows are {NO_PARENT,"/h"}, {0,"a"}, {1,"b"}.
  std::vector<TreeRow> rows = {{NO_PARENT, std::string(root)}};
  size_t i = 0;
  while (i < rel.size()) {
    // find gives npos once no slash remains, and min clamps it so the last component runs to the
    // end. For "a/b": end=1 takes "a" and i becomes 2; then end=3 takes "b" and i becomes 4, which
    // ends the loop.
    size_t end = std::min(rel.find('/', i), rel.size());
    rows.push_back({FolderId(rows.size() - 1), std::string(rel.substr(i, end - i))});
    i = end + 1;
  }
  return make_tree(rows);
}

// Relies on ids being dense from 0, so in a chain_tree the highest id is the deepest folder.
FolderId last(const Tree& t) { return t.folder_count() - 1; }

// The tier prints as its integer value, so a wrong tier shows up even when text and why match.
std::string describe(const std::optional<Label>& l) {
  if (!l) return "none";
  return std::to_string(int(l->tier)) + " | " + std::string(l->text) + " | " + std::string(l->why);
}

std::string cache(std::string_view text, std::string_view why) {
  return describe(Label{Tier::Cache, text, why});
}

// Makes a name that differs from the rule's only in letter case. Going through unsigned char keeps
// bytes above 127 out of the negative range that isupper must not get.
std::string swap_case(std::string s) {
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    c = std::isupper(u) ? char(std::tolower(u)) : char(std::toupper(u));
  }
  return s;
}

enum class MarkerForm { File, Dir, DanglingLink };

// A marker counts in any of these three forms, including a symlink whose target was never created.
void make_marker(const TempDir& tmp, const std::string& rel, MarkerForm form) {
  switch (form) {
    case MarkerForm::File: tmp.file(rel, 0); break;
    case MarkerForm::Dir: tmp.dir(rel); break;
    case MarkerForm::DanglingLink: tmp.symlink(rel, tmp.at("nowhere")); break;
  }
}

// The real rule table, every row: the label with its condition met, none
// without it, none for the name in the other case.
TEST(Labels, EveryNameRuleWithAndWithoutItsCondition) {
  // Only row 1's folder is created on disk. For ParentLibrary rules it sits under "Library"; for
  // every other rule it sits under "project".
  for (const NameRule& rule : name_rules()) {
    const std::string name(rule.name);
    SCOPED_TRACE(name);
    TempDir tmp;
    std::string want = cache(rule.text, rule.why);
    const char* parent = rule.cond == Cond::ParentLibrary ? "Library" : "project";
    tmp.dir(std::string(parent) + "/" + name);
    auto tree = make_tree({{NO_PARENT, tmp.at(parent)}, {0, name}, {0, swap_case(name)}});

    switch (rule.cond) {
      case Cond::None: break;
      case Cond::ParentLibrary: {
        // The same name under a parent with another name must get no label.
        tmp.dir("Other/" + name);
        auto elsewhere = make_tree({{NO_PARENT, tmp.at("Other")}, {0, name}});
        EXPECT_EQ(describe(label(*elsewhere, 1)), "none");
        break;
      }
      case Cond::Beside:
      case Cond::Inside: {
        // Before any marker exists, a Beside or Inside rule must not fire.
        EXPECT_EQ(describe(label(*tree, 1)), "none");
        // Beside markers are looked for in the parent and Inside markers in the folder itself. For
        // a folder "x", Beside looks in "project/" and Inside in "project/x/".
        std::string where = std::string(parent) + (rule.cond == Cond::Inside ? "/" + name : "");
        // Empty entries in markers are skipped below, so only the first entry has to hold a name.
        ASSERT_FALSE(rule.markers.front().empty()) << "a marker rule without a marker";
        for (std::string_view marker : rule.markers) {
          if (marker.empty()) continue;
          const std::string m(marker);
          // Each marker on its own, in each form, must turn the label on, and removing it must
          // turn the label off again. That also shows no earlier marker was left behind.
          for (MarkerForm form : {MarkerForm::File, MarkerForm::Dir, MarkerForm::DanglingLink}) {
            SCOPED_TRACE(m + " form " + std::to_string(int(form)));
            make_marker(tmp, where + "/" + m, form);
            EXPECT_EQ(describe(label(*tree, 1)), want);
            // fs::remove deletes the link itself rather than its target, and removes an empty
            // folder just as it removes a file.
            fs::remove(tmp.at(where + "/" + m));
            EXPECT_EQ(describe(label(*tree, 1)), "none");
          }
        }
        // Leaves one marker in place so the checks after the switch see the rule's condition met.
        make_marker(tmp, where + "/" + std::string(rule.markers.front()), MarkerForm::File);
        break;
      }
    }
    EXPECT_EQ(describe(label(*tree, 1)), want);
    // Row 2 holds the swapped-case name, so a label there would mean names matched regardless of
    // case.
    EXPECT_EQ(describe(label(*tree, 2)), "none") << "names are case-sensitive";
  }
}

// While both build files sit beside "target", the cargo label is given; once Cargo.toml is gone,
// the maven rule takes over.
TEST(Labels, FirstMatchingRuleWins) {
  TempDir tmp;
  tmp.dir("p/target");
  tmp.file("p/Cargo.toml", 0);
  tmp.file("p/pom.xml", 0);
  auto tree = make_tree({{NO_PARENT, tmp.at("p")}, {0, "target"}});
  EXPECT_EQ(describe(label(*tree, 1)),
            cache("cache: cargo", "Rust build output: cargo build rebuilds it"));
  fs::remove(tmp.at("p/Cargo.toml"));
  EXPECT_EQ(describe(label(*tree, 1)),
            cache("cache: maven", "Maven build output: mvn package rebuilds it"));
}

// No marker lookup is kept between calls: a marker created after the first call is seen by the
// second.
TEST(Labels, EachCallLooksAtTheDiskAgain) {
  TempDir tmp;
  tmp.dir("p/target");
  auto tree = make_tree({{NO_PARENT, tmp.at("p")}, {0, "target"}});
  EXPECT_EQ(describe(label(*tree, 1)), "none");
  tmp.file("p/Cargo.toml", 0);
  EXPECT_EQ(label(*tree, 1)->text, "cache: cargo");
}

// Once search permission is gone from the folder holding a marker, looking the marker up fails
// with EACCES. The label is still expected, so a lookup denied this way counts as finding the
// marker.
TEST(Labels, MarkerInAFolderThatCannotBeSearchedCountsAsPresent) {
  TempDir tmp;
  tmp.dir("beside/target");
  tmp.dir("inside/.venv");
  auto beside = make_tree({{NO_PARENT, tmp.at("beside")}, {0, "target"}});
  auto inside = make_tree({{NO_PARENT, tmp.at("inside")}, {0, ".venv"}});
  // The child drops to this user when it starts as root, so the account must exist.
  ASSERT_NE(getpwnam("nobody"), nullptr);
  chmod(tmp.at("beside").c_str(), 0);
  chmod(tmp.at("inside/.venv").c_str(), 0);

  int status = in_child([&] {
    // Root ignores permissions: only an unprivileged process sees EACCES.
    if (geteuid() == 0 && !drop_to_nobody()) return 10;
    struct stat st;
    // Confirms the premise first: the marker lookups really fail with EACCES in this process.
    if (lstat(tmp.at("beside/Cargo.toml").c_str(), &st) == 0 || errno != EACCES) return 11;
    if (lstat(tmp.at("inside/.venv/pyvenv.cfg").c_str(), &st) == 0 || errno != EACCES) return 12;
    std::optional<Label> a = label(*beside, 1);
    if (!a || a->text != "cache: cargo") return 13;
    std::optional<Label> b = label(*inside, 1);
    if (!b || b->text != "cache: venv") return 14;
    return 0;
  });
  // Statuses from CHILD_KILLED up mean the child did not return one of its own codes.
  ASSERT_LT(status, CHILD_KILLED);
  EXPECT_EQ(status, 0) << "10: cannot drop privileges, 11/12: no EACCES, 13/14: wrong label";
}

// Any entry counts as present, even a dangling link. A path through a regular file or through a
// missing folder does not.
TEST(Labels, MarkerPresence) {
  TempDir tmp;
  tmp.file("file", 0);
  tmp.dir("dir");
  tmp.symlink("dangling", tmp.at("nowhere"));
  struct Case {
    std::string rel;
    bool present;
  } cases[] = {
      {"file", true},           {"dir", true},         {"dangling", true},
      {"missing", false},       {"file/below", false},  // ENOTDIR
      {"missing/below", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(marker_present(tmp.at(c.rel)), c.present) << c.rel;
  }
}

// The text a cache tag must start with. The cases below show it is matched case-sensitively as a
// prefix at the very first byte.
constexpr std::string_view SIGNATURE = "Signature: 8a477f597d28d172789f06886806bc55";
const std::string TAG_LABEL =
    cache("cache", "the tool that made it marked it a cache (CACHEDIR.TAG): rebuilt on demand");

// Anything after the full prefix is accepted, even with no newline. A cut-off prefix, another
// letter case, other digits or a leading space all leave the folder unlabelled.
TEST(Labels, CacheTagFile) {
  struct Case {
    std::string name;
    std::string contents;
    bool labelled;
  } cases[] = {
      {"exact", std::string(SIGNATURE), true},
      {"with comment", std::string(SIGNATURE) + "\n# This file is a cache tag.\n", true},
      {"trailing garbage", std::string(SIGNATURE) + "XYZ", true},
      {"short", std::string(SIGNATURE.substr(0, 42)), false},
      {"upper case", "Signature: 8A477F597D28D172789F06886806BC55", false},
      {"other hash", "Signature: 00000000000000000000000000000000", false},
      {"leading space", " " + std::string(SIGNATURE), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    tmp.dir("p/stuff");
    write_file(tmp.at("p/stuff/CACHEDIR.TAG"), c.contents);
    auto tree = make_tree({{NO_PARENT, tmp.at("p")}, {0, "stuff"}});
    EXPECT_EQ(describe(label(*tree, 1)), c.labelled ? TAG_LABEL : "none");
    // has_cache_tag and the label must agree in every case.
    EXPECT_EQ(has_cache_tag(tmp.at("p/stuff")), c.labelled);
  }
}

// A tag reached through a symlink, a FIFO, a folder named CACHEDIR.TAG and a missing folder must
// all read as untagged.
TEST(Labels, CacheTagThatIsNotARegularFile) {
  TempDir tmp;
  write_file(tmp.at("real.tag"), SIGNATURE);
  tmp.dir("viaLink");
  tmp.symlink("viaLink/CACHEDIR.TAG", tmp.at("real.tag"));
  tmp.dir("fifo");
  ASSERT_EQ(mkfifo(tmp.at("fifo/CACHEDIR.TAG").c_str(), 0644), 0);
  tmp.dir("dir/CACHEDIR.TAG");
  // A link is not followed below the root; a FIFO must not block the caller,
  // so the checks run in a child that an alarm ends if it hangs.
  int failed = in_child([&] {
    // If opening the FIFO blocks, SIGALRM ends the child after five seconds, which the parent sees
    // as a killed child.
    alarm(5);
    int failed = 0;
    for (const char* d : {"viaLink", "fifo", "dir", "missing"}) {
      // Packs the four results into bits with the first folder highest. If only the FIFO read as
      // tagged, the result would be 0b0100, which is 4.
      failed = failed * 2 + (has_cache_tag(tmp.at(d)) ? 1 : 0);
    }
    return failed;
  });
  ASSERT_LT(failed, CHILD_KILLED) << "blocked on the FIFO";
  EXPECT_EQ(failed, 0) << "bits: link, fifo, dir, missing";
}

// A name rule inside a tagged folder takes precedence over the tag. A tag in the root's own folder
// labels the root, id 0.
TEST(Labels, NameRuleBeatsTagAndTagLabelsTheRoot) {
  TempDir tmp;
  tmp.dir("p/node_modules");
  write_file(tmp.at("p/node_modules/CACHEDIR.TAG"), SIGNATURE);
  write_file(tmp.at("p/CACHEDIR.TAG"), SIGNATURE);
  auto tree = make_tree({{NO_PARENT, tmp.at("p")}, {0, "node_modules"}});
  EXPECT_EQ(label(*tree, 1)->text, "cache: npm");
  EXPECT_EQ(describe(label(*tree, 0)), TAG_LABEL);
}

// The root is judged by the folder its path names. Trailing "/" and "/." drop away, and ".." names
// proj, which has no rule. "/" names no component at all, so it gets no label.
TEST(Labels, RootIsLabelledByItsLastComponent) {
  TempDir tmp;
  tmp.dir("proj/node_modules");
  tmp.dir("proj/target");
  tmp.file("proj/Cargo.toml", 0);
  tmp.dir("Library/Caches");
  tmp.dir("x/.venv");
  tmp.file("x/.venv/pyvenv.cfg", 0);
  struct Case {
    std::string root;
    std::string text;  // "" for no label
  } cases[] = {
      {tmp.at("proj/node_modules"), "cache: npm"},
      {tmp.at("proj/node_modules/"), "cache: npm"},
      {tmp.at("proj/node_modules/."), "cache: npm"},
      {tmp.at("proj/target"), "cache: cargo"},  // marker beside the root
      {tmp.at("Library/Caches"), "cache"},      // parent name of the root
      {tmp.at("x/.venv/"), "cache: venv"},
      {tmp.at("proj/node_modules/.."), ""},
      {tmp.at("proj"), ""},
      {"/", ""},
  };
  for (const Case& c : cases) {
    auto tree = make_tree({{NO_PARENT, c.root}});
    std::optional<Label> got = label(*tree, 0);
    EXPECT_EQ(got ? std::string(got->text) : "", c.text) << c.root;
  }
}

// in_dir makes proj the working folder, so the relative root "target" finds Cargo.toml beside it.
TEST(Labels, RelativeRootFindsMarkersInTheWorkingFolder) {
  TempDir tmp;
  tmp.dir("proj/target");
  tmp.file("proj/Cargo.toml", 0);
  in_dir(tmp.at("proj"), [&] {
    auto tree = make_tree({{NO_PARENT, "target"}});
    EXPECT_EQ(describe(label(*tree, 0)),
              cache("cache: cargo", "Rust build output: cargo build rebuilds it"));
  });
}

// The parent's path and name of a child come from however the root was
// spelled: with a trailing slash, as ".", or as "/".
TEST(Labels, ChildRulesUnderEveryRootSpelling) {
  // Under "//", "/" and "." the child's parent path is still built correctly, and "." takes its
  // name from the working folder.
  TempDir tmp;
  tmp.dir("proj/target");
  tmp.file("proj/Cargo.toml", 0);
  tmp.dir("Library/Caches");
  struct Case {
    std::string root;
    std::string child;
    std::string text;  // "" for no label
  } cases[] = {
      {tmp.at("proj"), "target", "cache: cargo"},
      {tmp.at("proj/"), "target", "cache: cargo"},
      {tmp.at("proj") + "//", "target", "cache: cargo"},
      {tmp.at("Library/"), "Caches", "cache"},
      {".", "target", "cache: cargo"},  // run from inside proj
      {"/", "target", ""},
  };
  in_dir(tmp.at("proj"), [&] {
    for (const Case& c : cases) {
      auto tree = make_tree({{NO_PARENT, c.root}, {0, c.child}});
      std::optional<Label> got = label(*tree, 1);
      EXPECT_EQ(got ? std::string(got->text) : "", c.text) << c.root << " " << c.child;
    }
  });
}

// Rules starting with "~/" are built below a temporary HOME; absolute rules are built from "/".
// Only the exact named folder may carry the label.
TEST(Labels, EveryPathRuleBelowHome) {
  TempDir tmp;
  tmp.dir("home");
  HomeVar home;
  home.set(tmp.at("home"));
  for (const PathRule& r : path_rules()) {
    SCOPED_TRACE(r.path);
    auto want = describe(Label{Tier::Known, r.text, r.why});
    // The extra "/x" folder below the rule's folder must be unlabelled, while the rule's folder
    // keeps its label in that deeper chain.
    if (r.path.starts_with("~/")) {
      auto tree = chain_tree(tmp.at("home"), r.path.substr(2));
      EXPECT_EQ(describe(label(*tree, last(*tree))), want);
      // Only the exact folder: not its parent, not below it.
      auto deeper = chain_tree(tmp.at("home"), std::string(r.path.substr(2)) + "/x");
      EXPECT_EQ(describe(label(*deeper, last(*deeper))), "none");
      EXPECT_EQ(describe(label(*deeper, last(*deeper) - 1)), want);
      // Skipped when the parent is row 0, which is HOME itself.
      if (last(*tree) > 1) {
        EXPECT_EQ(describe(label(*tree, last(*tree) - 1)), "none");
      }
    } else {
      auto tree = chain_tree("/", r.path.substr(1));
      EXPECT_EQ(describe(label(*tree, last(*tree))), want);
    }
  }
}

// HOME and the scanned root reach the same real folder through different links, so the match only
// works on canonical paths.
TEST(Labels, PathRulesCompareCanonicalPaths) {
  TempDir tmp;
  tmp.dir("real/home/Downloads");
  tmp.symlink("homelink", tmp.at("real/home"));
  tmp.symlink("rootlink", tmp.at("real"));
  HomeVar home;
  home.set(tmp.at("homelink/"));  // HOME itself through a link
  const std::string downloads = "downloads";

  auto through_link = make_tree({{NO_PARENT, tmp.at("rootlink/home")}, {0, "Downloads"}});
  EXPECT_EQ(label(*through_link, 1)->text, downloads);
  auto root_is_downloads = make_tree({{NO_PARENT, tmp.at("real/home/Downloads")}});
  EXPECT_EQ(label(*root_is_downloads, 0)->text, downloads);
  auto other_case = make_tree({{NO_PARENT, tmp.at("real/home")}, {0, "downloads"}});
  EXPECT_EQ(describe(label(*other_case, 1)), "none");

  in_dir(tmp.at("real"), [&] {
    // The leading "./" and the doubled slash must resolve to real/home before the "~/Downloads"
    // rule matches.
    auto relative = make_tree({{NO_PARENT, "./home//"}, {0, "Downloads"}});
    EXPECT_EQ(label(*relative, 1)->text, downloads);
  });
}

// With HOME unset, "~/" rules never match but absolute ones still do. A HOME that does not resolve
// disables "~/" rules in the same way.
TEST(Labels, WithoutHomeOnlyAbsolutePathRulesApply) {
  TempDir tmp;
  tmp.dir("home");
  HomeVar home;
  home.unset();
  auto tree = make_tree({{NO_PARENT, tmp.at("home")}, {0, "Downloads"}, {0, ".npm"}});
  EXPECT_EQ(describe(label(*tree, 1)), "none");
  EXPECT_EQ(describe(label(*tree, 2)), "none");
  auto sys = chain_tree("/", "private/var/vm");
  EXPECT_EQ(label(*sys, last(*sys))->text, "swap");
  EXPECT_FALSE(label_context(*tree).home.has_value());

  home.set(tmp.at("no-such-home"));
  auto unresolvable = make_tree({{NO_PARENT, tmp.at("home")}, {0, "Downloads"}});
  EXPECT_EQ(describe(label(*unresolvable, 1)), "none");
}

// With HOME at "/", "~/Downloads" must match "/Downloads", with no doubled slash.
TEST(Labels, HomeAtTheFilesystemRoot) {
  HomeVar home;
  home.set("/");
  auto tree = make_tree({{NO_PARENT, "/"}, {0, "Downloads"}});
  EXPECT_EQ(label(*tree, 1)->text, "downloads");
}

// HOME is resolved at the first label call on a tree and kept with that tree. Changing HOME
// afterwards does not affect the first tree, while a new tree resolves b, where a/Downloads is no
// longer "~/Downloads".
TEST(Labels, ContextIsResolvedOncePerTree) {
  TempDir tmp;
  tmp.dir("a");
  tmp.dir("b");
  HomeVar home;
  home.set(tmp.at("a"));
  auto first = make_tree({{NO_PARENT, tmp.at("a")}, {0, "Downloads"}});
  EXPECT_EQ(label(*first, 1)->text, "downloads");
  home.set(tmp.at("b"));
  EXPECT_EQ(label(*first, 1)->text, "downloads") << "kept from the first call";
  EXPECT_EQ(*label_context(*first).home, fs::canonical(tmp.at("a")).string());
  auto second = make_tree({{NO_PARENT, tmp.at("a")}, {0, "Downloads"}});
  EXPECT_EQ(describe(label(*second, 1)), "none");
}

// The root cannot be resolved, so its canonical path stays empty, yet name rules still label it by
// its last component.
TEST(Labels, UnresolvableRootStillGetsNameRules) {
  HomeVar home;
  home.set("/");
  auto tree = make_tree({{NO_PARENT, "/no/such/place/node_modules"}, {0, "Downloads"}});
  EXPECT_EQ(label(*tree, 0)->text, "cache: npm");
  EXPECT_EQ(describe(label(*tree, 1)), "none");
  EXPECT_TRUE(tree->root().canonical.empty());
}

// A chain of `depth` folders named "d" below `dir`, ending in "target",
// made one name at a time since its full path is beyond what one call may
// name. Removed again, bottom up, on destruction.
class DeepChain {
 public:
  // Creates and opens each folder relative to the descriptor above it, so no call ever names more
  // than one component. The loop stops at the first failed open. A complete chain of depth 2 holds
  // base, d, d, target: 2+2 descriptors.
  DeepChain(const std::string& dir, size_t depth) : depth_(depth) {
    fds_.push_back(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (size_t i = 0; i <= depth_ && fds_.back() >= 0; i++) {
      const char* name = i == depth_ ? "target" : "d";
      mkdirat(fds_.back(), name, 0700);
      fds_.push_back(openat(fds_.back(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
  }
  // Works upward from the deepest folder, so each folder is already empty when unlinkat removes it
  // from the one above. Index depth_+1 is target.
  ~DeepChain() {
    for (size_t i = fds_.size(); i-- > 1;) {
      close(fds_[i]);
      unlinkat(fds_[i - 1], i == depth_ + 1 ? "target" : "d", AT_REMOVEDIR);
    }
    close(fds_[0]);
  }
  // parent returns fds_[depth_], the last "d": with depth 2 that is the second d.
  bool ok() const { return fds_.size() == depth_ + 2 && fds_.back() >= 0; }
  // The folder holding "target".
  int parent() const { return fds_[depth_]; }

 private:
  size_t depth_;          // "d" folders above target
  std::vector<int> fds_;  // the base, each "d", then target
};

// Markers are looked for from the root down by name, so a folder deeper
// than any path the system takes is labelled by what is really there: no
// marker, no label.
TEST(Labels, DeepFoldersAreLabelledByWhatIsThere) {
  TempDir tmp;
  const size_t depth = 3000;
  DeepChain chain(tmp.path, depth);
  ASSERT_TRUE(chain.ok());
  std::string rel;
  for (size_t i = 0; i < depth; i++) rel += "d/";
  rel += "target";
  auto tree = chain_tree(tmp.path, rel);
  // Confirms that the full path is longer than PATH_MAX, so the marker cannot be found through one
  // path.
  ASSERT_GT(tree->path_bytes(last(*tree)).size(), size_t(PATH_MAX));
  EXPECT_EQ(describe(label(*tree, last(*tree))), "none");

  // Creates Cargo.toml beside target through the descriptor. The label then appears, which shows
  // the lookup walked down name by name.
  int fd = openat(chain.parent(), "Cargo.toml", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  auto found = label(*tree, last(*tree));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->text, "cache: cargo");
  // The folder must be empty again, or DeepChain's unlinkat with AT_REMOVEDIR cannot remove it.
  unlinkat(chain.parent(), "Cargo.toml", 0);
}

// ELOOP and ENAMETOOLONG count as absent, unlike EACCES, which counts as present.
TEST(Labels, NamesTooLongOrLoopingHoldNoMarker) {
  TempDir tmp;
  tmp.dir("p");
  tmp.symlink("p/loop", tmp.at("p/loop"));
  EXPECT_FALSE(marker_present(tmp.at("p/loop/x")));                    // ELOOP
  EXPECT_FALSE(marker_present(tmp.at("p/") + std::string(300, 'x')));  // ENAMETOOLONG
  int dir = open(tmp.at("p").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // Looked up by name in an open folder, the looping link is found without being followed.
  EXPECT_TRUE(marker_present(dir, "loop"));  // the link itself is there
  EXPECT_FALSE(marker_present(dir, std::string(300, 'x')));
  EXPECT_FALSE(marker_present(dir, "missing"));
  close(dir);
}

// A FolderRef is checked against the tree: the id must name a folder and the stamp must be this
// tree's. A GONE folder is reported like an id past the end, such as 7 in a tree of three rows.
TEST(Labels, ReferencesAreChecked) {
  auto tree = make_tree({{NO_PARENT, "/"}, {0, "node_modules"}, {0, "gone", 0, GONE}});
  auto ok = label(*tree, FolderRef{1, tree->stamp()});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)->text, "cache: npm");
  struct Case {
    FolderRef ref;
    std::string error;
  } cases[] = {
      {{2, 0}, "no folder 2 in this tree"},
      {{7, 0}, "no folder 7 in this tree"},
      {{1, tree->stamp() + 1}, "folder id 1 is from another tree"},
  };
  for (const Case& c : cases) {
    auto got = label(*tree, c.ref);
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.error().text, c.error);
  }
}

}  // namespace
}  // namespace tallmap
