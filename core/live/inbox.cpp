// Merging the change lists of folded live messages.
#include "core/live/inbox.h"

#include <iterator>

namespace tallmap {

// A two-pointer merge: the smaller path goes first, and a path in both lists keeps the older entry
// with the newer's bytes added. Older {a:5, c:1} and newer {a:2, b:3} give {a:7, b:3, c:1}.
std::vector<Change> merge_changes(std::vector<Change> older, std::vector<Change> newer) {
  std::vector<Change> out;
  out.reserve(older.size() + newer.size());
  auto a = older.begin(), b = newer.begin();
  while (a != older.end() || b != newer.end()) {
    if (b == newer.end() || (a != older.end() && a->path < b->path)) {
      out.push_back(std::move(*a++));
    } else if (a == older.end() || b->path < a->path) {
      out.push_back(std::move(*b++));
    } else {
      Change c = std::move(*a++);
      c.bytes += b++->bytes;
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace tallmap
