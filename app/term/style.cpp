// SGR encoding of styles.
#include "app/term/style.h"

#include <fmt/format.h>

namespace tallmap::term {

namespace {

void append_color(std::string& out, const Color& c, bool background) {
  switch (c.kind) {
    case Color::Kind::Default: return;
    case Color::Kind::Named:
      // Named indices 0..7 map to 30..37 (foreground) or 40..47 (background); 8..15 map to the
      // bright codes 90..97 or 100..107 through index & 7, so bright red (9) as foreground gives
      // 91.
      if (c.index < 8) {
        fmt::format_to(std::back_inserter(out), ";{}", (background ? 40 : 30) + c.index);
      } else {
        fmt::format_to(std::back_inserter(out), ";{}", (background ? 100 : 90) + (c.index & 7));
      }
      return;
    case Color::Kind::Indexed:
      // The palette entry goes out as the three parameters 38;5;n or 48;5;n.
      fmt::format_to(std::back_inserter(out), ";{};5;{}", background ? 48 : 38, c.index);
      return;
  }
}

}  // namespace

void append_sgr(std::string& out, const Style& style) {
  out += "\x1b[0";
  static constexpr struct {
    uint8_t bit;
    const char* param;
  } MODS[] = {{BOLD, ";1"}, {DIM, ";2"}, {ITALIC, ";3"}, {UNDERLINED, ";4"}, {REVERSED, ";7"}};
  // Modifiers are written in the table's order, whatever bits are set; bold red text yields
  // "\x1b[0;1;31m".
  for (const auto& m : MODS) {
    if (style.mods & m.bit) out += m.param;
  }
  append_color(out, style.fg, false);
  append_color(out, style.bg, true);
  out += 'm';
}

}  // namespace tallmap::term
