// Taking over the terminal and giving it back. At most one Terminal is open
// at a time; its descriptor and saved modes are also kept in globals that
// the fatal-signal and terminate handlers read, because those run where no
// object can be reached. They use only async-signal-safe calls. The other
// handlers (resize, job control, interrupt) write one byte into the input
// thread's wake pipe and nothing else.
#include "app/term/terminal.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <iterator>

#include "app/term/input.h"

namespace tallmap::term {

namespace {

std::atomic<bool> g_open{false};  // a Terminal exists
std::atomic<int> g_fd{-1};        // terminal to give back on a fatal exit; -1 when nothing to do
termios g_saved;                  // its modes before the take-over
std::atomic<int> g_wake{-1};      // write end of the reader's wake pipe, for the relayed signals

// Signals that end the process with the terminal still taken over unless
// caught. The last three are only caught while they would kill the process.
constexpr int FATAL[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t FATAL_COUNT = std::size(FATAL);
constexpr size_t FIRST_POLITE = 5;          // FATAL[5..] only replace the default action
struct sigaction g_old_fatal[FATAL_COUNT];  // dispositions replaced by ours
bool g_caught[FATAL_COUNT];                 // which of FATAL we replaced
struct sigaction g_old_winch;               // SIGWINCH's disposition before ours
bool g_winch_caught = false;
std::terminate_handler g_old_terminate = nullptr;  // set while ours is installed
bool g_terminate_caught = false;

// Signals passed on to the UI thread while the terminal is taken, each with
// its wake byte. SIGTSTP and SIGINT are left alone when they were ignored,
// as a program started without job control expects.
constexpr int JOB[] = {SIGTSTP, SIGCONT, SIGINT};
constexpr char JOB_BYTE[] = {'Z', 'C', 'I'};
constexpr size_t JOB_COUNT = std::size(JOB);
struct sigaction g_old_job[JOB_COUNT];  // dispositions replaced by ours
bool g_job_caught[JOB_COUNT];           // which of JOB we replaced

void write_quietly(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(size_t(n));
  }
}

// Gives the terminal back from a handler; does nothing the second time.
void emergency_leave() {
  int fd = g_fd.exchange(-1);
  if (fd < 0) return;
  write_quietly(fd, MOUSE_OFF);
  tcsetattr(fd, TCSANOW, &g_saved);
  write_quietly(fd, "\x1b[0m");
  write_quietly(fd, LEAVE_ALTERNATE);
  write_quietly(fd, SHOW_CURSOR);
}

void on_fatal(int sig) {
  int saved_errno = errno;
  emergency_leave();
  for (size_t i = 0; i < FATAL_COUNT; i++) {
    if (FATAL[i] == sig && g_caught[i]) sigaction(sig, &g_old_fatal[i], nullptr);
  }
  // Delivered with the old disposition once this handler returns.
  raise(sig);
  errno = saved_errno;
}

void on_relayed(int sig) {
  int saved_errno = errno;
  char byte = 'W';
  for (size_t i = 0; i < JOB_COUNT; i++) {
    if (JOB[i] == sig) byte = JOB_BYTE[i];
  }
  int fd = g_wake.load();
  if (fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

[[noreturn]] void on_terminate() {
  emergency_leave();
  if (g_old_terminate) g_old_terminate();
  std::abort();
}

void install_handlers() {
  struct sigaction sa{};
  sigfillset(&sa.sa_mask);
  sa.sa_handler = on_fatal;
  for (size_t i = 0; i < FATAL_COUNT; i++) {
    struct sigaction old{};
    sigaction(FATAL[i], nullptr, &old);
    bool is_default = !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL;
    bool ignored = !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN;
    g_caught[i] = i < FIRST_POLITE ? !ignored : is_default;
    if (g_caught[i]) sigaction(FATAL[i], &sa, &g_old_fatal[i]);
  }
  struct sigaction winch{};
  sigemptyset(&winch.sa_mask);
  winch.sa_handler = on_relayed;
  winch.sa_flags = SA_RESTART;
  g_winch_caught = sigaction(SIGWINCH, &winch, &g_old_winch) == 0;
  g_old_terminate = std::set_terminate(on_terminate);
  g_terminate_caught = true;
}

void install_job_handlers() {
  struct sigaction sa{};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_relayed;
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < JOB_COUNT; i++) {
    struct sigaction old{};
    sigaction(JOB[i], nullptr, &old);
    bool ignored = !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN;
    g_job_caught[i] = (JOB[i] == SIGCONT || !ignored) && sigaction(JOB[i], &sa, &g_old_job[i]) == 0;
  }
}

void remove_job_handlers() {
  for (size_t i = 0; i < JOB_COUNT; i++) {
    if (g_job_caught[i]) sigaction(JOB[i], &g_old_job[i], nullptr);
    g_job_caught[i] = false;
  }
}

bool suspend_caught() { return g_job_caught[0]; }

// Stops the process as SIGTSTP's default action does and returns once it
// is continued, or at once when the system discards the stop.
void stop_as_by_default() {
  struct sigaction dfl{}, ours{};
  sigemptyset(&dfl.sa_mask);
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGTSTP, &dfl, &ours);
  sigset_t tstp, old;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  pthread_sigmask(SIG_UNBLOCK, &tstp, &old);
  raise(SIGTSTP);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGTSTP, &ours, nullptr);
}

void remove_handlers() {
  remove_job_handlers();
  for (size_t i = 0; i < FATAL_COUNT; i++) {
    if (g_caught[i]) sigaction(FATAL[i], &g_old_fatal[i], nullptr);
    g_caught[i] = false;
  }
  if (g_winch_caught) sigaction(SIGWINCH, &g_old_winch, nullptr);
  g_winch_caught = false;
  if (g_terminate_caught) std::set_terminate(g_old_terminate);
  g_terminate_caught = false;
}

}  // namespace

