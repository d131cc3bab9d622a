// The log file named by TALLMAP_LOG. It is opened without blocking, so a
// FIFO nobody reads cannot hold the program before it starts, and refused
// unless it is a regular file. Once installed the sink is never freed, so
// a thread still logging while the process ends writes through a live
// object. Every failure after that loses the record, never the command.
#include "app/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "core/sys/utf8.h"

namespace tallmap {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

int64_t now_epoch_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec);
}

// Standard error may be closed; the message is lost then.
void write_stderr(std::string_view text) { (void)write_all(STDERR_FILENO, text); }

}  // namespace

std::string log_line(int64_t epoch_seconds, LogLevel level, std::string_view message) {
  uint64_t s = epoch_seconds < 0 ? 0 : uint64_t(epoch_seconds) % 86400;
  return fmt::format("{:02}:{:02}:{:02}Z {:<5} {}\n", s / 3600, (s / 60) % 60, s % 60,
                     lower(level_name(level)), message);
}

void FileLogger::write(LogLevel level, std::string_view, std::string_view message) {
  if (level == LogLevel::Off || level > LogLevel::Info) return;
  std::string line = log_line(now_epoch_seconds(), level, message);
  std::lock_guard lock(mu_);
  // Disk full, file gone: the record is lost.
  (void)write_all(fd_.get(), line);
}

Result<std::unique_ptr<FileLogger>> open_log_file(const std::string& path) {
  // Without blocking: a FIFO with no reader would otherwise hold the
  // command before it starts, where Ctrl-C cannot reach it.
  Result<Fd> fd = open_at(AT_FDCWD, path.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666);
  if (!fd) return fd.error();
  struct stat st;
  if (fstat(fd->get(), &st) != 0) return Error::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return Error::program("not a regular file");
  // Writes to the file itself may block as any disk write does.
  int flags = fcntl(fd->get(), F_GETFL);
  if (flags != -1) fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
  return std::make_unique<FileLogger>(std::move(*fd));
}

void open_log_from(const char* value) {
  if (!value || !*value) return;
  auto logger = open_log_file(value);
  if (!logger) {
    std::string msg = "tallmap: cannot log to ";
    append_printable(msg, value);
    msg += fmt::format(": {}\n", logger.error().text);
    write_stderr(msg);
    return;
  }
  // The sink lives as long as the process; a second call keeps the first.
  // Released, not freed: install_log_sink now owns it and never frees it.
  if (install_log_sink(logger->get(), LogLevel::Info))
    logger->release();  // NOLINT(bugprone-unused-return-value)
}

void open_log() { open_log_from(std::getenv("TALLMAP_LOG")); }

}  // namespace tallmap
