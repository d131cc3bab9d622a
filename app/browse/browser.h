// The browser on one scan root: the tree shown and where it came from, the
// user's place in it, the overlays, the picks and the live scan underneath.
// The place is kept as names (the trail of folders entered and the name
// under the cursor) and resolved against whichever tree is shown, so it
// survives every snapshot and every change the live scan reports.
//
// Everything here belongs to the UI thread. The live scan talks to it
// through a queue its sink fills; every look at the disk (labels, a
// folder's files, sizes of picks and largest files) and saving a finished
// tree run on a helper thread whose results come back through a second
// queue, so no key and no drawing ever waits for the disk.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "app/browse/baseline.h"
#include "app/browse/header.h"
#include "app/browse/layout.h"
#include "app/browse/movement.h"
#include "app/browse/opener.h"
#include "app/browse/probes.h"
#include "app/term/channel.h"
#include "app/term/event.h"
#include "core/live/inbox.h"
#include "core/live/live.h"
#include "core/probe/probe.h"
#include "core/tree/queries.h"

namespace tallmap {

// How often the live scan of a browser takes a snapshot while it scans, and
// looks for changes after. Each message wakes the UI thread, so this is
// also how soon a snapshot or a change is on screen.
inline constexpr std::chrono::milliseconds LIVE_INTERVAL{500};

// What the app hands every browser it creates.
struct BrowserOptions {
  bool si = false;                       // sizes in powers of 1000
  bool colour = true;                    // the colour theme
  OpenerKind opener = OpenerKind::None;  // how paths are opened
  std::optional<std::string> cache_dir;  // saved scans and picks; absent: neither
  std::optional<std::string> home;       // HOME, for the root's label
  // False: no scan starts until a rescan asks for one; the browser shows
  // only a saved scan or a tree given to install.
  bool start_scan = true;
  // Called on the helper thread after each result it queues and on the
  // live scan's thread after each message, so the UI thread takes them in
  // now instead of at its next tick. Absent: not called.
  std::function<void()> wake;
};

// One line of a column: a child folder or a file of the folder.
struct Row {
  bool folder = false;  // a child folder (else a file)
  uint32_t index = 0;   // the FolderId, or the index into the folder's file list
  uint64_t size = 0;    // total bytes (folder) or allocated bytes (file)
  int64_t change = 0;   // against the baseline; 0 for files
};

// A unit of work for the helper thread: runs there, and returns what the
// UI thread then applies.
class Browser;
using Finish = std::function<void(Browser&)>;

// One helper thread running jobs in order; stops (dropping queued jobs)
// when destroyed. `wake` (may be empty) is called after each result queued.
class Worker {
 public:
  explicit Worker(std::function<void()> wake);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Queues `job`; what it returns is delivered through `done()`.
  void post(std::function<Finish()> job);
  term::Channel<Finish>& done() { return *done_; }

 private:
  term::Channel<std::function<Finish()>> jobs_;  // waiting jobs
  std::shared_ptr<term::Channel<Finish>> done_;  // finished jobs' results
  std::thread thread_;                           // runs the jobs
};

// When a missed change was first noticed.
struct MissedNote {
  WallClock::time_point at;  // when
  std::string path;          // below which
  bool root_moved = false;   // the root itself moved away
};

// What covers or replaces the columns, one at a time, each with the state
// only it needs. Keys, mouse events and drawing go to the one shown.

// The columns themselves, with or without filter typing.
struct ColumnsMode {
  bool typing = false;  // keys go into the filter
};
// The info panel over the columns.
struct InfoPanel {};
// The picks list.
struct PicksList {
  size_t cursor = 0;  // the selected pick
  size_t offset = 0;  // the first pick shown
};
// The list of folders that could not be read; it has no cursor.
struct UnreadableList {
  size_t offset = 0;  // the first entry shown
};
// The largest-files list.
struct LargestList {
  size_t cursor = 0;                 // the selected entry among those not known gone
  size_t offset = 0;                 // the first entry shown
  std::map<std::string, bool> gone;  // looked up on disk: gone (true) or present
};
using Overlay = std::variant<ColumnsMode, InfoPanel, PicksList, UnreadableList, LargestList>;

// Where the user is and what the screen shows of it. The place is kept as
// names (trail, cursor_name) and resolved into ids and rows at each refresh.
struct BrowserView {
  std::vector<std::string> trail;          // folders entered below the root
  std::vector<FolderId> path_ids{0};       // trail resolved as far as the tree has it: root first
  std::vector<Row> rows;                   // current folder's rows, filtered
  size_t cursor = 0;                       // selected index in rows
  std::optional<std::string> cursor_name;  // the name the cursor sits on
  size_t offset = 0;                       // first visible row of the current column
  size_t preview_offset = 0;               // first visible row of the preview
  bool parent_scroll = false;              // the parent column was scrolled by the wheel
  size_t parent_offset = 0;                // and its first visible row
  std::string filter;                      // substring filter; empty: none
  Overlay overlay;                         // the columns, or what covers them
  bool by_change = false;                  // rows by change
  term::Rect area;                         // the column area at the last draw
  ClickTracker click;                      // double clicks on rows
};

// The live scan underneath and what the header says about it.
struct ScanStatus {
  std::unique_ptr<LiveHandle> live;                   // the scan underneath
  bool scanning = false;                              // the first full scan runs
  std::optional<HeaderFacts::Progress> progress;      // latest snapshot's numbers
  std::optional<WallClock::time_point> scan_started;  // first seen working
  std::optional<WallClock::time_point> ready_at;      // first full scan finished
  std::optional<MissedNote> missed;                   // changes missed since the scan started
  std::optional<std::string> rescanning;              // one-folder rescan running
  std::optional<Baseline> baseline;                   // per-folder totals of the first scan
  std::shared_ptr<Tree> reference;                    // the baseline's tree during "S"
};

// What is derived from the shown tree and kept until a new one comes.
struct BrowserCaches {
  std::vector<SizedName> largest;                              // largest files, relative paths
  std::unordered_map<FolderId, std::vector<Row>> rows;         // per folder, sorted, unfiltered
  std::unordered_map<FolderId, std::vector<SizedName>> files;  // listed from disk
};

class Browser {
 public:
  // A browser on `root` (kept as typed). Reads the picks, shows a saved scan
  // at once when there is one, and starts the live scan.
  // `probe` answers every look at the disk, on the helper thread only.
  static std::unique_ptr<Browser> open(std::string root, std::optional<uint64_t> disk_used,
                                       BrowserOptions options,
                                       std::shared_ptr<Probe> probe = disk_probe());
  ~Browser();

