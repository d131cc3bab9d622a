/*
 * Tests the log module in four parts: the pure line formatter and level names, a file logger
 * opened with open_log_file, failures to open, and the process-wide facade that open_log_from
 * installs. A file logger appends lines of the form "HH:MM:SSZ level message". Tests that install
 * the process-wide logger run it in a child through in_child or child_report, and the parent then
 * reads what the child wrote. Each fixture test works in its own TempDir.
 */
#include "app/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/sys/log.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace tallmap;

namespace {

// Splits text on newlines; getline stops at the end, so a trailing newline adds no empty last
// element.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The installed logger lives for the rest of its process, so tests that
// install one do it in a child.
class LogFile : public testing::Test {
 protected:
  TempDir tmp_;
  // Initialised from tmp_, so tmp_ must stay declared first to be built before it.
  fs::path dir_ = tmp_.path;
};

struct LineCase {
  int64_t seconds;
  LogLevel level;
  const char* message;
  const char* line;
};

TEST(LogLine, TimeOfDayInUtcLevelPaddedToFive) {
  // 13*3600+5*60+9 = 47109 seconds gives 13:05:09. Whole days are dropped, so 86400*19000+1 gives
  // 00:00:01. A negative time reads 00:00:00. The level is padded to five characters and followed
  // by a space.
  const LineCase cases[] = {
      {13 * 3600 + 5 * 60 + 9, LogLevel::Info, "live: scanning /data",
       "13:05:09Z info  live: scanning /data\n"},
      {0, LogLevel::Warn, "w", "00:00:00Z warn  w\n"},
      {86399, LogLevel::Error, "e", "23:59:59Z error e\n"},
      {86400 * 19000 + 1, LogLevel::Info, "no date", "00:00:01Z info  no date\n"},
      {-5, LogLevel::Info, "before the epoch", "00:00:00Z info  before the epoch\n"},
      {3600 * 10 + 60 * 59 + 59, LogLevel::Debug, "", "10:59:59Z debug \n"},
  };
  for (const LineCase& c : cases) EXPECT_EQ(log_line(c.seconds, c.level, c.message), c.line);
}

TEST(LogLine, LevelNames) {
  // level_name gives upper case, unlike the lower-case names in log lines.
  EXPECT_EQ(level_name(LogLevel::Off), "OFF");
  EXPECT_EQ(level_name(LogLevel::Error), "ERROR");
  EXPECT_EQ(level_name(LogLevel::Warn), "WARN");
  EXPECT_EQ(level_name(LogLevel::Info), "INFO");
  EXPECT_EQ(level_name(LogLevel::Debug), "DEBUG");
  EXPECT_EQ(level_name(LogLevel::Trace), "TRACE");
}

TEST_F(LogFile, WritesInfoAndAboveAndAppends) {
  fs::path file = dir_ / "tallmap.log";
  { std::ofstream(file) << "earlier run\n"; }
  // The file already holds a line, so the logger must append rather than truncate.
  auto logger = open_log_file(file.string());
  ASSERT_TRUE(logger.ok()) << logger.error().text;
  (*logger)->write(LogLevel::Info, "tallmap_core::live", "live: scanning /data");
  (*logger)->write(LogLevel::Debug, "t", "debug record");
  (*logger)->write(LogLevel::Trace, "t", "trace record");
  (*logger)->write(LogLevel::Warn, "t", "a warning");
  (*logger)->write(LogLevel::Error, "t", "an error");
  std::vector<std::string> lines = lines_of(read_file(file));
  // Debug and trace are dropped, leaving the old line plus info, warn and error.
  ASSERT_EQ(lines.size(), 4u) << read_file(file);
  EXPECT_EQ(lines[0], "earlier run");
  std::regex stamp("^([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]Z ");
  for (size_t i = 1; i < 4; i++) EXPECT_TRUE(std::regex_search(lines[i], stamp)) << lines[i];
  // substr(10) skips "HH:MM:SSZ " (8 + 1 + 1 characters); the target name is not written.
  EXPECT_EQ(lines[1].substr(10), "info  live: scanning /data");
  EXPECT_EQ(lines[2].substr(10), "warn  a warning");
  EXPECT_EQ(lines[3].substr(10), "error an error");
}

// 4 threads × 200 records give 800 lines; each must match whole, so no two writes interleave.
TEST_F(LogFile, ConcurrentLinesStayWhole) {
  fs::path file = dir_ / "threads.log";
  auto logger = open_log_file(file.string());
  ASSERT_TRUE(logger.ok());
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++)
        (*logger)->write(LogLevel::Info, "t", std::string(300, char('a' + t)) + "|end");
    });
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = lines_of(read_file(file));
  ASSERT_EQ(lines.size(), 800u);
  std::regex whole("^..:..:..Z info  (a{300}|b{300}|c{300}|d{300})\\|end$");
  for (const std::string& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

TEST_F(LogFile, OpenFailureIsAnOsError) {
  auto logger = open_log_file((dir_ / "no" / "such" / "dir.log").string());
  ASSERT_FALSE(logger.ok());
  // The open fails because the parent directories are missing; the text carries the OS number in
  // brackets.
  EXPECT_EQ(logger.error().code, ENOENT);
  EXPECT_EQ(logger.error().text, "No such file or directory (os error 2)");
}

// The child points fd 2 (stderr) at err, so the warning can be read afterwards. It returns 2 if
// that fails and 1 if the sink is refused.
TEST_F(LogFile, OpenLogWarnsAndGoesOnWithoutALog) {
  fs::path err = dir_ / "err";
  // The file name holds bytes that the warning rewrites, as the expected text below shows.
  std::string target = (dir_ / "missing" / "caf\xe9\x1b.log").string();
  int status = in_child([&] {
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 2) < 0) return 2;
    open_log_from(target.c_str());
    // An empty path and a null path print nothing, so err holds only the one warning.
    open_log_from("");
    open_log_from(nullptr);
    // Nothing was installed: a sink can still be.
    struct Null : LogSink {
      void write(LogLevel, std::string_view, std::string_view) override {}
    };
    return install_log_sink(new Null, LogLevel::Info) ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(err),
            "tallmap: cannot log to " + (dir_ / "missing").string() +
                "/caf\xef\xbf\xbd\\u001b.log: No such file or directory (os error 2)\n");
}

