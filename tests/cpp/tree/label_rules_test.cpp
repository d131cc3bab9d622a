// The label rules without a disk: a scripted LabelDisk answers, and each
// case checks both the label and the questions the rules asked, in order.
#include <gtest/gtest.h>

#include "core/tree/labels.h"
#include "support.h"

namespace tallmap {
namespace {

// Answers from a script and writes down every question.
struct ScriptedDisk final : LabelDisk {
  // Keys are the place and the marker joined by a colon, such as "0:Cargo.toml" for folder 0 or
  // "above:Cargo.toml" for the folder holding the root; has_marker looks up each asked marker in
  // this form.
  std::vector<std::string> markers_there;  // "place:name" pairs that are present
  std::vector<FolderId> tagged;            // folders holding the cache tag
  std::optional<std::string> home_dir;     // the canonical home
  // Questions are kept in call order, and the tests compare the whole vector, so an extra, missing
  // or reordered question fails a case.
  std::vector<std::string> asked;          // "marker place:a,b", "tag id", "home"

  static std::string place(MarkerPlace at) {
    return at.above_root ? "above" : std::to_string(at.folder);
  }
  // One call makes one question however many markers it gets. Empty markers are skipped, and a
  // comma goes in only once q no longer ends in the colon, so {"build.gradle", "build.gradle.kts"}
  // at folder 3 is written "marker 3:build.gradle,build.gradle.kts". The answer is true if any of
  // the markers is present.
  bool has_marker(const Tree&, MarkerPlace at, std::span<const std::string_view> ms) override {
    std::string q = "marker " + place(at) + ":";
    bool found = false;
    for (std::string_view m : ms) {
      if (m.empty()) continue;
      if (q.back() != ':') q += ",";
      q += m;
      std::string key = place(at) + ":" + std::string(m);
      found = found ||
              std::find(markers_there.begin(), markers_there.end(), key) != markers_there.end();
    }
    asked.push_back(q);
    return found;
  }
  bool has_cache_tag(const Tree&, FolderId id) override {
    asked.push_back("tag " + std::to_string(id));
    return std::find(tagged.begin(), tagged.end(), id) != tagged.end();
  }
  // Returns a reference to the member, so the answer stays valid for as long as this disk lives.
  const std::optional<std::string>& home(const Tree&) override {
    asked.push_back("home");
    return home_dir;
  }
};

// An absent label becomes "none", so a case can give every expectation as a plain string.
std::string text_of(const std::optional<Label>& l) { return l ? std::string(l->text) : "none"; }

TEST(LabelRules, AskTheDiskOnlyWhatTheMatchingRuleNeeds) {
  // The root cannot be resolved, so path rules never run: the questions
  // end with the tag.
  const std::string root = "/nowhere-label-rules/proj";
  // Folders get ids in the order they are added, 1 to 7 (node_modules 1, target 2, build 3, .venv
  // 4, Library 5, Caches 6, stuff 7). The expected questions below use these numbers, such as "tag
  // 2" and "marker 4:pyvenv.cfg".
  TreeBuilder t(root);
  FolderId nm = t.add(0, "node_modules", 1);
  FolderId target = t.add(0, "target", 1);
  FolderId build = t.add(0, "build", 1);
  FolderId venv = t.add(0, ".venv", 1);
  FolderId lib = t.add(0, "Library", 1);
  FolderId caches = t.add(lib, "Caches", 1);
  FolderId plain = t.add(0, "stuff", 1);
  auto tree = t.build();
  struct Case {
    const char* what;
    FolderId id;
    std::vector<std::string> there;
    std::vector<FolderId> tagged;
    std::string want;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"a name alone", nm, {}, {}, "cache: npm", {}},
      {"cargo beside", target, {"0:Cargo.toml"}, {}, "cache: cargo", {"marker 0:Cargo.toml"}},
      {"maven after cargo",
       target,
       {"0:pom.xml"},
       {},
       "cache: maven",
       {"marker 0:Cargo.toml", "marker 0:pom.xml"}},
      {"target with neither falls to the tag",
       target,
       {},
       {},
       "none",
       {"marker 0:Cargo.toml", "marker 0:pom.xml", "tag 2"}},
      {"both gradle markers in one question",
       build,
       {"0:build.gradle.kts"},
       {},
       "cache: gradle",
       {"marker 0:build.gradle,build.gradle.kts"}},
      {"a marker inside", venv, {"4:pyvenv.cfg"}, {}, "cache: venv", {"marker 4:pyvenv.cfg"}},
      {"a marker inside is not beside",
       venv,
       {"0:pyvenv.cfg"},
       {},
       "none",
       {"marker 4:pyvenv.cfg", "tag 4"}},
      {"the parent's name asks nothing", caches, {}, {}, "cache", {}},
      {"the tag", plain, {}, {plain}, "cache", {"tag 7"}},
      {"a name rule wins before the tag is asked", nm, {}, {nm}, "cache: npm", {}},
  };
  // A fresh disk for each case, so the recorded questions start empty.
  for (const Case& c : cases) {
    ScriptedDisk disk;
    disk.markers_there = c.there;
    disk.tagged = c.tagged;
    EXPECT_EQ(text_of(label(*tree, c.id, disk)), c.want) << c.what;
    EXPECT_EQ(disk.asked, c.asked) << c.what;
  }
}

// The root has no parent folder in the tree, so a rule looking beside it asks at "above", which
// root_parent resolves from the root's path. A relative root such as "target" gives an empty
// parent, not nullopt.
TEST(LabelRules, TheRootLooksBesideItselfInTheFolderHoldingIt) {
  auto tree = TreeBuilder("/nowhere-label-rules/target").build();
  ScriptedDisk disk;
  disk.markers_there = {"above:Cargo.toml"};
  EXPECT_EQ(text_of(label(*tree, 0, disk)), "cache: cargo");
  EXPECT_EQ(disk.asked, (std::vector<std::string>{"marker above:Cargo.toml"}));
  EXPECT_EQ(root_parent(*tree), "/nowhere-label-rules");
  // "/" has nothing above it: the beside rules cannot hold and ask nothing.
  EXPECT_EQ(root_parent(*TreeBuilder("/").build()), std::nullopt);
  EXPECT_EQ(root_parent(*TreeBuilder("target").build()), "");
}

// The expected questions show the tag being asked before the home. Without a home from the disk,
// the Downloads rule cannot match.
TEST(LabelRules, PathRulesUseTheHomeTheDiskGives) {
  TempDir d;  // a real root, so that its canonical path is known
  d.dir("Downloads");
  TreeBuilder t(d.path);
  FolderId downloads = t.add(0, "Downloads", 1);
  auto tree = t.build();
  ScriptedDisk with_home;
  with_home.home_dir = tree->root().canonical;
  EXPECT_EQ(text_of(label(*tree, downloads, with_home)), "downloads");
  EXPECT_EQ(with_home.asked, (std::vector<std::string>{"tag 1", "home"}));
  ScriptedDisk no_home;
  EXPECT_EQ(text_of(label(*tree, downloads, no_home)), "none");
}

// Both a gone folder and an id past the end (99) give no label before any question is asked.
TEST(LabelRules, AGoneFolderHasNoLabelAndAsksNothing) {
  TreeBuilder t("/nowhere-label-rules");
  FolderId nm = t.add(0, "node_modules", 1, GONE);
  auto tree = t.build();
  ScriptedDisk disk;
  EXPECT_EQ(label(*tree, nm, disk), std::nullopt);
  EXPECT_EQ(label(*tree, 99, disk), std::nullopt);
  EXPECT_TRUE(disk.asked.empty());
}

}  // namespace
}  // namespace tallmap
