// Taking over a real pseudo-terminal and giving it back on every way out:
// a normal quit, an exception, std::terminate and fatal signals. Each case
// runs in a forked child whose terminal is the pty; the test reads what the
// child wrote and the modes the pty is left in.
#include "app/term/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support.h"

namespace tallmap::term {
namespace {

// A pty pair whose slave becomes a child's controlling terminal.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    winsize ws{};
    ws.ws_col = 40;
    ws.ws_row = 10;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    fcntl(master, F_SETFL, O_NONBLOCK);
  }
  ~Pty() {
    close(master);
    close(slave);
  }

  // Forks a child with the slave as its controlling terminal and standard
  // descriptors; `body` returns the child's exit status.
  pid_t spawn(const std::function<int()>& body) const {
    std::fflush(nullptr);  // the child must not write earlier tests' output
    pid_t pid = fork();
    if (pid == 0) {
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0), dup2(slave, 1), dup2(slave, 2);
      _exit(body());
    }
    return pid;
  }

  // Reads what the child wrote until `want` shows up (or 30 s pass).
  void read_until(std::string& got, std::string_view want) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{master, POLLIN, 0};
      poll(&p, 1, 100);
      drain(got);
    }
  }
  void drain(std::string& got) const {
    char buf[4096];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  }
  // Waits for the child, collecting its output; returns its wait status.
  int finish(pid_t pid, std::string& got) const {
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      pollfd p{master, POLLIN, 0};
      poll(&p, 1, 20);
      drain(got);
    }
    drain(got);
    return status;
  }
  tcflag_t lflag() const {
    termios t{};
    tcgetattr(slave, &t);
    return t.c_lflag;
  }
};

// Opens the terminal and draws one frame with "READY" on it.
std::unique_ptr<Terminal> take_over() {
  auto t = Terminal::open();
  if (!t) _exit(90);
  Frame f = Frame((*t)->size().width, (*t)->size().height);
  f.put(0, 0, "READY", {});
  if (!(*t)->draw(f)) _exit(91);
  return std::move(*t);
}

// The leave sequences appear after the enter sequences, in order.
void expect_taken_and_given_back(const std::string& out) {
  size_t enter = out.find(ENTER_ALTERNATE);
  size_t mouse_on = out.find(MOUSE_ON);
  ASSERT_NE(enter, std::string::npos) << testing::PrintToString(out);
  ASSERT_NE(mouse_on, std::string::npos);
  EXPECT_LT(enter, mouse_on);
  size_t mouse_off = out.find(MOUSE_OFF, mouse_on);
  size_t leave = out.find(LEAVE_ALTERNATE, mouse_off == std::string::npos ? 0 : mouse_off);
  size_t show = out.find(SHOW_CURSOR, leave == std::string::npos ? 0 : leave);
  EXPECT_NE(mouse_off, std::string::npos) << testing::PrintToString(out);
  EXPECT_NE(leave, std::string::npos) << testing::PrintToString(out);
  EXPECT_NE(show, std::string::npos) << testing::PrintToString(out);
}

enum class Exit { Normal, Exception, Terminate, Segfault, Term };

struct ExitCase {
  Exit how;
  bool signalled;  // the child dies of a signal
  int code;        // its exit status or signal
};

[[gnu::noinline]] void thrower() { throw std::runtime_error("boom"); }
// An exception leaving a noexcept function: std::terminate.
void noexcept_throw() noexcept { thrower(); }

TEST(Terminal, RestoredOnEveryWayOut) {
  const ExitCase cases[] = {
      {Exit::Normal, false, 0},         {Exit::Exception, false, 3},
      {Exit::Terminate, true, SIGABRT}, {Exit::Segfault, true, SIGSEGV},
      {Exit::Term, true, SIGTERM},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(int(c.how));
    Pty pty;
    const tcflag_t before = pty.lflag();
    ASSERT_TRUE(before & ECHO);
    ASSERT_TRUE(before & ICANON);
    pid_t pid = pty.spawn([&]() -> int {
      signal(SIGSEGV, SIG_DFL), signal(SIGTERM, SIG_DFL), signal(SIGABRT, SIG_DFL);
      try {
        auto t = take_over();
        switch (c.how) {
          case Exit::Normal:
            if (!t->restore() || !t->show_cursor()) return 92;
            return 0;
          case Exit::Exception: throw std::runtime_error("unwinding");
          case Exit::Terminate: noexcept_throw(); break;
          case Exit::Segfault: raise(SIGSEGV); break;
          case Exit::Term:
            kill(getpid(), SIGTERM);
            pause();
            break;
        }
      } catch (const std::exception&) {
        return 3;
      }
      return 93;
    });
    std::string out;
    int status = pty.finish(pid, out);
    if (c.signalled) {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), c.code);
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), c.code);
    }
    EXPECT_NE(out.find("READY"), std::string::npos);
    expect_taken_and_given_back(out);
    EXPECT_EQ(pty.lflag(), before) << "terminal modes restored";
  }
}

