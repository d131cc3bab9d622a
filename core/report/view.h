// Report layer: the read-only view every report reads, made from a Tree or
// from a saved scan read in place, so that both print the same bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/saved/scan_file.h"
#include "core/tree/folder_table.h"
#include "core/tree/queries.h"
#include "core/tree/tree.h"

namespace tallmap {

// Name bytes by NameId, from either of the two places names live.
struct NameTable {
  // A live NameStore, or, when null, the saved layout: all names but the
  // root's concatenated in `bytes`, name k (k >= 1) ending at ends[k] and
  // starting at ends[k - 1].
  const NameStore* store = nullptr;
  std::string_view bytes;          // the saved layout's names, when store is null
  std::span<const uint32_t> ends;  // the saved layout's name ends, when store is null

  // Never asked for NameId 0: the root's name is ReportView::root_name.
  std::string_view get(NameId id) const {
    if (store) return store->get(id);
    if (id == 0) return {};
    return bytes.substr(ends[id - 1], ends[id] - ends[id - 1]);
  }
};

// Everything a report reads. The views must outlive the report call. A
// saved scan's view reads its image in place; the image has passed the
// saved-scan checks, so every parent, NameId and folder id in it is in
// range.
struct ReportView {
  std::string_view root_name;         // the root as typed; also begins every file path
  FolderTable folders;                // the folder records, where they lie
  const TreeIndex* index = nullptr;   // totals and children, owned by the source
  NameTable names;                    // folder names by NameId
  std::vector<FileAt> largest_files;  // the largest files, names where they lie
  bool stopped = false;               // the scan was stopped before the end
};

// A view of `tree` (deriving its index if needed); valid while `tree` lives.
ReportView report_view(const Tree& tree);
// A view of `scan` read in place, its root shown as typed (deriving its
// index if needed); valid while `scan` lives.
ReportView report_view(const SavedScan& scan);

// Helpers shared by the report writers.

// Raw name bytes of a folder; the root's is root_name.
std::string_view view_name(const ReportView& view, FolderId id);
// root_name, then each name down to `id`, one '/' between, never doubled.
std::string view_path(const ReportView& view, FolderId id);
// Children by total size descending, equal sizes by name bytes ascending.
std::vector<FolderId> view_children_by_size(const ReportView& view, FolderId id);
// At most n (path, size), largest first, equal sizes by full path bytes;
// paths are bounded as largest_files bounds them.
std::vector<SizedName> view_largest_files(const ReportView& view, size_t n);

}  // namespace tallmap
