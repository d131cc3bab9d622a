// Report views: a Tree's records and names as they are in memory, or a
// saved scan's as they lie in its image.
#include "core/report/view.h"

#include <bit>

#include "core/sys/text.h"

namespace tallmap {

ReportView report_view(const Tree& tree) {
  ReportView view;
  view.root_name = tree.name_bytes(0);
  view.folders = FolderTable(tree.folders());
  view.index = &tree.index();
  view.names.store = tree.names().get();
  view.largest_files.reserve(tree.largest_files().size());
  for (const LargeFile& f : tree.largest_files()) view.largest_files.push_back(file_at(f));
  view.stopped = tree.stopped();
  return view;
}

ReportView report_view(const SavedScan& scan) {
  static_assert(std::endian::native == std::endian::little,
                "name_ends is read in place as host integers");
  ReportView view;
  view.root_name = scan.root().typed;
  view.folders = scan.folder_table();
  view.index = &scan.index();
  // The image starts aligned to 8 and the check put name_ends at a
  // multiple of 4, so the array can be used where it lies.
  std::span<const uint8_t> ends = scan.name_ends_bytes();
  view.names = NameTable{.store = nullptr,
                         .bytes = scan.names_bytes(),
                         .ends = {reinterpret_cast<const uint32_t*>(ends.data()), ends.size() / 4}};
  view.largest_files.reserve(scan.largest_file_count());
  for (uint32_t i = 0; i < scan.largest_file_count(); i++)
    view.largest_files.push_back(scan.largest_file(i));
  view.stopped = scan.stopped();
  return view;
}

std::string_view view_name(const ReportView& view, FolderId id) {
  if (id == 0) return view.root_name;
  return view.names.get(view.folders[id].name);
}

std::string view_path(const ReportView& view, FolderId id) {
  return folder_path(view.folders, view.root_name, id,
                     [&](FolderId f) { return view_name(view, f); });
}

std::vector<FolderId> view_children_by_size(const ReportView& view, FolderId id) {
  const TreeIndex& index = *view.index;
  std::vector<FolderId> kids(index.children.begin() + index.child_offsets[id],
                             index.children.begin() + index.child_offsets[id + 1]);
  sort_by_size(kids, index.totals, [&](FolderId f) { return view_name(view, f); });
  return kids;
}

std::vector<SizedName> view_largest_files(const ReportView& view, size_t n) {
  if (n == 0) return {};
  return largest_paths(
      std::span<const FileAt>(view.largest_files), view.folders, view.root_name,
      [&](FolderId f) { return view_name(view, f); }, n);
}

}  // namespace tallmap