TEST(Terminal, RawModeWhileTaken) {
  Pty pty;
  pid_t pid = pty.spawn([] {
    auto t = take_over();
    // Ctrl+C must arrive as a key, not as SIGINT.
    auto e = t->events().recv_until(Channel<Event>::Clock::now() + std::chrono::seconds(30));
    if (!e) return 10;
    auto* k = std::get_if<KeyEvent>(&*e);
    return k && k->is_ctrl_c() ? 0 : 11;
  });
  std::string out;
  pty.read_until(out, "READY");
  termios t{};
  tcgetattr(pty.slave, &t);
  EXPECT_FALSE(t.c_lflag & (ECHO | ICANON | ISIG));
  ASSERT_EQ(write(pty.master, "\x03", 1), 1);
  int status = pty.finish(pid, out);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Terminal, KeysAndResizesArriveAndAResizeRedrawsEverything) {
  Pty pty;
  pid_t pid = pty.spawn([] {
    auto t = take_over();
    auto wait = [&]() -> std::optional<Event> {
      return t->events().recv_until(Channel<Event>::Clock::now() + std::chrono::seconds(30));
    };
    auto e = wait();
    if (!e || !(std::get_if<KeyEvent>(&*e) && std::get<KeyEvent>(*e).is(Key::Down))) return 20;
    Frame same(40, 10);
    same.put(0, 0, "READY", {});
    same.put(0, 1, "MOVED", {});
    if (!t->draw(same)) return 21;
    e = wait();
    auto* r = e ? std::get_if<ResizeEvent>(&*e) : nullptr;
    if (!r || r->width != 50 || r->height != 12) return 22;
    Frame bigger(50, 12);
    bigger.put(0, 0, "RESIZED", {});
    if (!t->draw(bigger)) return 23;
    return t->restore() ? 0 : 24;
  });
  std::string out;
  pty.read_until(out, "READY");
  ASSERT_EQ(write(pty.master, "\x1b[B", 3), 3);
  pty.read_until(out, "MOVED");
  // Only the changed cells went out: the second frame is a diff, no clear.
  size_t moved = out.find("MOVED");
  EXPECT_EQ(out.find("\x1b[2J", out.find("READY")), std::string::npos);
  EXPECT_EQ(out.find("READY", moved), std::string::npos);
  winsize ws{};
  ws.ws_col = 50;
  ws.ws_row = 12;
  ASSERT_EQ(ioctl(pty.master, TIOCSWINSZ, &ws), 0);
  int status = pty.finish(pid, out);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  size_t resized = out.find("RESIZED");
  ASSERT_NE(resized, std::string::npos);
  size_t clear = out.rfind("\x1b[2J", resized);
  EXPECT_GT(clear, moved) << "the frame after a resize starts by clearing the screen";
}

TEST(Terminal, RefusedWhenStandardOutputIsNotATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string report = child_report([&]() -> std::string {
    dup2(fds[1], 1);
    auto t = Terminal::open();
    if (t) return "opened on a pipe";
    if (t.error().text != "standard output is not a terminal") return t.error().text;
    return "";
  });
  close(fds[1]);
  EXPECT_EQ(report, "");
  char buf[256];
  ssize_t n = read(fds[0], buf, sizeof buf);
  EXPECT_EQ(n, 0) << "written to the pipe: " << std::string(buf, size_t(std::max<ssize_t>(n, 0)));
  close(fds[0]);
}

TEST(Terminal, OnlyOneAtATime) {
  Pty pty;
  pid_t pid = pty.spawn([] {
    auto t = take_over();
    auto second = Terminal::open();
    return second ? 30 : 0;
  });
  std::string out;
  int status = pty.finish(pid, out);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RawModes, TurnOffEchoLinesSignalsAndOutputProcessing) {
  termios cooked{};
  cooked.c_iflag = ICRNL | IXON | BRKINT;
  cooked.c_oflag = OPOST | ONLCR;
  cooked.c_lflag = ECHO | ICANON | ISIG | IEXTEN;
  cooked.c_cflag = CS7 | PARENB;
  termios raw = raw_modes(cooked);
  EXPECT_EQ(raw.c_iflag & (ICRNL | IXON | BRKINT), 0u);
  EXPECT_EQ(raw.c_oflag & OPOST, 0u);
  EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(raw.c_cflag & (CSIZE | PARENB), tcflag_t(CS8));
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  EXPECT_EQ(raw.c_cc[VTIME], 0);
}

}  // namespace
}  // namespace tallmap::term
