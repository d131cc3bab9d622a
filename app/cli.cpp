// The command line, from argv to exit status. Parsing is kept apart from
// running: parse_command_line turns the arguments into a plain
// CommandLine or into the text and status to end with, and refuses bad
// input in this program's own sentences, never the parser library's, so
// that every usage error reads alike and quotes the user's bytes only
// after making them terminal-safe. Running then owns what a long command
// needs from the process: SIGINT and SIGTERM become a stop request the
// scan polls (a second signal ends the process the ordinary way), a
// progress line redraws on standard error only when it is a terminal, and
// writes survive a reader that went away (EPIPE is an answer, never a
// fatal SIGPIPE). A scan that was stopped still prints and saves what it
// found, and exits with 128 plus the signal's number.
#include "app/cli.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "app/browse/app.h"
#include "app/logfile.h"
#include "core/report/format.h"
#include "core/report/json.h"
#include "core/saved/cache.h"
#include "core/sys/fd.h"
#include "core/sys/log.h"
#include "core/sys/text.h"
#include "core/sys/utf8.h"

namespace tallmap {
namespace {

constexpr const char* DESCRIPTION =
    "Read-only disk usage browser for macOS and Linux, built for speed";
// The browser's --si; the reports' own leaves out the browser's key.
constexpr const char* SI_HELP =
    "Sizes in powers of 1000 (kB, MB, GB), as Finder and disk makers, not of 1024 (KiB, MiB, "
    "GiB). The browser switches with `u`";
constexpr const char* REPORT_SI_HELP =
    "Sizes in powers of 1000 (kB, MB, GB), as Finder and disk makers, not of 1024 (KiB, MiB, "
    "GiB)";

// ---- Numbers ---------------------------------------------------------------

// Plain decimal digits only: no sign, no spaces, no hex or octal prefixes,
// and no silent wrap-around on overflow.
std::optional<uint64_t> parse_decimal(const std::string& text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = uint64_t(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A usage error: "tallmap: " and a plain sentence, then where to read
// more. `problem` is the program's own text; only `quoted` bytes come from
// the command line, and they are made terminal-safe.
struct UsageError {
  std::string text;  // the whole message for standard error
};

UsageError usage(std::string_view problem, std::string_view quoted = {},
                 std::string_view after = {}, std::string_view help_for = "tallmap") {
  std::string msg = "tallmap: ";
  msg += problem;
  append_printable(msg, quoted);
  msg += after;
  msg += fmt::format("\nRun `{} --help` for more.\n", help_for);
  return UsageError{std::move(msg)};
}

// A number option's value in [lo, hi], or the sentence that says what it
// must be.
std::variant<uint64_t, UsageError> number_in(std::string_view option, const std::string& text,
                                             uint64_t lo, uint64_t hi, std::string_view command) {
  std::optional<uint64_t> v = parse_decimal(text);
  if (v && *v >= lo && *v <= hi) return *v;
  return usage(fmt::format("{} must be a number from {} to {}", option, lo, hi), {}, {},
               fmt::format("tallmap {}", command));
}

// ---- Parsing ---------------------------------------------------------------

// The strings the parser fills in, converted once parsing succeeded.
struct OutputArgs {
  bool si = false;
  bool json = false;
  std::string depth;
  std::string top;
};

void add_output_options(CLI::App& sub, OutputArgs& args) {
  sub.add_flag("--si", args.si, REPORT_SI_HELP);
  sub.add_flag("--json", args.json, "Print JSON instead of text, sizes in bytes");
  sub.add_option("--depth", args.depth, "Levels of subdirectories in the JSON [default: 1]")
      ->type_name("DEPTH");
  sub.add_option("--top", args.top, "Also list the N largest files")->type_name("TOP");
}

// The output options of `sub`, or the sentence that refuses one of them.
std::variant<Output, UsageError> to_output(const CLI::App& sub, const OutputArgs& args) {
  Output out;
  out.si = args.si;
  out.json = args.json;
  if (sub.count("--depth")) {
    auto depth = number_in("--depth", args.depth, 0, UINT64_MAX, sub.get_name());
    if (auto* e = std::get_if<UsageError>(&depth)) return *e;
    out.depth = std::get<uint64_t>(depth);
  }
  if (sub.count("--top")) {
    auto top = number_in("--top", args.top, 0, 65535, sub.get_name());
    if (auto* e = std::get_if<UsageError>(&top)) return *e;
    out.top = uint16_t(std::get<uint64_t>(top));
  }
  return out;
}

// The help pages' usage lines: the path of the browser comes without a
// subcommand, and each subcommand's PATH comes last.
class Pages : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    if (!app->get_parent())
      return "Usage: tallmap [--si] [PATH]\n"
             "       tallmap scan [OPTIONS] PATH\n"
             "       tallmap show [OPTIONS] PATH\n"
             "       tallmap help [COMMAND]\n";
    if (app->get_name() == "help") return "Usage: tallmap help [COMMAND]\n";
    return fmt::format("Usage: tallmap {} [OPTIONS] PATH\n", app->get_name());
  }
};

// The parser's own refusals in this program's words. `sub` is the
// subcommand being parsed, if any.
UsageError parser_error(const CLI::App& app, const CLI::ParseError& e, const CLI::App* sub) {
  const std::string help_for = sub ? "tallmap " + sub->get_name() : "tallmap";
  if (dynamic_cast<const CLI::RequiredError*>(&e) && sub)
    return usage(fmt::format("{} needs a PATH", sub->get_name()), {}, {}, help_for);
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
    std::vector<std::string> extra = app.remaining(true);
    std::string first = extra.empty() ? std::string() : extra.front();
    // An option of the subcommand given before its word.
    std::vector<std::string> top_extra = app.remaining(false);
    std::string name = first.substr(0, first.find('='));
    if (sub && !top_extra.empty() && top_extra.front() == first && name.rfind("--", 0) == 0 &&
        sub->get_option_no_throw(name))
      return usage(fmt::format("{} must come after {}", name, sub->get_name()), {}, {}, help_for);
    if (!first.empty() && first[0] == '-') return usage("unknown option ", first, "", help_for);
    return usage("unexpected argument '", first, "'", help_for);
  }
  // Options that want a value and got none ("--top: 1 required TOP
  // missing"), or a value for a flag ("--si=1").
  std::string what = e.what();
  std::string option = what.substr(0, what.find(':'));
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) && option.rfind("--", 0) == 0) {
    if (what.find("missing") != std::string::npos)
      return usage(fmt::format("{} needs a value", option), {}, {}, help_for);
    return usage(fmt::format("{} takes no value", option), {}, {}, help_for);
  }
  // Anything else the parser refuses, in its words but with ours around.
  if (!what.empty()) what[0] = char(std::tolower(static_cast<unsigned char>(what[0])));
  return usage("", what, "", help_for);
}

