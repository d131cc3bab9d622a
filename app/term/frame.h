// Terminal layer: a frame is the whole screen as a grid of cells, drawn in
// memory and then sent to the terminal as the difference from the frame
// before it. Text enters a frame only through `put`, which sanitises it, so
// whatever the bytes of a name, the terminal receives printable characters
// and the escape sequences this layer writes itself.
//
// A character two cells wide occupies its cell and a continuation cell to its
// right (width 0, no text); zero-width characters such as combining marks
// ride along in the cell of the character before them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/term/style.h"

namespace tallmap::term {

// A screen rectangle in cells.
struct Rect {
  uint16_t x = 0;       // left column
  uint16_t y = 0;       // top row
  uint16_t width = 0;   // columns
  uint16_t height = 0;  // rows
  bool operator==(const Rect&) const = default;
  bool contains(uint16_t col, uint16_t row) const {
    return col >= x && row >= y && col - x < width && row - y < height;
  }
};

// Styled text, the unit every drawing function builds lines from.
struct Span {
  std::string text;  // any bytes; sanitised when put into a frame
  Style style;       // how the text looks
  bool operator==(const Span&) const = default;
};
// One screen line made of spans, left to right.
using Line = std::vector<Span>;

// Display width of a line (after sanitising, as it would be drawn).
size_t line_width(const Line& line);

// One cell of the grid.
class Cell {
 public:
  static constexpr size_t CAPACITY = 14;  // bytes of a character and its marks

  // A space in the default style.
  Cell() = default;
  // A space in `style`.
  static Cell blank(Style style = {});

  std::string_view text() const { return {bytes_.data(), len_}; }
  // 1 or 2 for a character, 0 for the continuation cell of a wide one.
  uint8_t width() const { return width_; }
  const Style& style() const { return style_; }
  void set_style(const Style& s) { style_ = s; }
  bool operator==(const Cell& o) const {
    return width_ == o.width_ && style_ == o.style_ && text() == o.text();
  }

 private:
  friend class Frame;
  std::array<char, CAPACITY> bytes_{' '};  // UTF-8 of the character, then its marks
  uint8_t len_ = 1;                        // bytes used
  uint8_t width_ = 1;                      // display cells
  Style style_;                            // how it looks
};

class Frame {
 public:
  Frame() = default;
  // A frame of blanks in the default style.
  Frame(uint16_t width, uint16_t height);

  uint16_t width() const { return width_; }
  uint16_t height() const { return height_; }
  Rect area() const { return {0, 0, width_, height_}; }
  const Cell& at(uint16_t x, uint16_t y) const { return cells_[size_t(y) * width_ + x]; }

  // Every cell blank in the default style.
  void clear();
  // Every cell of `r` (clipped to the frame) blank in `style`.
  void fill(Rect r, Style style);
  // Lays `over` onto the style of every cell of `r` (Style::patched).
  void patch_style(Rect r, Style over);

  // Writes `bytes`, sanitised, from (x, y) rightwards in `style`, using at
  // most `max_width` cells and never past the right edge. A wide character
  // that would not fit whole is left out and the text stops there. Returns
  // the cells used.
  uint16_t put(uint16_t x, uint16_t y, std::string_view bytes, Style style,
               uint16_t max_width = UINT16_MAX);
  // Writes the spans of `line` one after another, as put does, stopping
  // where a span is cut short.
  uint16_t put_line(uint16_t x, uint16_t y, const Line& line, uint16_t max_width = UINT16_MAX);

  // All rows as plain text, each ending in "\n" (continuation cells left
  // out): what the frame shows, without styles.
  std::string text() const;
  // Row `y` as plain text without trailing blanks.
  std::string row_text(uint16_t y) const;

 private:
  Cell& cell(uint16_t x, uint16_t y) { return cells_[size_t(y) * width_ + x]; }
  // Makes room at (x, y) for a character of `width` cells: a wide character
  // that would be cut in half is blanked on both of its cells.
  void clear_overlap(uint16_t x, uint16_t y, int width);

  uint16_t width_ = 0;       // columns
  uint16_t height_ = 0;      // rows
  std::vector<Cell> cells_;  // row by row
};

// The bytes that turn a terminal showing `prev` into one showing `next`
// (frame_full when their sizes differ). Each row that changed at all is
// erased whole and written again: its cells that are not default blanks,
// a cursor move before each run of them and before the first ASCII
// character after characters outside ASCII. A terminal that counts a
// character's width differently from this layer (a flag emoji) would
// otherwise keep stale characters where a shorter row no longer writes,
// or show the rest of the row out of its columns. Unchanged rows cost
// nothing; equal frames give an empty string.
std::string frame_diff(const Frame& prev, const Frame& next);

// The bytes that draw `next` on a terminal in an unknown state: reset the
// style, clear the screen, then every row as frame_diff writes it.
std::string frame_full(const Frame& next);

}  // namespace tallmap::term
