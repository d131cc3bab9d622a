// A fresh scan as the oracle when files have links in several folders:
// which folder counts such a file depends on which listing meets it first,
// so a folder's total is compared only where it cannot depend on that
// (every link the disk holds below the root lies inside the folder, or
// none does). The root always qualifies; every folder's flags and presence
// are compared regardless.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "live/tree_compare.h"

namespace tallmap {

// Relative paths ("/" + path below the root, as `summary` writes them) of
// the folders whose total depends on which link of a file is counted.
inline std::set<std::string> link_split_folders(const std::string& root) {
  namespace fs = std::filesystem;
  struct stat rs{};
  if (lstat(root.c_str(), &rs) != 0) return {};
  // Per linked file: the folder of each of its links below the root.
  std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> holders;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st{};
    if (lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (st.st_dev != rs.st_dev) it.disable_recursion_pending();
      continue;
    }
    if (st.st_nlink < 2) continue;
    std::string folder = fs::relative(it->path().parent_path(), root).string();
    holders[{st.st_dev, st.st_ino}].push_back(folder == "." ? "" : folder);
  }
  std::set<std::string> split;
  for (auto& [key, folders] : holders) {
    std::map<std::string, size_t> below;  // folder -> links of this file below it
    for (const std::string& f : folders) {
      std::string at = f;
      for (;;) {
        below[at]++;
        if (at.empty()) break;
        size_t slash = at.rfind('/');
        at = slash == std::string::npos ? "" : at.substr(0, slash);
      }
    }
    for (auto& [f, n] : below)
      if (n < folders.size()) split.insert("/" + f);
  }
  return split;
}

// `summary` with the totals of link-split folders left out.
inline std::map<std::string, std::string> link_summary(const Tree& t,
                                                       const std::set<std::string>& split) {
  std::map<std::string, std::string> out = summary(t);
  for (auto& [path, v] : out)
    if (split.count(path)) v = "? " + v.substr(v.find(' ') + 1);
  return out;
}

}  // namespace tallmap
