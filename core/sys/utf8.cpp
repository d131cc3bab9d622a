// The codec's helpers over whole texts. Each walks the bytes with
// decode_utf8 alone, copying runs of ASCII as they are, so that the texts
// it accepts and the replacements it makes are those of every other reader
// of names.
#include "core/sys/utf8.h"

#include <cstdint>

namespace tallmap {

namespace {

void append_escape(std::string& out, uint32_t code) {
  static constexpr char HEX[] = "0123456789abcdef";
  switch (code) {
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    default: break;
  }
  char buf[6] = {
      '\\',          'u', HEX[(code >> 12) & 15], HEX[(code >> 8) & 15], HEX[(code >> 4) & 15],
      HEX[code & 15]};
  out.append(buf, 6);
}

}  // namespace

// The branch picks the shortest form by range. Worked example: U+00E9 is below 0x800, so it gives
// 0xC0|0x03 = 0xC3, then 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, char32_t c) {
  // Surrogates and out-of-range values are caught first, so they never reach an encoding branch.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
    out += REPLACEMENT_UTF8;
  } else if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    // Here c is at most 0x10FFFF, so c >> 18 is at most 4 and the lead byte is at most 0xF4.
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  // ASCII bytes skip the decoder. Any other byte is judged by decode_utf8, so what counts as valid
  // here matches what the readers accept.
  for (size_t i = 0; i < bytes.size();) {
    if (uint8_t(bytes[i]) < 0x80) {
      i++;
      continue;
    }
    const Utf8Step step = decode_utf8(bytes, i);
    if (!step.valid) return false;
    i += step.len;
  }
  return true;
}

// `done` marks the first byte not yet copied. Valid stretches, both ASCII and multibyte, are
// copied in one append when an invalid step or the end is reached. Worked example: "a\xFFb" copies
// "a", appends U+FFFD, skips one byte, and the final append copies "b".
bool append_lossy_utf8(std::string& out, std::string_view bytes) {
  bool replaced = false;
  size_t i = 0, done = 0;
  while (i < bytes.size()) {
    if (uint8_t(bytes[i]) < 0x80) {
      i++;
      continue;
    }
    const Utf8Step step = decode_utf8(bytes, i);
    if (step.valid) {
      i += step.len;
      continue;
    }
    out.append(bytes.substr(done, i - done));
    out += REPLACEMENT_UTF8;
    replaced = true;
    // step.len is at least 1, so the loop always advances. A truncated sequence at the end is
    // skipped whole, as a single replacement.
    i += step.len;
    done = i;
  }
  // Copies the tail after the last invalid step, or the whole input when nothing was replaced.
  out.append(bytes.substr(done));
  return replaced;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_lossy_utf8(out, bytes);
  return out;
}

// Uses the same pending-run scheme as append_lossy_utf8. Only printable ASCII takes the fast path;
// every other byte goes through decode_utf8, so two-byte C1 controls are recognised as whole
// characters.
bool append_printable(std::string& out, std::string_view bytes) {
  bool replaced = false;
  size_t i = 0, done = 0;
  // Copies the pending run up to `i`; it is called before a replacement or escape is written, so
  // output order follows input order.
  auto flush = [&] { out.append(bytes.substr(done, i - done)); };
  while (i < bytes.size()) {
    const auto b = uint8_t(bytes[i]);
    if (b >= 0x20 && b < 0x7F) {
      i++;
      continue;
    }
    const Utf8Step step = decode_utf8(bytes, i);
    if (!step.valid) {
      flush();
      out += REPLACEMENT_UTF8;
      replaced = true;
    } else if (step.code < 0x20 || (step.code >= 0x7F && step.code <= 0x9F)) {
      flush();  // a C0 control, DEL or a C1 control
      append_escape(out, step.code);
    } else {
      i += step.len;
      continue;
    }
    // The replaced or escaped bytes are consumed, and `done` moves past them, so flush never
    // copies them.
    i += step.len;
    done = i;
  }
  flush();
  return replaced;
}

}  // namespace tallmap
