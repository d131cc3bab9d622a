// The cell grid and its diff. Drawing code writes whole frames; the diff
// keeps the bytes sent per frame proportional to the rows that changed,
// which is what makes redrawing once a second (and after every key) cheap
// over SSH.
#include "app/term/frame.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/term/text.h"

namespace tallmap::term {

size_t line_width(const Line& line) {
  size_t w = 0;
  for (const Span& s : line) w += text_width(sanitize(s.text));
  return w;
}

Cell Cell::blank(Style style) {
  Cell c;
  c.style_ = style;
  return c;
}

Frame::Frame(uint16_t width, uint16_t height)
    : width_(width), height_(height), cells_(size_t(width) * height) {}

void Frame::clear() { std::fill(cells_.begin(), cells_.end(), Cell()); }

void Frame::fill(Rect r, Style style) {
  for (uint16_t y = r.y; y < height_ && y - r.y < r.height; y++) {
    for (uint16_t x = r.x; x < width_ && x - r.x < r.width; x++) {
      clear_overlap(x, y, 1);
      cell(x, y) = Cell::blank(style);
    }
  }
}

void Frame::patch_style(Rect r, Style over) {
  for (uint16_t y = r.y; y < height_ && y - r.y < r.height; y++) {
    for (uint16_t x = r.x; x < width_ && x - r.x < r.width; x++) {
      Cell& c = cell(x, y);
      c.style_ = c.style_.patched(over);
    }
  }
}

void Frame::clear_overlap(uint16_t x, uint16_t y, int width) {
  if (cell(x, y).width_ == 0 && x > 0) {
    Cell& lead = cell(x - 1, y);
    lead = Cell::blank(lead.style_);
  }
  uint16_t last = uint16_t(x + width - 1);
  if (cell(last, y).width_ == 2 && last + 1 < width_) {
    Cell& cont = cell(last + 1, y);
    cont = Cell::blank(cont.style_);
  }
}

uint16_t Frame::put(uint16_t x, uint16_t y, std::string_view bytes, Style style,
                    uint16_t max_width) {
  if (y >= height_ || x >= width_) return 0;
  const std::string text = sanitize(bytes);
  const size_t limit = std::min<size_t>(width_ - x, max_width);
  size_t used = 0;
  int last = -1;  // column of the last character written by this call
  for (size_t i = 0; i < text.size();) {
    Decoded d = decode_at(text, i);
    std::string_view ch(text.data() + i, d.len);
    i += d.len;
    int w = char_width(d.code);
    if (w == 0) {
      if (last < 0) continue;  // a mark with nothing to sit on
      Cell& c = cell(uint16_t(last), y);
      if (c.len_ + ch.size() <= Cell::CAPACITY) {
        std::copy(ch.begin(), ch.end(), c.bytes_.begin() + c.len_);
        c.len_ = uint8_t(c.len_ + ch.size());
      }
      continue;
    }
    if (used + size_t(w) > limit) break;
    uint16_t cx = uint16_t(x + used);
    clear_overlap(cx, y, w);
    Cell& c = cell(cx, y);
    c = Cell::blank(style);
    std::copy(ch.begin(), ch.end(), c.bytes_.begin());
    c.len_ = uint8_t(ch.size());
    c.width_ = uint8_t(w);
    if (w == 2) {
      Cell& cont = cell(uint16_t(cx + 1), y);
      cont = Cell::blank(style);
      cont.len_ = 0;
      cont.width_ = 0;
    }
    last = cx;
    used += size_t(w);
  }
  return uint16_t(used);
}

uint16_t Frame::put_line(uint16_t x, uint16_t y, const Line& line, uint16_t max_width) {
  size_t used = 0;
  for (const Span& s : line) {
    if (used >= max_width || x + used >= width_) break;
    uint16_t n = put(uint16_t(x + used), y, s.text, s.style, uint16_t(max_width - used));
    used += n;
    if (n < text_width(sanitize(s.text))) break;  // cut short: nothing may follow the cut
  }
  return uint16_t(used);
}

std::string Frame::row_text(uint16_t y) const {
  std::string out;
  for (uint16_t x = 0; x < width_; x++) out += at(x, y).text();
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string Frame::text() const {
  std::string out;
  for (uint16_t y = 0; y < height_; y++) {
    for (uint16_t x = 0; x < width_; x++) out += at(x, y).text();
    out += '\n';
  }
  return out;
}

namespace {

bool is_default_blank(const Cell& c) { return c == Cell(); }

bool same_row(const Frame& a, const Frame& b, uint16_t y) {
  for (uint16_t x = 0; x < a.width(); x++) {
    if (!(a.at(x, y) == b.at(x, y))) return false;
  }
  return true;
}

// Whether the terminal surely advances its cursor by the cell's width:
// true only for an ASCII character without marks. Terminals disagree about
// the widths of emoji, flags and other characters outside ASCII.
bool sure_width(const Cell& c) { return c.text().size() == 1 && uint8_t(c.text()[0]) < 0x80; }

// Writes the cells of row `y` that are not default blanks onto a terminal
// row that is blank, each run after a cursor move. After characters whose
// width the terminal may count differently, the first ASCII character is
// put back into its column with a move too, so one emoji cannot push the
// rest of the row out of place, and a skipped blank never lands a run on
// top of shifted text.
void append_row(std::string& out, const Frame& f, uint16_t y) {
  int cx = -1;          // the cursor column by this layer's count, when known
  bool sure = false;    // the terminal's cursor stands at cx for certain
  bool styled = false;  // whether `current` is what the terminal has set
  Style current;
  for (uint16_t x = 0; x < f.width(); x++) {
    const Cell& c = f.at(x, y);
    if (c.width() == 0 || is_default_blank(c)) continue;
    const bool plain = sure_width(c);
    if (cx != x || (plain && !sure)) {
      fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", y + 1, x + 1);
      sure = true;
    }
    if (!styled || current != c.style()) {
      append_sgr(out, c.style());
      current = c.style();
      styled = true;
    }
    out += c.text();
    cx = x + c.width();
    sure = sure && plain;
  }
}

}  // namespace

std::string frame_diff(const Frame& prev, const Frame& next) {
  if (prev.width() != next.width() || prev.height() != next.height()) return frame_full(next);
  std::string out;
  for (uint16_t y = 0; y < next.height(); y++) {
    if (same_row(prev, next, y)) continue;
    // Erasing in the default style leaves the row blank, not coloured.
    fmt::format_to(std::back_inserter(out), "\x1b[{};1H\x1b[0m\x1b[2K", y + 1);
    append_row(out, next, y);
  }
  return out;
}

std::string frame_full(const Frame& next) {
  std::string out = "\x1b[0m\x1b[2J";
  for (uint16_t y = 0; y < next.height(); y++) append_row(out, next, y);
  return out;
}

}  // namespace tallmap::term