// Anything but a regular file is refused at once, even a FIFO nobody
// reads, which a blocking open would wait on forever.
TEST_F(LogFile, OnlyRegularFilesAndNeverBlocks) {
  fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    bool reader;  // hold the FIFO open for reading meanwhile
    int errnum;   // 0: refused as "not a regular file"
  };
  const Case cases[] = {
      {fifo.string(), false, ENXIO},
      {fifo.string(), true, 0},
      {"/dev/null", false, 0},
      {dir_.string(), false, EISDIR},
  };
  for (const Case& c : cases) {
    std::string got = child_report([&] {
      // If open blocks, SIGALRM ends the child after five seconds.
      alarm(5);  // a hang fails the test instead of stalling it
      // The reader is opened non-blocking so that opening it does not itself wait for a writer.
      int reader = c.reader ? open(c.path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
      auto logger = open_log_file(c.path);
      if (reader >= 0) close(reader);
      if (logger.ok()) return std::string("opened");
      return std::to_string(logger.error().code) + " " + logger.error().text;
    });
    // Code 0 with a fixed text is the refusal; other codes are OS errors rendered by
    // os_error_text.
    std::string want = c.errnum ? std::to_string(c.errnum) + " " + os_error_text(c.errnum)
                                : "0 not a regular file";
    EXPECT_EQ(got, want) << c.path << (c.reader ? " with a reader" : "");
  }
  // A new file is still made, and an existing one appended to.
  EXPECT_TRUE(open_log_file((dir_ / "new.log").string()).ok());
  EXPECT_TRUE(fs::is_regular_file(dir_ / "new.log"));
}

// Counts how often it is formatted.
struct Costly {
  // A pointer, so every copy of a Costly counts into the same int.
  int* formatted;
};

}  // namespace

// Specialised outside the anonymous namespace because it must live in fmt's namespace; it reuses
// formatter<int>'s parsing.
template <>
struct fmt::formatter<Costly> : fmt::formatter<int> {
  auto format(const Costly& c, fmt::format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<int>::format(*c.formatted, ctx);
  }
};

namespace {

TEST_F(LogFile, FacadeWritesThroughTheFirstInstalledLogOnly) {
  fs::path first = dir_ / "first.log", second = dir_ / "second.log";
  int status = in_child([&] {
    int formatted = 0;
    // Before any log exists, the record is dropped without formatting its arguments; otherwise the
    // child returns 1.
    log_info("t", "dropped before any log: {}", Costly{&formatted});
    open_log_from(first.c_str());
    log_info("tallmap_core::live", "live: scanning {}", "/data");
    log_debug("t", "debug {}", Costly{&formatted});
    log_trace("t", "trace {}", Costly{&formatted});
    log_warn("t", "warned {}", 2);
    // The second file gets nothing, as the final check confirms.
    open_log_from(second.c_str());  // a second call keeps the first log
    log_error("t", "failed {}", 3);
    log(LogLevel::Info, "t", "plain");
    return formatted == 0 ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << "debug or trace records were formatted";
  std::vector<std::string> lines = lines_of(read_file(first));
  ASSERT_EQ(lines.size(), 4u) << read_file(first);
  EXPECT_EQ(lines[0].substr(10), "info  live: scanning /data");
  EXPECT_EQ(lines[1].substr(10), "warn  warned 2");
  EXPECT_EQ(lines[2].substr(10), "error failed 3");
  EXPECT_EQ(lines[3].substr(10), "info  plain");
  EXPECT_EQ(read_file(second), "");
}

}  // namespace
