// The column view and its header and bottom lines. Only visible rows are
// formatted; labels are looked up for visible rows only, since a label may
// look at the disk.
#include "app/browse/columns.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "app/browse/hints.h"
#include "app/browse/layout.h"
#include "app/browse/overlays.h"
#include "core/report/format.h"

namespace tallmap {

namespace {

std::optional<uint8_t> tier_of(const std::optional<Label>& l) {
  if (!l) return std::nullopt;
  return uint8_t(l->tier);
}

// Folder 0 is the root, so totals[0] is the whole tree's size; an empty totals vector yields 0.
// unreadable() is filled once per tree and reused after that.
HeaderFacts header_facts(Browser& b) {
  HeaderFacts h;
  h.source = b.source;
  if (b.tree) {
    const TreeIndex& ix = b.tree->index();
    h.total = ix.totals.empty() ? 0 : ix.totals[0];
    h.folders = b.tree->folder_count();
    h.stopped = b.tree->stopped();
    h.unreadable = b.unreadable().size();
  }
  h.saved_at = b.saved_at;
  h.scanning = b.scan.scanning;
  h.disk_used = b.disk_used;
  h.progress = b.scan.progress;
  h.scan_started = b.scan.scan_started;
  if (b.scan.missed) h.missed = HeaderFacts::Missed{b.scan.missed->at, b.scan.missed->root_moved};
  if (b.scan.baseline) {
    // The first field says whether the baseline has no totals; in that case its root total is
    // given as 0.
    h.baseline = HeaderFacts::Baseline{
        b.scan.baseline->totals.empty(),
        b.scan.baseline->totals.empty() ? 0 : b.scan.baseline->totals[0], b.scan.baseline->taken};
  }
  h.live = b.scan.live != nullptr;
  // Follow-all is reported only while a live scan exists.
  h.follows_all = b.scan.live && b.scan.live->follows_all();
  h.ready_at = b.scan.ready_at;
  h.by_change = b.view.by_change;
  h.rescanning = b.scan.rescanning;
  return h;
}

// Drawing runs from `first` until the list or the slot's height ends. `mark` is an index into the
// whole list, not a screen row: with first = 10 and mark = 12, the third line, y = 2, gets the
// mark style. The share column depends on the whole area being at least 50 wide, not on the slot's
// width.
void draw_rows(Browser& b, term::Frame& f, const ColumnSlot& slot, FolderId folder,
               const std::vector<Row>& list, size_t first, std::optional<size_t> mark,
               term::Style mark_style, bool change_column, const Theme& theme) {
  const uint64_t total = size(*b.tree, folder);
  const bool share = b.view.area.width >= 50;
  for (size_t i = first, y = 0; i < list.size() && y < slot.height; i++, y++) {
    term::Line line = row_line(b, folder, list[i], total, slot.width, change_column, share, theme);
    f.put_line(slot.x, uint16_t(slot.y + y), line, slot.width);
    if (mark && *mark == i)
      f.patch_style({slot.x, uint16_t(slot.y + y), slot.width, 1}, mark_style);
  }
}

void draw_columns(Browser& b, term::Frame& f, const Theme& theme) {
  if (!b.tree) return;
  std::vector<ColumnSlot> slots = column_layout(b.view.area, b.view.path_ids.size());
  for (const ColumnSlot& slot : slots) {
    if (slot.kind == ColumnKind::Current) {
      // An empty column under a filter names the filter, so it is not taken for an empty folder.
      if (b.view.rows.empty() && !b.view.filter.empty()) {
        f.put(slot.x, slot.y, fmt::format("no matches for '{}'", b.view.filter), {}, slot.width);
        continue;
      }
      if (b.view.rows.empty()) {
        // Said in words, so an empty column is never mistaken for one
        // still drawing; the row is not one of the rows, so nothing selects it.
        std::string_view what = b.files_listed(b.current()) ? "(empty folder)" : "(listing files…)";
        f.put(slot.x, slot.y, what, theme[Theme::DIM], slot.width);
        continue;
      }
      bool change_column = std::any_of(b.view.rows.begin(), b.view.rows.end(),
                                       [](const Row& r) { return r.change != 0; });
      // The offset is written back, so later clicks and wheel steps work from the rows drawn here.
      b.view.offset = b.current_first_row(slot.height);
      std::optional<size_t> mark;
      if (!b.view.rows.empty()) mark = b.view.cursor;
      draw_rows(b, f, slot, b.current(), b.view.rows, b.view.offset, mark, theme[Theme::SELECTED],
                change_column, theme);
    } else if (slot.kind == ColumnKind::Preview) {
      const Row* s = b.selected();
      // A selected file has nothing to preview, so that slot stays blank.
      if (!s || !s->folder) continue;
      FolderId folder = s->index;
      const std::vector<Row>& list = b.rows_of(folder);
      // The preview has no cursor, so its offset is only clamped to the list and then stored back.
      b.view.preview_offset =
          first_row(b.view.preview_offset, std::nullopt, list.size(), slot.height);
      draw_rows(b, f, slot, folder, list, b.view.preview_offset, std::nullopt, {}, false, theme);
    } else {
      // Slots deeper than the path, above the root, stay blank. Each ancestor marks the row
      // leading to the current folder.
      if (slot.level >= b.view.path_ids.size()) continue;
      FolderId folder = b.view.path_ids[b.view.path_ids.size() - 1 - slot.level];
      size_t first = b.ancestor_first_row(slot.level, slot.height);
      draw_rows(b, f, slot, folder, b.rows_of(folder), first, b.path_row(slot.level),
                theme[Theme::PATH_ROW], false, theme);
    }
  }
}

// The caller must ensure a row is selected; draw_browser checks this before calling. Label, own
// size, errors, device and unreadable counts apply to folders only.
term::Line selected_line(Browser& b, size_t width, const Theme& theme) {
  const Row& r = *b.selected();
  ItemFacts it;
  it.folder = r.folder;
  it.size = r.size;
  std::optional<uint8_t> tier;
  if (r.folder) {
    const std::optional<Label>& l = b.label_of(r.index);
    tier = tier_of(l);
    if (l) it.label = ItemFacts::Label{std::string(l->text), std::string(l->why), uint8_t(l->tier)};
    it.own = own(*b.tree, r.index);
    it.denied = error(*b.tree, r.index);
    it.other_device = other_device(*b.tree, r.index);
    it.unreadable_below = b.unreadable_below(r.index);
  }
  it.name = name_span(b.row_name(b.current(), r), r.folder, tier, theme);
  return item_line(it, width, b.options.si, theme);
}

// One draw function per overlay alternative: what the column area shows.
void draw_in(Browser& b, ColumnsMode&, term::Frame& f, WallClock::time_point, const Theme& theme) {
  draw_columns(b, f, theme);
}
// The panel is drawn after the columns, so it covers them.
void draw_in(Browser& b, InfoPanel&, term::Frame& f, WallClock::time_point now,
             const Theme& theme) {
  draw_columns(b, f, theme);
  draw_info(b, f, now, theme);
}
void draw_in(Browser& b, PicksList& list, term::Frame& f, WallClock::time_point,
             const Theme& theme) {
  draw_picks(b, list, f, theme);
}
void draw_in(Browser& b, UnreadableList& list, term::Frame& f, WallClock::time_point,
             const Theme& theme) {
  draw_unreadable(b, list, f, theme);
}
void draw_in(Browser& b, LargestList& list, term::Frame& f, WallClock::time_point,
             const Theme& theme) {
  draw_largest(b, list, f, theme);
}

// The hints each alternative asks for.
HintMode hint_mode(const Browser& b, const ColumnsMode& m) {
  // Typing takes precedence; otherwise the hints depend on whether a filter is set.
  if (m.typing) return HintMode::Typing;
  return b.view.filter.empty() ? HintMode::Columns : HintMode::Filtered;
}
HintMode hint_mode(const Browser&, const InfoPanel&) { return HintMode::Info; }
HintMode hint_mode(const Browser&, const PicksList&) { return HintMode::Picks; }
HintMode hint_mode(const Browser&, const UnreadableList&) { return HintMode::Unreadable; }
HintMode hint_mode(const Browser&, const LargestList&) { return HintMode::Largest; }

}  // namespace

// The line is built in this order: size column, partial marker, an optional 11-wide change column,
// the share, the name, and the denied, device and pick notes. The name gets whatever width the
// rest leaves, or 0 when nothing is left, and is shortened in the middle.
term::Line row_line(Browser& b, FolderId folder, const Row& row, uint64_t folder_total,
                    size_t width, bool change_column, bool share, const Theme& theme) {
  const bool si = b.options.si;
  term::Line line;
  SizeCell cell = size_class(si, row.size);
  const term::Style size_style = theme.size_class(cell.size_class);
  line.push_back({cell.column, size_style});
  bool marker = row.folder && partial(*b.tree, row.index);
  line.push_back({marker ? "+" : " ", theme[Theme::DIM]});
  if (change_column) {
    std::string text;
    term::Style st;
    if (row.change > 0) {
      text = "+" + format_size(si, uint64_t(row.change));
      st = theme[Theme::GROWN];
    } else if (row.change < 0) {
      // Subtracting in unsigned arithmetic gives the magnitude without negating an int64_t, so
      // even the most negative value does not overflow. For example, -2048 becomes 2048.
      text = "-" + format_size(si, uint64_t(0) - uint64_t(row.change));
      st = theme[Theme::SHRUNK];
    }
    line.push_back({fmt::format("{:>11}", text), st});
    line.push_back({" ", {}});
  }
  if (share) line.push_back({format_share(row.size, folder_total) + " ", size_style});
  std::optional<uint8_t> tier;
  term::Line tail;
  if (row.folder) {
    tier = tier_of(b.label_of(row.index));
    if (auto err = error(*b.tree, row.index))
      tail.push_back({fmt::format(" (denied: {})", *err), theme[Theme::DENIED]});
    if (other_device(*b.tree, row.index)) tail.push_back({" (other device)", theme[Theme::DIM]});
  }
  std::string rel = b.relative(folder, row);
  // A row is marked as picked when its root-relative path is equal to one of the picks.
  if (std::find(b.picks.begin(), b.picks.end(), rel) != b.picks.end())
    tail.push_back({" *", theme[Theme::PICKED]});
  term::Span name = name_span(b.row_name(folder, row), row.folder, tier, theme);
  size_t used = term::line_width(line) + term::line_width(tail);
  size_t room = width > used ? width - used : 0;
  for (term::Span& s : truncate_middle(name.text, room, name.style, theme))
    line.push_back(std::move(s));
  for (term::Span& s : tail) line.push_back(std::move(s));
  return line;
}

// Row 0 holds the header and the last row holds the status or the hints. A second bottom row, the
// selected item's line, is used only when a row is selected and no list overlay is shown. For
// example, h = 24 with the item line leaves an area of 21 rows starting at row 1. view.area is
// stored here, and the key and mouse handlers use it for heights and hit tests.
void draw_browser(Browser& b, term::Frame& f, WallClock::time_point now) {
  const Theme& theme = Theme::pick(b.options.colour);
  const uint16_t w = f.width(), h = f.height();
  if (h == 0 || w == 0) return;
  // The folder shown, which while a scan runs may lie above the trail.
  std::vector<std::string> shown(b.view.trail.begin(),
                                 b.view.trail.begin() + (b.view.path_ids.size() - 1));
  f.put_line(0, 0,
             header_line(place_text(b.root_label, shown),
                         header_items(header_facts(b), now, b.options.si, theme), w, theme),
             w);
  const bool list = std::holds_alternative<PicksList>(b.view.overlay) ||
                    std::holds_alternative<UnreadableList>(b.view.overlay) ||
                    std::holds_alternative<LargestList>(b.view.overlay);
  const bool item = b.tree && b.selected() != nullptr && !list;
  const uint16_t bottom = item ? 2 : 1;
  const uint16_t area_h = h > 1 + bottom ? uint16_t(h - 1 - bottom) : 0;
  b.view.area = {0, 1, w, area_h};
  std::visit([&](auto& mode) { draw_in(b, mode, f, now, theme); }, b.view.overlay);
  // The item line goes just above the last row, and only when the screen has room for the header,
  // that line and the bottom row.
  if (item && h >= 3) f.put_line(0, uint16_t(h - 2), selected_line(b, w, theme), w);
  // A status message replaces the hints until the next key or handled mouse event clears it.
  if (b.status) {
    f.put(0, uint16_t(h - 1), one_row(*b.status), {}, w);
  } else {
    HintMode mode = std::visit([&](const auto& m) { return hint_mode(b, m); }, b.view.overlay);
    f.put_line(0, uint16_t(h - 1), hint_line(theme, hint_text(mode, b.view.filter, w)), w);
  }
}

}  // namespace tallmap
