// The two style tables and the environment variables that choose between
// them and name the terminal.
#include "app/browse/theme.h"

#include <cstring>
#include <string_view>

namespace tallmap {

namespace {

using term::Color;
using term::Style;
namespace c = term::colors;

// Sets only the foreground and leaves the background to the terminal.
Style fg(Color color, uint8_t mods = 0) { return {color, Color::none(), mods}; }
Style plain(uint8_t mods = 0) { return {Color::none(), Color::none(), mods}; }

// Entries are positional, so their order must match the Theme index constants that monochrome uses
// by name.
Theme make_colour() {
  Theme t;
  t.styles = {
      fg(c::RED),                                                  // size class 0
      fg(c::YELLOW),                                               // size class 1
      fg(c::GREEN),                                                // size class 2
      fg(c::DARK_GRAY),                                            // size class 3
      plain(term::BOLD),                                           // folder names
      fg(c::RED),                                                  // denied
      fg(c::DARK_GRAY),                                            // dim
      Style{Color::indexed(231), Color::indexed(25), term::BOLD},  // selected row
      Style{c::WHITE, c::DARK_GRAY, 0},                            // path row
      fg(c::RED),                                                  // tier 0
      fg(c::GREEN),                                                // tier 1
      fg(c::YELLOW),                                               // tier 2
      fg(c::CYAN, term::BOLD),                                     // hint keys
      fg(c::YELLOW, term::BOLD),                                   // picked mark
      fg(c::RED),                                                  // grown
      fg(c::GREEN),                                                // shrunk
      fg(c::YELLOW),                                               // notes
  };
  return t;
}

Theme make_monochrome() {
  Theme t;
  // Every role starts plain; only the five roles below get a modifier, so size classes, tiers and
  // changes look alike here.
  t.styles.fill(plain());
  t.styles[Theme::FOLDER] = plain(term::BOLD);
  t.styles[Theme::SELECTED] = plain(term::REVERSED);
  t.styles[Theme::PATH_ROW] = plain(term::UNDERLINED);
  t.styles[Theme::HINT_KEY] = plain(term::BOLD);
  t.styles[Theme::PICKED] = plain(term::BOLD);
  return t;
}

}  // namespace

const Theme& Theme::colour() {
  // Built on the first call only, with thread-safe initialisation of the function-local static;
  // every call returns the same object.
  static const Theme t = make_colour();
  return t;
}

const Theme& Theme::monochrome() {
  static const Theme t = make_monochrome();
  return t;
}

// A NO_COLOR that is set but empty still allows colour.
bool colour_wanted(const EnvLookup& env) { return !env_non_empty(env, "NO_COLOR"); }

std::string terminal_name(const EnvLookup& env) {
  const char* v = env("TERM_PROGRAM");
  std::string_view value = v ? v : "";
  // A missing or empty value, tmux and screen all fall back to the generic phrase.
  if (value.empty() || value == "tmux" || value == "screen") return "your terminal";
  static constexpr struct {
    std::string_view program, name;
  } NAMES[] = {{"vscode", "Visual Studio Code"},
               {"ghostty", "Ghostty"},
               {"iTerm.app", "iTerm"},
               {"Apple_Terminal", "Terminal"}};
  // Known program ids map to a display name; any other value is shown as it stands.
  for (const auto& n : NAMES) {
    if (n.program == value) return std::string(n.name);
  }
  return std::string(value);
}

}  // namespace tallmap
