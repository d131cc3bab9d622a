#include "core/sys/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tallmap {
namespace {

#define FFFD "\xEF\xBF\xBD"

// What decode_utf8 makes of the bytes at the start of `in`.
struct StepCase {
  std::string in;
  size_t len;      // bytes the step takes
  char32_t code;   // the scalar, for a valid step
  bool valid;      // well-formed
  bool truncated;  // cut short by the end of `in`
};

const StepCase STEP_CASES[] = {
    // Well-formed, at the edges of each length.
    {std::string("\0", 1), 1, 0, true, false},
    {"\x7f", 1, 0x7F, true, false},
    {"\xc2\x80", 2, 0x80, true, false},
    {"\xdf\xbf", 2, 0x7FF, true, false},
    {"\xe0\xa0\x80", 3, 0x800, true, false},
    {"\xed\x9f\xbf", 3, 0xD7FF, true, false},  // just below the surrogates
    {"\xee\x80\x80", 3, 0xE000, true, false},  // just above them
    {"\xef\xbf\xbd", 3, 0xFFFD, true, false},  // a real U+FFFD is valid
    {"\xef\xbf\xbf", 3, 0xFFFF, true, false},
    {"\xf0\x90\x80\x80", 4, 0x10000, true, false},
    {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF, true, false},
    {"\xc3\xa9z", 2, 0xE9, true, false},  // what follows is not taken
    // Overlong forms: the lead alone is invalid, or its second byte is.
    {"\xc0\x80", 1, 0, false, false},
    {"\xc1\xbf", 1, 0, false, false},
    {"\xe0\x9f\xbf", 1, 0, false, false},
    {"\xf0\x8f\xbf\xbf", 1, 0, false, false},
    // Surrogates.
    {"\xed\xa0\x80", 1, 0, false, false},
    {"\xed\xbf\xbf", 1, 0, false, false},
    // Above U+10FFFF, and leads no scalar has.
    {"\xf4\x90\x80\x80", 1, 0, false, false},
    {"\xf5\x80\x80\x80", 1, 0, false, false},
    {"\xf8\x88\x80\x80\x80", 1, 0, false, false},
    {"\xff", 1, 0, false, false},
    // Stray continuation bytes.
    {"\x80", 1, 0, false, false},
    {"\xbf\x80", 1, 0, false, false},
    // Truncated by the end: the maximal subpart is one step.
    {"\xc3", 1, 0, false, true},
    {"\xe2\x82", 2, 0, false, true},
    {"\xf0\x9f\x98", 3, 0, false, true},
    {"\xf4\x8f", 2, 0, false, true},
    // Cut short by a byte that cannot continue: that byte is not taken.
    {"\xe2\x82"
     "a",
     2, 0, false, false},
    {"\xf0\x9f\x98\xc3\xa9", 3, 0, false, false},
    {"\xc2\xc3\xa9", 1, 0, false, false},
};

TEST(Utf8, DecodeStepTable) {
  for (const StepCase& c : STEP_CASES) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const Utf8Step step = decode_utf8(c.in, 0);
    EXPECT_EQ(step.len, c.len);
    EXPECT_EQ(step.valid, c.valid);
    EXPECT_EQ(step.truncated, c.truncated);
    EXPECT_EQ(uint32_t(step.code), uint32_t(c.code));
  }
}

TEST(Utf8, DecodeStartsAtTheOffset) {
  const std::string s = "a\xc3\xa9\xe2\x82";
  EXPECT_EQ(uint32_t(decode_utf8(s, 1).code), 0xE9u);
  EXPECT_EQ(decode_utf8(s, 1).len, 2u);
  EXPECT_TRUE(decode_utf8(s, 3).truncated);
  EXPECT_FALSE(decode_utf8(s, 2).valid);  // a continuation byte on its own
}

// Every scalar value survives encoding and decoding; nothing else
// encodes but as U+FFFD.
TEST(Utf8, EncodeRoundTripsEveryScalar) {
  std::string out;
  for (char32_t c = 0; c <= 0x10FFFF; c++) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    out.clear();
    append_utf8(out, c);
    const Utf8Step step = decode_utf8(out, 0);
    ASSERT_TRUE(step.valid) << uint32_t(c);
    ASSERT_EQ(step.len, out.size()) << uint32_t(c);
    ASSERT_EQ(uint32_t(step.code), uint32_t(c));
  }
  for (char32_t c :
       {char32_t(0xD800), char32_t(0xDFFF), char32_t(0x110000), char32_t(0xFFFFFFFF)}) {
    out.clear();
    append_utf8(out, c);
    EXPECT_EQ(out, FFFD) << uint32_t(c);
  }
}

