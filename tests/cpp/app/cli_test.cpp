/*
 * Tests the command-line front end in four groups: parsing of words into a CommandLine or a
 * ParseEnd (status, stdout text, stderr text), the stop checks and Ctrl-C/SIGTERM handling,
 * progress text and write_output, and the scan, show and browse commands run end to end. Parsing
 * tests go through parse, parse_ok and parse_end, which add the program name. Command tests build
 * a small tree in a TempDir in SetUp. Each command then runs in a child through CliCommand::run,
 * which sets the cache environment and sends stdout and stderr to files that the test reads back.
 */
#include "app/cli.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/saved/cache.h"
#include "core/saved/scan_read.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace tallmap;

namespace {

// Prepends the program name as the first word, so every case lists only what the user typed after
// it.
std::variant<CommandLine, ParseEnd> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "tallmap");
  return parse_command_line(words);
}

// On a ParseEnd it records a non-fatal failure and returns a default CommandLine, so the test goes
// on and its own checks fail against the defaults.
CommandLine parse_ok(std::vector<std::string> words) {
  auto r = parse(std::move(words));
  if (auto* end = std::get_if<ParseEnd>(&r)) {
    ADD_FAILURE() << "parse ended with " << end->status << ": " << end->err;
    return {};
  }
  return std::get<CommandLine>(r);
}

// Status -1 can never come from the parser, so a parse that did not end fails every later status
// check too.
ParseEnd parse_end(std::vector<std::string> words) {
  auto r = parse(std::move(words));
  if (!std::holds_alternative<ParseEnd>(r)) {
    ADD_FAILURE() << "parse did not end";
    return {-1, "", ""};
  }
  return std::get<ParseEnd>(r);
}

// ---- Parsing ---------------------------------------------------------------

struct UsageCase {
  // The words after the program name.
  std::vector<std::string> words;
  std::string first_line;  // the whole first line of the message
  std::string help_for;    // whose help page the second line points to
};

// Every usage error ends with status 2, nothing on stdout and exactly two lines on stderr. The
// ranges are the limits of each option's type: --threads 1 to 2^32-1, --top 0 to 65535, --depth
// and --stop-after 0 to 2^64-1. The cases "0x10", "010x" and " 1" show that only plain decimal
// digits are read. An option placed before the subcommand word is refused, and the message points
// to that subcommand's help.
TEST(CliParse, UsageErrorsArePlainSentencesWithTheProgramsPrefix) {
  const std::string threads = "tallmap: --threads must be a number from 1 to 4294967295";
  const std::string top = "tallmap: --top must be a number from 0 to 65535";
  const std::string depth = "tallmap: --depth must be a number from 0 to 18446744073709551615";
  const std::string stop = "tallmap: --stop-after must be a number from 0 to 18446744073709551615";
  const UsageCase cases[] = {
      {{"scan"}, "tallmap: scan needs a PATH", "tallmap scan"},
      {{"show"}, "tallmap: show needs a PATH", "tallmap show"},
      {{"scan", "--threads", "0", "d"}, threads, "tallmap scan"},
      {{"scan", "--threads", "4294967296", "d"}, threads, "tallmap scan"},
      {{"scan", "--top", "65536", "d"}, top, "tallmap scan"},
      {{"scan", "--top", "-1", "d"}, top, "tallmap scan"},
      {{"show", "--depth", "-1", "d"}, depth, "tallmap show"},
      {{"show", "--depth", "0x10", "d"}, depth, "tallmap show"},
      {{"show", "--depth", "010x", "d"}, depth, "tallmap show"},
      {{"show", "--depth", " 1", "d"}, depth, "tallmap show"},
      {{"show", "--depth", "18446744073709551616", "d"}, depth, "tallmap show"},
      {{"scan", "--reader", "fast", "d"},
       "tallmap: --reader must be auto or portable",
       "tallmap scan"},
      {{"scan", "--stop-after", "x", "d"}, stop, "tallmap scan"},
      {{"scan", "--stop-after", "-1", "d"}, stop, "tallmap scan"},
      {{"scan", "d", "--top"}, "tallmap: --top needs a value", "tallmap scan"},
      {{"show", "--threads", "2", "d"}, "tallmap: unknown option --threads", "tallmap show"},
      {{"show", "--stop-after", "2", "d"}, "tallmap: unknown option --stop-after", "tallmap show"},
      {{"a", "b"}, "tallmap: unexpected argument 'b'", "tallmap"},
      {{"scan", "d", "e"}, "tallmap: unexpected argument 'e'", "tallmap scan"},
      {{"--bogus"}, "tallmap: unknown option --bogus", "tallmap"},
      {{"--json", "scan", "d"}, "tallmap: --json must come after scan", "tallmap scan"},
      {{"--top=3", "show", "d"}, "tallmap: --top must come after show", "tallmap show"},
      {{"--threads", "2", "scan", "d"}, "tallmap: --threads must come after scan", "tallmap scan"},
      {{"help", "bogus"}, "tallmap: unknown subcommand 'bogus'", "tallmap"},
  };
  // The words joined with spaces tag each failed expectation, so the failing case can be found in
  // the table.
  for (const UsageCase& c : cases) {
    ParseEnd end = parse_end(c.words);
    std::string shown;
    for (auto& w : c.words) shown += w + " ";
    EXPECT_EQ(end.status, 2) << shown;
    EXPECT_EQ(end.out, "") << shown;
    // For example, {"scan"} must give "tallmap: scan needs a PATH\nRun `tallmap scan --help` for
    // more.\n".
    EXPECT_EQ(end.err, c.first_line + "\nRun `" + c.help_for + " --help` for more.\n") << shown;
  }
}

