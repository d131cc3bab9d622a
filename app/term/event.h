// Terminal layer: what the user did, as the input thread reports it. Keys
// carry the character and modifiers; mouse events carry 0-based cell
// coordinates; a resize carries the new size; a signal says which of the
// job-control or interrupt signals arrived, since its handler may do no
// more than pass it on.
#pragma once

#include <cstdint>
#include <variant>

namespace tallmap::term {

enum class Key : uint8_t {
  Char,  // a printable character, or a letter with Ctrl or Alt
  Enter,
  Esc,
  Backspace,
  Tab,
  BackTab,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  F,  // a function key; `KeyEvent::ch` holds its number
};

// Modifier bits of keys and mouse events.
enum KeyMod : uint8_t {
  SHIFT = 1,
  ALT = 2,
  CTRL = 4,
};

struct KeyEvent {
  Key key = Key::Char;  // which key
  char32_t ch =
      0;  // the character for Key::Char (lower case for Ctrl+letter), the number for Key::F
  uint8_t mods = 0;  // KeyMod bits

  // Key::Char `c` typed without Ctrl or Alt.
  bool is_char(char32_t c) const { return key == Key::Char && ch == c && !(mods & (CTRL | ALT)); }
  // `k` without Ctrl or Alt (Shift allowed, as terminals report some keys with it).
  bool is(Key k) const { return key == k && !(mods & (CTRL | ALT)); }
  bool is_ctrl_c() const { return key == Key::Char && ch == U'c' && (mods & CTRL); }
  bool operator==(const KeyEvent&) const = default;
};

enum class MouseKind : uint8_t {
  Press,
  Release,
  Drag,
  Move,
  WheelUp,
  WheelDown,
  WheelLeft,
  WheelRight
};
enum class MouseButton : uint8_t { Left, Middle, Right, None };

struct MouseEvent {
  MouseKind kind = MouseKind::Press;
  MouseButton button = MouseButton::None;  // for Press, Release and Drag
  uint16_t column = 0;                     // 0-based
  uint16_t row = 0;                        // 0-based
  uint8_t mods = 0;                        // KeyMod bits
  bool operator==(const MouseEvent&) const = default;
};

struct ResizeEvent {
  uint16_t width = 0;   // columns
  uint16_t height = 0;  // rows
  bool operator==(const ResizeEvent&) const = default;
};

// Not from the terminal: another thread has something to show.
struct WakeEvent {
  bool operator==(const WakeEvent&) const = default;
};

// The signals whose work is done on the UI thread.
enum class Signal : uint8_t {
  Suspend,    // SIGTSTP: give the terminal back and stop
  Continue,   // SIGCONT: take the terminal again and redraw it whole
  Interrupt,  // SIGINT: quit as the quit key does
};

struct SignalEvent {
  Signal which = Signal::Interrupt;  // the signal that arrived
  bool operator==(const SignalEvent&) const = default;
};

using Event = std::variant<KeyEvent, MouseEvent, ResizeEvent, WakeEvent, SignalEvent>;

}  // namespace tallmap::term
