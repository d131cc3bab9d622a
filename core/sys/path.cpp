// Canonical paths through realpath(3), which allocates the result itself
// (PATH_MAX bounds nothing on Linux), and the capture of a scan's root:
// the path as typed, its canonical form and its device, or the error that
// kept it from being resolved.
#include "core/sys/path.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace tallmap {

Result<std::string> canonical_path(std::string_view path) {
  if (path.find('\0') != path.npos) return Error::from_errno(EINVAL);
  std::string owned(path);
  // realpath allocates the buffer: PATH_MAX is no bound on Linux.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(owned.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return Error::from_errno(errno);
  return std::string(resolved.get());
}

RootPath capture_root(std::string_view typed) {
  RootPath root{.typed = std::string(typed), .canonical = {}, .device = 0, .errnum = 0};
  auto canon = canonical_path(typed);
  if (!canon) {
    root.errnum = canon.error().code;
    return root;
  }
  struct stat st;
  if (::stat(canon->c_str(), &st) == 0) root.device = uint64_t(st.st_dev);
  root.canonical = std::move(*canon);
  return root;
}

Result<void> root_known(const RootPath& root) {
  if (!root.canonical.empty()) return {};
  return Error::from_errno(root.errnum != 0 ? root.errnum : ENOENT);
}

}  // namespace tallmap
