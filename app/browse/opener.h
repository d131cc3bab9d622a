// Handing a path to the desktop: which program opens or reveals it, and
// starting that program without a shell, detached from the full-screen
// display and without leaving a zombie behind.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/browse/environment.h"
#include "core/sys/result.h"

namespace tallmap {

enum class OpenerKind : uint8_t {
  None,     // no desktop to hand paths to (a remote session, no display)
  XdgOpen,  // "xdg-open"
  MacOpen,  // "/usr/bin/open"
};

// How paths are opened here: MacOpen on macOS; on Linux None under SSH
// (SSH_CONNECTION non-empty), else XdgOpen when DISPLAY or WAYLAND_DISPLAY is
// non-empty, else None.
OpenerKind opener_kind(const EnvLookup& env);

// A program and its arguments (without the program itself).
struct Command {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Command&) const = default;
};

// The folder holding `path` ("/" for "/a"); nothing for "/" and for a name
// without a slash. Trailing and doubled slashes are ignored.
std::optional<std::string> parent_folder(std::string_view path);

// The command that opens `path`, or with `reveal` shows it in the file
// manager; nothing when `kind` cannot, or when a reveal with xdg-open has no
// parent folder to open.
std::optional<Command> command_for(OpenerKind kind, std::string_view path, bool reveal);

// Starts `program` with `args` and returns without waiting for it; fails
// only when it cannot be started. spawn_detached is the one that runs it.
using Spawner =
    std::function<Result<void>(const std::string& program, const std::vector<std::string>& args)>;

// What reveal or open does to the status line.
struct OpenOutcome {
  bool acted = false;                 // false when there was no path: nothing changes
  std::optional<std::string> status;  // the new status; nothing clears it
  bool operator==(const OpenOutcome&) const = default;
};

// Reveals or opens `path`. With no path nothing happens; with no command
// for it the status becomes "path: {}" so the user can copy the path; else
// the command is started through `spawner`, and a failure to start makes
// the status "cannot run {}: {}" with the program and the error.
OpenOutcome reveal_or_open(OpenerKind kind, std::optional<std::string_view> path, bool reveal,
                           const Spawner& spawner);

// Starts `program` (searched in PATH when it has no slash) with `args`,
// directly, never through a shell, with the null device as its standard
// input, output and error and in a session of its own. A detached thread
// waits for it to end. Fails when the program cannot be started; how it
// ends later is not reported.
Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace tallmap
