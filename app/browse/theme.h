// The browser's style table: seventeen roles, each one style, in a colour
// table and a monochrome one. Drawing code asks for a role, never for a
// colour, so NO_COLOR switches every screen at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/browse/environment.h"
#include "app/term/style.h"

namespace tallmap {

struct Theme {
  // The roles, by index.
  static constexpr size_t SIZE_CLASS = 0;  // 0..3: sizes by magnitude class, giga first
  static constexpr size_t FOLDER = 4;      // folder names; the root size in the header
  static constexpr size_t DENIED = 5;      // the denied note; reasons in the unreadable list
  static constexpr size_t DIM = 6;         // ellipsis, separators, "  own ", the marker column
  static constexpr size_t SELECTED = 7;    // the selected row
  static constexpr size_t PATH_ROW = 8;    // the row on the path in ancestor columns
  static constexpr size_t TIER = 9;        // 9..11: label tiers 0..2
  static constexpr size_t HINT_KEY = 12;   // keys in hint lines
  static constexpr size_t PICKED = 13;     // the picked mark " *"
  static constexpr size_t GROWN = 14;      // change column: grown
  static constexpr size_t SHRUNK = 15;     // change column: shrunk
  static constexpr size_t NOTE = 16;       // notes and notices
  static constexpr size_t COUNT = 17;

  std::array<term::Style, COUNT> styles;  // one style per role

  const term::Style& operator[](size_t role) const { return styles[role]; }
  // The style of size class 0..3.
  const term::Style& size_class(uint8_t cls) const {
    return styles[SIZE_CLASS + (cls > 3 ? 3 : cls)];
  }
  // The style of label tier 0..2.
  const term::Style& tier(uint8_t t) const { return styles[TIER + (t > 2 ? 2 : t)]; }

  static const Theme& colour();
  static const Theme& monochrome();
  // The colour table when `colour`, else the monochrome one.
  static const Theme& pick(bool colour) { return colour ? Theme::colour() : monochrome(); }
};

// False when NO_COLOR is set to a non-empty value.
bool colour_wanted(const EnvLookup& env);

// The terminal program's name for people, from TERM_PROGRAM: "your
// terminal" when it is unset, empty, "tmux" or "screen"; a friendly name for
// the programs that have one; else the value itself.
std::string terminal_name(const EnvLookup& env);

}  // namespace tallmap
