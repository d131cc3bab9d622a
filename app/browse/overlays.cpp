// The info panel and the three lists. A pick or a large file that is no
// longer in the tree is looked up on disk without following links, on the
// browser's helper thread; only the entries on screen are asked for, and
// each shows as it was last answered until the answer comes.
#include "app/browse/overlays.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/browse/header.h"
#include "app/browse/layout.h"
#include "app/term/text.h"
#include "core/report/format.h"

namespace tallmap {

namespace {

// One folder gets the singular wording; any other count is formatted with format_count.
std::string unreadable_text(uint64_t n) {
  if (n == 1) return "1 folder below unreadable";
  return fmt::format("{} folders below unreadable", format_count(n));
}

// Filling with the default style blanks the cells so the columns underneath do not show through
// the panel.
void clear_area(term::Frame& f, term::Rect r) { f.fill(r, {}); }

}  // namespace

// Looking the path up from folder 0 of the tree costs no disk look. Only a path that no longer
// leads to a folder goes to disk_size_of, which posts a question and returns the last answer.
DiskSize pick_size(Browser& b, const std::string& rel) {
  if (b.tree) {
    if (std::optional<FolderId> at = find_below(*b.tree, 0, rel))
      return DiskSize{.known = true, .bytes = size(*b.tree, *at)};
  }
  return b.disk_size_of(rel);
}

// Returns nothing when no row is selected or no tree exists. The order is size, then for folders
// the folder count, any unreadable and partial lines and the label, then the change when a
// baseline exists.
std::vector<InfoField> info_fields(Browser& b, WallClock::time_point now, const Theme& theme) {
  std::vector<InfoField> out;
  const Row* r = b.selected();
  if (!r || !b.tree) return out;
  const bool si = b.options.si;
  std::string size_text = format_size(si, r->size);
  if (r->folder) size_text += fmt::format(" (own {})", format_size(si, own(*b.tree, r->index)));
  out.push_back({"size", size_text, {}});
  if (r->folder) {
    const TreeIndex& ix = b.tree->index();
    // Living descendants: every living folder whose chain reaches r.
    uint64_t below = 0;
    // Counts descendants without recursion, starting from the children, so the row itself is not
    // counted. The children of each popped folder sit at index.children[child_offsets[id] ..
    // child_offsets[id + 1]).
    std::vector<FolderId> stack(children(*b.tree, r->index).begin(),
                                children(*b.tree, r->index).end());
    while (!stack.empty()) {
      FolderId id = stack.back();
      stack.pop_back();
      below++;
      for (uint32_t k = ix.child_offsets[id]; k < ix.child_offsets[id + 1]; k++)
        stack.push_back(ix.children[k]);
    }
    out.push_back({"folders", fmt::format("{} below", format_count(below)), {}});
    if (auto err = error(*b.tree, r->index)) out.push_back({"unreadable", *err, {}});
    // A count of zero adds no line.
    if (uint64_t n = b.unreadable_below(r->index))
      out.push_back({"partial", unreadable_text(n), {}});
    // Until the helper thread answers, label_of returns nothing, so the label line appears on a
    // later draw.
    if (const auto& l = b.label_of(r->index))
      out.push_back(
          {"label", fmt::format("{}: {}", l->text, l->why), theme.tier(uint8_t(l->tier))});
  }
  if (b.scan.baseline) {
    std::string change = "none";
    if (r->change > 0) change = "+" + format_size(si, uint64_t(r->change));
    // Taking the magnitude in unsigned arithmetic works even for the most negative change.
    if (r->change < 0) change = "-" + format_size(si, uint64_t(0) - uint64_t(r->change));
    out.push_back(
        {"change",
         fmt::format("{} since opened {} ago", change, age_text(b.scan.baseline->taken, now)),
         {}});
  }
  return out;
}

void draw_info(Browser& b, term::Frame& f, WallClock::time_point now, const Theme& theme) {
  const Row* r = b.selected();
  if (!r) return;
  std::vector<InfoField> fields = info_fields(b, now, theme);
  const term::Rect a = b.view.area;
  // Leaves a 4-cell margin and caps the width at 72. For example, an area 100 wide gives 72 and an
  // area 50 wide gives 46. Below 4 cells nothing is drawn.
  const uint16_t width = a.width < 4 ? 0 : std::min<uint16_t>(uint16_t(a.width - 4), 72);
  // The height is one title row plus one row per field plus one more, clipped to the area.
  const uint16_t height = std::min<uint16_t>(a.height, uint16_t(fields.size() + 2));
  if (width == 0 || height == 0) return;
  // For example, a panel 72 wide in an area 100 wide at x 0 starts at x 14.
  const uint16_t x = uint16_t(a.x + (a.width - width) / 2),
                 y = uint16_t(a.y + (a.height - height) / 2);
  clear_area(f, {x, y, width, height});
  // A path wider than the panel loses its middle, so its item's name stays.
  term::Line title = truncate_middle(b.absolute(*r), width > 2 ? width - 2 : 0, {}, theme);
  // The title's width plus its two surrounding spaces. The remaining d cells become dashes, with
  // the left side taking d / 2 and the right side the rest. For example, width 72 and a title 30
  // wide give 20 and 20; an odd dash goes to the right.
  size_t tw = term::line_width(title) + 2;
  size_t d = width > tw ? width - tw : 0;
  term::Line top{{std::string(d / 2, '-'), theme[Theme::DIM]}, {" ", {}}};
  for (term::Span& s : title) top.push_back(std::move(s));
  top.push_back({" ", {}});
  top.push_back({std::string(d - d / 2, '-'), theme[Theme::DIM]});
  f.put_line(x, y, top, width);
  // Rows below the title only; fields that do not fit the height are dropped.
  for (size_t i = 0; i < fields.size() && i + 1 < height; i++) {
    term::Line line{{fmt::format("{:<11}", fields[i].name), theme[Theme::DIM]},
                    {fields[i].value, fields[i].style}};
    f.put_line(x, uint16_t(y + 1 + i), line, width);
  }
}

// Every pick is sized, not just the visible ones, because the heading sums them all; each
// pick_size may post a disk question.
void draw_picks(Browser& b, PicksList& list, term::Frame& f, const Theme& theme) {
  const term::Rect a = b.view.area;
  if (a.height == 0) return;
  std::vector<DiskSize> sizes;
  sizes.reserve(b.picks.size());
  uint64_t sum = 0;
  for (const std::string& p : b.picks) {
    const DiskSize& size = sizes.emplace_back(pick_size(b, p));
    // Unknown and gone picks add nothing to the sum.
    if (size.bytes) sum += *size.bytes;
  }
  std::string heading = b.picks.empty() ? "nothing picked: space picks the item at the cursor"
                                        : fmt::format("{} picked, {} in all:", b.picks.size(),
                                                      format_size(b.options.si, sum));
  f.put(a.x, a.y, heading, {}, a.width);
  // The first row holds the heading, so the list gets the rest.
  const size_t rows = a.height > 1 ? a.height - 1 : 0;
  if (rows == 0) return;
  // Keeps the cursor in view and the offset within the list.
  list.offset = first_row(list.offset, list.cursor, b.picks.size(), rows);
  for (size_t i = list.offset, y = 1; i < b.picks.size() && y <= rows; i++, y++) {
    term::Line line;
    if (const std::optional<uint64_t>& bytes = sizes[i].bytes) {
      SizeCell c = size_class(b.options.si, *bytes);
      line.push_back({c.column, theme.size_class(c.size_class)});
    } else {
      // Not answered yet: no size to show, and none counted in the sum.
      line.push_back({sizes[i].known ? "      gone" : "         …", {}});
    }
    line.push_back({"  " + b.picks[i], {}});
    f.put_line(a.x, uint16_t(a.y + y), line, a.width);
    // The highlight is laid over the drawn row, replacing its styles across the full width.
    if (i == list.cursor)
      f.patch_style({a.x, uint16_t(a.y + y), a.width, 1}, theme[Theme::SELECTED]);
  }
}

void draw_unreadable(Browser& b, UnreadableList& shown, term::Frame& f, const Theme& theme) {
  const term::Rect a = b.view.area;
  if (a.height == 0) return;
  const auto& list = b.unreadable();
  std::string heading =
      list.empty() ? "every directory could be read"
      : list.size() == 1
          ? "1 directory could not be read, so its contents are not counted:"
          : fmt::format("{} directories could not be read, so their contents are not counted:",
                        list.size());
  f.put(a.x, a.y, heading, {}, a.width);
  const size_t rows = a.height > 1 ? a.height - 1 : 0;
  // This list has no cursor, so only the kept offset is clamped.
  shown.offset = first_row(shown.offset, std::nullopt, list.size(), rows);
  for (size_t i = shown.offset, y = 1; i < list.size() && y <= rows; i++, y++) {
    const auto& [rel, why] = list[i];
    // EACCES is replaced by a hint; any other reason is shown as recorded.
    std::string reason = why == "EACCES" ? "permission denied (try sudo)" : why;
    term::Line line{{fmt::format("{}  ", b.under_root(rel)), {}}, {reason, theme[Theme::DENIED]}};
    f.put_line(a.x, uint16_t(a.y + y), line, a.width);
  }
}

void draw_largest(Browser& b, LargestList& list, term::Frame& f, const Theme& theme) {
  const term::Rect a = b.view.area;
  if (a.height == 0) return;
  // With a snapshot as the source and no largest files yet, only this notice is drawn.
  if (b.cache.largest.empty() && b.source == SourceKind::Snapshot) {
    f.put(a.x, a.y, "scanning...", {}, a.width);
    return;
  }
  std::vector<size_t> shown = b.largest_shown(list);
  // Entries found gone leave the shown list, so the cursor is pulled back onto its new last entry.
  if (!shown.empty()) list.cursor = std::min(list.cursor, shown.size() - 1);
  list.offset = first_row(list.offset, list.cursor, shown.size(), a.height);
  // The entries on screen are asked about; each one found gone leaves the
  // list when its answer comes, and the entry that moves up is asked next.
  for (size_t i = list.offset; i < shown.size() && i < list.offset + a.height; i++)
    b.look_for_gone(list, b.cache.largest[shown[i]].name);
  // Draws from the top row; this list has no heading.
  for (size_t i = list.offset, y = 0; i < shown.size() && y < a.height; i++, y++) {
    const SizedName& e = b.cache.largest[shown[i]];
    SizeCell c = size_class(b.options.si, e.size);
    term::Line line{{c.column, theme.size_class(c.size_class)}, {"  " + e.name, {}}};
    f.put_line(a.x, uint16_t(a.y + y), line, a.width);
    if (i == list.cursor)
      f.patch_style({a.x, uint16_t(a.y + y), a.width, 1}, theme[Theme::SELECTED]);
  }
}

}  // namespace tallmap
