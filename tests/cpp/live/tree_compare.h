// What the live tests compare a live tree with: every living folder by its
// path below the root, with its total and its readability, as a fresh
// scan of the same disk gives them.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/scan/scan.h"
#include "core/tree/tree.h"

namespace tallmap {

// Relative path -> "total flags" of every living folder.
inline std::map<std::string, std::string> summary(const Tree& t) {
  std::map<std::string, std::string> out;
  const TreeIndex& ix = t.index();
  for (FolderId id = 0; id < t.folder_count(); ++id) {
    const Folder& f = t.folder(id);
    if (f.flags & GONE) continue;
    out["/" + t.relative_path_bytes(id)] =
        std::to_string(ix.totals[id]) + " " + std::to_string(f.flags & (DENIED | OTHER_DEVICE));
  }
  return out;
}

inline std::shared_ptr<Tree> fresh_scan(const std::string& root) {
  ScanOptions options;
  options.threads = 2;
  Result<std::shared_ptr<Tree>> r = scan_once(root, options);
  EXPECT_TRUE(r.ok()) << r.error().text;
  return r.ok() ? *r : nullptr;
}

inline std::map<std::string, std::string> fresh_summary(const std::string& root) {
  auto t = fresh_scan(root);
  return t ? summary(*t) : std::map<std::string, std::string>{};
}

}  // namespace tallmap