TEST(CliParse, UsageErrorsShowArgumentBytesHarmlessly) {
  ParseEnd end = parse_end({"a", "\x1b]0;title\x07"});
  EXPECT_EQ(end.status, 2);
  EXPECT_EQ(end.err.find('\x1b'), std::string::npos) << end.err;
  EXPECT_EQ(end.err.find('\x07'), std::string::npos) << end.err;
  EXPECT_NE(end.err.find("\\u001b]0;title\\u0007"), std::string::npos) << end.err;
}

// -V and --version print the same line; -h, --help and the bare word help print the same page, all
// on stdout with status 0.
TEST(CliParse, HelpAndVersionPrintToStandardOutput) {
  ParseEnd version = parse_end({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tallmap 0.2.0\n");
  EXPECT_EQ(parse_end({"--version"}).out, version.out);

  ParseEnd top = parse_end({"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_EQ(top.err, "");
  for (const char* part :
       {"Read-only disk usage browser for macOS and Linux, built for speed",
        "Browse PATH full screen while it is scanned. Without PATH, pick a volume to browse first",
        "The browser switches with `u`", "Print help for the subcommand(s)",
        "Print the last saved scan of PATH, exactly as `scan` printed it, without scanning"})
    EXPECT_NE(top.out.find(part), std::string::npos) << part;
  EXPECT_EQ(parse_end({"-h"}).out, top.out);
  EXPECT_EQ(parse_end({"help"}).out, top.out);
}

// --reader and --stop-after, with their value names and wording, must not show on the scan page,
// yet the parser still accepts them.
TEST(CliParse, ScanHelpHidesTheTestOptions) {
  ParseEnd page = parse_end({"scan", "--help"});
  EXPECT_EQ(page.status, 0);
  for (const char* part :
       {"--threads THREADS",
        "Worker threads [default: 4, up to the number of cores while waiting on the disk]",
        "--depth DEPTH", "Levels of subdirectories in the JSON [default: 1]", "--top TOP",
        "Also list the N largest files", "Print JSON instead of text, sizes in bytes", "PATH",
        "Ctrl-C stops the scan, then prints and saves what it found, marked incomplete"})
    EXPECT_NE(page.out.find(part), std::string::npos) << part;
  for (const char* hidden :
       {"--reader", "--stop-after", "READER", "differential", "as Ctrl-C would"})
    EXPECT_EQ(page.out.find(hidden), std::string::npos) << hidden;
  EXPECT_EQ(parse_end({"help", "scan"}).out, page.out);
  // The hidden options still work.
  CommandLine line = parse_ok({"scan", "--reader", "portable", "--stop-after", "3", "d"});
  auto& scan = std::get<ScanCommand>(line.command);
  EXPECT_EQ(scan.reader, Reader::Portable);
  EXPECT_EQ(scan.stop_after, 3u);
}

// The top page lists one usage line per form with PATH in its place. The subcommand pages describe
// --si only as a report setting, because the `u` key belongs to the browser.
TEST(CliParse, UsageLinesPutThePathWhereItGoes) {
  ParseEnd top = parse_end({"--help"});
  EXPECT_NE(top.out.find("Usage: tallmap [--si] [PATH]\n"
                         "       tallmap scan [OPTIONS] PATH\n"
                         "       tallmap show [OPTIONS] PATH\n"
                         "       tallmap help [COMMAND]\n"),
            std::string::npos)
      << top.out;
  EXPECT_EQ(top.out.find("SUBCOMMAND"), std::string::npos) << top.out;
  for (const char* sub : {"scan", "show"}) {
    ParseEnd page = parse_end({sub, "--help"});
    EXPECT_NE(page.out.find(std::string("Usage: tallmap ") + sub + " [OPTIONS] PATH\n"),
              std::string::npos)
        << page.out;
    // The reports' --si says nothing of the browser's key.
    EXPECT_NE(page.out.find("Sizes in powers of 1000 (kB, MB, GB)"), std::string::npos);
    EXPECT_EQ(page.out.find("`u`"), std::string::npos) << page.out;
    EXPECT_EQ(page.out.find("browser"), std::string::npos) << page.out;
  }
  EXPECT_NE(top.out.find("The browser switches with `u`"), std::string::npos);
}

// With no words the result is the browser with no path and no --si. Every scan option left out
// stays unset, which is what lets later code tell "not given" from a given 0.
TEST(CliParse, CommandsAndTheirOptions) {
  {
    CommandLine line = parse_ok({});
    EXPECT_TRUE(std::holds_alternative<BrowseCommand>(line.command));
    EXPECT_FALSE(line.path);
    EXPECT_FALSE(line.si);
  }
  {
    // Only the bare word is the subcommand.
    CommandLine line = parse_ok({"--si", "./scan"});
    EXPECT_TRUE(std::holds_alternative<BrowseCommand>(line.command));
    EXPECT_EQ(line.path, "./scan");
    EXPECT_TRUE(line.si);
  }
  {
    CommandLine line = parse_ok({"scan", "d"});
    auto& scan = std::get<ScanCommand>(line.command);
    EXPECT_EQ(scan.path, "d");
    EXPECT_FALSE(scan.threads);
    EXPECT_EQ(scan.reader, Reader::Auto);
    EXPECT_FALSE(scan.stop_after);
    EXPECT_FALSE(scan.output.si);
    EXPECT_FALSE(scan.output.json);
    EXPECT_FALSE(scan.output.depth);
    EXPECT_FALSE(scan.output.top);
  }
  {
    // --si before the subcommand word means what it means after it.
    CommandLine line = parse_ok({"--si", "scan", "d"});
    EXPECT_TRUE(std::get<ScanCommand>(line.command).output.si);
    line = parse_ok({"--si", "show", "--json", "d"});
    EXPECT_TRUE(std::get<ShowCommand>(line.command).output.si);
    EXPECT_TRUE(std::get<ShowCommand>(line.command).output.json);
    line = parse_ok({"show", "d"});
    EXPECT_FALSE(std::get<ShowCommand>(line.command).output.si);
  }
  {
    CommandLine line = parse_ok(
        {"scan", "--si", "--json", "--depth", "0", "--top", "65535", "--threads", "3", "d"});
    // A --si after the subcommand word sets only the command's output, not the top-level flag.
    EXPECT_FALSE(line.si);
    auto& scan = std::get<ScanCommand>(line.command);
    EXPECT_EQ(scan.threads, 3u);
    EXPECT_TRUE(scan.output.si);
    EXPECT_TRUE(scan.output.json);
    EXPECT_EQ(scan.output.depth, 0u);
    EXPECT_EQ(scan.output.top, 65535);
  }
  {
    // Bytes that are not UTF-8 (0xE9) are kept as they are in the path, and the largest depth,
    // 2^64-1, parses.
    CommandLine line =
        parse_ok({"show", "--top", "0", "--depth", "18446744073709551615", "caf\xe9/x"});
    auto& show = std::get<ShowCommand>(line.command);
    EXPECT_EQ(show.path, "caf\xe9/x");
    EXPECT_EQ(show.output.top, 0);
    EXPECT_EQ(show.output.depth, UINT64_MAX);
  }
  {
    // "--" ends the options, so a path may start with a dash.
    CommandLine line = parse_ok({"scan", "--", "-odd"});
    EXPECT_EQ(std::get<ScanCommand>(line.command).path, "-odd");
  }
}

// run_cli ends the process itself, so it runs as a death test. A usage error exits 2 with the
// message at the start of stderr, and --version exits 0.
TEST(CliParse, RunCliEndsTheProcessOnUsageErrors) {
  EXPECT_EXIT(run_cli({"tallmap", "scan"}), testing::ExitedWithCode(2),
              "^tallmap: scan needs a PATH\n");
  EXPECT_EXIT(run_cli({"tallmap", "--version"}), testing::ExitedWithCode(0), "");
}

// ---- Stopping --------------------------------------------------------------

TEST(CliStop, StopAfterLetsExactlyNFoldersPass) {
  // A check made with count n returns false for its first n calls and true from then on. With n =
  // 0 the very first call stops.
  for (uint64_t n : {0u, 1u, 5u}) {
    StopCheck check = make_stop_check(nullptr, n);
    for (uint64_t i = 0; i < n; i++) EXPECT_FALSE((*check)()) << "call " << i << " of " << n;
    for (int i = 0; i < 3; i++) EXPECT_TRUE((*check)()) << "after " << n;
  }
}

// Eight threads make 8000 calls between them, and exactly 100 of those may pass, so the count
// holds under concurrent calls.
TEST(CliStop, StopAfterCountsAcrossThreads) {
  StopCheck check = make_stop_check(nullptr, 100);
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; i++)
        if (!(*check)()) passed++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 100);
}

// A nonzero flag stops at the next call. It wins even when a count has calls left, as with 10
// here.
TEST(CliStop, FlagStopsAtOnce) {
  std::atomic<int> flag{0};
  StopCheck check = make_stop_check(&flag, std::nullopt);
  EXPECT_FALSE((*check)());
  EXPECT_FALSE((*check)());
  flag = 2;
  EXPECT_TRUE((*check)());
  std::atomic<int> flag2{0};
  StopCheck counted = make_stop_check(&flag2, 10);
  flag2 = 15;
  EXPECT_TRUE((*counted)());
}

// Each signal runs inside a death-test child so the handlers never touch the test process. _Exit
// reports through the exit code, 0 only if the handler stored the signal number in stop_flag.
TEST(CliStop, SignalsStoreTheirNumber) {
  for (int signo : {SIGINT, SIGTERM}) {
    EXPECT_EXIT(
        {
          StopSignals signals;
          stop_flag() = 0;
          raise(signo);
          std::_Exit(stop_flag().load() == signo ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << signo;
  }
}

// After a first signal has set the flag, a second one takes its default action, so the child dies
// from SIGINT before reaching _Exit(0).
TEST(CliStop, SecondSignalTakesTheDefaultAction) {
  EXPECT_EXIT(
      {
        StopSignals signals;
        stop_flag() = 0;
        raise(SIGTERM);
        raise(SIGINT);
        std::_Exit(0);
      },
      testing::KilledBySignal(SIGINT), "");
}

// Set by note_signal, the handler installed before StopSignals, so the test can see that it runs
// again.
int caught_before = 0;
void note_signal(int signo) { caught_before = signo; }

// Once StopSignals is destroyed, SIGINT reaches note_signal again and leaves stop_flag at 0, and
// SIGTERM kills with its default action. Exit 1 or 2 would mean an action did not come back.
TEST(CliStop, PreviousActionsComeBack) {
  EXPECT_EXIT(
      {
        signal(SIGINT, note_signal);
        signal(SIGTERM, SIG_DFL);
        { StopSignals signals; }
        stop_flag() = 0;
        raise(SIGINT);
        if (caught_before != SIGINT || stop_flag().load() != 0) std::_Exit(1);
        raise(SIGTERM);
        std::_Exit(2);
      },
      testing::KilledBySignal(SIGTERM), "");
}

// Folder counts get thousands separators. 3u << 20 = 3,145,728 bytes is 3.0 MiB in powers of 1024,
// and with si set 2,000,000 bytes is 2.0 MB.
TEST(CliProgress, TextCountsFoldersAndSizes) {
  EXPECT_EQ(progress_text(0, 0, false), "scanning: 0 folders, 0 B");
  EXPECT_EQ(progress_text(12345, 3u << 20, false), "scanning: 12,345 folders, 3.0 MiB");
  EXPECT_EQ(progress_text(1234567, 2000000, true), "scanning: 1,234,567 folders, 2.0 MB");
}

// ---- Writing -----------------------------------------------------------------

TEST(CliWrite, WritesEverythingThroughAFullPipe) {
  // One MiB is more than a pipe holds, so write_output must keep writing while the reader thread
  // drains. The letters placed every 4099 bytes would show a chunk lost or written twice.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string big(1 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = char('a' + i % 26);
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  });
  EXPECT_EQ(write_output(p[1], big), 0);
  close(p[1]);
  reader.join();
  close(p[0]);
  EXPECT_EQ(got, big);
}

// With the read end closed, write_output returns EPIPE instead of the process dying, and no
// SIGPIPE is left pending.
TEST(CliWrite, ClosedPipeIsAnErrorNotADeath) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  EXPECT_EQ(write_output(p[1], "report\n"), EPIPE);
  close(p[1]);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// ---- Commands ----------------------------------------------------------------

class CliCommand : public testing::Test {
 protected:
  // Sizes chosen to be told apart in reports: top.bin 5000, a/one 12000, a/b/two 70000, c/three
  // 30000, and d empty until a test adds to it.
  void SetUp() override {
    data_ = dir_ / "data";
    cache_ = dir_ / "cache";
    fs::create_directories(data_ / "a" / "b");
    fs::create_directories(data_ / "c");
    fs::create_directories(data_ / "d");
    write_file(data_ / "top.bin", std::string(5000, 't'));
    write_file(data_ / "a" / "one", std::string(12000, '1'));
    write_file(data_ / "a" / "b" / "two", std::string(70000, '2'));
    write_file(data_ / "c" / "three", std::string(30000, '3'));
  }

  // Runs a command in a child with stdout and stderr sent to files.
  int run(const std::function<int(Streams)>& command, const char* cache_dir) {
    fs::path out = dir_ / "out", err = dir_ / "err";
    // Environment changes and the opened files stay in the child, so each run starts from the same
    // environment.
    int status = in_child([&] {
      if (cache_dir)
        setenv("TALLMAP_CACHE_DIR", cache_dir, 1);
      else
        unsetenv("TALLMAP_CACHE_DIR");
      // With XDG_CACHE_HOME and HOME unset, only TALLMAP_CACHE_DIR can name the cache. A null
      // cache_dir leaves no cache at all, which the tests expect as "HOME is not set".
      unsetenv("XDG_CACHE_HOME");
      unsetenv("HOME");
      Streams s{open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
      return command(s);
    });
    // Read after the child is gone, so they hold everything the command wrote.
    out_ = read_file(out);
    err_ = read_file(err);
    return status;
  }
  int scan(ScanCommand c) {
    return run([&](Streams s) { return run_scan(c, s); }, cache_.c_str());
  }
  int show(const ShowCommand& c, const char* cache_dir) {
    return run([&](Streams s) { return run_show(c, s); }, cache_dir);
  }
  int show(ShowCommand c) { return show(c, cache_.c_str()); }
  // The path where a scan of data_ is saved: the key from scan_key with ".scan" added, inside
  // cache_.
  fs::path saved_file() {
    auto key = scan_key(data_.string());
    EXPECT_TRUE(key.ok());
    return cache_ / (key->key + ".scan");
  }

  TempDir tmp_;
  // dir_ is declared after tmp_, so tmp_ exists before dir_ copies its path.
  fs::path dir_ = tmp_.path, data_, cache_;
  std::string out_, err_;
};

// For each output setting, show must print byte for byte what scan printed and saved, with nothing
// on stderr.
TEST_F(CliCommand, ShowRepeatsWhatScanPrinted) {
  const Output outputs[] = {
      {},
      {true, false, std::nullopt, std::nullopt},
      {false, false, std::nullopt, 2},
      {false, true, std::nullopt, std::nullopt},
      {false, true, 0, std::nullopt},
      {true, true, 3, 5},
  };
  for (const Output& o : outputs) {
    ScanCommand sc;
    sc.path = data_.string();
    sc.output = o;
    ASSERT_EQ(scan(sc), 0) << err_;
    EXPECT_EQ(err_, "");
    std::string printed = out_;
    EXPECT_NE(printed.find(data_.string()), std::string::npos) << printed;
    ASSERT_EQ(show(ShowCommand{data_.string(), o}), 0) << err_;
    EXPECT_EQ(err_, "");
    EXPECT_EQ(out_, printed);
  }
}

// A different spelling of the same folder finds the saved scan, and the first line names the path
// as the user typed it, not as scanned.
TEST_F(CliCommand, ShowNamesTheRootAsTyped) {
  ScanCommand sc;
  sc.path = data_.string();
  ASSERT_EQ(scan(sc), 0) << err_;
  std::string other = (dir_ / "." / "data/").string();
  ASSERT_EQ(show(ShowCommand{other, {}}), 0) << err_;
  std::string first = out_.substr(0, out_.find('\n'));
  EXPECT_NE(first.find(other), std::string::npos) << out_;
  EXPECT_EQ(first.find(data_.string() + " "), std::string::npos) << out_;
}

// A missing path exits 1 with the OS error text and number, and the cache folder is never created.
TEST_F(CliCommand, ScanOfAMissingPathFailsAndSavesNothing) {
  ScanCommand sc;
  sc.path = (dir_ / "missing").string();
  EXPECT_EQ(scan(sc), 1);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "tallmap: " + sc.path + ": No such file or directory (os error 2)\n");
  EXPECT_FALSE(fs::exists(cache_));
}

// stop_after 0 lets no folder pass, so only the root is listed, with the incomplete mark on the
// first line. show then prints the same stopped report.
TEST_F(CliCommand, StopAfterZeroListsOnlyTheRoot) {
  ScanCommand sc;
  sc.path = data_.string();
  sc.stop_after = 0;
  ASSERT_EQ(scan(sc), 0) << err_;
  std::string first = out_.substr(0, out_.find('\n'));
  EXPECT_NE(first.find("  (incomplete: scan stopped)"), std::string::npos) << out_;
  EXPECT_EQ(out_.find("  a/\n"), std::string::npos) << out_;
  EXPECT_EQ(out_.find("  c/\n"), std::string::npos) << out_;
  // The stopped scan is saved as stopped.
  std::string printed = out_;
  ASSERT_EQ(show(ShowCommand{data_.string(), {}}), 0);
  EXPECT_EQ(out_, printed);
}

// The temporary name is taken by a folder, so the save fails with EEXIST (17). The report, which
// includes the new d/, still prints, the exit stays 0 and the earlier saved file is left as it
// was.
TEST_F(CliCommand, FailedSaveWarnsAndKeepsThePreviousFile) {
  ScanCommand sc;
  sc.path = data_.string();
  ASSERT_EQ(scan(sc), 0);
  fs::path saved = saved_file();
  std::string before = read_file(saved);
  ASSERT_FALSE(before.empty());

  // Grow the tree, then block the save: the temporary name is taken.
  write_file(data_ / "d" / "new", std::string(100000, 'n'));
  int status = run(
      [&](Streams s) {
        // Made inside the child, so getpid gives the pid that the temporary name carries there.
        fs::create_directory(saved.string() + "." + std::to_string(getpid()) + ".tmp");
        return run_scan(sc, s);
      },
      cache_.c_str());
  EXPECT_EQ(status, 0);
  EXPECT_NE(out_.find("  d/\n"), std::string::npos) << out_;
  // The warning names the file that could not be written.
  EXPECT_EQ(err_, "tallmap: warning: scan not saved: " + saved.string() +
                      ": File exists (os error 17)\n");
  EXPECT_EQ(read_file(saved), before);
}

// A cache folder below a regular file gives ENOTDIR (20), and a missing cache location gives the
// HOME warning. Neither changes the exit status or the report.
TEST_F(CliCommand, CacheBelowAFileOrUnknownStillPrints) {
  write_file(dir_ / "plain", "x");
  std::string below = (dir_ / "plain" / "cache").string();
  ScanCommand sc;
  sc.path = data_.string();
  EXPECT_EQ(run([&](Streams s) { return run_scan(sc, s); }, below.c_str()), 0);
  EXPECT_NE(out_.find(data_.string()), std::string::npos);
  std::string err = err_;
  const std::string head = "tallmap: warning: scan not saved: " + below + "/";
  const std::string tail = ".scan: Not a directory (os error 20)\n";
  ASSERT_GT(err.size(), head.size() + tail.size()) << err;
  EXPECT_EQ(err.substr(0, head.size()), head) << err;
  EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
  // The checks on head and tail leave only the file name between them, which must contain no
  // slash.
  EXPECT_EQ(err.find('/', head.size()), std::string::npos) << err;

  EXPECT_EQ(run([&](Streams s) { return run_scan(sc, s); }, nullptr), 0);
  EXPECT_NE(out_.find(data_.string()), std::string::npos);
  EXPECT_EQ(err_, "tallmap: warning: scan not saved: HOME is not set\n");
}

// Each failure exits 1. A cache without this path's scan and a saved file with one byte changed
// (XOR 0x40 in the middle) both read as "no saved scan". No cache location and a missing path are
// reported as read errors.
TEST_F(CliCommand, ShowFailures) {
  std::string p = data_.string();
  EXPECT_EQ(show(ShowCommand{p, {}}), 1);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "tallmap: no saved scan for " + p + "\n");

  EXPECT_EQ(show(ShowCommand{p, {}}, nullptr), 1);
  EXPECT_EQ(err_, "tallmap: cannot read saved scan for " + p + ": HOME is not set\n");

  std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(show(ShowCommand{missing, {}}), 1);
  EXPECT_EQ(err_, "tallmap: cannot read saved scan for " + missing +
                      ": No such file or directory (os error 2)\n");

  ScanCommand sc;
  sc.path = p;
  ASSERT_EQ(scan(sc), 0);
  fs::path saved = saved_file();
  std::string bytes = read_file(saved);
  bytes[bytes.size() / 2] ^= 0x40;
  write_file(saved, bytes);
  EXPECT_EQ(show(ShowCommand{p, {}}), 1);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "tallmap: no saved scan for " + p + "\n");
}

// The saved file is cut short after its frame was read and before its
// body is: an error, where a mapped file would have faulted.
TEST_F(CliCommand, ShowOfAScanCutShortWhileReadFails) {
  std::string p = data_.string();
  ScanCommand sc;
  sc.path = p;
  ASSERT_EQ(scan(sc), 0);
  std::string saved = saved_file().string();
  // The hook runs between reading the frame and reading the body and cuts the file to 100 bytes.
  // _Exit(99) makes a failed truncate show up as the status, and the hook is cleared right after.
  set_scan_body_hook([saved](int) {
    if (::truncate(saved.c_str(), 100) != 0) std::_Exit(99);
  });
  int status = show(ShowCommand{p, {}});
  set_scan_body_hook({});
  EXPECT_EQ(fs::file_size(saved), 100u) << "the file was not cut";
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "tallmap: cannot read saved scan for " + p +
                      ": not a scan saved by this version of tallmap\n");
}

TEST_F(CliCommand, PathBytesReachTheTerminalHarmlessly) {
  ScanCommand sc;
  sc.path = (dir_ / "\x1b[2Jgone").string();
  EXPECT_EQ(scan(sc), 1);
  EXPECT_EQ(err_.find('\x1b'), std::string::npos) << err_;
  EXPECT_NE(err_.find("\\u001b[2Jgone"), std::string::npos) << err_;
}

// The browser checks the path before it takes the terminal, so the error lands on stderr as for
// scan and the exit is 1.
TEST_F(CliCommand, BrowserOnAMissingPathFailsBeforeTakingTheTerminal) {
  std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(run(
                [&](Streams s) {
                  return run_command(
                      CommandLine{.path = missing, .si = false, .command = BrowseCommand{}}, s);
                },
                cache_.c_str()),
            1);
  EXPECT_EQ(err_, "tallmap: " + missing + ": No such file or directory (os error 2)\n");
}

}  // namespace
