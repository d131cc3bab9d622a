// The application shell around the browser. Errors before the terminal is
// taken over come back to the command line; after that, everything is
// drawn, and only the restore and exit-save failures are printed, once the
// terminal is the user's again.
#include "app/browse/app.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "app/browse/columns.h"
#include "app/browse/help.h"
#include "app/browse/hints.h"
#include "app/browse/theme.h"
#include "app/browse/volumes.h"
#include "app/term/terminal.h"
#include "core/saved/cache.h"
#include "core/sys/fd.h"
#include "core/sys/path.h"

namespace tallmap {

namespace {

// Failing to print to standard error leaves nowhere to say so.
void print_err(const std::string& text) { (void)write_all(STDERR_FILENO, text); }

// Strips trailing slashes but keeps a lone "/", so "/home/" matches "/home" and "/" still matches
// "/". Nothing else is normalised, so "/a/../b" and "/b" differ.
bool same_path(const std::string& a, const std::string& b) {
  auto norm = [](std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  return norm(a) == norm(b);
}

}  // namespace

// The kept browser is reused only when its root names the same folder as `path`. Otherwise it is
// discarded and a new browser is opened, which starts its own scan when `start_scans` is set.
void App::open_path(const std::string& path, std::optional<uint64_t> used) {
  if (kept && same_path(kept->root, path)) {
    shown = std::move(kept);
  } else {
    // Destroying the old browser stops its live scan and joins its helper thread, so at most one
    // browser waits in the background.
    kept.reset();
    // The wake callback copies the shared waker pointer, so helper threads can still call it after
    // this scope ends.
    BrowserOptions o{.si = si,
                     .colour = colour,
                     .opener = opener,
                     .cache_dir = cache_dir,
                     .home = home,
                     .start_scan = start_scans,
                     .wake = [w = waker] { w->wake(); }};
    shown = Browser::open(path, used, std::move(o));
  }
  // Copies the current unit setting, so the new or reused browser shows sizes the way the app does
  // now.
  shown->options.si = si;
  screen = Screen::Browse;
}

void App::back_to_list() {
  // Any earlier kept browser is destroyed here. The one left behind is still polled by the main
  // loop, so its scan goes on.
  kept = std::move(shown);
  screen = Screen::Volumes;
}

// The order of checks matters. Ctrl-C quits first. The help overlay swallows every key. `?` and
// `u` act only while the browser is not taking typed text. The volume list handles its own keys.
// In the browser, Backspace at a plain root and Esc return to the list only when the program
// started there. Any other key the browser does not take returns false, which ends the program.
bool App::key(const term::KeyEvent& k) {
  if (k.is_ctrl_c()) return false;
  if (help) {
    if (k.is(term::Key::Esc) || k.is_char(U'?')) help = false;
    return true;
  }
  const bool typing = screen == Screen::Browse && shown && shown->is_typing();
  if (k.is_char(U'?') && !typing) {
    help = true;
    return true;
  }
  if (k.is_char(U'u') && !typing) {
    si = !si;
    for (Browser* b : {shown.get(), kept.get()}) {
      if (b) {
        b->options.si = si;
      }
    }
    return true;
  }
  if (screen == Screen::Volumes) {
    // The header and the hint line take two rows, so the page is the rest: a height of 24 gives
    // 22. A height of 2 or less gives 1.
    size_t page = height > 2 ? height - 2 : 1;
    if (auto to = list_move(k, selected, volumes.size(), page)) {
      selected = *to;
    } else if (k.is_char(U'l') || k.is(term::Key::Enter) || k.is(term::Key::Right)) {
      // The bound check makes Enter do nothing on an empty volume list.
      if (selected < volumes.size()) open_path(volumes[selected].point, volumes[selected].used);
    } else if (k.is(term::Key::Esc) || k.is_char(U'q')) {
      return false;
    }
    return true;
  }
  Browser& b = *shown;
  // Checked before the browser sees the key, but only at a plain root, so elsewhere Backspace
  // still reaches the browser.
  if (k.is(term::Key::Backspace) && came_from_list && b.plain_root()) {
    back_to_list();
    return true;
  }
  if (b.key(k, spawner)) return true;
  if (k.is(term::Key::Esc) && came_from_list) {
    back_to_list();
    return true;
  }
  return false;
}

void App::mouse(const term::MouseEvent& e, ClickTracker::Clock::time_point now) {
  if (help) return;
  if (screen == Screen::Browse) {
    shown->mouse(e, now);
    return;
  }
  // `height` comes from the last draw, so rows map to the layout on screen. A screen of 2 rows or
  // fewer has no list rows.
  const size_t visible = height > 2 ? height - 2 : 0;
  if (e.kind == term::MouseKind::WheelDown && selected + 1 < volumes.size()) selected++;
  if (e.kind == term::MouseKind::WheelUp && selected > 0) selected--;
  if (e.kind == term::MouseKind::Press && e.button == term::MouseButton::Left) {
    // A press outside the list returns before the click tracker sees it, so it cannot count as the
    // first half of a double click.
    auto at = volume_at_row(e.row, selected, visible, volumes.size());
    if (!at) return;
    // The tracker is asked before the selection moves. A second quick press on the same cell opens
    // the volume just selected.
    bool twice = click.click(now, e.column, e.row);
    selected = *at;
    if (twice) open_path(volumes[selected].point, volumes[selected].used);
  }
}

void draw_volumes(const App& app, term::Frame& f) {
  const Theme& theme = Theme::pick(app.colour);
  const uint16_t h = f.height(), w = f.width();
  // Layout: the title is on row 0, the list on rows 1 to h-2 and the hint on h-1. With h = 1 only
  // the title shows; with h = 2 the title and the hint show. With h = 10 the list gets 8 rows,
  // starting where `first_visible` keeps the selection in view.
  if (h == 0) return;
  f.put(0, 0, "volumes", {}, w);
  if (h >= 3) {
    size_t visible = h - 2;
    size_t first = first_visible(app.selected, visible);
    for (size_t i = first, y = 1; i < app.volumes.size() && y <= visible; i++, y++) {
      f.put_line(0, uint16_t(y), volume_row(app.volumes[i], app.si, theme), w);
      if (i == app.selected) f.patch_style({0, uint16_t(y), w, 1}, theme[Theme::SELECTED]);
    }
  }
  if (h >= 2)
    f.put_line(0, uint16_t(h - 1), hint_line(theme, "arrows/jk move  enter scan  ? help  q quit"),
               w);
}

void App::draw(term::Frame& f, WallClock::time_point now) {
  // Recorded so that keys and mouse events between draws use this frame's height for paging and
  // hit tests.
  height = f.height();
  if (help) {
    draw_help(f, Theme::pick(colour));
    return;
  }
  if (screen == Screen::Volumes)
    draw_volumes(*this, f);
  else
    draw_browser(*shown, f, now);
}

namespace {

// Handles one terminal event; false asks to quit. Ctrl-Z, Ctrl-L and the
// signals act on the terminal itself, so they are handled here, before any
// screen or overlay sees the event, on every screen and in every mode.
bool handle(App& app, term::Terminal& terminal, const term::Event& ev) {
  // Ctrl-Z and Ctrl-L are caught before `App::key`, so neither help nor a browser taking typed
  // text can swallow them.
  if (auto* k = std::get_if<term::KeyEvent>(&ev)) {
    const bool ctrl = k->key == term::Key::Char && (k->mods & term::CTRL);
    if (ctrl && k->ch == U'z') {
      terminal.request_suspend();
      return true;
    }
    if (ctrl && k->ch == U'l') {
      terminal.redraw_all();
      return true;
    }
    return app.key(*k);
  }
  if (auto* m = std::get_if<term::MouseEvent>(&ev)) app.mouse(*m, ClickTracker::Clock::now());
  if (auto* sig = std::get_if<term::SignalEvent>(&ev)) {
    switch (sig->which) {
      // A failure leaves a terminal that the next draw or the exit fixes as
      // far as it can; there is no line to report it on meanwhile.
      case term::Signal::Suspend: (void)terminal.suspend(); break;
      case term::Signal::Continue: (void)terminal.resume(); break;
      case term::Signal::Interrupt: return false;
    }
  }
  return true;
}

// Each turn draws once, waits for input, handles every queued event without redrawing between
// them, then polls the browsers so their scan results and helper results are applied before the
// next draw.
void main_loop(App& app, term::Terminal& terminal) {
  for (;;) {
    term::ResizeEvent size = terminal.size();
    term::Frame frame(size.width, size.height);
    app.draw(frame, WallClock::now());
    (void)terminal.draw(frame);
    // The one-second deadline redraws at least once a second even without input, so progress and
    // times stay current.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::optional<term::Event> ev = terminal.events().recv_until(deadline);
    // A timeout with input still open is not an exit; only an empty wait on a closed channel ends
    // the loop.
    if (!ev && terminal.events().closed()) return;  // input ended
    bool go_on = true;
    while (ev && go_on) {
      go_on = handle(app, terminal, *ev);
      // `try_recv` does not block. After a quit request, the events still queued are left
      // unhandled.
      if (go_on) ev = terminal.events().try_recv();
    }
    if (!go_on) return;
    WallClock::time_point now = WallClock::now();
    // The kept browser is polled on every screen, so a scan left running for the volume list keeps
    // applying its messages.
    if (app.kept) app.kept->poll(now);
    if (app.screen == Screen::Browse && app.shown) app.shown->poll(now);
  }
}

}  // namespace

Result<void> run_app(const std::optional<std::string>& path, bool si) {
  if (path) {
    // `O_DIRECTORY` makes a path that is not a folder fail here with its errno. The descriptor
    // only proves the folder can be opened, so it is closed at once.
    int fd = ::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::from_errno(errno);
    ::close(fd);
  }
  auto mounts = list_mounts();
  // With a path given, a failed mount listing is not fatal: the volume list stays empty and the
  // disk use stays unknown.
  if (!mounts.ok() && !path) return mounts.error();
  App app;
  if (mounts.ok()) app.volumes = volume_list(std::move(*mounts));
  EnvLookup env = process_environment();
  app.si = si;
  app.colour = colour_wanted(env);
  if (const char* h = env("HOME")) app.home = std::string(h);
  app.opener = opener_kind(env);
  if (auto dir = cache_dir(); dir.ok()) app.cache_dir = *dir;
  app.spawner = spawn_detached;
  if (path) {
    std::optional<uint64_t> used;
    // Disk use is known only when the canonical path is exactly a mount point; a folder inside a
    // volume gets none.
    if (auto canon = canonical_path(*path); canon.ok()) {
      for (const Mount& m : app.volumes)
        if (m.point == *canon) used = m.used;
    }
    app.open_path(*path, used);
    app.came_from_list = false;
  } else {
    app.screen = Screen::Volumes;
    app.came_from_list = true;
  }
  auto terminal = term::Terminal::open();
  if (!terminal.ok())
    return Error::program("cannot take over the terminal: " + terminal.error().text);
  // Attached to the terminal's event channel so helper threads can end `recv_until` early. It is
  // detached after the loop, before the browsers are saved and destroyed.
  app.waker->attach(&(*terminal)->events());
  main_loop(app, **terminal);
  app.waker->attach(nullptr);
  // The terminal is restored before anything is printed, so the messages land on the user's normal
  // screen.
  if (auto r = (*terminal)->restore(); !r.ok())
    print_err(fmt::format("Failed to restore terminal: {}\n", r.error().text));
  if (auto r = (*terminal)->show_cursor(); !r.ok())
    print_err(fmt::format("Failed to show the cursor: {}\n", r.error().text));
  std::optional<Error> failed;
  // Both browsers are saved. The shown one's error is reported; the kept one's only when the shown
  // one had none. A failed save is only a warning, so the run still returns success.
  if (app.shown) failed = app.shown->save_at_exit();
  if (app.kept) {
    std::optional<Error> k = app.kept->save_at_exit();
    if (!failed) failed = k;
  }
  if (failed) print_err(fmt::format("tallmap: warning: scan not saved: {}\n", failed->text));
  return {};
}

}  // namespace tallmap
