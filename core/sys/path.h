// System layer: what a path names on this machine now. The one place a
// path is made canonical, and the capture of a scan's root in its three
// forms, so that later steps never resolve the root again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/sys/result.h"

namespace tallmap {

// realpath(3) of `path`: absolute, no "." or "..", no symbolic links. A
// NUL byte inside `path` fails with EINVAL.
Result<std::string> canonical_path(std::string_view path);

// A scan's root in the forms later steps need, captured once.
struct RootPath {
  std::string typed;      // as the user typed it; shown in reports
  std::string canonical;  // realpath of `typed` when captured; empty when unknown
  uint64_t device = 0;    // st_dev of `canonical`; 0 when unknown
  int errnum = 0;         // why `canonical` is empty, or 0
};

// `typed` resolved now. Never fails: a root that cannot be resolved keeps
// an empty canonical path, device 0 and the errno of the failure.
RootPath capture_root(std::string_view typed);

// Success when `root.canonical` is known; otherwise the Os error that kept
// it unknown (ENOENT when none was recorded).
Result<void> root_known(const RootPath& root);

}  // namespace tallmap
