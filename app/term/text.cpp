// Decoding and widths for terminal text. The decoder follows the maximal
// subpart rule so a broken name shows the same replacement characters here
// as in the reports.
#include "app/term/text.h"

#include <utf8proc.h>

namespace tallmap::term {

Decoded decode_at(std::string_view s, size_t i) {
  uint8_t b = uint8_t(s[i]);
  if (b < 0x80) return {b, 1};
  size_t need = 0;
  char32_t code = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1, code = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2, code = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3, code = b & 0x07;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {0xFFFD, 1};
  }
  size_t j = i + 1;
  for (size_t k = 0; k < need; k++, j++) {
    if (j >= s.size()) break;
    uint8_t c = uint8_t(s[j]);
    if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) break;
    code = (code << 6) | (c & 0x3F);
    if (k + 1 == need) return {code, need + 1};
  }
  return {0xFFFD, j - i};
}

std::string sanitize(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    uint8_t b = uint8_t(bytes[i]);
    if (b >= 0x20 && b < 0x7F) {
      out += char(b);
      i++;
      continue;
    }
    Decoded d = decode_at(bytes, i);
    if (d.code == 0xFFFD || drawn_as_replacement(d.code)) {
      out += REPLACEMENT;
    } else {
      out.append(bytes.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

int char_width(char32_t c) {
  if (is_control(c)) return 0;
  if (c < 0x7F) return 1;
  int w = utf8proc_charwidth(utf8proc_int32_t(c));
  return w < 0 ? 0 : (w > 2 ? 2 : w);
}

size_t text_width(std::string_view s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size();) {
    Decoded d = decode_at(s, i);
    width += size_t(char_width(d.code));
    i += d.len;
  }
  return width;
}

}  // namespace tallmap::term
