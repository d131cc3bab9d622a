/*
 * Tests the descriptor helpers read_all, read_up_to and write_all, and the path helpers
 * canonical_path, capture_root and root_known. Each read is checked both through a regular file,
 * whose size is known, and through FilledPipe, whose writer thread feeds a pipe so the reader
 * cannot know the length in advance. Failures are checked by kind, errno code and message text.
 * The EPIPE case runs in a child through child_report, so that ignoring SIGPIPE stays out of the
 * test process.
 */
#include "core/sys/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/sys/path.h"
#include "support.h"

namespace tallmap {
namespace {

// A pipe whose write end a thread fills with `bytes` and then closes.
struct FilledPipe {
  Fd read_end;
  std::thread writer;

  explicit FilledPipe(std::string bytes) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_end = Fd(fds[0]);
    // The thread owns the write end and closes it after the last byte, which gives the reader
    // end-of-file.
    writer = std::thread([fd = fds[1], bytes = std::move(bytes)] {
      EXPECT_TRUE(write_all(fd, bytes).ok());
      close(fd);
    });
  }
  ~FilledPipe() {
    read_end.reset();  // a writer blocked on a full pipe gets EPIPE and ends
    // Joining is required before the members are destroyed: destroying a joinable std::thread
    // calls std::terminate.
    writer.join();
  }
};

TEST(ReadAll, BoundIsInclusiveAndLongerIsALimitError) {
  struct Case {
    size_t length;
    size_t bound;
    bool fits;
  } cases[] = {{0, 0, true},
               {5, 5, true},
               {6, 5, false},
               {200000, 200000, true},
               {200001, 200000, false},
               {10, 1 << 20, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " in " + std::to_string(c.bound));
    std::string content(c.length, 'q');
    // The letters cycle a to z, so a chunk read out of place shows as a mismatch.
    for (size_t i = 0; i < c.length; i++) content[i] = char('a' + i % 26);
    // Through a pipe (no size known) and a regular file (size known).
    TempDir d;
    write_file(d.at("f"), content);
    Result<Fd> file = open_at(AT_FDCWD, d.at("f").c_str(), O_RDONLY);
    ASSERT_TRUE(file.ok());
    auto from_file = read_all(file->get(), c.bound);
    // In the over-bound cases the writer may still be blocked when read_all gives up; ~FilledPipe
    // releases it.
    FilledPipe pipe(content);
    auto from_pipe = read_all(pipe.read_end.get(), c.bound);
    for (auto* got : {&from_file, &from_pipe}) {
      if (c.fits) {
        ASSERT_TRUE(got->ok()) << got->error().text;
        EXPECT_EQ(std::string((*got)->begin(), (*got)->end()), content);
      } else {
        ASSERT_FALSE(got->ok());
        EXPECT_EQ(got->error().kind, Error::Kind::Limit);
        // For a bound of 5 the expected text is "over 5 bytes".
        EXPECT_EQ(got->error().text, "over " + std::to_string(c.bound) + " bytes");
      }
    }
  }
}

TEST(ReadAll, OsErrorsCarryTheirNumber) {
  TempDir d;
  Result<Fd> dir = open_at(AT_FDCWD, d.path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir.ok());
  // Reading a directory descriptor fails with EISDIR, which is 21 on Linux and appears in the
  // message after the strerror text.
  auto got = read_all(dir->get(), 100);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code, EISDIR);
  EXPECT_EQ(got.error().text, std::string(strerror(EISDIR)) + " (os error 21)");
}

TEST(ReadUpTo, StopsAtTheBufferOrTheEnd) {
  FilledPipe pipe("0123456789");
  uint8_t buf[4];
  // The first read fills the 4-byte buffer with "0123", leaving six bytes for the 16-byte one.
  auto first = read_up_to(pipe.read_end.get(), buf);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "0123");
  uint8_t rest[16];
  auto second = read_up_to(pipe.read_end.get(), rest);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), *second), "456789");
}

TEST(WriteAll, ClosedPipeIsEpipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With the read end closed, a write fails with EPIPE. Ignoring SIGPIPE in the child makes the
  // write return that error instead of the signal killing the child.
  close(fds[0]);
  std::string err = child_report([&] {
    signal(SIGPIPE, SIG_IGN);
    auto r = write_all(fds[1], "lost");
    if (r.ok()) return std::string("written");
    return r.error().code == EPIPE ? std::string() : r.error().text;
  });
  close(fds[1]);
  EXPECT_EQ(err, "");
}

TEST(CanonicalPath, ResolvesLinksAndRefusesNul) {
  TempDir d;
  d.dir("real/sub");
  d.symlink("link", d.at("real"));
  // The path goes through a link, "..", and a trailing slash. It is compared with
  // std::filesystem::canonical of the real folder, because /tmp itself may be a link.
  auto canon = canonical_path(d.at("link/sub/../sub/"));
  ASSERT_TRUE(canon.ok()) << canon.error().text;
  EXPECT_EQ(*canon, std::filesystem::canonical(d.at("real/sub")).string());
  // The six bytes hold a NUL at index 4. The call must fail with EINVAL rather than resolve the
  // "/tmp" before the NUL.
  auto nul = canonical_path(std::string("/tmp\0x", 6));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().code, EINVAL);
  auto missing = canonical_path(d.at("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(CaptureRoot, KeepsAllThreeFormsOrWhyNot) {
  TempDir d;
  d.dir("real");
  d.symlink("link", d.at("real"));
  // typed keeps the path as given, trailing slash included, while canonical resolves the link and
  // device matches the target's stat.
  RootPath root = capture_root(d.at("link/"));
  EXPECT_EQ(root.typed, d.at("link/"));
  EXPECT_EQ(root.canonical, std::filesystem::canonical(d.at("real")).string());
  struct stat st;
  ASSERT_EQ(stat(d.at("real").c_str(), &st), 0);
  EXPECT_EQ(root.device, uint64_t(st.st_dev));
  EXPECT_EQ(root.errnum, 0);
  EXPECT_TRUE(root_known(root).ok());

  // A missing root keeps typed, leaves canonical empty and device 0, and records ENOENT, which
  // root_known then returns as its error.
  RootPath gone = capture_root(d.at("gone"));
  EXPECT_EQ(gone.typed, d.at("gone"));
  EXPECT_EQ(gone.canonical, "");
  EXPECT_EQ(gone.device, 0u);
  EXPECT_EQ(gone.errnum, ENOENT);
  auto known = root_known(gone);
  ASSERT_FALSE(known.ok());
  EXPECT_EQ(known.error().code, ENOENT);
}

}  // namespace
}  // namespace tallmap