ParseEnd refuse(const UsageError& e) { return ParseEnd{.status = 2, .out = "", .err = e.text}; }

// `help [COMMAND...]`: the help page of the named subcommand, or the top's.
std::variant<CommandLine, ParseEnd> help_page(const CLI::App& app,
                                              const std::vector<std::string>& names) {
  const CLI::App* page = &app;
  std::string prev = app.get_name();
  for (const std::string& name : names) {
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : page->get_subcommands({})) {
      if (sub->get_name() == name) next = sub;
    }
    if (!next) return refuse(usage("unknown subcommand '", name, "'"));
    prev += " " + next->get_name();
    page = next;
  }
  return ParseEnd{.status = 0,
                  .out = page->get_formatter()->make_help(page, prev, CLI::AppFormatMode::Normal),
                  .err = ""};
}

}  // namespace

std::variant<CommandLine, ParseEnd> parse_command_line(const std::vector<std::string>& args) {
  CLI::App app{DESCRIPTION, "tallmap"};
  app.formatter(std::make_shared<Pages>());
  app.set_version_flag("-V,--version", fmt::format("tallmap {}", PROGRAM_VERSION));
  app.require_subcommand(0, 1);

  std::string top_path;
  bool top_si = false;
  app.add_option("path", top_path,
                 "Browse PATH full screen while it is scanned. Without PATH, pick a volume to "
                 "browse first")
      ->type_name("PATH");
  app.add_flag("--si", top_si, SI_HELP);

  CLI::App* scan = app.add_subcommand(
      "scan",
      "Print the size of PATH and of each of its direct children, and save the result for "
      "`show`. Ctrl-C stops the scan, then prints and saves what it found, marked incomplete");
  std::string scan_path, threads, stop_after;
  std::string reader = "auto";
  OutputArgs scan_output;
  scan->add_option("path", scan_path)->type_name("PATH")->required();
  scan->add_option("--threads", threads,
                   "Worker threads [default: 4, up to the number of cores while waiting on the "
                   "disk]")
      ->type_name("THREADS");
  scan->add_option("--reader", reader, "Directory reader, for the differential test and benchmarks")
      ->type_name("READER")
      ->group("");
  scan->add_option("--stop-after", stop_after,
                   "Stop after listing N directories below PATH, as Ctrl-C would, for the tests")
      ->type_name("N")
      ->group("");
  add_output_options(*scan, scan_output);

  CLI::App* show = app.add_subcommand(
      "show", "Print the last saved scan of PATH, exactly as `scan` printed it, without scanning");
  std::string show_path;
  OutputArgs show_output;
  show->add_option("path", show_path)->type_name("PATH")->required();
  add_output_options(*show, show_output);

  CLI::App* help = app.add_subcommand("help", "Print help for the subcommand(s)");
  std::vector<std::string> help_names;
  help->add_option("command", help_names)->type_name("COMMAND");

  // The parser wants the arguments without the program name, last first.
  std::vector<std::string> rest;
  if (args.size() > 1) rest.assign(args.rbegin(), args.rend() - 1);
  try {
    app.parse(rest);
  } catch (const CLI::ParseError& e) {
    int code = e.get_exit_code();
    if (code == int(CLI::ExitCodes::Success)) {
      std::ostringstream out, err;
      app.exit(e, out, err);
      return ParseEnd{.status = 0, .out = out.str(), .err = ""};
    }
    const CLI::App* sub = scan->parsed() ? scan : show->parsed() ? show : nullptr;
    return refuse(parser_error(app, e, sub));
  }

  if (help->parsed()) return help_page(app, help_names);

  CommandLine line;
  if (app.count("path")) line.path = top_path;
  line.si = top_si;
  if (scan->parsed()) {
    ScanCommand cmd;
    cmd.path = scan_path;
    if (scan->count("--threads")) {
      auto n = number_in("--threads", threads, 1, UINT32_MAX, "scan");
      if (auto* e = std::get_if<UsageError>(&n)) return refuse(*e);
      cmd.threads = uint32_t(std::get<uint64_t>(n));
    }
    if (reader != "auto" && reader != "portable")
      return refuse(usage("--reader must be auto or portable", {}, {}, "tallmap scan"));
    cmd.reader = reader == "portable" ? Reader::Portable : Reader::Auto;
    if (scan->count("--stop-after")) {
      auto n = number_in("--stop-after", stop_after, 0, UINT64_MAX, "scan");
      if (auto* e = std::get_if<UsageError>(&n)) return refuse(*e);
      cmd.stop_after = std::get<uint64_t>(n);
    }
    auto output = to_output(*scan, scan_output);
    if (auto* e = std::get_if<UsageError>(&output)) return refuse(*e);
    cmd.output = std::get<Output>(output);
    // --si means the same before the subcommand word as after it.
    cmd.output.si = cmd.output.si || top_si;
    line.command = std::move(cmd);
  } else if (show->parsed()) {
    auto output = to_output(*show, show_output);
    if (auto* e = std::get_if<UsageError>(&output)) return refuse(*e);
    ShowCommand cmd{.path = show_path, .output = std::get<Output>(output)};
    cmd.output.si = cmd.output.si || top_si;
    line.command = std::move(cmd);
  }
  return line;
}

