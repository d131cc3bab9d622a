/*
 * Checks the folder tree model and the queries over it. Trees are built from rows of parent, name,
 * own size, flags and errno, through make_tree or TreeBuilder. The tests check the derived totals
 * and partial marks, error text, path joining, and byte-exact names. They also cover pruning gone
 * subtrees and appending through TreeEditor, copying, and moving the parts out. The remaining
 * tests cover concurrent appends to NameStore and the lookups by reference, name and path,
 * including largest_files ordering and bounding. The editing tests call reset_index before they
 * read sizes or children again.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/tree/editor.h"
#include "core/tree/queries.h"
#include "core/tree/tree.h"
#include "support.h"

using namespace tallmap;

namespace {

// Copies the span from children into a vector, so a result can be compared with a vector literal.
std::vector<FolderId> kids(const Tree& t, FolderId id) {
  auto s = children(t, id);
  return {s.begin(), s.end()};
}

}  // namespace

// Pins the record layout; adding or widening a field breaks this.
TEST(TreeModel, FolderIsExactly24Bytes) { EXPECT_EQ(sizeof(Folder), 24u); }

TEST(TreeModel, RootOnly) {
  auto t = make_tree({{NO_PARENT, "/data", 4096}});
  EXPECT_EQ(size(*t, 0), 4096u);
  EXPECT_TRUE(children(*t, 0).empty());
  EXPECT_EQ(path(*t, 0), "/data");
  EXPECT_EQ(t->relative_path_bytes(0), "");
}

// Row fields are parent, name, own size, flags and errno.
TEST(TreeModel, TotalsAndPartialPropagation) {
  // 0 root
  // ├─ 1 a (own 10)
  // │  └─ 3 deep (DENIED, own 5)
  // ├─ 2 b (own 20)
  // │  └─ 4 mnt (OTHER_DEVICE)
  // └─ 5 gone (GONE)
  auto t = make_tree({{NO_PARENT, "r", 1},
                      {0, "a", 10},
                      {0, "b", 20},
                      {1, "deep", 5, DENIED, 13},
                      {2, "mnt", 0, OTHER_DEVICE},
                      {0, "gone", 0, GONE}});
  // 36 = root 1 + a 10 + deep 5 + b 20; the other-device and gone folders add nothing.
  EXPECT_EQ(size(*t, 0), 36u);
  EXPECT_EQ(size(*t, 1), 15u);
  EXPECT_EQ(size(*t, 2), 20u);
  EXPECT_TRUE(partial(*t, 0));
  EXPECT_TRUE(partial(*t, 1));
  EXPECT_FALSE(partial(*t, 2)) << "another device does not make a parent partial";
  EXPECT_FALSE(partial(*t, 3)) << "a denied folder is not partial itself";
  EXPECT_TRUE(denied(*t, 3));
  EXPECT_TRUE(other_device(*t, 4));
  EXPECT_EQ(kids(*t, 0), (std::vector<FolderId>{1, 2}));
  EXPECT_TRUE(children(*t, 4).empty());
  EXPECT_FALSE(check_ref(*t, {5, 0}).ok());
}

// A denied folder four levels down marks each of its ancestors partial. Errno 1 names as EPERM.
TEST(TreeModel, PartialPropagatesThroughEveryAncestor) {
  auto t = make_tree(
      {{NO_PARENT, "r", 0}, {0, "a", 0}, {1, "b", 0}, {2, "c", 0}, {3, "x", 0, DENIED, 1}});
  for (FolderId id : {0u, 1u, 2u, 3u}) EXPECT_TRUE(partial(*t, id)) << id;
  EXPECT_EQ(error(*t, 4), "EPERM");
}

TEST(TreeModel, StoredPartialBitIsHonoured) {
  auto t = make_tree({{NO_PARENT, "r", 0}, {0, "a", 0, PARTIAL}});
  EXPECT_TRUE(partial(*t, 1));
  EXPECT_TRUE(partial(*t, 0));
}

// Only denied folders have error text. Errnos 13 and 1 get names and others read "errno N". A
// folder that is not denied gives nullopt even with an errno set.
TEST(TreeModel, ErrorText) {
  struct Case {
    uint8_t flags;
    uint16_t errnum;
    std::optional<std::string> want;
  } cases[] = {
      {DENIED, 13, "EACCES"},
      {DENIED, 1, "EPERM"},
      {DENIED, 2, "errno 2"},
      {DENIED, 24, "errno 24"},
      {OTHER_DEVICE | PARTIAL, 0, std::nullopt},
      {0, 13, std::nullopt},
  };
  for (const Case& c : cases) {
    Folder f;
    f.flags = c.flags;
    f.errnum = c.errnum;
    EXPECT_EQ(error_text(f), c.want) << int(c.flags) << " " << c.errnum;
  }
}

// A root of "/" or one ending in "/" gets no second separator. The root's own path is returned as
// typed, and the relative path leaves the root out.
TEST(TreeModel, PathSeparators) {
  struct Case {
    const char* root;
    const char* want_child;
  } cases[] = {{"/", "/usr/lib"},
               {"/home/a/", "/home/a/usr/lib"},
               {"rel", "rel/usr/lib"},
               {"/x", "/x/usr/lib"}};
  for (const Case& c : cases) {
    auto t = make_tree({{NO_PARENT, c.root, 0}, {0, "usr", 0}, {1, "lib", 0}});
    EXPECT_EQ(path(*t, 2), c.want_child);
    EXPECT_EQ(path(*t, 0), c.root);
    EXPECT_EQ(t->relative_path_bytes(2), "usr/lib");
  }
}

// Names are byte strings: invalid UTF-8 and a newline are stored and joined unchanged.
TEST(TreeModel, NonUtf8NamesAreKeptByteForByte) {
  std::string odd = "bad\xff\xfe\nname";
  auto t = make_tree({{NO_PARENT, "/r", 0}, {0, odd.c_str(), 0}});
  EXPECT_EQ(name(*t, 1), odd);
  EXPECT_EQ(path(*t, 1), "/r/" + odd);
}

TEST(TreeModel, PruneGoneDropsSubtreeLinksAndLargeFiles) {
  TreeBuilder b("/r");
  // Entry i is the parent of folder i (entry 0 unused): 1 and 4 sit under the root, 2 under 1, 3
  // under 2.
  const FolderId parents[] = {0, 0, 1, 2, 0};
  for (FolderId i = 1; i < 5; i++) b.add(parents[i], "n" + std::to_string(i), 100);
  b.folders[1].flags = GONE;
  b.folders[1].own = 0;
  b.links[{1, 10}] = 3;
  b.links[{1, 11}] = 4;
  b.files = {{500, 3, "big"}, {400, 4, "kept"}, {300, 2, "also"}};
  b.reclaimable = {7, 7, 7, 7, 7};
  auto t = b.build();
  // Pruning below gone folder 1 clears descendants 2 and 3. The link whose value is pruned folder
  // 3 goes while the one pointing at 4 stays, and the files in folders 2 and 3 are dropped.
  TreeEditor(*t).prune();
  for (FolderId id : {2u, 3u}) {
    EXPECT_EQ(t->folder(id).flags, GONE);
    EXPECT_EQ(t->folder(id).own, 0u);
    EXPECT_EQ(t->reclaimable()[id], 0u);
  }
  EXPECT_EQ(t->folder(3).parent, 2u) << "parent, name and ino stay";
  EXPECT_EQ(t->folder(4).flags, 0);
  EXPECT_EQ(t->links().size(), 1u);
  EXPECT_EQ(t->links().count({1, 11}), 1u);
  ASSERT_EQ(t->largest_files().size(), 1u);
  EXPECT_EQ(t->largest_files()[0].name, "kept");
  TreeEditor(*t).reset_index();
  // After reindexing, only folder 4 remains under the root, and its 100 bytes are the whole total.
  EXPECT_EQ(kids(*t, 0), (std::vector<FolderId>{4}));
  EXPECT_EQ(size(*t, 0), 100u);
}

TEST(TreeModel, CopyKeepsStampAndSharesNames) {
  // The third argument marks the tree stopped, as c->stopped() confirms.
  auto t = make_tree({{NO_PARENT, "/r", 1}, {0, "a", 2}}, {}, true);
  auto c = t->copy();
  EXPECT_EQ(c->stamp(), t->stamp());
  EXPECT_TRUE(c->stopped());
  EXPECT_EQ(c->names(), t->names());
  TreeEditor edit(*c);
  // The copy's folder 1 grows to 50, giving 51 there, while the original keeps 1 + 2 = 3. The copy
  // does not alter the original's sizes even though the name store is shared.
  edit.set_listed(1, 50, 0);
  edit.reset_index();
  EXPECT_EQ(size(*c, 0), 51u);
  EXPECT_EQ(size(*t, 0), 3u);
}

TEST(TreeModel, TakePartsMovesEverythingOut) {
  TreeBuilder b("/r");
  b.add(0, "a", 7);
  b.files = {{500, 1, "big"}};
  b.links[{1, 10}] = 1;
  b.reclaimable = {3, 4};
  auto t = b.build(true);
  const uint32_t stamp = t->stamp();
  const std::shared_ptr<NameStore> names = t->names();
  ASSERT_EQ(size(*t, 0), 7u);  // an index to drop with the parts
  TreeParts parts = std::move(*t).take_parts();
  EXPECT_EQ(parts.folders.size(), 2u);
  EXPECT_EQ(parts.folders[1].own, 7u);
  ASSERT_EQ(parts.largest_files.size(), 1u);
  EXPECT_EQ(parts.largest_files[0].name, "big");
  EXPECT_EQ(parts.reclaimable, (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(parts.names, names);
  EXPECT_EQ(parts.links.size(), 1u);
  EXPECT_EQ(parts.root.typed, "/r");
  EXPECT_EQ(parts.stamp, stamp);
  EXPECT_TRUE(parts.stopped);
  // The moved-from tree is left empty.
  EXPECT_EQ(t->folder_count(), 0u);
  EXPECT_TRUE(t->largest_files().empty());
}

// The appended folder gets the next id, 1, and reclaimable grows by a zero entry, so it stays one
// entry per folder.
TEST(TreeModel, AppendFolderExtendsReclaimable) {
  TreeBuilder b("/r");
  b.reclaimable = {9};
  auto t = b.build();
  Folder f;
  f.parent = 0;
  f.flags = OTHER_DEVICE;
  f.name = *b.names->append("mnt");
  EXPECT_EQ(TreeEditor(*t).append_folder(f), 1u);
  EXPECT_EQ(t->reclaimable(), (std::vector<uint64_t>{9, 0}));
}

// Stamps start above 0. The CheckRef test shows that a reference with stamp 0 is accepted by any
// tree.
TEST(TreeModel, StampsAreDistinctAndIncreasing) {
  uint32_t a = next_stamp(), b = next_stamp();
  EXPECT_GT(a, 0u);
  EXPECT_GT(b, a);
}

// Four threads append 20000 names each. Every id is unique, and the largest is 79999, so the 80000
// ids are exactly 0 to 79999 with no gaps. Every id also reads back its own text.
TEST(NameStore, ConcurrentAppendsAreAllReadable) {
  NameStore store;
  constexpr int THREADS = 4, PER = 20000;
  std::vector<std::vector<NameId>> ids(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER; i++)
        ids[t].push_back(*store.append("t" + std::to_string(t) + "-" + std::to_string(i)));
    });
  }
  for (auto& th : threads) th.join();
  std::set<NameId> seen;
  for (int t = 0; t < THREADS; t++) {
    for (int i = 0; i < PER; i++) {
      NameId id = ids[t][i];
      EXPECT_TRUE(seen.insert(id).second);
      ASSERT_EQ(store.get(id), "t" + std::to_string(t) + "-" + std::to_string(i));
    }
  }
  EXPECT_EQ(*std::max_element(seen.begin(), seen.end()), NameId(THREADS * PER - 1));
}

// A 200000-byte name and an empty name both round-trip without disturbing the name appended after
// them.
TEST(NameStore, LongAndEmptyNames) {
  NameStore store;
  std::string big(200000, 'x');
  NameId a = *store.append(big);
  NameId b = *store.append("");
  NameId c = *store.append("after");
  EXPECT_EQ(store.get(a), big);
  EXPECT_EQ(store.get(b), "");
  EXPECT_EQ(store.get(c), "after");
}

// A reference is an id with a stamp. Stamp 0 and the tree's own stamp are accepted, while another
// tree's stamp is refused. An id past the end and a gone id get the same message.
TEST(Queries, CheckRef) {
  auto t = make_tree({{NO_PARENT, "/r", 0}, {0, "a", 0}, {0, "g", 0, GONE}});
  auto other = make_tree({{NO_PARENT, "/r", 0}, {0, "a", 0}});
  // "" when the reference is good, else the error's text.
  auto refused = [](Result<void> r) { return r.ok() ? std::string() : r.error().text; };
  EXPECT_EQ(refused(check_ref(*t, {1, 0})), "");
  EXPECT_EQ(refused(check_ref(*t, {1, t->stamp()})), "");
  EXPECT_EQ(refused(check_ref(*t, {1, other->stamp()})), "folder id 1 is from another tree");
  EXPECT_EQ(refused(check_ref(*t, {3, 0})), "no folder 3 in this tree");
  EXPECT_EQ(refused(check_ref(*t, {2, 0})), "no folder 2 in this tree");
}

// Larger totals come first, and ties follow ascending name bytes: "A" (0x41) sorts before "a", and
// "a" before "ab" and "b".
TEST(Queries, ChildrenBySizeBreaksTiesByNameBytes) {
  auto t = make_tree(
      {{NO_PARENT, "/r", 0}, {0, "b", 5}, {0, "ab", 5}, {0, "a", 5}, {0, "big", 9}, {0, "A", 5}});
  std::vector<std::string> got;
  for (FolderId id : children_by_size(*t, 0)) got.emplace_back(name(*t, id));
  EXPECT_EQ(got, (std::vector<std::string>{"big", "A", "a", "ab", "b"}));
}

TEST(Queries, ChildrenBySizeLongList) {
  std::vector<TreeRow> rows = {{NO_PARENT, "/r", 0}};
  // The sizes (i*7)%13 take only 13 values over 50 children, so many ties test the name order.
  for (int i = 0; i < 50; i++) rows.push_back({0, "n" + std::to_string(i), uint64_t((i * 7) % 13)});
  auto t = make_tree(rows);
  auto order = children_by_size(*t, 0);
  ASSERT_EQ(order.size(), 50u);
  for (size_t i = 1; i < order.size(); i++) {
    uint64_t a = size(*t, order[i - 1]), b = size(*t, order[i]);
    EXPECT_TRUE(a > b || (a == b && name(*t, order[i - 1]) < name(*t, order[i])));
  }
}

// An empty path or "." is the root. Absolute paths must match the root's components, and repeated
// slashes are ignored. "/home/ab" does not match by prefix, and relative paths start at the root.
// A ".." is never resolved, so any path holding one finds nothing.
TEST(Queries, Find) {
  auto t = make_tree({{NO_PARENT, "/home/a", 0}, {0, "x", 0}, {1, "y", 0}, {0, "y", 0}});
  struct Case {
    const char* path;
    std::optional<FolderId> want;
  } cases[] = {
      {"", 0},
      {".", 0},
      {"/home/a", 0},
      {"/home/a/", 0},
      {"//home//a//", 0},
      {"/home/a/x/y", 2},
      {"/home/ab", std::nullopt},
      {"/home", std::nullopt},
      {"/elsewhere/x", std::nullopt},
      {"x", 1},
      {"x/./y", 2},
      {"x/../y", std::nullopt},
      {"y", 3},
      {"x/z", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find(*t, c.path), c.want) << c.path;
}

// Two living children of one name (a rename race): the higher id wins,
// in every lookup by names; a gone record of the name never does.
TEST(Queries, NamesToIdsOneRule) {
  auto t = make_tree({{NO_PARENT, "/r", 0},
                      {0, "a", 0},          // 1: the older "a"
                      {0, "a", 0},          // 2: the newer "a"
                      {1, "b", 0},          // 3: only below the older one
                      {2, "c", 0},          // 4
                      {0, "g", 0, GONE},    // 5: gone, yet of a name
                      {0, "g", 0},          // 6
                      {0, "h", 0},          // 7
                      {0, "h", 0, GONE}});  // 8: a gone newer record loses
  struct Case {
    FolderId from;
    const char* path;
    std::optional<FolderId> want;  // find_below
    // The last folder the walk reached, even when the path is not fully matched; whole tells
    // whether it was.
    FolderId deepest;              // walk_below's folder
  } cases[] = {
      {0, "", 0, 0},  // the root itself
      {0, ".", 0, 0},
      {0, "a", 2, 2},  // duplicates: the higher id
      {0, "a/c", 4, 4},
      {0, "a/b", std::nullopt, 2},  // only under the losing duplicate
      {0, "a//c", 4, 4},            // empty components stay put
      {0, "/a/c/", 4, 4},
      {0, "./a/./c", 4, 4},
      {0, "..", std::nullopt, 0},  // never climbed
      {0, "a/..", std::nullopt, 2},
      {0, "a/../a", std::nullopt, 2},
      {0, "zz", std::nullopt, 0},  // missing
      {0, "a/c/zz", std::nullopt, 4},
      {0, "g", 6, 6},
      {0, "h", 7, 7},
      {1, "b", 3, 3},  // from a folder other than the root
      {1, "", 1, 1},
      {2, "b", std::nullopt, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_below(*t, c.from, c.path), c.want) << c.from << " " << c.path;
    NameWalk w = walk_below(*t, c.from, c.path);
    EXPECT_EQ(w.folder, c.deepest) << c.from << " " << c.path;
    EXPECT_EQ(w.whole, c.want.has_value()) << c.from << " " << c.path;
  }
  EXPECT_EQ(child_named(*t, 0, "a"), 2u);
  EXPECT_EQ(child_named(*t, 0, "b"), std::nullopt);
  EXPECT_EQ(find(*t, "/r/a/c"), 4u);
  EXPECT_EQ(find(*t, "a"), 2u);
}

// A root of "/" still lets absolute paths match below it.
TEST(Queries, FindBelowSlashRoot) {
  auto t = make_tree({{NO_PARENT, "/", 0}, {0, "usr", 0}, {1, "lib", 0}});
  EXPECT_EQ(find(*t, "/usr/lib"), 2u);
  EXPECT_EQ(find(*t, "/"), 0u);
}

// The root's "." and ".." components are compared as typed, so "/srv/x" does not reach the root's
// child.
TEST(Queries, FindMatchesSpecialRootComponentsLiterally) {
  auto t = make_tree({{NO_PARENT, "/srv/./data/..", 0}, {0, "x", 0}});
  EXPECT_EQ(find(*t, path(*t, 1)), 1u);
  EXPECT_EQ(find(*t, "/srv/./data/../"), 0u);
  EXPECT_EQ(find(*t, "/srv/x"), std::nullopt) << "components are compared, not resolved";
}

// Results carry full paths and are capped at n, so n of 0 gives nothing. They are sorted by size
// descending. The root's trailing slash is not doubled.
TEST(Queries, LargestFiles) {
  auto t = make_tree({{NO_PARENT, "/r/", 0}, {0, "b", 0}, {0, "a", 0}},
                     {{10, 1, "x"}, {30, 2, "y"}, {10, 2, "x"}, {20, 0, "top"}});
  EXPECT_TRUE(largest_files(*t, 0).empty());
  auto all = largest_files(*t, 5000);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].name, "/r/a/y");
  EXPECT_EQ(all[1].name, "/r/top");
  EXPECT_EQ(all[2].name, "/r/a/x") << "equal sizes come in path order";
  EXPECT_EQ(all[3].name, "/r/b/x");
  EXPECT_EQ(largest_files(*t, 2).size(), 2u);
}

// Equal sizes are ordered by whole path bytes, though the paths are never
// built to compare them: names that start one another, bytes below and
// above '/', a file beside a folder of its own name, and bytes past 0x7F.
TEST(Queries, LargestFilesOrderEqualSizesByWholePaths) {
  auto t = make_tree({{NO_PARENT, "/r", 0},
                      {0, "a", 0},      // 1 /r/a
                      {0, "ab", 0},     // 2 /r/ab
                      {1, "a", 0},      // 3 /r/a/a
                      {1, "b", 0},      // 4 /r/a/b
                      {0, "a-", 0},     // 5 /r/a-
                      {0, "\xff", 0},   // 6 /r/\xff
                      {3, "deep", 0}},  // 7 /r/a/a/deep
                     {{10, 0, "a"},
                      {10, 0, "a0"},
                      {10, 0, "a."},
                      {10, 1, "z"},
                      {10, 3, "q"},
                      {10, 5, "k"},
                      {10, 6, "m"},
                      {10, 2, "c"},
                      {10, 7, "f"},
                      {10, 4, "a"},
                      {10, 1, "a"},
                      {10, 3, "deep"},
                      {99, 6, "big"},
                      {10, 1, "\xfe"}});
  // The expected order comes from building and sorting the full paths. The size-99 file must
  // precede all of them.
  std::vector<std::string> want;
  for (const LargeFile& f : t->largest_files())
    if (f.size == 10) want.push_back(t->path_bytes(f.folder) + "/" + f.name);
  std::sort(want.begin(), want.end());
  auto got = largest_files(*t, 100);
  ASSERT_EQ(got.size(), want.size() + 1);
  EXPECT_EQ(got[0].name, "/r/\xff/big");
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i + 1].name, want[i]) << i;
  // With n of 3, the list holds the big file and then want[0] and want[1], so the last entry is
  // want[1].
  EXPECT_EQ(largest_files(*t, 3).back().name, want[1]) << "the first n of the same order";
}

// A path past the bound keeps the root, "...", and the last names that fit.
TEST(Queries, LargestFilePathsAreBounded) {
  std::vector<TreeRow> rows = {{NO_PARENT, "/r", 0}};
  const std::string name(255, 'n');
  // Each folder is a child of the previous one, which gives a 600-deep chain of 258-byte names.
  // The path to folder 600 is far past the bound.
  for (int i = 0; i < 600; i++) rows.push_back({FolderId(i), name + std::to_string(i), 0});
  auto t = make_tree(rows, {{7, FolderId(rows.size() - 1), "file"}, {5, 3, "near"}});
  auto got = largest_files(*t, 2);
  ASSERT_EQ(got.size(), 2u);
  const std::string& cut = got[0].name;
  EXPECT_LE(cut.size(), LARGEST_PATH_MAX);
  // The cut path keeps trailing names until fewer than two more would fit, so it lies within two
  // names of the bound.
  EXPECT_GT(cut.size(), LARGEST_PATH_MAX - 2 * name.size());
  EXPECT_EQ(cut.substr(0, 7), "/r/.../");
  EXPECT_TRUE(cut.ends_with("/" + name + "599/file")) << cut.substr(cut.size() - 300);
  std::string full = t->path_bytes(FolderId(rows.size() - 1)) + "/file";
  // The first 6 bytes are "/r/...", so substr(6) starts at the slash before the first whole name
  // that is kept.
  EXPECT_TRUE(full.ends_with(cut.substr(6))) << "whole names, in order, end the path";
  EXPECT_EQ(got[1].name, t->path_bytes(3) + "/near") << "short paths stay whole";
}
