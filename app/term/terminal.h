// Terminal layer: owning the terminal. Opening a Terminal puts it in raw
// mode, switches to the alternate screen, hides the cursor, turns on mouse
// reporting and starts the input thread; every way out of the program gives
// the terminal back as it was: restore() on a normal quit, the destructor
// when an exception unwinds, and, for a fatal signal or std::terminate, a
// handler that writes the leave sequences and restores the modes before the
// process dies the way it would have.
//
// Job control gives the terminal back for a while: on SIGTSTP the terminal
// is left as at a quit and the process stops; once continued it takes the
// terminal again and draws everything anew. Raw mode turns off the
// terminal's own signal keys, so Ctrl-Z reaches the program as a key, which
// sends SIGTSTP as the terminal would have. The handlers of SIGTSTP, SIGCONT
// and SIGINT only pass the signal to the input thread, which reports it as
// a SignalEvent; the UI thread does the work.
#pragma once

#include <termios.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "app/term/channel.h"
#include "app/term/event.h"
#include "app/term/frame.h"
#include "core/sys/fd.h"
#include "core/sys/result.h"

namespace tallmap::term {

// The sequences that take over the screen and give it back.
inline constexpr std::string_view ENTER_ALTERNATE = "\x1b[?1049h";
inline constexpr std::string_view LEAVE_ALTERNATE = "\x1b[?1049l";
inline constexpr std::string_view MOUSE_ON =
    "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h";
inline constexpr std::string_view MOUSE_OFF =
    "\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l";
inline constexpr std::string_view HIDE_CURSOR = "\x1b[?25l";
inline constexpr std::string_view SHOW_CURSOR = "\x1b[?25h";
// Around every draw: text that the terminal draws wider than counted is cut
// at the right edge instead of wrapping onto the row below.
inline constexpr std::string_view AUTOWRAP_OFF = "\x1b[?7l";
inline constexpr std::string_view AUTOWRAP_ON = "\x1b[?7h";

// How long the reader waits for the rest of a sequence after an ESC before
// taking it as the Esc key.
inline constexpr int ESC_WAIT_MS = 30;

// `saved` with echo, line editing, signal keys, flow control and output
// processing off, reading byte by byte.
termios raw_modes(const termios& saved);

// The size of the terminal on `fd`; 80x24 when it cannot be told.
ResizeEvent terminal_size(int fd);

// The input loop: reads `input` and turns its bytes into events sent to
// `out`, until reading fails or hits end of file, a send fails (the channel
// was closed), or a "Q" byte arrives on `wake`. Other bytes on `wake`: "W"
// sends a ResizeEvent with what `size` returns (one for a burst); "Z", "C"
// and "I" send a SignalEvent (Suspend, Continue, Interrupt); "P" stops
// reading `input` and "R" starts again, so that nothing is read while the
// terminal is in the user's modes. Closes `out` when it ends.
void read_events(int input, int wake, Channel<Event>& out,
                 const std::function<ResizeEvent()>& size);

class Terminal {
 public:
  // Takes over the terminal of standard output (input comes from standard
  // input when it is a terminal, else from /dev/tty). Fails when standard
  // output is not a terminal, when another Terminal is open, or when the
  // terminal refuses its modes; nothing is left changed then.
  static Result<std::unique_ptr<Terminal>> open();

  // Restores whatever restore() and show_cursor() have not, ignoring errors.
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The events of the input thread; closed when it ends.
  Channel<Event>& events() { return events_; }
  // The terminal's size now.
  ResizeEvent size() const { return terminal_size(out_); }

  // Shows `frame` with one write, autowrap turned off for its length: only
  // the changed rows, or, on the first draw, after a resize, after
  // redraw_all() or when the size differs from the last frame, everything
  // after clearing the screen.
  Result<void> draw(const Frame& frame);

  // Stops the input thread, turns mouse reporting off, restores the saved
  // modes and leaves the alternate screen. Later calls do nothing.
  Result<void> restore();

  // Ctrl-Z: sends SIGTSTP to the process group, as the terminal does for
  // its suspend key outside raw mode. Does nothing when SIGTSTP was ignored
  // when the terminal was taken over (no job control).
  void request_suspend();
  // Gives the terminal back as restore() does and shows the cursor, then
  // stops the process as SIGTSTP's default action does; once continued,
  // takes the terminal again (resume()). Where the system discards the
  // stop (a process group no shell controls) it returns at once, the
  // terminal taken again. Returns the first failure.
  Result<void> suspend();
  // Takes the terminal again after a stop: the modes the user left it in
  // become the ones to restore, then raw mode, the alternate screen, the
  // hidden cursor and mouse reporting are set anew, input is read again and
  // the next draw is a whole one. Harmless when nothing was given back (a
  // stop the program did not see coming). Does nothing after restore().
  Result<void> resume();
  // Makes the next draw a whole one, for a screen something else wrote on.
  void redraw_all() { drawn_ = false; }
  // Shows the cursor again. Later calls do nothing.
  Result<void> show_cursor();

 private:
  Terminal() = default;
  // Stops the input thread and waits for it.
  void stop_input();
  // Tells the input thread a wake byte ("P", "R", "Q").
  void tell_input(char byte);
  // Mouse reporting off, the saved modes back, the style reset and the
  // alternate screen left; the first failure.
  Result<void> leave();

  int out_ = -1;                      // the terminal written to (standard output)
  Fd own_input_;                      // /dev/tty when standard input is not the terminal
  int input_ = -1;                    // the terminal read from
  termios saved_{};                   // modes to restore
  Fd wake_read_, wake_write_;         // self-pipe: SIGWINCH and stop requests for the reader
  Channel<Event> events_;             // what the input thread reports
  std::thread reader_;                // the input thread
  std::atomic<bool> resized_{false};  // a resize was seen since the last draw
  Frame shown_;                       // what the terminal shows now
  bool drawn_ = false;                // shown_ is on screen
  bool taken_ = false;                // modes changed and screen switched; restore() pending
  bool cursor_hidden_ = false;        // show_cursor() pending
  bool left_ = false;                 // given back for a stop; resume() pending
};

}  // namespace tallmap::term
