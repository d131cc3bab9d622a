// The browser's looks at the disk. Every one runs on the browser's helper
// thread; the UI thread only posts the question and reads the answers that
// came back, so drawing never waits for the disk and shows no label (or
// "…" for a size) until its answer is in.
//
// Labels are kept by path relative to the root for the browser's whole
// run: a new tree of the scan (snapshot, Ready, Changed) names the same
// folders by the same paths, so it costs no look for a folder already
// labelled. A rescan the user asks for looks again at and below its
// folder. A pick's size on disk is asked again for each new tree, the last
// answer shown meanwhile; whether a largest file still exists is asked
// once per opening of its list.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/probe/probe.h"
#include "core/tree/labels.h"
#include "core/tree/tree.h"

namespace tallmap {

// An entry's size as the disk last told it.
struct DiskSize {
  bool known = false;             // an answer came back
  std::optional<uint64_t> bytes;  // allocated bytes; nothing when gone
};

// The answers kept, and the questions still out, of one browser.
struct ProbeCache {
  std::unordered_map<std::string, std::optional<Label>> labels;    // answers by relative path
  std::unordered_map<std::string, uint64_t> labels_asked;          // questions out, by ticket
  std::unordered_map<FolderId, std::optional<Label>> by_id;        // answers met in the shown tree
  std::unordered_map<std::string, std::optional<uint64_t>> sizes;  // picks on disk; nothing: gone
  std::set<std::string> sizes_asked;  // picks asked since the last new tree
  std::set<std::string> gone_asked;   // largest files asked, answer not back yet
  uint64_t tickets = 0;               // the last ticket handed to a label question

  // A new tree is shown: its ids name other folders, and sizes on disk are
  // worth asking again.
  void new_tree();
  // Labels of `rel` and of everything below it are looked at again; ""
  // stands for the whole tree. An answer already on its way is dropped.
  void forget_labels(std::string_view rel);
  // The next answer about pick `rel` is asked afresh.
  void forget_size(const std::string& rel);
};

}  // namespace tallmap
