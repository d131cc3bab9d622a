// The input state machine. Terminals encode keys in a few overlapping
// dialects (CSI with "~" numbers, CSI and SS3 letters, modifier parameters)
// and the mouse in three (X10 bytes, urxvt decimals, SGR decimals); all of
// them are accepted, and any sequence not understood is swallowed whole so
// its bytes never turn into typed characters.
#include "app/term/input.h"

#include <charconv>
#include <optional>

#include "app/term/text.h"

namespace tallmap::term {

namespace {

constexpr size_t MAX_SEQUENCE = 64;  // a longer unfinished sequence is dropped
constexpr size_t INCOMPLETE = 0;     // step(): wait for more bytes

KeyEvent key(Key k, uint8_t mods = 0, char32_t ch = 0) { return {k, ch, mods}; }

// Up to `max` decimal parameters separated by ";"; a missing one is 0.
// Returns nothing when a parameter is not a number.
std::optional<std::vector<unsigned>> numbers(std::string_view params) {
  std::vector<unsigned> out;
  if (params.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t end = params.find(';', start);
    std::string_view part = params.substr(start, end == std::string_view::npos ? end : end - start);
    unsigned v = 0;
    if (!part.empty()) {
      auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
      if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    }
    out.push_back(v);
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// KeyMod bits from an xterm modifier parameter (1 + shift + 2 alt + 4 ctrl).
uint8_t modifier_param(const std::vector<unsigned>& nums) {
  if (nums.size() < 2 || nums[1] < 2) return 0;
  unsigned m = nums[1] - 1;
  return uint8_t(((m & 1) ? SHIFT : 0) | ((m & 2) ? ALT : 0) | ((m & 4) ? CTRL : 0));
}

uint16_t coordinate(unsigned one_based) {
  if (one_based == 0) return 0;
  return uint16_t(std::min<unsigned>(one_based - 1, 0xFFFF));
}

// A mouse event from the button code and 1-based coordinates; `released`
// for the SGR "m" form. Extra buttons beyond the wheel are not reported.
void mouse(unsigned cb, unsigned x, unsigned y, bool released, std::vector<Event>& out) {
  if (cb & 128) return;
  MouseEvent e;
  e.column = coordinate(x);
  e.row = coordinate(y);
  e.mods = uint8_t(((cb & 4) ? SHIFT : 0) | ((cb & 8) ? ALT : 0) | ((cb & 16) ? CTRL : 0));
  if (cb & 64) {
    static constexpr MouseKind WHEEL[] = {MouseKind::WheelUp, MouseKind::WheelDown,
                                          MouseKind::WheelLeft, MouseKind::WheelRight};
    e.kind = WHEEL[cb & 3];
    out.push_back(e);
    return;
  }
  e.button = MouseButton(cb & 3);
  if (cb & 32) {
    e.kind = e.button == MouseButton::None ? MouseKind::Move : MouseKind::Drag;
  } else if (released || e.button == MouseButton::None) {
    e.kind = MouseKind::Release;
  } else {
    e.kind = MouseKind::Press;
  }
  out.push_back(e);
}

// The key of "CSI n ~".
std::optional<KeyEvent> tilde_key(unsigned n, uint8_t mods) {
  switch (n) {
    case 1:
    case 7: return key(Key::Home, mods);
    case 2: return key(Key::Insert, mods);
    case 3: return key(Key::Delete, mods);
    case 4:
    case 8: return key(Key::End, mods);
    case 5: return key(Key::PageUp, mods);
    case 6: return key(Key::PageDown, mods);
    default: break;
  }
  static constexpr unsigned F_CODES[] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24};
  for (unsigned f = 0; f < 12; f++) {
    if (F_CODES[f] == n) return key(Key::F, mods, f + 1);
  }
  return std::nullopt;
}

// The key of a letter ending a CSI or SS3 sequence.
std::optional<KeyEvent> letter_key(char c, uint8_t mods) {
  switch (c) {
    case 'A': return key(Key::Up, mods);
    case 'B': return key(Key::Down, mods);
    case 'C': return key(Key::Right, mods);
    case 'D': return key(Key::Left, mods);
    case 'H': return key(Key::Home, mods);
    case 'F': return key(Key::End, mods);
    case 'Z': return key(Key::BackTab, mods);
    case 'P':
    case 'Q':
    case 'R':
    case 'S': return key(Key::F, mods, char32_t(c - 'P' + 1));
    default: break;
  }
  return std::nullopt;
}

// One complete CSI sequence: its parameter bytes and its final byte.
void csi_event(std::string_view params, char fin, std::vector<Event>& out) {
  if (!params.empty() && params[0] == '<') {
    auto nums = numbers(params.substr(1));
    if ((fin == 'M' || fin == 'm') && nums && nums->size() == 3) {
      mouse((*nums)[0], (*nums)[1], (*nums)[2], fin == 'm', out);
    }
    return;
  }
  if (!params.empty() && (params[0] == '=' || params[0] == '>' || params[0] == '?')) return;
  auto nums = numbers(params);
  if (!nums) return;
  if (fin == 'M') {
    if (nums->size() == 3 && (*nums)[0] >= 32)
      mouse((*nums)[0] - 32, (*nums)[1], (*nums)[2], false, out);
    return;
  }
  uint8_t mods = modifier_param(*nums);
  std::optional<KeyEvent> k;
  if (fin == '~') {
    if (!nums->empty()) k = tilde_key((*nums)[0], mods);
  } else {
    k = letter_key(fin, mods);
  }
  if (k) out.push_back(*k);
}

// A single byte below 0x80 that is not part of a sequence.
KeyEvent byte_key(uint8_t b) {
  switch (b) {
    case '\r':
    case '\n': return key(Key::Enter);
    case '\t': return key(Key::Tab);
    case 0x7F:
    case 0x08: return key(Key::Backspace);
    case 0x1B: return key(Key::Esc);
    case 0x00: return key(Key::Char, CTRL, U' ');
    default: break;
  }
  if (b <= 0x1A) return key(Key::Char, CTRL, char32_t(U'a' + b - 1));
  if (b < 0x20) return key(Key::Char, CTRL, char32_t(U'\\' + b - 0x1C));
  return key(Key::Char, 0, b);
}

size_t step(std::string_view s, size_t i, bool final, std::vector<Event>& out);

// ESC "[" ... at s[i]: a key, a mouse report, or something swallowed.
size_t csi(std::string_view s, size_t i, bool final, std::vector<Event>& out) {
  size_t j = i + 2;
  if (j < s.size() && s[j] == 'M') {  // X10 mouse: three raw bytes follow
    if (s.size() - j - 1 < 3) {
      if (final) return s.size() - i;
      return INCOMPLETE;
    }
    unsigned cb = uint8_t(s[j + 1]), x = uint8_t(s[j + 2]), y = uint8_t(s[j + 3]);
    if (cb >= 32 && x >= 32 && y >= 32) mouse(cb - 32, x - 32, y - 32, false, out);
    return j + 4 - i;
  }
  for (; j < s.size(); j++) {
    uint8_t c = uint8_t(s[j]);
    if (c >= 0x40 && c <= 0x7E) {
      csi_event(s.substr(i + 2, j - i - 2), char(c), out);
      return j + 1 - i;
    }
    if (c < 0x20 || c > 0x3F || j - i >= MAX_SEQUENCE) return j - i;  // malformed: drop it
  }
  if (!final) return INCOMPLETE;
  out.push_back(key(Key::Esc));
  return 1;
}

// ESC at s[i].
size_t escape(std::string_view s, size_t i, bool final, std::vector<Event>& out) {
  if (i + 1 == s.size()) {
    if (!final) return INCOMPLETE;
    out.push_back(key(Key::Esc));
    return 1;
  }
  char c = s[i + 1];
  if (c == '[') return csi(s, i, final, out);
  if (c == 'O') {
    if (i + 2 == s.size()) {
      if (!final) return INCOMPLETE;
      out.push_back(key(Key::Char, ALT, U'O'));
      return 2;
    }
    char fin = s[i + 2];
    if (fin == 'M') {
      out.push_back(key(Key::Enter));
    } else if (auto k = letter_key(fin, 0)) {
      out.push_back(*k);
    }
    return 3;
  }
  if (c == 0x1B) {
    out.push_back(key(Key::Esc));
    return 1;
  }
  std::vector<Event> inner;  // Alt held with the key that follows
  size_t n = step(s, i + 1, final, inner);
  if (n == INCOMPLETE) return INCOMPLETE;
  for (Event& e : inner) {
    if (auto* k = std::get_if<KeyEvent>(&e)) k->mods |= ALT;
    out.push_back(e);
  }
  return n + 1;
}

// Parses the event at s[i]; returns the bytes it took, or INCOMPLETE.
size_t step(std::string_view s, size_t i, bool final, std::vector<Event>& out) {
  uint8_t b = uint8_t(s[i]);
  if (b == 0x1B) return escape(s, i, final, out);
  if (b < 0x80) {
    out.push_back(byte_key(b));
    return 1;
  }
  const Utf8Step d = decode_utf8(s, i);
  if (d.truncated && !final) return INCOMPLETE;  // the rest of the character is still on its way
  if (d.valid && !is_control(d.code)) out.push_back(key(Key::Char, 0, d.code));
  return d.len;
}

}  // namespace

void InputParser::parse(std::vector<Event>& out, bool final) {
  size_t i = 0;
  while (i < pending_.size()) {
    size_t n = step(pending_, i, final, out);
    if (n == INCOMPLETE) break;
    i += n;
  }
  pending_.erase(0, i);
}

void InputParser::feed(std::string_view bytes, std::vector<Event>& out) {
  pending_.append(bytes);
  parse(out, false);
}

void InputParser::flush(std::vector<Event>& out) {
  parse(out, true);
  pending_.clear();
}

std::vector<Event> parse_input(std::string_view bytes) {
  InputParser p;
  std::vector<Event> out;
  p.feed(bytes, out);
  p.flush(out);
  return out;
}

}  // namespace tallmap::term