// ---- Output ------------------------------------------------------------------

int write_output(int fd, std::string_view bytes) {
  // Keep a closed pipe from killing the process: hold SIGPIPE back while
  // writing and swallow the one our write raised.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  Result<void> written = write_all(fd, bytes);
  int error = written ? 0 : written.error().code;

  if (error == EPIPE && !was_pending) {
    timespec zero{};
    retry_eintr([&] { return sigtimedwait(&pipe_set, nullptr, &zero); });
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return error;
}

namespace {

// "tallmap: " and a message whose name bytes are made terminal-safe.
void print_error(Streams streams, std::string_view prefix_text, std::string_view path,
                 std::string_view suffix_text) {
  std::string line = "tallmap: ";
  line += prefix_text;
  append_printable(line, path);
  line += suffix_text;
  line += '\n';
  write_output(streams.err, line);
}

// Where `tree` is saved in the cache `dir`, for a warning that says where
// saving failed: the file when its key is known, else the directory.
std::string saved_scan_file(const std::string& dir, const Tree& tree) {
  const RootPath& root = tree.root();
  if (root.canonical.empty()) return dir;
  auto key = scan_key_of_canonical(root.canonical);
  return key ? join_path(dir, key->key + ".scan") : dir;
}

// Writes the report; EPIPE (the reader went away) is not worth a word.
int print_report(Streams streams, const std::string& report) {
  int e = write_output(streams.out, report);
  if (e == 0 || e == EPIPE) return 0;
  write_output(streams.err,
               fmt::format("tallmap: cannot write the report: {}\n", os_error_text(e)));
  return 1;
}

// The first signal asks the walk to stop; a second one while it has not
// stopped gets the default action back and is raised again, which ends the
// process once this handler returns and unblocks it.
void on_stop_signal(int signo) {
  int expected = 0;
  if (stop_flag().compare_exchange_strong(expected, signo, std::memory_order_relaxed)) return;
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signo, &dfl, nullptr);
  raise(signo);
}

// Progress redraws at most this often.
constexpr auto PROGRESS_TICK = std::chrono::milliseconds(100);
// Back to the line's start and clear it.
constexpr std::string_view ERASE_LINE = "\r\x1b[K";

}  // namespace

