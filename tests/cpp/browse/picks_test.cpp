// Two browsers on one root: each pick or unpick goes onto the picks file as
// it is on disk, so neither drops the other's picks.
#include <filesystem>

#include <gtest/gtest.h>

#include "app/browse/browser.h"
#include "core/saved/picks.h"
#include "support.h"
#include "wake_support.h"

namespace tallmap {
namespace {

using List = std::vector<std::string>;

std::unique_ptr<Browser> picker(const std::string& cache, const std::string& root) {
  auto b = Browser::open(root, std::nullopt,
                         BrowserOptions{.si = false,
                                        .colour = true,
                                        .opener = OpenerKind::None,
                                        .cache_dir = cache,
                                        .home = std::nullopt,
                                        .start_scan = false,
                                        .wake = {}});
  TreeBuilder t(root);
  t.add(0, "a", 300);
  t.add(0, "b", 200);
  t.add(0, "c", 100);
  b->install(t.build(), SourceKind::Followed);
  return b;
}

// Moves the cursor to row `n` (rows are a, b, c by size) and presses space.
void toggle(Browser& b, size_t n) {
  b.key({term::Key::Home, 0, 0}, no_spawn);
  for (size_t i = 0; i < n; i++) b.key({term::Key::Char, U'j', 0}, no_spawn);
  b.key({term::Key::Char, U' ', 0}, no_spawn);
  EXPECT_FALSE(b.status.has_value()) << *b.status;
}

TEST(BrowserPicks, TwoBrowsersOnOneRootKeepEachOthersPicks) {
  TempDir cache, data;
  auto one = picker(cache.path, data.path);
  auto two = picker(cache.path, data.path);
  toggle(*one, 0);  // one picks a
  toggle(*two, 1);  // two, which read no picks, picks b
  EXPECT_EQ(two->picks, (List{"a", "b"})) << "the list is the file's, with the change";
  EXPECT_EQ(one->picks, (List{"a"})) << "one has not looked since";
  toggle(*one, 2);  // one picks c
  EXPECT_EQ(one->picks, (List{"a", "b", "c"}));
  toggle(*two, 0);  // two unpicks a, which it learned of from the file
  EXPECT_EQ(two->picks, (List{"b", "c"}));
  EXPECT_EQ(*read_picks(cache.path, data.path), (List{"b", "c"}));
}

TEST(BrowserPicks, AFileThatCannotBeReadKeepsTheChangeInMemoryWithAWarning) {
  TempDir cache, data;
  auto b = picker(cache.path, data.path);
  // A folder in place of the picks file: it cannot be read or replaced.
  toggle(*b, 0);
  std::string file;
  for (const auto& e : std::filesystem::directory_iterator(cache.path))
    if (e.path().extension() == ".picks") file = e.path();
  ASSERT_FALSE(file.empty());
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  b->key({term::Key::Home, 0, 0}, no_spawn);
  b->key({term::Key::Char, U'j', 0}, no_spawn);
  b->key({term::Key::Char, U' ', 0}, no_spawn);
  ASSERT_TRUE(b->status.has_value());
  EXPECT_TRUE(b->status->starts_with("warning: picks not saved: ")) << *b->status;
  EXPECT_EQ(b->picks, (List{"a", "b"}));
  EXPECT_TRUE(std::filesystem::is_directory(file)) << "nothing replaced it";
}

}  // namespace
}  // namespace tallmap
