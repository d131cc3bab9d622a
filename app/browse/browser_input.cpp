// The browser's keys and mouse: the overlays first, in their fixed order,
// then filter typing, then the columns.
#include <fmt/format.h>

#include "app/browse/browser.h"
#include "app/browse/layout.h"

namespace tallmap {

std::vector<size_t> Browser::largest_shown() const {
  std::vector<size_t> out;
  for (size_t i = 0; i < largest.size(); i++) {
    auto g = gone.find(largest[i].path);
    if (g == gone.end() || !g->second) out.push_back(i);
  }
  return out;
}

bool Browser::key(const term::KeyEvent& k, const Spawner& spawner) {
  status.reset();
  if (k.is_ctrl_c()) return false;
  const size_t height = area.height;
  if (unreadable_open) {
    size_t n = unreadable().size();
    size_t visible = height > 1 ? height - 1 : 1;
    size_t max_offset = n > visible ? n - visible : 0;
    if (auto to = list_move(k, unreadable_offset, max_offset + 1, height > 1 ? height - 1 : 1)) {
      unreadable_offset = std::min(*to, max_offset);
    } else if (k.is(term::Key::Esc) || k.is_char(U'd')) {
      unreadable_open = false;
    } else if (k.is_char(U'q')) {
      return false;
    }
    return true;
  }
  if (picks_open) {
    if (auto to = list_move(k, picks_cursor, picks.size(), height > 1 ? height - 1 : 1)) {
      picks_cursor = *to;
    } else if (k.is(term::Key::Esc) || k.is_char(U'p')) {
      picks_open = false;
    } else if (k.is_char(U'q')) {
      return false;
    } else if (k.is_char(U'o') || k.is_char(U'r')) {
      std::optional<std::string> p;
      if (picks_cursor < picks.size()) p = under_root(picks[picks_cursor]);
      open_path(p, k.is_char(U'r'), spawner);
    } else if (k.is_char(U' ') && picks_cursor < picks.size()) {
      toggle_pick(picks[picks_cursor]);
      refresh();
    }
    return true;
  }
  if (info_open) {
    if (k.is(term::Key::Esc) || k.is_char(U'i'))
      info_open = false;
    else if (k.is_char(U'q'))
      return false;
    return true;
  }
  if (largest_open) {
    std::vector<size_t> shown = largest_shown();
    if (auto to = list_move(k, largest_cursor, shown.size(), height)) {
      largest_cursor = *to;
    } else if (k.is_char(U'o') || k.is_char(U'r')) {
      std::optional<std::string> p;
      if (largest_cursor < shown.size()) p = under_root(largest[shown[largest_cursor]].path);
      open_path(p, k.is_char(U'r'), spawner);
    } else if (k.is(term::Key::Esc) || k.is_char(U't')) {
      largest_open = false;
      gone.clear();
    } else if (k.is_char(U'q')) {
      return false;
    }
    return true;
  }
  if (typing) {
    if (k.is(term::Key::Backspace)) {
      // Drop the last whole UTF-8 character.
      while (!filter.empty()) {
        unsigned char c = static_cast<unsigned char>(filter.back());
        filter.pop_back();
        if ((c & 0xC0) != 0x80) break;
      }
    } else if (k.is(term::Key::Enter)) {
      typing = false;
    } else if (k.is(term::Key::Esc)) {
      filter.clear();
      typing = false;
    } else if (k.key == term::Key::Char && !(k.mods & (term::CTRL | term::ALT))) {
      char32_t c = k.ch;
      std::string utf8;
      if (c < 0x80) {
        utf8 += char(c);
      } else if (c < 0x800) {
        utf8 += char(0xC0 | (c >> 6));
        utf8 += char(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        utf8 += char(0xE0 | (c >> 12));
        utf8 += char(0x80 | ((c >> 6) & 0x3F));
        utf8 += char(0x80 | (c & 0x3F));
      } else {
        utf8 += char(0xF0 | (c >> 18));
        utf8 += char(0x80 | ((c >> 12) & 0x3F));
        utf8 += char(0x80 | ((c >> 6) & 0x3F));
        utf8 += char(0x80 | (c & 0x3F));
      }
      filter += utf8;
    } else if (auto to = list_move(k, cursor, rows.size(), height)) {
      move_to(*to);
    }
    refresh();
    return true;
  }
  bool handled = key_columns(k, spawner);
  refresh();
  return handled;
}

bool Browser::key_columns(const term::KeyEvent& k, const Spawner& spawner) {
  if (auto to = list_move(k, cursor, rows.size(), area.height)) {
    move_to(*to);
  } else if (k.is(term::Key::Left) || k.is(term::Key::Backspace) || k.is_char(U'h')) {
    go_up();
  } else if (k.is(term::Key::Right) || k.is(term::Key::Enter) || k.is_char(U'l')) {
    enter();
  } else if (k.is_char(U' ')) {
    if (const Row* s = selected()) toggle_pick(relative(current(), *s));
  } else if (k.is_char(U'/')) {
    settle();
    typing = true;
  } else if (k.is_char(U's')) {
    if (!scan_pending()) rescan_selected();
  } else if (k.is_char(U'S')) {
    if (!scan_pending()) rescan_all();
  } else if (k.is_char(U'c')) {
    by_change = !by_change;
    row_cache.clear();
  } else if (k.is_char(U'd')) {
    unreadable_open = true;
    unreadable_offset = 0;
  } else if (k.is_char(U'i')) {
    if (!rows.empty()) info_open = true;
  } else if (k.is_char(U'o') || k.is_char(U'r')) {
    std::optional<std::string> p;
    if (const Row* s = selected()) p = absolute(*s);
    open_path(p, k.is_char(U'r'), spawner);
  } else if (k.is_char(U'p')) {
    picks_open = true;
    picks_cursor = picks_offset = 0;
  } else if (k.is_char(U't')) {
    largest_open = true;
    gone.clear();
    largest_cursor = largest_offset = 0;
  } else if (k.is(term::Key::Esc)) {
    if (filter.empty()) return false;
    filter.clear();
  } else if (k.is_char(U'q')) {
    return false;
  }
  return true;
}

void Browser::mouse(const term::MouseEvent& e, ClickTracker::Clock::time_point now) {
  const bool wheel = e.kind == term::MouseKind::WheelUp || e.kind == term::MouseKind::WheelDown;
  const bool click_left = e.kind == term::MouseKind::Press && e.button == term::MouseButton::Left;
  if (!wheel && !click_left) return;
  if (!area.contains(e.column, e.row)) return;
  status.reset();
  const int step = e.kind == term::MouseKind::WheelUp ? -1 : 1;
  const size_t r = e.row - area.y;
  auto nudge = [&](size_t v, size_t n) -> size_t {
    if (step < 0) return v > 0 ? v - 1 : 0;
    return n == 0 ? 0 : std::min(v + 1, n - 1);
  };
  if (unreadable_open) {
    if (wheel) {
      size_t n = unreadable().size(), visible = area.height > 1 ? area.height - 1 : 1;
      unreadable_offset = std::min(nudge(unreadable_offset, n + 1), n > visible ? n - visible : 0);
    }
    return;
  }
  if (largest_open) {
    size_t n = largest_shown().size();
    if (wheel)
      largest_cursor = nudge(largest_cursor, n);
    else if (size_t first = first_row(largest_offset, largest_cursor, n, area.height);
             first + r < n)
      largest_cursor = first + r;
    return;
  }
  if (picks_open) {
    if (wheel)
      picks_cursor = nudge(picks_cursor, picks.size());
    else if (size_t first = first_row(picks_offset, picks_cursor, picks.size(),
                                      area.height > 1 ? area.height - 1 : 1);
             r >= 1 && first + r - 1 < picks.size())
      picks_cursor = first + r - 1;
    return;
  }
  if (info_open) return;
  mouse_columns(e, now);
  refresh();
}

void Browser::mouse_columns(const term::MouseEvent& e, ClickTracker::Clock::time_point now) {
  if (!tree) return;
  const bool wheel = e.kind != term::MouseKind::Press;
  const int step = e.kind == term::MouseKind::WheelUp ? -1 : 1;
  std::vector<ColumnSlot> slots = column_layout(area, path_ids.size());
  auto at = slot_at(slots, e.column, e.row);
  if (!at) return;
  const ColumnSlot& slot = slots[*at];
  const size_t r = e.row - slot.y;
  if (wheel) {
    if (slot.kind == ColumnKind::Current) {
      if (step < 0 && cursor > 0) move_to(cursor - 1);
      if (step > 0 && cursor + 1 < rows.size()) move_to(cursor + 1);
    } else if (slot.kind == ColumnKind::Preview) {
      const Row* s = selected();
      size_t count = s && s->folder ? rows_of(s->index).size() : 0;
      preview_offset = wheel_step(preview_offset, step > 0, count, slot.height);
    } else if (slot.level == 1 && path_ids.size() > 1) {
      if (!parent_scroll) {
        // Scrolling starts from what the column shows, not from the top.
        parent_offset = ancestor_first_row(1, slot.height);
        parent_scroll = true;
      }
      size_t count = rows_of(path_ids[path_ids.size() - 2]).size();
      parent_offset = wheel_step(parent_offset, step > 0, count, slot.height);
    }
    return;
  }
  if (click.pairs(now, e.column, e.row)) {
    // The first click of the pair already selected the row, and may have
    // moved the columns under the pointer (a click in the parent or the
    // preview changes folder), so the second enters what the first
    // selected rather than whatever is now drawn under it.
    click.click(now, e.column, e.row);
    enter();
    return;
  }
  if (click_row(slot, r)) click.click(now, e.column, e.row);
}

bool Browser::click_row(const ColumnSlot& slot, size_t r) {
  if (slot.kind == ColumnKind::Current) {
    // The rows drawn there, even when the area changed since the draw.
    size_t first = current_first_row(slot.height);
    if (first + r >= rows.size()) return false;
    move_to(first + r);
  } else if (slot.kind == ColumnKind::Ancestor) {
    if (slot.level >= path_ids.size()) return false;
    FolderId folder = path_ids[path_ids.size() - 1 - slot.level];
    const std::vector<Row>& list = rows_of(folder);
    size_t first = ancestor_first_row(slot.level, slot.height);
    if (first + r >= list.size()) return false;
    std::string picked(row_name(folder, list[first + r]));
    go_up(slot.level);
    cursor_name = picked;
  } else {
    const Row* s = selected();
    if (!s || !s->folder) return false;
    const std::vector<Row>& list = rows_of(s->index);
    size_t first = first_row(preview_offset, std::nullopt, list.size(), slot.height);
    if (first + r >= list.size()) return false;
    std::string picked(row_name(s->index, list[first + r]));
    enter();
    cursor_name = picked;
  }
  return true;
}

}  // namespace tallmap
