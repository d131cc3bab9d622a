// System layer: turning name bytes into text. Names on disk are arbitrary
// bytes; every place that reads them as characters goes through the one
// codec here (decode_utf8, append_utf8), so that the reports, the terminal
// and the Python binding agree on what is a character and what is an
// invalid byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tallmap {

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view REPLACEMENT_UTF8 = "\xEF\xBF\xBD";

// One step of decoding: a character, or bytes that form none.
struct Utf8Step {
  char32_t code = 0;       // the scalar value; 0 when !valid
  size_t len = 1;          // bytes taken: the whole sequence, or the maximal invalid subpart (>= 1)
  bool valid = false;      // whether the bytes were a well-formed sequence
  bool truncated = false;  // invalid only because the bytes ended: more could complete it
};

// Decodes the sequence at byte `i` of `s` (i < s.size()). Well-formed means
// the shortest form of a scalar value: overlong forms, surrogates
// (U+D800..U+DFFF) and values above U+10FFFF are invalid. An invalid step
// spans the "maximal subpart": a lead byte and the continuation bytes that
// could still begin a well-formed sequence (a truncated sequence is one
// step), or else the single byte, so that the bytes after it are read anew.
// This is the rule of Python's bytes.decode("utf-8", errors="replace").
// An invalid step that a valid lead began and the end of `s` cut short is
// `truncated`: read as a stream, it may still be completed.
constexpr Utf8Step decode_utf8(std::string_view s, size_t i) {
  const auto b = uint8_t(s[i]);
  if (b < 0x80) return {.code = b, .len = 1, .valid = true};
  size_t need = 0;
  char32_t code = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1, code = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2, code = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;  // shorter forms are overlong
    if (b == 0xED) hi = 0x9F;  // above are the surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3, code = b & 0x07;
    if (b == 0xF0) lo = 0x90;  // shorter forms are overlong
    if (b == 0xF4) hi = 0x8F;  // above is beyond U+10FFFF
  } else {
    return {};  // a continuation byte, or a lead no scalar value has
  }
  size_t j = i + 1;
  for (size_t k = 0; k < need && j < s.size(); k++, j++) {
    const auto c = uint8_t(s[j]);
    if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) break;
    code = (code << 6) | (c & 0x3F);
    if (k + 1 == need) return {.code = code, .len = need + 1, .valid = true};
  }
  return {.code = 0, .len = j - i, .valid = false, .truncated = j == s.size()};
}

// Appends the UTF-8 form of `c`; a surrogate or a value above U+10FFFF,
// which have none, is appended as U+FFFD.
void append_utf8(std::string& out, char32_t c);

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Appends `bytes` to `out`, replacing each invalid step of decode_utf8 by
// U+FFFD: a truncated but otherwise well-begun sequence is one
// replacement, every other stray byte is one replacement each. This matches
// Python's bytes.decode("utf-8", errors="replace") byte for byte.
// Returns true when anything was replaced.
bool append_lossy_utf8(std::string& out, std::string_view bytes);
std::string lossy_utf8(std::string_view bytes);

// As append_lossy_utf8, but safe to write to a terminal: control characters
// (U+0000..U+001F, U+007F and U+0080..U+009F) are written as visible escapes,
// \t, \n, \r, or \u followed by four lowercase hex digits, so that a crafted
// file name cannot move the cursor, retitle the window or the like.
// Returns true when any invalid UTF-8 was replaced.
bool append_printable(std::string& out, std::string_view bytes);

}  // namespace tallmap
