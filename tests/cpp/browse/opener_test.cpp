// Choosing how to open paths, the commands, and starting them detached.
#include "app/browse/opener.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "env_support.h"
#include "support.h"

namespace tallmap {
namespace {

// In these cases an SSH_CONNECTION that is set and non-empty gives None even with a display.
// Otherwise a non-empty DISPLAY or WAYLAND_DISPLAY gives XdgOpen. Empty values count the same as
// unset ones.
TEST(OpenerKind, FromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    OpenerKind kind;
  } cases[] = {
      {{}, OpenerKind::None},
      {{{"DISPLAY", ":0"}}, OpenerKind::XdgOpen},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, OpenerKind::XdgOpen},
      {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-0"}}, OpenerKind::XdgOpen},
      {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, OpenerKind::None},
      {{{"SSH_CONNECTION", "10.0.0.1 5000 10.0.0.2 22"}, {"DISPLAY", ":0"}}, OpenerKind::None},
      {{{"SSH_CONNECTION", ""}, {"DISPLAY", ":0"}},
       OpenerKind::XdgOpen},  // empty means not under SSH
  };
  for (const Case& c : cases) EXPECT_EQ(opener_kind(env_of(c.env)), c.kind);
}

// Trailing and doubled slashes are skipped when finding the parent, so "/home/u/dir/" gives
// "/home/u" and "/a//b" gives "/a". The root, "//", a bare relative name and the empty string have
// no parent.
TEST(ParentFolder, Table) {
  struct Case {
    std::string path;
    std::optional<std::string> parent;
  } cases[] = {
      {"/home/u/file.txt", "/home/u"},
      {"/home/u/dir/", "/home/u"},
      {"/a", "/"},
      {"/", std::nullopt},
      {"//", std::nullopt},
      {"name", std::nullopt},
      {"/a//b", "/a"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parent_folder(c.path), c.parent) << c.path;
}

// Reveal differs by opener. open gets "-R" followed by the path itself, while xdg-open gets the
// parent folder. Because "/" has no parent, revealing it yields no command, though opening it
// still does. Spaces and shell characters such as ";" stay inside one argument.
TEST(CommandFor, Table) {
  using C = std::optional<Command>;
  struct Case {
    OpenerKind kind;
    std::string path;
    bool reveal;
    C command;
  } cases[] = {
      {OpenerKind::MacOpen, "/Users/u/a b.txt", false,
       Command{"/usr/bin/open", {"/Users/u/a b.txt"}}},
      {OpenerKind::MacOpen, "/Users/u/a b.txt", true,
       Command{"/usr/bin/open", {"-R", "/Users/u/a b.txt"}}},
      {OpenerKind::XdgOpen, "/home/u/a;rm -rf ~", false,
       Command{"xdg-open", {"/home/u/a;rm -rf ~"}}},
      {OpenerKind::XdgOpen, "/home/u/file", true, Command{"xdg-open", {"/home/u"}}},
      {OpenerKind::XdgOpen, "/etc", true, Command{"xdg-open", {"/"}}},
      {OpenerKind::XdgOpen, "/", true, std::nullopt},
      {OpenerKind::XdgOpen, "/", false, Command{"xdg-open", {"/"}}},
      {OpenerKind::None, "/home/u/file", false, std::nullopt},
      {OpenerKind::None, "/home/u/file", true, std::nullopt},
  };
  // Streaming the path names the row that failed.
  for (const Case& c : cases) EXPECT_EQ(command_for(c.kind, c.path, c.reveal), c.command) << c.path;
}

// Waits up to 30 s for `done`.
template <class F>
bool eventually(F done) {
  // The deadline is on the steady clock, so a wall-clock jump neither cuts the wait short nor
  // stretches it.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    // The deadline is checked only after done() has failed, so a condition that turns true on the
    // last poll still counts.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool exists(const std::string& path) {
  struct stat st;
  // Any stat failure, including a permission error, counts as the path not existing.
  return stat(path.c_str(), &st) == 0;
}

// Zombie children of this process.
int zombies() {
  int n = 0;
  DIR* d = opendir("/proc");
  if (!d) {
    ADD_FAILURE() << "cannot list /proc";
    return 0;
  }
  // Every /proc entry is tried. Entries with no readable stat file fail getline and are skipped.
  while (dirent* e = readdir(d)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name sits in parentheses and may itself hold spaces or ')'. The state and ppid
    // fields are therefore read after the last ')'.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    // Only entries in state Z whose parent is this process are counted, so zombies belonging to
    // other processes leave the count alone.
    if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && state == 'Z' &&
        ppid == getpid())
      n++;
  }
  closedir(d);
  return n;
}

TEST(SpawnDetached, RunsTheProgramWithArgumentsAsGiven) {
  TempDir tmp;
  // A name a shell would split and expand: passed as one argument, nothing expands.
  const std::string target = tmp.at("a b;$(echo x)*");
  auto r = spawn_detached("/usr/bin/touch", {target});
  ASSERT_TRUE(r.ok()) << r.error().text;
  // The child runs detached and spawn returns before it finishes, so the file is polled for.
  EXPECT_TRUE(eventually([&] { return exists(target); }));
  // A file named x beside the target would show that something acted on the name's text.
  EXPECT_FALSE(exists(tmp.at("x")));
}

TEST(SpawnDetached, SearchesPathForBareNames) {
  TempDir tmp;
  // A program name with no slash is looked up through PATH.
  auto r = spawn_detached("touch", {tmp.at("made")});
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_TRUE(eventually([&] { return exists(tmp.at("made")); }));
}

TEST(SpawnDetached, ChildSeesTheNullDeviceAndItsOwnSession) {
  TempDir tmp;
  const std::string out = tmp.at("out");
  // The shell here is the test's own program under test, not a path being passed through one.
  auto r = spawn_detached(
      "/bin/sh",
      {"-c",
       "a=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); s=$(cat /proc/$$/stat); "
       "printf '%s\\n%s\\n' \"$a\" \"$s\" > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"",
       out});
  ASSERT_TRUE(r.ok()) << r.error().text;
  // The script writes to a temporary name and renames it, so once out exists its contents are
  // whole.
  ASSERT_TRUE(eventually([&] { return exists(out); }));
  std::string text = read_file(out);
  // The first 30 characters are three "/dev/null\n" lines of 10 each, one for each of stdin,
  // stdout and stderr.
  ASSERT_EQ(text.substr(0, 30), "/dev/null\n/dev/null\n/dev/null\n") << text;
  // /proc/PID/stat: pid (comm) state ppid pgrp session ...
  std::string stat = text.substr(30);
  int pid = 0, ppid = 0, pgrp = 0, session = 0;
  char state = 0;
  // The first field is the shell's own pid, because $$ in the script names the shell.
  ASSERT_EQ(sscanf(stat.c_str(), "%d", &pid), 1) << stat;
  ASSERT_EQ(
      sscanf(stat.c_str() + stat.rfind(')') + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session), 4)
      << stat;
  EXPECT_EQ(session, pid) << "the child leads a session of its own";
}

TEST(SpawnDetached, MissingProgramIsReported) {
  // An absolute path and a PATH lookup both fail with ENOENT at spawn time. The error carries the
  // OS text for that code.
  for (std::string program : {"/nonexistent/program", "tallmap-no-such-program-here"}) {
    auto r = spawn_detached(program, {"x"});
    ASSERT_FALSE(r.ok()) << program;
    EXPECT_TRUE(r.error().is_os());
    EXPECT_EQ(r.error().code, ENOENT);
    EXPECT_EQ(r.error().text, os_error_text(ENOENT));
  }
  TempDir tmp;
  // A plain data file made by tmp.file must be refused with EACCES, not ENOENT.
  tmp.file("not-executable", 10);
  auto r = spawn_detached(tmp.at("not-executable"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, EACCES);
}

TEST(SpawnDetached, LeavesNoZombies) {
  // The baseline allows for zombies already left by earlier tests.
  const int before = zombies();
  for (int i = 0; i < 5; i++) ASSERT_TRUE(spawn_detached("/bin/true", {}).ok());
  ASSERT_TRUE(spawn_detached("/bin/false", {}).ok())
      << "a program that fails later is not reported";
  // The reaper threads collect the children; until they do, some may be zombies.
  EXPECT_TRUE(eventually([&] { return zombies() <= before; })) << zombies();
}

}  // namespace
}  // namespace tallmap

