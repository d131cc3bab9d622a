// Reading saved scans from files: a file whose frame cannot be a scan is
// refused after its first and last bytes, however large it is, and a file
// cut short while it is read is an error, never a fault.
#include "core/saved/scan_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/saved/cache.h"
#include "core/saved/scan_file.h"
#include "support.h"

namespace tallmap {
namespace {

// Bytes this process has read through read(2) and its kin so far.
uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// Installs a body hook for the life of the guard.
struct BodyHook {
  explicit BodyHook(std::function<void(int)> hook) { set_scan_body_hook(std::move(hook)); }
  ~BodyHook() { set_scan_body_hook({}); }
};

// A tree rooted at an existing folder, so that it can be saved in a cache.
std::shared_ptr<Tree> saved_tree(const std::string& root) {
  TreeBuilder b(root, 100);
  FolderId a = b.add(0, "a", 200);
  b.add(a, "b", 300);
  b.add(0, "c", 400);
  b.files = {{5000, 1, "big.iso"}, {4000, 2, "z"}};
  return b.build();
}

// A file of `size` bytes, a hole but for `head` at its start and `tail` at
// its end.
void sparse_file(const std::string& path, const Bytes& head, const Bytes& tail, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), off_t(size - tail.size())),
            ssize_t(tail.size()));
  ::close(fd);
}

class ScanRead : public testing::Test {
 protected:
  void SetUp() override {
    tmp_.dir("data");
    ASSERT_TRUE(save_scan(cache_, *saved_tree(data_), false).ok());
    auto key = scan_key(data_);
    ASSERT_TRUE(key.ok());
    file_ = join_path(cache_, key->key + ".scan");
    std::string text = read_file(file_);
    image_.assign(text.begin(), text.end());
    ASSERT_TRUE(open_scan(cache_, data_).ok());
  }

  Bytes head() const { return Bytes(image_.begin(), image_.begin() + SCAN_HEAD_SIZE); }
  Bytes tail() const { return Bytes(image_.end() - SCAN_TAIL_SIZE, image_.end()); }

  TempDir tmp_;
  std::string cache_ = tmp_.at("cache"), data_ = tmp_.at("data"), file_;
  Bytes image_;  // the saved image, as written
};

TEST_F(ScanRead, FramesThatDoNotFitRefuseLargeFilesUnread) {
  const uint64_t GiB = uint64_t(1) << 30;
  Bytes past_end = tail();
  // The folder array (the second) declared 3 million records long: 72 MB
  // in a file of 16 MiB.
  poke32(past_end, 8 + 4, 3'000'000);
  struct Case {
    const char* what;
    Bytes head, tail;
    uint64_t size;
  };
  const Case cases[] = {
      {"8 GiB of zeros", Bytes(SCAN_HEAD_SIZE), Bytes(SCAN_TAIL_SIZE), 8 * GiB},
      {"a scan's frame around 8 GiB", head(), tail(), 8 * GiB},
      {"a scan's frame just past the format's limit", head(), tail(), SCAN_IMAGE_MAX + 1},
      {"a scan's frame around 1.5 GiB", head(), tail(), 3 * GiB / 2},
      {"arrays declared past the end of the file", head(), past_end, 16 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sparse_file(file_, c.head, c.tail, c.size);
    uint64_t before = bytes_read_so_far();
    auto loaded = read_scan_file(file_);
    auto opened = open_scan(cache_, data_);
    // Two frames, and the first reading of /proc/self/io itself.
    EXPECT_LT(bytes_read_so_far() - before, 4096u);
    ASSERT_FALSE(loaded.ok());
    EXPECT_TRUE(loaded.error().is_invalid_data());
    EXPECT_EQ(loaded.error().text, NOT_A_SCAN);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    EXPECT_FALSE(opened->has_value());
  }
}

TEST_F(ScanRead, AnAcceptedFrameLetsTheWholeImageBeRead) {
  // The same frame at the image's own size: the baseline of the case above.
  uint64_t before = bytes_read_so_far();
  auto loaded = read_scan_file(file_);
  EXPECT_GE(bytes_read_so_far() - before, image_.size());
  ASSERT_TRUE(loaded.ok()) << loaded.error().text;
  EXPECT_EQ((*loaded)->folder_count(), 4u);
}

TEST_F(ScanRead, AFileCutShortWhileReadIsAnError) {
  struct Case {
    const char* what;
    off_t keep;  // bytes left by the cut
  };
  const Case cases[] = {
      {"emptied", 0},
      {"cut to its frame's size", off_t(SCAN_HEAD_SIZE + SCAN_TAIL_SIZE)},
      {"cut in half", off_t(image_.size() / 2)},
      {"one byte short", off_t(image_.size() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(file_, std::string(image_.begin(), image_.end()));
    int cuts = 0;
    BodyHook hook([&](int) {
      cuts++;
      ASSERT_EQ(::truncate(file_.c_str(), c.keep), 0);
    });
    auto loaded = read_scan_file(file_);
    ASSERT_FALSE(loaded.ok());
    EXPECT_TRUE(loaded.error().is_invalid_data());
    EXPECT_EQ(loaded.error().text, NOT_A_SCAN);

    write_file(file_, std::string(image_.begin(), image_.end()));
    auto opened = open_scan(cache_, data_);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text, NOT_A_SCAN);
    EXPECT_EQ(cuts, 2);
  }
}

TEST_F(ScanRead, AFileThatGrowsWhileReadIsReadToItsFormerSize) {
  BodyHook hook([&](int) {
    int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "more", 4), 4);
    ::close(fd);
  });
  auto opened = open_scan(cache_, data_);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  ASSERT_TRUE(opened->has_value());
  EXPECT_EQ((*opened)->bytes().size(), image_.size());
}

}  // namespace
}  // namespace tallmap
