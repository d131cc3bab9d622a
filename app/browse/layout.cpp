// Column layout and name fitting.
#include "app/browse/layout.h"

#include <algorithm>

#include "app/term/text.h"

namespace tallmap {

// There are three layouts: up to 59 cells, the current column alone; below 100 cells or at depth
// at most 1, current plus preview; otherwise a parent, current and preview, plus more ancestors
// while room is left.
std::vector<ColumnSlot> column_layout(term::Rect area, size_t depth) {
  const unsigned w = area.width;
  struct Column {
    ColumnKind kind;
    uint16_t level;
    unsigned width;
  };
  std::vector<Column> cols;
  if (w <= 59) {
    cols.push_back({ColumnKind::Current, 0, w});
  } else if (w < 100 || depth <= 1) {
    // At w = 80, (480 - 2) / 10 gives a current column of 47 cells unless CURRENT_MAX is smaller.
    // The preview takes the rest minus a one-cell gap, up to PREVIEW_MAX.
    unsigned current = std::min((6 * w - 2) / 10, unsigned(CURRENT_MAX));
    cols.push_back({ColumnKind::Current, 0, current});
    cols.push_back({ColumnKind::Preview, 0, std::min(w - current - 1, unsigned(PREVIEW_MAX))});
  } else {
    unsigned parent = std::min(w / 5, unsigned(ANCESTOR_WIDTH));
    unsigned current = std::min((5 * w - 5) / 10, unsigned(CURRENT_MAX));
    unsigned preview = std::min(w - parent - current - 2, unsigned(PREVIEW_MAX));
    cols.push_back({ColumnKind::Ancestor, 1, parent});
    cols.push_back({ColumnKind::Current, 0, current});
    cols.push_back({ColumnKind::Preview, 0, preview});
    long left = long(w) - long(parent + current + preview) - 2;
    size_t ancestors = 1;
    // Each extra ancestor needs more than 30 spare cells and costs ANCESTOR_WIDTH plus a gap. It
    // goes in front with the next level up, and there are never more ancestors than depth - 1.
    while (left > 30 && ancestors < depth - 1) {
      ancestors++;
      cols.insert(cols.begin(), {ColumnKind::Ancestor, uint16_t(ancestors), ANCESTOR_WIDTH});
      left -= ANCESTOR_WIDTH + 1;
    }
  }
  std::vector<ColumnSlot> slots;
  unsigned x = area.x;
  for (const Column& c : cols) {
    slots.push_back({c.kind, c.level, uint16_t(x), area.y, uint16_t(c.width), area.height});
    // Neighbouring columns are one cell apart; those gaps belong to no slot, so slot_at returns
    // nullopt there.
    x += c.width + 1;
  }
  return slots;
}

std::optional<size_t> slot_at(const std::vector<ColumnSlot>& slots, uint16_t column, uint16_t row) {
  for (size_t i = 0; i < slots.size(); i++) {
    const ColumnSlot& s = slots[i];
    if (term::Rect{s.x, s.y, s.width, s.height}.contains(column, row)) return i;
  }
  return std::nullopt;
}

term::Line truncate_middle(std::string_view text, size_t width, term::Style style,
                           const Theme& theme) {
  if (term::text_width(text) <= width) return {{std::string(text), style}};
  if (width == 0) return {};
  struct Char {
    size_t at, len;
    size_t width;
  };
  std::vector<Char> chars;
  for (size_t i = 0; i < text.size();) {
    term::Decoded d = term::decode_at(text, i);
    chars.push_back({i, d.len, size_t(term::char_width(d.code))});
    i += d.len;
  }
  // One cell is kept for the ellipsis, and the head takes any odd cell: width 10 gives a head of 5
  // cells and a tail of 4.
  const size_t tail_budget = (width - 1) / 2;
  const size_t head_budget = width - 1 - tail_budget;
  size_t head = 0, head_width = 0;  // characters and cells of the head
  while (head < chars.size() && head_width + chars[head].width <= head_budget) {
    head_width += chars[head].width;
    head++;
  }
  // Cells the head could not use, because its next character was too wide, go to the tail. The
  // tail > head test below keeps the two from overlapping.
  const size_t tail_room = tail_budget + (head_budget - head_width);
  size_t tail = chars.size(), tail_width = 0;  // first character and cells of the tail
  while (tail > head && tail_width + chars[tail - 1].width <= tail_room) {
    tail_width += chars[tail - 1].width;
    tail--;
  }
  term::Line line;
  size_t head_end = head < chars.size() ? chars[head].at : text.size();
  if (head_end > 0) line.push_back({std::string(text.substr(0, head_end)), style});
  line.push_back({"…", theme[Theme::DIM]});
  size_t tail_start = tail < chars.size() ? chars[tail].at : text.size();
  if (tail_start < text.size()) line.push_back({std::string(text.substr(tail_start)), style});
  return line;
}

// A folder gets a trailing '/' and the FOLDER style, patched with its tier's style when it has
// one; a file keeps the default style.
term::Span name_span(std::string_view name, bool folder, std::optional<uint8_t> tier,
                     const Theme& theme) {
  std::string text = term::sanitize(name);
  if (!folder) return {std::move(text), {}};
  text += '/';
  term::Style style = theme[Theme::FOLDER];
  if (tier) style = style.patched(theme.tier(*tier));
  return {std::move(text), style};
}

}  // namespace tallmap
