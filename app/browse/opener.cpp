// Reveal and open. The child is started with fork and exec; a close-on-exec
// pipe carries the exec error back, so a missing program is reported to the
// user instead of vanishing in a child nobody watches.
#include "app/browse/opener.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/sys/fd.h"

namespace tallmap {

OpenerKind opener_kind(const EnvLookup& env) {
#ifdef __APPLE__
  (void)env;
  return OpenerKind::MacOpen;
#else
  if (env_non_empty(env, "SSH_CONNECTION")) return OpenerKind::None;
  if (env_non_empty(env, "DISPLAY") || env_non_empty(env, "WAYLAND_DISPLAY"))
    return OpenerKind::XdgOpen;
  return OpenerKind::None;
#endif
}

std::optional<std::string> parent_folder(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == path.npos || path == "/") return std::nullopt;
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

std::optional<Command> command_for(OpenerKind kind, std::string_view path, bool reveal) {
  switch (kind) {
    case OpenerKind::None: return std::nullopt;
    case OpenerKind::MacOpen:
      if (reveal) return Command{"/usr/bin/open", {"-R", std::string(path)}};
      return Command{"/usr/bin/open", {std::string(path)}};
    case OpenerKind::XdgOpen:
      if (!reveal) return Command{"xdg-open", {std::string(path)}};
      if (auto parent = parent_folder(path)) return Command{"xdg-open", {*parent}};
      return std::nullopt;
  }
  return std::nullopt;
}

OpenOutcome reveal_or_open(OpenerKind kind, std::optional<std::string_view> path, bool reveal,
                           const Spawner& spawner) {
  if (!path) return {};
  auto command = command_for(kind, *path, reveal);
  if (!command) return {true, "path: " + std::string(*path)};
  auto started = spawner(command->program, command->args);
  if (!started) return {true, "cannot run " + command->program + ": " + started.error().text};
  return {true, std::nullopt};
}

namespace {

// In the child after fork: only async-signal-safe calls. Reports the exec
// error number on `report` and exits.
[[noreturn]] void exec_child(const char* program, char* const* argv, int null_fd, int report) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);  // an embedding interpreter may ignore it
  signal(SIGINT, SIG_DFL);
  setsid();
  if (dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(null_fd, 2) < 0) {
    int e = errno;
    [[maybe_unused]] ssize_t n = write(report, &e, sizeof e);
    _exit(127);
  }
  execvp(program, argv);
  int e = errno;
  [[maybe_unused]] ssize_t n = write(report, &e, sizeof e);
  _exit(127);
}

}  // namespace

Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  // Everything the child needs is prepared before fork: it may not allocate.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto null_dev = open_at(AT_FDCWD, "/dev/null", O_RDWR);
  if (!null_dev) return null_dev.error();
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return Error::from_errno(errno);
  Fd report_read(pipe_fds[0]), report_write(pipe_fds[1]);

  pid_t pid = fork();
  if (pid < 0) return Error::from_errno(errno);
  if (pid == 0) exec_child(program.c_str(), argv.data(), null_dev->get(), report_write.get());
  report_write.reset();

  int child_errno = 0;
  ssize_t got =
      retry_eintr([&] { return read(report_read.get(), &child_errno, sizeof child_errno); });
  if (got == ssize_t(sizeof child_errno)) {
    retry_eintr([&] { return waitpid(pid, nullptr, 0); });
    return Error::from_errno(child_errno);
  }
  std::thread([pid] { retry_eintr([&] { return waitpid(pid, nullptr, 0); }); }).detach();
  return {};
}

}  // namespace tallmap
