// The browser's keys and mouse: the overlays first, in their fixed order,
// then filter typing, then the columns. Each overlay has its own handler.
#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "app/browse/browser.h"
#include "app/browse/layout.h"
#include "core/sys/utf8.h"

namespace tallmap {

namespace {

// One wheel step from `v` over `n` entries: up or down by one, within them.
size_t nudged(const term::MouseEvent& e, size_t v, size_t n) {
  // WheelUp steps back and stops at 0. Every other kind counts as a step down and is capped at n -
  // 1. With no entries the result is 0. For example, with v = 4 and n = 5, a step down stays at 4.
  if (e.kind == term::MouseKind::WheelUp) return v > 0 ? v - 1 : 0;
  return n == 0 ? 0 : std::min(v + 1, n - 1);
}

bool is_wheel(const term::MouseEvent& e) {
  return e.kind == term::MouseKind::WheelUp || e.kind == term::MouseKind::WheelDown;
}

}  // namespace

// The result holds indexes into cache.largest. An entry is left out only when `gone` maps its name
// to true; entries never looked up, or found present, stay in. A LargestList cursor counts
// positions in this vector, not in cache.largest.
std::vector<size_t> Browser::largest_shown(const LargestList& list) const {
  std::vector<size_t> out;
  for (size_t i = 0; i < cache.largest.size(); i++) {
    auto g = list.gone.find(cache.largest[i].name);
    if (g == list.gone.end() || !g->second) out.push_back(i);
  }
  return out;
}

// Only the columns alternative carries a typing flag, so every other overlay reads as not typing.
bool Browser::is_typing() const {
  const ColumnsMode* c = std::get_if<ColumnsMode>(&view.overlay);
  return c && c->typing;
}

bool Browser::plain_root() const {
  return view.trail.empty() && std::holds_alternative<ColumnsMode>(view.overlay) && !is_typing() &&
         view.filter.empty();
}

// When another overlay is shown this does nothing.
void Browser::stop_typing() {
  if (ColumnsMode* c = std::get_if<ColumnsMode>(&view.overlay)) c->typing = false;
}

// Each handler below serves one alternative of the overlay. One that closes
// its overlay replaces `view.overlay` and then no longer touches its own
// state, which the replacement destroyed.

bool Browser::key(const term::KeyEvent& k, const Spawner& spawner) {
  // The one-line message is cleared on every key, so it lasts only until the next press. Ctrl-C
  // ends the browser before any overlay sees the key.
  status.reset();
  if (k.is_ctrl_c()) return false;
  return std::visit([&](auto& mode) { return key_in(mode, k, spawner); }, view.overlay);
}

// This list has no cursor, only a scroll offset. One row of the area is not used for entries,
// leaving height - 1 visible. list_move is given max_offset + 1 positions so the offset can reach
// max_offset, and its answer is clamped again. For example, n = 10 and height 5 give visible 4 and
// max_offset 6.
bool Browser::key_in(UnreadableList& list, const term::KeyEvent& k, const Spawner&) {
  const size_t height = view.area.height;
  size_t n = unreadable().size();
  size_t visible = height > 1 ? height - 1 : 1;
  size_t max_offset = n > visible ? n - visible : 0;
  if (auto to = list_move(k, list.offset, max_offset + 1, visible)) {
    list.offset = std::min(*to, max_offset);
  } else if (k.is(term::Key::Esc) || k.is_char(U'd')) {
    // Assigning the overlay destroys `list`, so nothing after this touches it.
    view.overlay = ColumnsMode{};
  } else if (k.is_char(U'q')) {
    return false;
  }
  return true;
}

// Only height - 1 rows show picks; the mouse handler below treats the area's first row as holding
// none.
bool Browser::key_in(PicksList& list, const term::KeyEvent& k, const Spawner& spawner) {
  const size_t height = view.area.height;
  if (auto to = list_move(k, list.cursor, picks.size(), height > 1 ? height - 1 : 1)) {
    list.cursor = *to;
  } else if (k.is(term::Key::Esc) || k.is_char(U'p')) {
    view.overlay = ColumnsMode{};
  } else if (k.is_char(U'q')) {
    return false;
  } else if (k.is_char(U'o') || k.is_char(U'r')) {
    std::optional<std::string> p;
    if (list.cursor < picks.size()) p = under_root(picks[list.cursor]);
    open_path(p, k.is_char(U'r'), spawner);
  } else if (k.is_char(U' ') && list.cursor < picks.size()) {
    toggle_pick(picks[list.cursor]);
    // The cursor stays within the shorter list.
    if (list.cursor >= picks.size() && list.cursor > 0)
      list.cursor = picks.empty() ? 0 : picks.size() - 1;
    refresh();
  }
  return true;
}

// Only Esc and "i" close the panel and "q" quits; every other key is ignored.
bool Browser::key_in(InfoPanel&, const term::KeyEvent& k, const Spawner&) {
  if (k.is(term::Key::Esc) || k.is_char(U'i'))
    view.overlay = ColumnsMode{};
  else if (k.is_char(U'q'))
    return false;
  return true;
}

// Unlike the picks list, the whole area height is passed. The cursor picks a position in `shown`,
// which is mapped back through shown[cursor] to the entry in cache.largest.
bool Browser::key_in(LargestList& list, const term::KeyEvent& k, const Spawner& spawner) {
  std::vector<size_t> shown = largest_shown(list);
  if (auto to = list_move(k, list.cursor, shown.size(), view.area.height)) {
    list.cursor = *to;
  } else if (k.is_char(U'o') || k.is_char(U'r')) {
    std::optional<std::string> p;
    if (list.cursor < shown.size()) p = under_root(cache.largest[shown[list.cursor]].name);
    open_path(p, k.is_char(U'r'), spawner);
  } else if (k.is(term::Key::Esc) || k.is_char(U't')) {
    view.overlay = ColumnsMode{};  // forgets what was looked up with it
  } else if (k.is_char(U'q')) {
    return false;
  }
  return true;
}

// While typing, every key goes to the filter and the result is always true, so a typed "q" is text
// and does not quit. The refresh after every key rebuilds the rows for the new filter, cursor or
// place.
bool Browser::key_in(ColumnsMode& mode, const term::KeyEvent& k, const Spawner& spawner) {
  bool handled = true;
  if (mode.typing)
    type_filter(mode, k);
  else
    handled = key_columns(mode, k, spawner);
  refresh();
  return handled;
}

void Browser::type_filter(ColumnsMode& mode, const term::KeyEvent& k) {
  if (k.is(term::Key::Backspace)) {
    // Drop the last whole UTF-8 character.
    while (!view.filter.empty()) {
      // A UTF-8 continuation byte has the form 10xxxxxx. Popping stops right after the first byte
      // that is not one, which is either a lead byte or ASCII. For example, "é" is C3 A9: A9 is
      // popped and the loop goes on, then C3 is popped and the loop stops.
      unsigned char c = static_cast<unsigned char>(view.filter.back());
      view.filter.pop_back();
      if ((c & 0xC0) != 0x80) break;
    }
  } else if (k.is(term::Key::Enter)) {
    // Enter keeps the filter and only ends typing; Esc below also empties it.
    mode.typing = false;
  } else if (k.is(term::Key::Esc)) {
    view.filter.clear();
    mode.typing = false;
  } else if (k.key == term::Key::Char && !(k.mods & (term::CTRL | term::ALT))) {
    append_utf8(view.filter, k.ch);
  } else if (auto to = list_move(k, view.cursor, view.rows.size(), view.area.height)) {
    move_to(*to);
  }
}

// The tests run in order, so any key that list_move takes is never seen by the letter and arrow
// tests below.
bool Browser::key_columns(ColumnsMode& mode, const term::KeyEvent& k, const Spawner& spawner) {
  if (auto to = list_move(k, view.cursor, view.rows.size(), view.area.height)) {
    move_to(*to);
  } else if (k.is(term::Key::Left) || k.is(term::Key::Backspace) || k.is_char(U'h')) {
    go_up();
  } else if (k.is(term::Key::Right) || k.is(term::Key::Enter) || k.is_char(U'l')) {
    enter();
  } else if (k.is_char(U' ')) {
    // The pick is stored as a path relative to the root, built from the current folder and the
    // selected row.
    if (const Row* s = selected()) toggle_pick(relative(current(), *s));
  } else if (k.is_char(U'/')) {
    // settle runs first, so the filter applies to the folder actually shown, even while a scan has
    // not reached the trail's end.
    settle();
    mode.typing = true;
  } else if (k.is_char(U's')) {
    // Both rescans are ignored while a requested scan is still pending.
    if (!scan_pending()) rescan_selected();
  } else if (k.is_char(U'S')) {
    if (!scan_pending()) rescan_all();
  } else if (k.is_char(U'c')) {
    view.by_change = !view.by_change;
    // Cached rows are sorted for one order only, so they are dropped and rows_of sorts them again
    // in the new order.
    cache.rows.clear();
  } else if (k.is_char(U'd')) {
    view.overlay = UnreadableList{};
  } else if (k.is_char(U'i')) {
    // With no rows there is nothing to describe, so the panel does not open.
    if (!view.rows.empty()) view.overlay = InfoPanel{};
  } else if (k.is_char(U'o') || k.is_char(U'r')) {
    std::optional<std::string> p;
    if (const Row* s = selected()) p = absolute(*s);
    open_path(p, k.is_char(U'r'), spawner);
  } else if (k.is_char(U'p')) {
    view.overlay = PicksList{};
  } else if (k.is_char(U't')) {
    view.overlay = LargestList{};
  } else if (k.is(term::Key::Esc)) {
    // Esc quits only when there is no filter; otherwise the first Esc just clears it.
    if (view.filter.empty()) return false;
    view.filter.clear();
  } else if (k.is_char(U'q')) {
    return false;
  }
  return true;
}

// Only wheel steps and left presses inside the column area are handled. The status message is
// cleared only for those.
void Browser::mouse(const term::MouseEvent& e, ClickTracker::Clock::time_point now) {
  const bool click_left = e.kind == term::MouseKind::Press && e.button == term::MouseButton::Left;
  if (!is_wheel(e) && !click_left) return;
  if (!view.area.contains(e.column, e.row)) return;
  status.reset();
  std::visit([&](auto& mode) { mouse_in(mode, e, now); }, view.overlay);
}

void Browser::mouse_in(UnreadableList& list, const term::MouseEvent& e,
                       ClickTracker::Clock::time_point) {
  if (!is_wheel(e)) return;
  size_t n = unreadable().size(), visible = view.area.height > 1 ? view.area.height - 1 : 1;
  // The scroll follows the same rule as the key handler: one step over n + 1 positions, then
  // clamped to n - visible.
  list.offset = std::min(nudged(e, list.offset, n + 1), n > visible ? n - visible : 0);
}

void Browser::mouse_in(LargestList& list, const term::MouseEvent& e,
                       ClickTracker::Clock::time_point) {
  // `contains` passed in mouse(), so e.row is at least area.y and r is a row within the area. A
  // click uses the first row computed from the list's offset and cursor; list.offset itself is not
  // changed here.
  const size_t r = e.row - view.area.y;
  size_t n = largest_shown(list).size();
  if (is_wheel(e))
    list.cursor = nudged(e, list.cursor, n);
  else if (size_t first = first_row(list.offset, list.cursor, n, view.area.height); first + r < n)
    list.cursor = first + r;
}

void Browser::mouse_in(PicksList& list, const term::MouseEvent& e,
                       ClickTracker::Clock::time_point) {
  // Row 0 of the area holds no pick, so a click on row r selects pick first + r - 1 and a click on
  // row 0 does nothing.
  const size_t r = e.row - view.area.y;
  if (is_wheel(e))
    list.cursor = nudged(e, list.cursor, picks.size());
  else if (size_t first = first_row(list.offset, list.cursor, picks.size(),
                                    view.area.height > 1 ? view.area.height - 1 : 1);
           r >= 1 && first + r - 1 < picks.size())
    list.cursor = first + r - 1;
}

// The info panel ignores the mouse.
void Browser::mouse_in(InfoPanel&, const term::MouseEvent&, ClickTracker::Clock::time_point) {}

void Browser::mouse_in(ColumnsMode&, const term::MouseEvent& e,
                       ClickTracker::Clock::time_point now) {
  mouse_columns(e, now);
  refresh();
}

void Browser::mouse_columns(const term::MouseEvent& e, ClickTracker::Clock::time_point now) {
  if (!tree) return;
  // mouse() lets through only wheel steps and left presses, so anything that is not a press is a
  // wheel step; step is -1 for up and +1 for down.
  const bool wheel = e.kind != term::MouseKind::Press;
  const int step = e.kind == term::MouseKind::WheelUp ? -1 : 1;
  std::vector<ColumnSlot> slots = column_layout(view.area, view.path_ids.size());
  auto at = slot_at(slots, e.column, e.row);
  if (!at) return;
  const ColumnSlot& slot = slots[*at];
  const size_t r = e.row - slot.y;
  if (wheel) {
    // In the current column the wheel moves the cursor one row. In the preview and the parent
    // column it scrolls their own offsets. Ancestor columns above the parent ignore it.
    if (slot.kind == ColumnKind::Current) {
      if (step < 0 && view.cursor > 0) move_to(view.cursor - 1);
      if (step > 0 && view.cursor + 1 < view.rows.size()) move_to(view.cursor + 1);
    } else if (slot.kind == ColumnKind::Preview) {
      const Row* s = selected();
      size_t count = s && s->folder ? rows_of(s->index).size() : 0;
      view.preview_offset = wheel_step(view.preview_offset, step > 0, count, slot.height);
    } else if (slot.level == 1 && view.path_ids.size() > 1) {
      if (!view.parent_scroll) {
        // Scrolling starts from what the column shows, not from the top.
        view.parent_offset = ancestor_first_row(1, slot.height);
        view.parent_scroll = true;
      }
      // The parent folder is the second-to-last entry of path_ids.
      size_t count = rows_of(view.path_ids[view.path_ids.size() - 2]).size();
      view.parent_offset = wheel_step(view.parent_offset, step > 0, count, slot.height);
    }
    return;
  }
  // A press that pairs with the last recorded click enters the selection. Otherwise a press is
  // recorded only when it landed on a row, so a click on blank space never starts a pair.
  if (view.click.pairs(now, e.column, e.row)) {
    // The first click of the pair already selected the row, and may have
    // moved the columns under the pointer (a click in the parent or the
    // preview changes folder), so the second enters what the first
    // selected rather than whatever is now drawn under it.
    view.click.click(now, e.column, e.row);
    enter();
    return;
  }
  if (click_row(slot, r)) view.click.click(now, e.column, e.row);
}

// The ancestor level counts upward from the current folder, so it indexes path_ids from the end.
// For example, with path_ids [0, 5, 9], level 1 is folder 5. The clicked name is copied before
// go_up or enter changes the place. It is set as cursor_name afterwards, so it replaces whatever
// name the move left, and the next refresh puts the cursor on that row.
bool Browser::click_row(const ColumnSlot& slot, size_t r) {
  if (slot.kind == ColumnKind::Current) {
    // The rows drawn there, even when the area changed since the draw.
    size_t first = current_first_row(slot.height);
    if (first + r >= view.rows.size()) return false;
    move_to(first + r);
  } else if (slot.kind == ColumnKind::Ancestor) {
    if (slot.level >= view.path_ids.size()) return false;
    FolderId folder = view.path_ids[view.path_ids.size() - 1 - slot.level];
    const std::vector<Row>& list = rows_of(folder);
    size_t first = ancestor_first_row(slot.level, slot.height);
    if (first + r >= list.size()) return false;
    std::string picked(row_name(folder, list[first + r]));
    go_up(slot.level);
    view.cursor_name = picked;
  } else {
    const Row* s = selected();
    if (!s || !s->folder) return false;
    const std::vector<Row>& list = rows_of(s->index);
    size_t first = first_row(view.preview_offset, std::nullopt, list.size(), slot.height);
    if (first + r >= list.size()) return false;
    std::string picked(row_name(s->index, list[first + r]));
    enter();
    view.cursor_name = picked;
  }
  return true;
}

}  // namespace tallmap
