// The browser's questions to the disk, posted to its helper thread, and
// the answers taken in on the UI thread.
#include "app/browse/probes.h"

#include "app/browse/browser.h"

namespace tallmap {

namespace {

// "rel" itself or a path below it; every path for "".
bool at_or_below(std::string_view path, std::string_view rel) {
  if (rel.empty() || path == rel) return true;
  return path.size() > rel.size() && path.starts_with(rel) && path[rel.size()] == '/';
}

}  // namespace

void ProbeCache::new_tree() {
  by_id.clear();
  sizes_asked.clear();
}

void ProbeCache::forget_labels(std::string_view rel) {
  std::erase_if(labels, [&](const auto& kv) { return at_or_below(kv.first, rel); });
  std::erase_if(labels_asked, [&](const auto& kv) { return at_or_below(kv.first, rel); });
  by_id.clear();
}

void ProbeCache::forget_size(const std::string& rel) {
  sizes.erase(rel);
  sizes_asked.erase(rel);
}

const std::optional<Label>& Browser::label_of(FolderId id) {
  static const std::optional<Label> not_yet;
  if (!tree) return not_yet;
  if (auto met = probed_.by_id.find(id); met != probed_.by_id.end()) return met->second;
  std::string rel = tree->relative_path_bytes(id);
  if (auto known = probed_.labels.find(rel); known != probed_.labels.end())
    return probed_.by_id.emplace(id, known->second).first->second;
  if (!probed_.labels_asked.contains(rel)) {
    // The ticket tells this answer from one asked before a rescan dropped
    // the question: only the latest question's answer is kept.
    const uint64_t ticket = ++probed_.tickets;
    probed_.labels_asked.emplace(rel, ticket);
    worker_->post([probe = probe_, t = tree, id, rel, ticket]() -> Finish {
      std::optional<Label> found = probe->label(*t, id);
      return [rel, ticket, found](Browser& b) {
        auto asked = b.probed_.labels_asked.find(rel);
        if (asked == b.probed_.labels_asked.end() || asked->second != ticket) return;
        b.probed_.labels_asked.erase(asked);
        b.probed_.labels[rel] = found;
      };
    });
  }
  return not_yet;
}

DiskSize Browser::disk_size_of(const std::string& rel) {
  if (probed_.sizes_asked.insert(rel).second) {
    worker_->post([probe = probe_, rel, full = under_root(rel)]() -> Finish {
      std::optional<uint64_t> bytes = probe->entry_size(full);
      return [rel, bytes](Browser& b) { b.probed_.sizes[rel] = bytes; };
    });
  }
  auto known = probed_.sizes.find(rel);
  if (known == probed_.sizes.end()) return {};
  return DiskSize{.known = true, .bytes = known->second};
}

void Browser::look_for_gone(const LargestList& list, const std::string& rel) {
  if (list.gone.contains(rel) || !probed_.gone_asked.insert(rel).second) return;
  worker_->post([probe = probe_, rel, full = under_root(rel)]() -> Finish {
    const bool present = probe->entry_size(full).has_value();
    return [rel, present](Browser& b) {
      b.probed_.gone_asked.erase(rel);
      // A list closed meanwhile forgot what it knew; the answer goes with it.
      if (auto* open = std::get_if<LargestList>(&b.view.overlay)) open->gone[rel] = !present;
    };
  });
}

}  // namespace tallmap
