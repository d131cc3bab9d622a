// Terminal layer: text as the terminal sees it. Bytes that come from outside
// (file names above all) may be invalid UTF-8 or hold control characters
// that a terminal would obey as commands, or bidirectional formatting
// characters that a terminal applying them would use to reorder the row
// they sit in; `sanitize` is the one place that turns them into harmless
// replacement characters, and every cell a frame holds has been through it. Widths are display
// cells as the terminal will advance its cursor, taken from utf8proc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/sys/utf8.h"

namespace tallmap::term {

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view REPLACEMENT = REPLACEMENT_UTF8;

// True for C0 controls, DEL and C1 controls (U+0000..U+001F, U+007F,
// U+0080..U+009F).
constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// True for the invisible characters that steer bidirectional display: the
// marks U+200E, U+200F and U+061C, the embeddings and overrides
// U+202A..U+202E and the isolates U+2066..U+2069.
constexpr bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// The characters a terminal never receives as they are: what sanitize
// draws as U+FFFD.
constexpr bool drawn_as_replacement(char32_t c) { return is_control(c) || is_bidi_control(c); }

// Any bytes made safe to write to a terminal: invalid UTF-8 becomes U+FFFD
// (one per maximal invalid subpart) and every character drawn_as_replacement
// chooses becomes U+FFFD too. The result is valid UTF-8 without a single
// control or bidirectional formatting character.
std::string sanitize(std::string_view bytes);

// Display cells of one character: 0 for control characters and for
// combining or other zero-width characters, 1 for printable ASCII, 1 or 2
// for the rest as terminals draw them.
int char_width(char32_t c);

// One character of a text as the terminal shows it.
struct Decoded {
  char32_t code = 0;  // the character, U+FFFD for an invalid sequence
  size_t len = 1;     // bytes it took in the input (at least 1)
};

// The character at byte `i` of `s` (i < s.size()) as decode_utf8 reads it,
// an invalid step being one U+FFFD over the same bytes: the replacement
// characters shown are those the reports write.
constexpr Decoded decode_at(std::string_view s, size_t i) {
  const Utf8Step step = decode_utf8(s, i);
  return {.code = step.valid ? step.code : U'\uFFFD', .len = step.len};
}

// Sum of char_width over the characters of `s` (invalid sequences count as
// one replacement character each).
size_t text_width(std::string_view s);

}  // namespace tallmap::term
