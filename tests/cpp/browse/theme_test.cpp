// The style tables and the environment variables that choose them.
#include "app/browse/theme.h"

#include <gtest/gtest.h>

#include "env_support.h"

namespace tallmap {
namespace {

using term::Color;
using term::Style;
namespace c = term::colors;

// Any non-empty NO_COLOR turns colour off, even "0", while a set but empty one leaves colour on.
TEST(Theme, NoColorChoosesTheMonochromeTable) {
  struct Case {
    std::map<std::string, std::string> env;
    bool colour;
  } cases[] = {
      {{}, true},
      {{{"NO_COLOR", ""}}, true},  // set but empty: colours stay
      {{{"NO_COLOR", "1"}}, false},
      {{{"NO_COLOR", "0"}}, false},  // any non-empty value
  };
  for (const Case& k : cases) {
    bool colour = colour_wanted(env_of(k.env));
    EXPECT_EQ(colour, k.colour);
    // pick is compared by address, so it must hand back one of the two shared tables, not a copy.
    EXPECT_EQ(&Theme::pick(colour), k.colour ? &Theme::colour() : &Theme::monochrome());
  }
}

TEST(Theme, MonochromeHasNoColourAndKeepsEmphasis) {
  const Theme& mono = Theme::monochrome();
  // Every one of the COUNT roles loses its foreground and background. Only the roles checked below
  // keep a modifier.
  for (size_t i = 0; i < Theme::COUNT; i++) {
    EXPECT_EQ(mono[i].fg, Color::none()) << i;
    EXPECT_EQ(mono[i].bg, Color::none()) << i;
  }
  EXPECT_EQ(mono[Theme::FOLDER].mods, term::BOLD);
  EXPECT_EQ(mono[Theme::SELECTED].mods, term::REVERSED);
  EXPECT_EQ(mono[Theme::PATH_ROW].mods, term::UNDERLINED);
  EXPECT_EQ(mono[Theme::HINT_KEY].mods, term::BOLD);
  EXPECT_EQ(mono[Theme::PICKED].mods, term::BOLD);
  // Size class 0 and NOTE carry no style at all in monochrome.
  EXPECT_EQ(mono.size_class(0), Style{});
  EXPECT_EQ(mono[Theme::NOTE], Style{});
}

TEST(Theme, ColourRoles) {
  const Theme& t = Theme::colour();
  struct Case {
    size_t role;
    Style style;
  } cases[] = {
      {0, {c::RED, {}, 0}},
      {1, {c::YELLOW, {}, 0}},
      {2, {c::GREEN, {}, 0}},
      {3, {c::DARK_GRAY, {}, 0}},
      {Theme::FOLDER, {{}, {}, term::BOLD}},
      {Theme::DENIED, {c::RED, {}, 0}},
      {Theme::DIM, {c::DARK_GRAY, {}, 0}},
      {Theme::SELECTED, {Color::indexed(231), Color::indexed(25), term::BOLD}},
      {Theme::PATH_ROW, {c::WHITE, c::DARK_GRAY, 0}},
      {Theme::TIER, {c::RED, {}, 0}},
      {Theme::TIER + 1, {c::GREEN, {}, 0}},
      {Theme::TIER + 2, {c::YELLOW, {}, 0}},
      {Theme::HINT_KEY, {c::CYAN, {}, term::BOLD}},
      {Theme::PICKED, {c::YELLOW, {}, term::BOLD}},
      {Theme::GROWN, {c::RED, {}, 0}},
      {Theme::SHRUNK, {c::GREEN, {}, 0}},
      {Theme::NOTE, {c::YELLOW, {}, 0}},
  };
  for (const Case& k : cases) EXPECT_EQ(t[k.role], k.style) << k.role;
  // Class 7 lies past the last size class, 3, and clamps to it.
  EXPECT_EQ(t.size_class(7), t[3]) << "out-of-range classes clamp to the last";
  // tier(i) reads role TIER + i.
  EXPECT_EQ(t.tier(1), t[Theme::TIER + 1]);
}

// An empty or unknown TERM_PROGRAM falls back to "your terminal", as do tmux and screen. The other
// known values map to display names.
TEST(TerminalName, FromTermProgram) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string name;
  } cases[] = {
      {{}, "your terminal"},
      {{{"TERM_PROGRAM", ""}}, "your terminal"},
      {{{"TERM_PROGRAM", "tmux"}}, "your terminal"},
      {{{"TERM_PROGRAM", "screen"}}, "your terminal"},
      {{{"TERM_PROGRAM", "vscode"}}, "Visual Studio Code"},
      {{{"TERM_PROGRAM", "ghostty"}}, "Ghostty"},
      {{{"TERM_PROGRAM", "iTerm.app"}}, "iTerm"},
      {{{"TERM_PROGRAM", "Apple_Terminal"}}, "Terminal"},
      {{{"TERM_PROGRAM", "WezTerm"}}, "WezTerm"},
  };
  for (const Case& k : cases) EXPECT_EQ(terminal_name(env_of(k.env)), k.name);
}

}  // namespace
}  // namespace tallmap