namespace tallmap {
namespace {

// A Spawner that records each program and its arguments. When fail is set, it returns that error
// after recording, so failed attempts still appear in started. The lambda captures this, so the
// Recorder must outlive any spawner it hands out.
struct Recorder {
  std::vector<Command> started;
  std::optional<Error> fail;
  Spawner spawner() {
    return
        [this](const std::string& program, const std::vector<std::string>& args) -> Result<void> {
          started.push_back({program, args});
          if (fail) return *fail;
          return {};
        };
  }
};

TEST(RevealOrOpen, StatusForEachOutcome) {
  Recorder rec;
  // No path: nothing happens at all.
  EXPECT_EQ(reveal_or_open(OpenerKind::XdgOpen, std::nullopt, false, rec.spawner()), OpenOutcome{});
  // Under SSH there is no opener: the full path is shown to copy.
  EXPECT_EQ(reveal_or_open(OpenerKind::None, "/srv/data/big.iso", false, rec.spawner()),
            (OpenOutcome{true, "path: /srv/data/big.iso"}));
  // Neither the missing path nor the None opener reached the spawner.
  EXPECT_TRUE(rec.started.empty());
  // Reveal with xdg-open opens the folder holding the file, and clears the status.
  EXPECT_EQ(reveal_or_open(OpenerKind::XdgOpen, "/srv/data/big.iso", true, rec.spawner()),
            (OpenOutcome{true, std::nullopt}));
  ASSERT_EQ(rec.started.size(), 1u);
  // With xdg-open, reveal passes the parent folder instead of the file.
  EXPECT_EQ(rec.started[0], (Command{"xdg-open", {"/srv/data"}}));
  // A program that cannot be started.
  rec.fail = Error::from_errno(ENOENT);
  EXPECT_EQ(reveal_or_open(OpenerKind::XdgOpen, "/srv/data/big.iso", false, rec.spawner()),
            (OpenOutcome{true, "cannot run xdg-open: " + os_error_text(ENOENT)}));
}

TEST(RevealOrOpen, MissingXdgOpenReportsTheRealError) {
  // With a PATH that holds no xdg-open, the real spawner fails to start it.
  std::string report = child_report([] {
    setenv("PATH", "/nonexistent", 1);
    auto out = reveal_or_open(OpenerKind::XdgOpen, "/tmp", false, spawn_detached);
    std::string want = "cannot run xdg-open: " + os_error_text(ENOENT);
    // An empty report means success. Otherwise the actual status, or "(cleared)", comes back so
    // the failing EXPECT shows it.
    return out.acted && out.status == want ? std::string() : out.status.value_or("(cleared)");
  });
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace tallmap
