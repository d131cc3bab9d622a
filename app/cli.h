// App layer: the command line. Parsing, the `scan` and `show` commands,
// exit statuses.
#pragma once

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/report/text_report.h"
#include "core/scan/scan.h"

namespace tallmap {

inline constexpr std::string_view PROGRAM_VERSION = "0.2.0";

// What `scan` printed, so that `show` can print it again the same way.
struct Output {
  bool si = false;                // sizes in powers of 1000
  bool json = false;              // JSON instead of text
  std::optional<uint64_t> depth;  // JSON levels below the root; absent means 1
  std::optional<uint16_t> top;    // how many largest files to list; absent: none
};

struct ScanCommand {
  std::string path;                    // PATH as typed
  std::optional<uint32_t> threads;     // --threads; absent: automatic
  Reader reader = Reader::Auto;        // the hidden --reader
  std::optional<uint64_t> stop_after;  // the hidden --stop-after
  Output output;                       // how to print
};

struct ShowCommand {
  std::string path;  // PATH as typed
  Output output;     // how to print
};

struct BrowseCommand {};

struct CommandLine {
  std::optional<std::string> path;  // PATH given without a command: what to browse
  bool si = false;                  // --si before any subcommand word (also set in its Output)
  std::variant<BrowseCommand, ScanCommand, ShowCommand> command;  // what to run
};

// The parser's last word instead of a command line: a help or version page
// for standard output (status 0) or a usage error for standard error
// (status 2).
struct ParseEnd {
  int status = 0;   // the exit status
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// `args` as the process got them, args[0] being the program name.
std::variant<CommandLine, ParseEnd> parse_command_line(const std::vector<std::string>& args);

// Where `scan` and `show` write their reports, progress and errors: any
// open descriptors, standard output and error by default.
struct Streams {
  int out = 1;  // reports
  int err = 2;  // errors and warnings
};

// Writes all of `bytes`, retrying after signals and partial writes. A
// closed pipe yields EPIPE instead of killing the process. Returns 0 or
// the errno of the failed write.
int write_output(int fd, std::string_view bytes);

// The signal number of the SIGINT or SIGTERM that asked `scan` to stop,
// or 0. Set by the handlers of StopSignals.
std::atomic<int>& stop_flag();

// While alive, SIGINT and SIGTERM store their number in stop_flag(); a
// second one while the flag is set takes the signal's default action, so
// a scan that cannot stop (a hung network mount) still ends. The actions
// that were there before are put back on destruction, leaving the host
// interpreter's own handling as it was.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct sigaction old_int_;   // SIGINT's action before
  struct sigaction old_term_;  // SIGTERM's action before
};

// The progress line: "scanning: {folders} folders, {size}" as the report
// counts and sizes them.
std::string progress_text(uint64_t folders, uint64_t bytes, bool si);

// While alive, rewrites one progress line on `fd` (a terminal) in place at
// most ten times a second from `progress`; erases it on destruction, before
// anything else is written.
class ProgressLine {
 public:
  ProgressLine(int fd, const ScanProgress& progress, bool si);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

 private:
  void run();

  int fd_;                        // where the line goes
  const ScanProgress& progress_;  // what it shows
  bool si_;                       // powers of 1000 in the size
  std::mutex mu_;                 // guards done_
  std::condition_variable cv_;    // wakes the drawing thread to end
  bool done_ = false;             // the scan is over (under mu_)
  std::thread thread_;            // draws; not started when threads cannot be made
};

// True once `flag` is non-zero, or, with `stop_after` N, from the call after
// the N-th that answered false: exactly N folders pass.
StopCheck make_stop_check(const std::atomic<int>* flag, std::optional<uint64_t> stop_after);

// The text or JSON report of `view` with the output options.
std::string build_report(const ReportView& view, const Output& output);

// The commands; each returns its exit status.
int run_scan(const ScanCommand& command, Streams streams = {});
int run_show(const ShowCommand& command, Streams streams = {});
int run_browser(const std::optional<std::string>& path, bool si, Streams streams = {});
int run_command(const CommandLine& command_line, Streams streams = {});

// The whole command line. Help, version and usage errors print and end the
// process (status 0 or 2) without returning; otherwise opens the log file,
// runs the command and returns its exit status.
int run_cli(std::vector<std::string> args);

}  // namespace tallmap
