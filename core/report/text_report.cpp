// The text report: the root's line, then one line per direct child folder
// and one "[files]" line for the root's own files, largest first with ties
// by name. Every name goes through append_printable, since names are
// arbitrary bytes and this text goes straight to a terminal.
#include "core/report/text_report.h"

#include <algorithm>

#include "core/report/format.h"
#include "core/sys/utf8.h"

namespace tallmap {

namespace {

// One line below the root's.
struct Row {
  std::string_view sort_name;  // the child's name, or "[files]"
  uint64_t size = 0;           // the child's total, or the root's own bytes
  FolderId folder = 0;         // the child folder
  bool files = false;          // the "[files]" row rather than a child folder
};

constexpr std::string_view FILES_LABEL = "[files]";

uint64_t denied_count(const ReportView& view) {
  uint64_t n = 0;
  for (FolderId id = 0; id < view.folders.size(); id++) {
    uint8_t flags = view.folders[id].flags;
    if ((flags & DENIED) && !(flags & GONE)) n++;
  }
  return n;
}

void append_label(std::string& out, const ReportView& view, const Row& row) {
  if (row.files) {
    out += FILES_LABEL;
    return;
  }
  const Folder& f = view.folders[row.folder];
  append_printable(out, row.sort_name);
  out += '/';
  // error_text has an answer exactly for DENIED records.
  if (std::optional<std::string> denied = error_text(f)) {
    out += " (denied: ";
    out += *denied;
    out += ')';
  } else if (f.flags & OTHER_DEVICE) {
    out += " (other device)";
  } else if (view.index->derived_flags[row.folder] & PARTIAL) {
    out += " (partial)";
  }
}

std::vector<Row> collect_rows(const ReportView& view) {
  const TreeIndex& index = *view.index;
  std::vector<Row> rows;
  for (uint32_t i = index.child_offsets[0]; i < index.child_offsets[1]; i++) {
    FolderId c = index.children[i];
    rows.push_back(Row{.sort_name = view_name(view, c), .size = index.totals[c], .folder = c});
  }
  if (view.folders[0].own != 0)
    rows.push_back(Row{.sort_name = FILES_LABEL, .size = view.folders[0].own, .files = true});
  // Stable: a child folder named "[files]" of the same size stays first.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.size != b.size) return a.size > b.size;
    return a.sort_name < b.sort_name;
  });
  return rows;
}

}  // namespace

std::string text_report(const ReportView& view, bool si, std::optional<uint32_t> top) {
  std::string out;
  append_size_column(out, si, view.index->totals[0]);
  out += "  ";
  append_printable(out, view.root_name);
  if (uint64_t denied = denied_count(view); denied != 0)
    out += "  (partial: " + std::to_string(denied) + " denied)";
  if (view.stopped) out += "  (incomplete: scan stopped)";
  out += '\n';

  for (const Row& row : collect_rows(view)) {
    append_size_column(out, si, row.size);
    out += "  ";
    append_label(out, view, row);
    out += '\n';
  }

  if (top) {
    out += "\nlargest files:\n";
    for (const SizedName& f : view_largest_files(view, *top)) {
      append_size_column(out, si, f.size);
      out += "  ";
      append_printable(out, f.name);
      out += '\n';
    }
  }
  return out;
}

std::string text_report(const Tree& tree, bool si, std::optional<uint32_t> top) {
  return text_report(report_view(tree), si, top);
}

}  // namespace tallmap
