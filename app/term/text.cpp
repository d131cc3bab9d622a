// Sanitizing and widths for terminal text. Characters are read with the
// system layer's codec, so a broken name shows the same replacement
// characters here as in the reports.
#include "app/term/text.h"

#include <utf8proc.h>

namespace tallmap::term {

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
    const Utf8Step step = decode_utf8(bytes, i);
    if (!step.valid || drawn_as_replacement(step.code)) {
      out += REPLACEMENT;
    } else {
      out.append(bytes.substr(i, step.len));
    }
    i += step.len;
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