// ---- Stopping ----------------------------------------------------------------

std::atomic<int>& stop_flag() {
  static std::atomic<int> flag{0};
  static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");
  return flag;
}

StopSignals::StopSignals() {
  struct sigaction action{};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &old_int_);
  sigaction(SIGTERM, &action, &old_term_);
}

StopSignals::~StopSignals() {
  sigaction(SIGINT, &old_int_, nullptr);
  sigaction(SIGTERM, &old_term_, nullptr);
}

// ---- Progress ------------------------------------------------------------------

std::string progress_text(uint64_t folders, uint64_t bytes, bool si) {
  return fmt::format("scanning: {} folders, {}", format_count(folders), format_size(si, bytes));
}

ProgressLine::ProgressLine(int fd, const ScanProgress& progress, bool si)
    : fd_(fd), progress_(progress), si_(si) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    // No thread, no progress line; the scan itself does not need one.
    log_warn("tallmap::cli", "no progress line: {}", e.what());
  }
}

ProgressLine::~ProgressLine() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
  write_output(fd_, ERASE_LINE);
}

void ProgressLine::run() {
  std::unique_lock lock(mu_);
  do {
    std::string line(ERASE_LINE);
    line += progress_text(progress_.folders.load(std::memory_order_relaxed),
                          progress_.bytes.load(std::memory_order_relaxed), si_);
    write_output(fd_, line);
  } while (!cv_.wait_for(lock, PROGRESS_TICK, [this] { return done_; }));
}

