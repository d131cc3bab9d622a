// Hint lines and their fitting.
#include "app/browse/hints.h"

#include <vector>

#include "app/term/text.h"

namespace tallmap {

namespace {

constexpr std::string_view GAP = "  ";

// "a  b" gives {"a", "b"}; text without a double space gives one item. Three spaces in a row leave
// a leading space on the next item.
std::vector<std::string_view> hint_items(std::string_view text) {
  std::vector<std::string_view> items;
  size_t start = 0;
  while (true) {
    size_t gap = text.find(GAP, start);
    items.push_back(text.substr(start, gap == text.npos ? gap : gap - start));
    if (gap == text.npos) return items;
    start = gap + GAP.size();
  }
}

}  // namespace

term::Line hint_line(const Theme& theme, std::string_view text) {
  term::Line line;
  bool first = true;
  for (std::string_view item : hint_items(text)) {
    if (!first) line.push_back({std::string(GAP), {}});
    first = false;
    // Everything before the first space is the key; an item with no space is all key. An item
    // starting with a space gets no key span.
    size_t space = item.find(' ');
    std::string_view key = item.substr(0, space);
    if (!key.empty()) line.push_back({std::string(key), theme[Theme::HINT_KEY]});
    if (space != item.npos) line.push_back({std::string(item.substr(space)), {}});
  }
  return line;
}

std::string fit_main_hints(size_t width) {
  std::vector<std::string_view> items = hint_items(MAIN_HINTS);
  auto joined_width = [&] {
    size_t w = 0;
    for (std::string_view item : items) w += term::text_width(item);
    return w + GAP.size() * (items.size() - 1);
  };
  while (joined_width() > width && items.size() >= 4) items.erase(items.end() - 3);
  std::string out;
  for (std::string_view item : items) {
    if (!out.empty()) out += GAP;
    out += item;
  }
  return out;
}

std::string hint_text(HintMode mode, std::string_view filter, size_t width) {
  switch (mode) {
    case HintMode::Info: return "i close  ? help  q quit";
    case HintMode::Unreadable: return "arrows/jk scroll  d close  ? help  q quit";
    case HintMode::Largest: return "arrows/jk move  r reveal  o open  t close  ? help  q quit";
    case HintMode::Picks:
      return "arrows/jk move  r reveal  o open  space unpick  p close  ? help  q quit";
    // The filter goes right after "/" in the first item, so hint_line highlights it as the key up
    // to the filter's first space.
    case HintMode::Typing: return "/" + std::string(filter) + "  enter keep  esc clear";
    case HintMode::Filtered: return "/" + std::string(filter) + "  esc clear";
    case HintMode::Columns: break;
  }
  return fit_main_hints(width);
}

// Splits at '\n', strips a '\r' before it, and joins the non-empty lines with single spaces:
// "a\r\n\nb" gives "a b". A trailing newline adds nothing.
std::string one_row(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == text.npos ? end : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!out.empty() && !line.empty()) out += ' ';
    out += line;
    if (end == text.npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace tallmap