termios raw_modes(const termios& saved) {
  termios t = saved;
  t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_oflag &= ~tcflag_t(OPOST);
  t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~tcflag_t(CSIZE | PARENB);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

ResizeEvent terminal_size(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return {80, 24};
  return {ws.ws_col, ws.ws_row};
}

void read_events(int input, int wake, Channel<Event>& out,
                 const std::function<ResizeEvent()>& size) {
  InputParser parser;
  std::vector<Event> events;
  char buf[4096];
  auto deliver = [&] {
    for (Event& e : events) {
      if (!out.send(std::move(e))) return false;
    }
    events.clear();
    return true;
  };
  bool paused = false;  // input is not read until "R"
  while (true) {
    // poll skips an entry whose descriptor is negative.
    pollfd fds[2] = {{paused ? -1 : input, POLLIN, 0}, {wake, POLLIN, 0}};
    int ready = poll(fds, 2, !paused && parser.pending() ? ESC_WAIT_MS : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) {
      parser.flush(events);
      if (!deliver()) break;
      continue;
    }
    if (fds[1].revents) {
      ssize_t n = ::read(wake, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
      std::string_view got(buf, n > 0 ? size_t(n) : 0);
      if (got.find('Q') != got.npos) break;
      bool resized = false;
      for (char c : got) {
        switch (c) {
          case 'W':
            if (!resized) events.push_back(size());
            resized = true;
            break;
          case 'Z': events.push_back(SignalEvent{Signal::Suspend}); break;
          case 'C': events.push_back(SignalEvent{Signal::Continue}); break;
          case 'I': events.push_back(SignalEvent{Signal::Interrupt}); break;
          case 'P': paused = true; break;
          case 'R': paused = false; break;
          default: break;
        }
      }
      if (!deliver()) break;
    }
    if (!paused && fds[0].revents) {
      ssize_t n = ::read(input, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      parser.feed(std::string_view(buf, size_t(n)), events);
      if (!deliver()) break;
    }
  }
  out.close();
}

Result<std::unique_ptr<Terminal>> Terminal::open() {
  if (!isatty(STDOUT_FILENO)) return Error::program("standard output is not a terminal");
  bool expected = false;
  if (!g_open.compare_exchange_strong(expected, true)) {
    return Error::program("the terminal is already taken over");
  }
  std::unique_ptr<Terminal> t(new Terminal());
  t->out_ = STDOUT_FILENO;
  if (tcgetattr(t->out_, &t->saved_) != 0) return Error::from_errno(errno);
  if (isatty(STDIN_FILENO)) {
    t->input_ = STDIN_FILENO;
  } else {
    auto tty = open_at(AT_FDCWD, "/dev/tty", O_RDONLY | O_NOCTTY);
    if (!tty) return tty.error();
    t->own_input_ = std::move(*tty);
    t->input_ = t->own_input_.get();
  }
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return Error::from_errno(errno);
  t->wake_read_ = Fd(pipe_fds[0]);
  t->wake_write_ = Fd(pipe_fds[1]);

  g_saved = t->saved_;
  g_wake = t->wake_write_.get();
  install_handlers();
  install_job_handlers();
  termios raw = raw_modes(t->saved_);
  if (tcsetattr(t->out_, TCSAFLUSH, &raw) != 0) return Error::from_errno(errno);
  t->taken_ = true;
  t->cursor_hidden_ = true;
  g_fd = t->out_;
  std::string enter;
  enter += ENTER_ALTERNATE;
  enter += HIDE_CURSOR;
  enter += MOUSE_ON;
  if (auto w = write_all(t->out_, enter); !w) return w.error();

  Terminal* self = t.get();
  t->reader_ = std::thread([self] {
    read_events(self->input_, self->wake_read_.get(), self->events_, [self] {
      self->resized_ = true;
      return terminal_size(self->out_);
    });
  });
  return t;
}

void Terminal::stop_input() {
  if (!reader_.joinable()) return;
  tell_input('Q');
  reader_.join();
}

void Terminal::tell_input(char byte) {
  [[maybe_unused]] ssize_t n = ::write(wake_write_.get(), &byte, 1);
}

Result<void> Terminal::draw(const Frame& frame) {
  bool full = !drawn_ || resized_.exchange(false) || shown_.width() != frame.width() ||
              shown_.height() != frame.height();
  std::string bytes = full ? frame_full(frame) : frame_diff(shown_, frame);
  shown_ = frame;
  drawn_ = true;
  if (bytes.empty()) return {};
  bytes.insert(0, AUTOWRAP_OFF);
  bytes += AUTOWRAP_ON;
  auto w = write_all(out_, bytes);
  if (!w) drawn_ = false;  // the screen is unknown now: redraw it whole
  return w;
}

Result<void> Terminal::leave() {
  Result<void> result;
  auto keep_first = [&](Result<void> r) {
    if (result && !r) result = std::move(r);
  };
  keep_first(write_all(out_, MOUSE_OFF));
  if (tcsetattr(out_, TCSADRAIN, &saved_) != 0) keep_first(Error::from_errno(errno));
  std::string leave = "\x1b[0m";
  leave += LEAVE_ALTERNATE;
  keep_first(write_all(out_, leave));
  return result;
}

Result<void> Terminal::restore() {
  if (!taken_) return {};
  stop_input();
  remove_job_handlers();
  taken_ = false;
  g_fd = -1;
  return leave();
}

void Terminal::request_suspend() {
  if (taken_ && suspend_caught()) kill(0, SIGTSTP);
}

Result<void> Terminal::suspend() {
  if (!taken_ || left_ || !suspend_caught()) return {};
  tell_input('P');
  g_fd = -1;
  left_ = true;
  Result<void> result = leave();
  if (auto w = write_all(out_, SHOW_CURSOR); result && !w) result = std::move(w);
  cursor_hidden_ = false;
  stop_as_by_default();
  if (auto r = resume(); result && !r) result = std::move(r);
  return result;
}

Result<void> Terminal::resume() {
  if (!taken_) return {};
  if (left_) {
    termios now{};
    if (tcgetattr(out_, &now) == 0) saved_ = now;
    g_saved = saved_;  // no handler reads it while g_fd is -1
  }
  Result<void> result;
  termios raw = raw_modes(saved_);
  if (tcsetattr(out_, TCSADRAIN, &raw) != 0) result = Error::from_errno(errno);
  left_ = false;
  cursor_hidden_ = true;
  g_fd = out_;
  std::string enter;
  enter += ENTER_ALTERNATE;
  enter += HIDE_CURSOR;
  enter += MOUSE_ON;
  if (auto w = write_all(out_, enter); result && !w) result = std::move(w);
  drawn_ = false;
  tell_input('R');
  return result;
}

Result<void> Terminal::show_cursor() {
  if (!cursor_hidden_) return {};
  cursor_hidden_ = false;
  return write_all(out_, SHOW_CURSOR);
}

Terminal::~Terminal() {
  (void)restore();
  (void)show_cursor();
  stop_input();
  g_fd = -1;
  g_wake = -1;
  remove_handlers();
  g_open = false;
}

}  // namespace tallmap::term
