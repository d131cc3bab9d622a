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
