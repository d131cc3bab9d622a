// Sanitising and measuring terminal text.
#include "app/term/text.h"

#include <gtest/gtest.h>

namespace tallmap::term {
namespace {

const std::string R(REPLACEMENT);

TEST(Sanitize, ControlsAndInvalidBytesBecomeReplacements) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"", ""},
      {"\x1b[2J", R + "[2J"},                             // ESC
      {"a\tb\nc\rd", "a" + R + "b" + R + "c" + R + "d"},  // C0 whitespace is control too
      {std::string("nul\0x", 5), "nul" + R + "x"},
      {"del\x7f", "del" + R},
      {"c1 \xc2\x9b"
       "31m",
       "c1 " + R + "31m"},               // U+009B, the 8-bit CSI
      {"\xc2\x85", R},                   // U+0085 NEL
      {"\xc2\xa0", "\xc2\xa0"},          // U+00A0 is printable
      {"caf\xc3\xa9", "caf\xc3\xa9"},    // valid UTF-8 stays
      {"\xe7\x95\x8c", "\xe7\x95\x8c"},  // wide CJK stays
      {"bad \xff byte", "bad " + R + " byte"},
      {"cut \xe7\x95", "cut " + R},      // truncated sequence: one replacement
      {"\xed\xa0\x80", R + R + R},       // surrogate: each byte replaced
      {"\xc0\xaf", R + R},               // overlong slash
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // a real U+FFFD stays one
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Sanitize, BidirectionalFormattingCharactersBecomeReplacements) {
  auto utf8 = [](char32_t c) {
    std::string s;
    if (c < 0x800) {
      s += char(0xC0 | (c >> 6));
    } else {
      s += char(0xE0 | (c >> 12));
      s += char(0x80 | ((c >> 6) & 0x3F));
    }
    s += char(0x80 | (c & 0x3F));
    return s;
  };
  struct Case {
    char32_t code;
    bool replaced;
  } cases[] = {
      {0x200E, true},  {0x200F, true},  // left-to-right and right-to-left marks
      {0x202A, true},  {0x202B, true},  {0x202C, true},  {0x202D, true},  {0x202E, true},
      {0x2066, true},  {0x2067, true},  {0x2068, true},  {0x2069, true},  // isolates
      {0x061C, true},                                                     // the Arabic letter mark
      {0x200D, false}, {0x200B, false},  // joiner (inside emoji) and zero-width space stay
      {0x2029, false}, {0x202F, false}, {0x2065, false}, {0x206A, false},  // neighbours
      {0x061B, false}, {0x05D0, false},  // Arabic semicolon, Hebrew alef
  };
  for (const Case& c : cases) {
    const std::string in = "ab" + utf8(c.code) + "cd";
    EXPECT_EQ(sanitize(in), c.replaced ? "ab" + R + "cd" : in) << std::hex << uint32_t(c.code);
    EXPECT_EQ(drawn_as_replacement(c.code), c.replaced) << std::hex << uint32_t(c.code);
  }
  // The old disguise: an override that would make the name read as
  // "report" + "exe.txt" reversed shows as one replacement cell instead.
  const std::string name = "report\xe2\x80\xaetxt.exe";
  EXPECT_EQ(sanitize(name), "report" + R + "txt.exe");
  EXPECT_EQ(text_width(sanitize(name)), 14u);
}

TEST(Sanitize, OutputNeverHoldsAControlByte) {
  std::string all;
  for (int b = 0; b < 256; b++) all += char(b);
  all += "\xc2\x80\xc2\x9f\xe2\x80\xae";
  std::string out = sanitize(all);
  for (size_t i = 0; i < out.size(); i++) {
    unsigned char b = out[i];
    EXPECT_FALSE(b < 0x20 || b == 0x7f) << i;
    if (b == 0xc2 && i + 1 < out.size()) {
      EXPECT_GE(uint8_t(out[i + 1]), 0xa0) << i;
    }
  }
}

TEST(Width, CellsPerCharacter) {
  struct Case {
    std::string text;
    size_t width;
  } cases[] = {
      {"abc", 3},
      {"", 0},
      {"\x1b", 0},                      // control counts 0
      {"\xe7\x95\x8c\xe7\x95\x8c", 4},  // two wide CJK characters
      {"e\xcc\x81", 1},                 // e + combining acute
      {"a\xe2\x80\x8b"
       "b",
       2},                      // zero-width space
      {"\xf0\x9f\x98\x80", 2},  // emoji
      {"\xff", 1},              // invalid byte shows as one replacement
      {"\xe2\x80\xa6", 1},      // the ellipsis
  };
  for (const Case& c : cases)
    EXPECT_EQ(text_width(c.text), c.width) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace tallmap::term