  // A key press; false only for "q", and for Esc with nothing to close.
  bool key(const term::KeyEvent& key, const Spawner& spawner);
  // A mouse event; `now` tells double clicks.
  void mouse(const term::MouseEvent& event, ClickTracker::Clock::time_point now);
  // Takes every scan event and helper result waiting, without blocking.
  void poll(WallClock::time_point now);
  // Stops the scan and saves its last tree; the save error, if any.
  std::optional<Error> save_at_exit();
  // Resolves the trail against the shown tree and rebuilds the rows.
  void refresh();
  // Installs `tree` from `source` (saved_at for Saved) and refreshes.
  void install(std::shared_ptr<Tree> tree, SourceKind source,
               std::optional<WallClock::time_point> saved_at = std::nullopt);
  // Applies one live scan message as poll does.
  void apply(LiveMessage message, WallClock::time_point now);

  // ---- queries for drawing ----
  // The rows of folder `id`, sorted, unfiltered (cached until a new tree).
  const std::vector<Row>& rows_of(FolderId id);
  // A row's name bytes; `folder` is the folder the row belongs to.
  std::string_view row_name(FolderId folder, const Row& row) const;
  // Whether the folder shown is the trail's last one (else a running scan
  // has not reached the rest of the trail yet).
  bool reached_trail_end() const { return view.path_ids.size() == view.trail.size() + 1; }
  // The folder shown as current.
  FolderId current() const { return view.path_ids.back(); }
  // Whether folder `id`'s files are listed (else their listing is under way).
  bool files_listed(FolderId id) const { return cache.files.count(id) > 0; }
  // The selected row, if any.
  const Row* selected() const {
    return view.cursor < view.rows.size() ? &view.rows[view.cursor] : nullptr;
  }
  // The relative path of `row` of folder `folder` ("" parts joined by "/").
  std::string relative(FolderId folder, const Row& row) const;
  // The absolute path of `row` of the current folder.
  std::string absolute(const Row& row) const;
  // root joined with a relative path.
  std::string under_root(std::string_view rel) const;
  // The label of folder `id` when its answer is in: asked once per path
  // for the browser's run, on the helper thread; nothing until then.
  const std::optional<Label>& label_of(FolderId id);
  // The size on disk of `rel` (relative to the root) as last answered,
  // asked on the helper thread once per tree shown.
  DiskSize disk_size_of(const std::string& rel);
  // Asks on the helper thread whether largest file `rel` still exists,
  // unless `gone` knows or the question is out; the answer lands in `gone`.
  void look_for_gone(const LargestList& list, const std::string& rel);
  // Relative paths of the shown tree's unreadable folders with their error text.
  const std::vector<std::pair<std::string, std::string>>& unreadable();
  // Unreadable folders below `id` (paths under its path plus "/").
  uint64_t unreadable_below(FolderId id);
  // True when a scan is requested and not finished.
  bool scan_pending() const { return scan.live && scan.live->pending() > 0; }
  // The row of the ancestor column `level` levels up (1: the parent) that
  // is on the path to the current folder; 0 when none is.
  size_t path_row(size_t level);
  // That column's first visible row as drawn `height` rows high: the path
  // row kept in view, or for the parent column scrolled by the wheel its
  // own offset, held so that the last row stays at the bottom.
  size_t ancestor_first_row(size_t level, size_t height);
  // The current column's first visible row as drawn `height` rows high:
  // `offset` brought back under the scroll rule (the cursor in view, no
  // rows hidden above blank ones) and kept.
  size_t current_first_row(size_t height);
  // Indexes into the largest files of those `list` does not know as gone.
  std::vector<size_t> largest_shown(const LargestList& list) const;