// Over every input of up to three bytes, a step is valid exactly when the
// bytes are the encoding of the scalar it read: so no overlong form, no
// surrogate and nothing the encoder would not write is accepted.
TEST(Utf8, ValidExactlyWhenTheEncodingOfItsScalar) {
  std::string in(3, '\0'), again;
  for (uint32_t v = 0; v < (1u << 24); v++) {
    in[0] = char(v >> 16), in[1] = char(v >> 8), in[2] = char(v);
    const Utf8Step step = decode_utf8(in, 0);
    again.clear();
    append_utf8(again, step.code);
    const bool encodes = in.compare(0, again.size(), again) == 0;
    if (step.valid != encodes || (step.valid && step.len != again.size())) {
      FAIL() << std::hex << "bytes " << v << " valid " << step.valid << " len " << step.len;
    }
    ASSERT_GE(step.len, 1u);
  }
}

struct LossyCase {
  std::string in;
  std::string out;  // what Python's bytes.decode("utf-8", "replace") gives
};

// Expected values taken from CPython.
const LossyCase LOSSY_CASES[] = {
    {"", ""},
    {"abc", "abc"},
    {"\xff", FFFD},
    {"a\xff"
     "b",
     "a" FFFD "b"},
    {"\xc3", FFFD},  // truncated two-byte sequence
    {"\xc3\xa9", "\xc3\xa9"},
    {"\xe2\x82", FFFD},  // truncated three-byte: one mark
    {"\xe2\x82\xac", "\xe2\x82\xac"},
    {"\xe2\x82"
     "a",
     FFFD "a"},                        // offending byte is kept
    {"\xe0\x80\x80", FFFD FFFD FFFD},  // overlong: every byte
    {"\xed\xa0\x80", FFFD FFFD FFFD},  // surrogate: every byte
    {"\xf0\x9f\x98", FFFD},
    {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    {"\xf4\x90\x80\x80", FFFD FFFD FFFD FFFD},  // above U+10FFFF
    {"\xf0\x80\x80\x80", FFFD FFFD FFFD FFFD},
    {"\xc0\xaf", FFFD FFFD},
    {"\x80\x80", FFFD FFFD},
    {"\xf8\x88\x80\x80\x80", FFFD FFFD FFFD FFFD FFFD},
    {"\xe1\x80\xe1\x80\x80", FFFD "\xe1\x80\x80"},
    {"\xc2\xc3\xa9", FFFD "\xc3\xa9"},
    {"\xf1\x80\x80", FFFD},
    {std::string("a\0b", 3), std::string("a\0b", 3)},
};

TEST(Utf8, LossyMatchesPythonReplace) {
  for (const LossyCase& c : LOSSY_CASES) {
    bool valid = c.in == c.out;
    EXPECT_EQ(lossy_utf8(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), valid);
    std::string out = "x";
    EXPECT_EQ(append_lossy_utf8(out, c.in), !valid);
    EXPECT_EQ(out, "x" + c.out);
  }
}

TEST(Utf8, PrintableEscapesControlsAndReplacesInvalid) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain name", "plain name"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"\x1b[2J", "\\u001b[2J"},
      {std::string("\0", 1), "\\u0000"},
      {"\x7f", "\\u007f"},
      {"\xc2\x9b"
       "31m",
       "\\u009b31m"},            // C1 control introducer
      {"\xc2\xa0", "\xc2\xa0"},  // no-break space is not a control
      {"\x9b"
       "31m",
       FFFD "31m"},  // raw C1 byte is invalid UTF-8
      {"back\\slash \"q\"", "back\\slash \"q\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    append_printable(out, in);
    EXPECT_EQ(out, want);
  }
  std::string out;
  EXPECT_TRUE(append_printable(out, "\xff"));
  EXPECT_FALSE(append_printable(out, "\x1b"));
}

}  // namespace
}  // namespace tallmap