StopCheck make_stop_check(const std::atomic<int>* flag, std::optional<uint64_t> stop_after) {
  auto passed = std::make_shared<std::atomic<uint64_t>>(0);
  return std::make_shared<const std::function<bool()>>([flag, stop_after, passed]() {
    if (flag && flag->load(std::memory_order_relaxed) != 0) return true;
    if (!stop_after) return false;
    return passed->fetch_add(1, std::memory_order_relaxed) >= *stop_after;
  });
}

// ---- Commands ------------------------------------------------------------------

std::string build_report(const ReportView& view, const Output& output) {
  std::optional<uint32_t> top;
  if (output.top) top = *output.top;
  if (output.json) return json_report(view, output.depth.value_or(1), top);
  return text_report(view, output.si, top);
}

int run_scan(const ScanCommand& command, Streams streams) {
  std::atomic<int>& flag = stop_flag();
  flag.store(0);
  StopSignals signals;

  ScanOptions options;
  options.stop = make_stop_check(&flag, command.stop_after);
  options.threads = command.threads;
  options.reader = command.reader;
  ScanProgress progress;
  options.progress = &progress;
  Result<std::shared_ptr<Tree>> scanned = Error{};
  {
    std::optional<ProgressLine> line;
    if (isatty(streams.err)) line.emplace(streams.err, progress, command.output.si);
    scanned = scan_once(command.path, options);
  }
  if (!scanned) {
    print_error(streams, "", command.path, ": " + scanned.error().text);
    return 1;
  }
  const Tree& tree = **scanned;
  int status = print_report(streams, build_report(report_view(tree), command.output));

  auto dir = cache_dir();
  Result<void> saved = dir ? save_scan(*dir, tree, false) : Result<void>(dir.error());
  if (!saved) {
    std::string line = "tallmap: warning: scan not saved: ";
    if (dir) {
      append_printable(line, saved_scan_file(*dir, tree));
      line += ": ";
    }
    append_printable(line, saved.error().text);
    line += '\n';
    write_output(streams.err, line);
  }

  int signo = flag.load();
  if (signo != 0) return 128 + signo;
  return status;
}

int run_show(const ShowCommand& command, Streams streams) {
  auto dir = cache_dir();
  if (!dir) {
    print_error(streams, "cannot read saved scan for ", command.path, ": " + dir.error().text);
    return 1;
  }
  auto opened = open_scan(*dir, command.path);
  if (!opened) {
    print_error(streams, "cannot read saved scan for ", command.path, ": " + opened.error().text);
    return 1;
  }
  const auto& saved = *opened;
  if (!saved) {
    print_error(streams, "no saved scan for ", command.path, "");
    return 1;
  }
  return print_report(streams, build_report(report_view(*saved), command.output));
}

int run_browser(const std::optional<std::string>& path, bool si, Streams streams) {
  Result<void> ran = run_app(path, si);
  if (ran.ok()) return 0;
  if (path)
    print_error(streams, "", *path, ": " + ran.error().text);
  else
    write_output(streams.err, "tallmap: cannot list volumes: " + ran.error().text + "\n");
  return 1;
}

int run_command(const CommandLine& line, Streams streams) {
  if (auto* scan = std::get_if<ScanCommand>(&line.command)) return run_scan(*scan, streams);
  if (auto* show = std::get_if<ShowCommand>(&line.command)) return run_show(*show, streams);
  return run_browser(line.path, line.si, streams);
}

// By value so that a caller can hand its vector over; it runs once per
// process.
int run_cli(std::vector<std::string> args) {  // NOLINT(performance-unnecessary-value-param)
  auto parsed = parse_command_line(args);
  if (auto* end = std::get_if<ParseEnd>(&parsed)) {
    write_output(STDOUT_FILENO, end->out);
    write_output(STDERR_FILENO, end->err);
    // Help, version and usage errors end the process here, as a parser of
    // a standalone program would; static destructors are skipped on purpose
    // since other threads of the host may still be running.
    std::fflush(nullptr);
    std::_Exit(end->status);
  }
  open_log();
  return run_command(std::get<CommandLine>(parsed));
}

}  // namespace tallmap