  // Whether keys go into the filter.
  bool is_typing() const;
  // Whether the browser shows its root folder plainly: no overlay, no
  // filter and no filter typing.
  bool plain_root() const;

  // ---- state (see the field comments) ----
  std::string root;                               // as typed
  std::string root_label;                         // "~", "~/rest" or the root
  std::optional<uint64_t> disk_used;              // the volume's used bytes, when known
  std::shared_ptr<Tree> tree;                     // the tree shown
  SourceKind source = SourceKind::None;           // where it came from
  std::optional<WallClock::time_point> saved_at;  // for Saved: when it was written
  std::vector<std::string> picks;                 // relative paths, in picking order
  std::optional<std::string> status;              // one-line message
  BrowserView view;                               // the user's place and what covers the columns
  ScanStatus scan;                                // the scan underneath and what it said
  BrowserCaches cache;                            // what is derived from the shown tree
  BrowserOptions options;                         // si, colour, opener, cache, home

 private:
  Browser() = default;
  void start_scan();
  // While the shown folder lies above the trail's end (a scan has not
  // reached the rest yet), an action on what is shown makes the shown
  // folder the user's place: the trail is cut there and the cursor's name
  // forgotten. Otherwise nothing.
  void settle();
  void move_to(size_t index);
  void enter();
  void go_up(size_t levels = 1);
  void toggle_pick(std::string rel);
  void rescan_selected();
  void rescan_all();
  void save_in_background();
  void request_files(FolderId id);
  void tell_followed();
  // One handler per overlay alternative: the key or mouse event for it.
  bool key_in(ColumnsMode& mode, const term::KeyEvent& key, const Spawner& spawner);
  bool key_in(InfoPanel& panel, const term::KeyEvent& key, const Spawner& spawner);
  bool key_in(PicksList& list, const term::KeyEvent& key, const Spawner& spawner);
  bool key_in(UnreadableList& list, const term::KeyEvent& key, const Spawner& spawner);
  bool key_in(LargestList& list, const term::KeyEvent& key, const Spawner& spawner);
  void mouse_in(ColumnsMode& mode, const term::MouseEvent& event,
                ClickTracker::Clock::time_point now);
  void mouse_in(InfoPanel& panel, const term::MouseEvent& event,
                ClickTracker::Clock::time_point now);
  void mouse_in(PicksList& list, const term::MouseEvent& event,
                ClickTracker::Clock::time_point now);
  void mouse_in(UnreadableList& list, const term::MouseEvent& event,
                ClickTracker::Clock::time_point now);
  void mouse_in(LargestList& list, const term::MouseEvent& event,
                ClickTracker::Clock::time_point now);
  // A key typed into the filter.
  void type_filter(ColumnsMode& mode, const term::KeyEvent& key);
  // Ends filter typing, when it runs.
  void stop_typing();
  bool key_columns(ColumnsMode& mode, const term::KeyEvent& key, const Spawner& spawner);
  void mouse_columns(const term::MouseEvent& event, ClickTracker::Clock::time_point now);
  // A single click on visible row `r` of `slot`; false when no row is there.
  bool click_row(const ColumnSlot& slot, size_t r);
  void open_path(std::optional<std::string> path, bool reveal, const Spawner& spawner);

  // Filled by the live sink; unread changes fold into one.
  std::shared_ptr<LiveInbox> events_;
  // A Scanning event sits in `events_`: the live scan takes no new snapshot.
  std::shared_ptr<std::atomic<bool>> snapshot_unread_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<Worker> worker_;  // files and saving
  uint64_t generation_ = 0;         // bumped when cache.files is emptied
  std::set<FolderId> files_asked_;  // listings under way for this generation
  std::vector<FolderId> followed_;  // folders last told to the live scan
  std::set<std::string> relisted_;  // relative paths relisted since the miss
  std::shared_ptr<Probe> probe_;    // every look at the disk, asked on the helper thread
  ProbeCache probed_;               // answers from the disk and questions still out
  std::optional<std::vector<std::pair<std::string, std::string>>> unreadable_;  // per tree
};

// "~" when `root` is `home`, "~/rest" below it, else `root`.
std::string root_label_for(std::string_view root, const std::optional<std::string>& home);

// Sorts rows by size (then name) or, with `by_change`, by change, size, name.
void sort_rows(std::vector<Row>& rows, bool by_change,
               const std::function<std::string_view(const Row&)>& name_of);

}  // namespace tallmap
