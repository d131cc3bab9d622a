// The terminal application: start-up checks, taking over the terminal, the
// main loop with its one-second cadence, the application keys, the volume
// list screen, and giving the terminal back at the end. On Linux there is
// no Full Disk Access notice, so the screens are the volume list and the
// browser, with help as an overlay over either.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/browse/browser.h"
#include "app/browse/movement.h"
#include "app/browse/opener.h"
#include "app/term/event.h"
#include "app/term/frame.h"
#include "app/term/waker.h"
#include "core/sys/mounts.h"
#include "core/sys/result.h"

namespace tallmap {

enum class Screen : uint8_t {
  Volumes,  // the volume list
  Browse,   // the browser in `App::shown`
};

struct App {
  Screen screen = Screen::Volumes;       // what is shown
  std::unique_ptr<Browser> shown;        // the browser on screen (Browse)
  std::unique_ptr<Browser> kept;         // left for the volume list; its scan keeps running
  std::vector<Mount> volumes;            // filtered and sorted
  size_t selected = 0;                   // the selected volume
  ClickTracker click;                    // double clicks on the volume list
  uint16_t height = 0;                   // screen height at the last draw
  bool help = false;                     // the help screen covers the screen
  bool si = false;                       // sizes in powers of 1000
  bool colour = true;                    // false under NO_COLOR
  bool came_from_list = false;           // started without PATH
  std::optional<std::string> home;       // HOME
  std::optional<std::string> cache_dir;  // the saved-scan cache
  OpenerKind opener = OpenerKind::None;  // how paths are opened
  Spawner spawner;                       // starts reveal and open commands
  bool start_scans = true;               // each opened browser starts its scan at once
  // Lets the browsers' helper threads end the wait for input.
  std::shared_ptr<term::Waker> waker = std::make_shared<term::Waker>();

  // Opens `path` in the browser, reusing the kept one for the same root.
  void open_path(const std::string& path, std::optional<uint64_t> used);
  // Moves the browser into `kept` and shows the volume list.
  void back_to_list();
  // One key press; false asks to quit.
  bool key(const term::KeyEvent& key);
  // One mouse event.
  void mouse(const term::MouseEvent& event, ClickTracker::Clock::time_point now);
  // Draws the screen.
  void draw(term::Frame& frame, WallClock::time_point now);
};

// Draws the volume list on `frame`.
void draw_volumes(const App& app, term::Frame& frame);

// Runs the terminal browser on `path` (or on a volume picked from the list
// without one) until the user quits. Fails before touching the terminal
// when `path` cannot be opened as a folder, when the volumes cannot be
// listed without a path, or when standard output is not a terminal.
Result<void> run_app(const std::optional<std::string>& path, bool si);

}  // namespace tallmap
