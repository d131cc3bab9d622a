// One pick or unpick applied to the picks file as it is on disk, so that
// two writers on one root keep each other's picks.
#include "core/saved/picks.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/saved/cache.h"
#include "support.h"

namespace tallmap {
namespace {

using List = std::vector<std::string>;

TEST(PicksChange, AppliesTheOneChangeToWhatIsOnDisk) {
  struct Case {
    const char* what;
    std::optional<List> on_disk;  // nothing: no file yet
    std::string rel;
    bool picked;
    List after;
  };
  const std::vector<Case> cases = {
      {"first pick, no file", std::nullopt, "a", true, {"a"}},
      {"another writer's pick stays", List{"x"}, "a", true, {"x", "a"}},
      {"picking what is there changes nothing", List{"a", "x"}, "a", true, {"a", "x"}},
      {"unpick keeps the others in order", List{"x", "a", "y"}, "a", false, {"x", "y"}},
      {"unpicking what another writer removed", List{"x"}, "a", false, {"x"}},
      {"the last unpick leaves an empty list", List{"a"}, "a", false, {}},
  };
  for (const Case& c : cases) {
    TempDir cache, data;
    if (c.on_disk) {
      ASSERT_TRUE(write_picks(cache.path, data.path, *c.on_disk).ok()) << c.what;
    }
    Result<List> got = change_picks(cache.path, data.path, c.rel, c.picked);
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().text;
    EXPECT_EQ(*got, c.after) << c.what;
    EXPECT_EQ(*read_picks(cache.path, data.path), c.after) << c.what;
  }
}

TEST(PicksChange, TwoWritersKeepEachOthersPicks) {
  TempDir cache, data;
  // Each writer started from the same empty list and never reads again
  // on its own: the file carries the other's picks.
  ASSERT_TRUE(change_picks(cache.path, data.path, "one/a", true).ok());
  ASSERT_TRUE(change_picks(cache.path, data.path, "two/b", true).ok());
  ASSERT_TRUE(change_picks(cache.path, data.path, "one/c", true).ok());
  Result<List> after = change_picks(cache.path, data.path, "one/a", false);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, (List{"two/b", "one/c"}));
}

TEST(PicksChange, AFileThatCannotBeReadIsLeftAsItIs) {
  TempDir cache, data;
  ASSERT_TRUE(write_picks(cache.path, data.path, List{"x"}).ok());
  Result<List> bad = change_picks(cache.path, data.path, "", true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, EINVAL);
  // A folder where the file should be: reading fails, nothing replaces it.
  auto key = scan_key(data.path);
  ASSERT_TRUE(key.ok());
  std::string file = cache.at(key->key + ".picks");
  ASSERT_EQ(unlink(file.c_str()), 0);
  ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
  Result<List> unread = change_picks(cache.path, data.path, "a", true);
  ASSERT_FALSE(unread.ok());
  EXPECT_EQ(unread.error().code, EISDIR);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
}  // namespace tallmap
