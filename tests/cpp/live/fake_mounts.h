// A mount table for tests: text a test writes, and a change signal it
// raises, behind the interface the live scan reads the real table through.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

#include "core/live/mount_watch.h"

namespace tallmap {

struct FakeMounts final : MountSystem {
  std::mutex mu;
  std::string table;        // what read returns
  bool signalled = false;   // what the next `changed` returns (then false)
  bool open_fails = false;  // open fails with EMFILE
  bool read_fails = false;  // read gives nothing
  int reads = 0;            // reads so far

  // Replaces the table and raises the signal, as a mount would.
  void set(std::string text) {
    std::lock_guard lock(mu);
    table = std::move(text);
    signalled = true;
  }
  int open() override {
    if (open_fails) {
      errno = EMFILE;
      return -1;
    }
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  bool changed(int) override {
    std::lock_guard lock(mu);
    bool was = signalled;
    signalled = false;
    return was;
  }
  std::optional<std::string> read(int) override {
    std::lock_guard lock(mu);
    ++reads;
    if (read_fails) return std::nullopt;
    return table;
  }
};

// One mountinfo line mounting a filesystem of `type` on `point` (escaped
// as the kernel escapes it).
inline std::string mount_line(int id, const std::string& point, const std::string& type = "tmpfs") {
  return std::to_string(id) + " 1 0:" + std::to_string(40 + id) + " / " + point +
         " rw,relatime - " + type + " none rw\n";
}

}  // namespace tallmap
