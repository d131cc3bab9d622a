// Terminal layer: how a cell looks. A style names a foreground, a background
// and a few modifiers and nothing else; "default" means whatever the
// terminal's own colours are. Styles are written as one SGR sequence that
// always starts from a reset, so no attribute of a previous cell leaks in.
#pragma once

#include <cstdint>
#include <string>

namespace tallmap::term {

// A colour: the terminal's default, one of the 16 named colours, or an entry
// of the 256-colour palette.
struct Color {
  enum class Kind : uint8_t { Default, Named, Indexed };
  Kind kind = Kind::Default;
  uint8_t index = 0;  // 0..15 for Named (8..15 the bright ones), 0..255 for Indexed

  static constexpr Color none() { return {}; }
  static constexpr Color named(uint8_t n) { return {Kind::Named, n}; }
  static constexpr Color indexed(uint8_t n) { return {Kind::Indexed, n}; }
  bool operator==(const Color&) const = default;
};

// The standard names of the 16 colours.
namespace colors {
inline constexpr Color BLACK = Color::named(0);
inline constexpr Color RED = Color::named(1);
inline constexpr Color GREEN = Color::named(2);
inline constexpr Color YELLOW = Color::named(3);
inline constexpr Color BLUE = Color::named(4);
inline constexpr Color MAGENTA = Color::named(5);
inline constexpr Color CYAN = Color::named(6);
inline constexpr Color WHITE = Color::named(7);
inline constexpr Color DARK_GRAY = Color::named(8);
}  // namespace colors

// Modifier bits of a style.
enum Modifier : uint8_t {
  BOLD = 1,
  DIM = 2,
  ITALIC = 4,
  UNDERLINED = 8,
  REVERSED = 16,
};

struct Style {
  Color fg;          // foreground; Default leaves the terminal's
  Color bg;          // background; Default leaves the terminal's
  uint8_t mods = 0;  // Modifier bits

  // This style with `over` laid on top: its colours where it sets them, and
  // the modifiers of both.
  Style patched(const Style& over) const {
    Style s = *this;
    if (over.fg.kind != Color::Kind::Default) s.fg = over.fg;
    if (over.bg.kind != Color::Kind::Default) s.bg = over.bg;
    s.mods |= over.mods;
    return s;
  }
  bool operator==(const Style&) const = default;
};

// Appends the SGR sequence that sets exactly `style`: "\x1b[0" then one
// parameter per colour and modifier, then "m".
void append_sgr(std::string& out, const Style& style);

}  // namespace tallmap::term
