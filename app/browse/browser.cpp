// The browser's state changes: construction, scan events, keys, mouse,
// picks, rescans and the refresh that turns names into rows.
#include "app/browse/browser.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/saved/cache.h"
#include "core/saved/picks.h"
#include "core/sys/text.h"

namespace tallmap {

// ---- Worker ----

Worker::Worker(std::function<void()> wake) : done_(std::make_shared<term::Channel<Finish>>()) {
  // The thread blocks without a deadline. An empty receive on an open queue is retried. Each job
  // runs here, off the UI thread, and returns a callback to apply on the UI thread. An empty
  // callback means there is nothing to apply. Otherwise the callback is queued on the done channel
  // and `wake` ends the main loop's wait so `poll` picks it up soon.
  thread_ = std::thread([this, done = done_, wake = std::move(wake)] {
    for (;;) {
      auto job = jobs_.recv_until(term::Channel<int>::Clock::time_point::max());
      if (!job) {
        if (jobs_.closed()) return;
        continue;
      }
      Finish f = (*job)();
      if (!f) continue;
      done->send(std::move(f));
      if (wake) wake();
    }
  });
}

// Closing and then draining discards the jobs not yet taken. The join waits for a running job to
// finish and for the thread to see an empty receive on the closed queue.
Worker::~Worker() {
  jobs_.close();
  while (jobs_.try_recv()) {}
  thread_.join();
}

void Worker::post(std::function<Finish()> job) { jobs_.send(std::move(job)); }

// ---- helpers ----

namespace {

// True only for a scan event holding `Scanning`; errors and the other events give false.
bool is_snapshot(const LiveMessage& m) {
  const Event* ev = std::get_if<Event>(&m);
  return ev && std::holds_alternative<Scanning>(*ev);
}

}  // namespace

// Trailing slashes are trimmed from HOME, keeping a lone "/". An exact match gives "~". A root
// below HOME must continue with '/': with HOME "/home/u", "/home/u/src" gives "~/src", while
// "/home/uv" stays as it is. With HOME "/", only "/" itself becomes "~".
std::string root_label_for(std::string_view root, const std::optional<std::string>& home) {
  if (home && !home->empty()) {
    std::string_view h = *home;
    while (h.size() > 1 && h.back() == '/') h.remove_suffix(1);
    if (root == h) return "~";
    if (root.size() > h.size() && root.substr(0, h.size()) == h && root[h.size()] == '/')
      return "~/" + std::string(root.substr(h.size() + 1));
  }
  return std::string(root);
}

// Rows sort by change, largest first, when `by_change` is set, then by size, largest first, then
// by name. The stable sort keeps equal rows in insertion order, which puts folders ahead of files
// in `rows_of`.
void sort_rows(std::vector<Row>& rows, bool by_change,
               const std::function<std::string_view(const Row&)>& name_of) {
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    if (by_change && a.change != b.change) return a.change > b.change;
    if (a.size != b.size) return a.size > b.size;
    return name_of(a) < name_of(b);
  });
}

// ---- construction and scans ----

std::unique_ptr<Browser> Browser::open(std::string root, std::optional<uint64_t> disk_used,
                                       BrowserOptions options, std::shared_ptr<Probe> probe) {
  std::unique_ptr<Browser> b(new Browser());
  b->probe_ = std::move(probe);
  b->root = std::move(root);
  b->disk_used = disk_used;
  b->options = std::move(options);
  b->root_label = root_label_for(b->root, b->options.home);
  b->events_ = std::make_shared<LiveInbox>();
  b->worker_ = std::make_unique<Worker>(b->options.wake);
  if (const std::optional<std::string> cache_dir = b->options.cache_dir) {
    // Picks are read at once on this thread. A failure leaves the list empty and reports the error
    // in the status line.
    auto picks = read_picks(*cache_dir, b->root);
    if (picks.ok())
      b->picks = std::move(*picks);
    else
      b->status = "cannot read picks: " + picks.error().text;
    // Read on the helper thread, so that a slow or large file never holds
    // the screen; the scan starts meanwhile.
    b->worker_->post([dir = *cache_dir, root = b->root]() -> Finish {
      // A missing or unreadable saved scan yields an empty callback, so the browser waits for the
      // live scan. The file's modification time becomes the tree's `saved_at`.
      auto saved = open_scan(dir, root);
      if (!saved.ok() || !*saved) return {};
      timespec t = (*saved)->mtime();
      auto at = WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
          std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
      std::shared_ptr<Tree> tree = tree_from_scan(**saved);
      return [tree = std::move(tree), at](Browser& b) mutable {
        // A finished scan shown meanwhile is newer; a snapshot gives way,
        // as it would to a saved scan shown from the start.
        if (b.scan.ready_at || (b.tree && b.source != SourceKind::Snapshot)) return;
        b.install(std::move(tree), SourceKind::Saved, at);
      };
    });
  }
  if (b->options.start_scan) b->start_scan();
  return b;
}

Browser::~Browser() {
  // The live scan is stopped before the worker is joined, so neither keeps delivering while the
  // browser is torn down.
  if (scan.live) scan.live->stop();
  worker_.reset();
}

// Everything tied to the previous scan is reset first. Clearing `followed_` and `relisted_` makes
// `tell_followed` send the new scan the whole view again.
void Browser::start_scan() {
  scan.missed.reset();
  scan.rescanning.reset();
  scan.progress.reset();
  scan.scan_started.reset();
  relisted_.clear();
  followed_.clear();
  scan.scanning = true;
  if (scan.live) scan.live->stop();
  scan.live.reset();
  LiveOptions lo;
  lo.root = root;
  lo.interval = LIVE_INTERVAL;
  // A snapshot copies every record; one the UI thread has not taken yet
  // would only be replaced, so the scan skips the copy until it has.
  auto unread = snapshot_unread_;
  // The flag is shared with the scan's callback. It is set when a snapshot is pushed and cleared
  // when `poll` takes one, so at most one snapshot waits at a time. It is reset here so the new
  // scan's first snapshot is wanted even if the old scan left one unread.
  unread->store(false);
  lo.snapshot_wanted = [unread] { return !unread->load(); };
  auto events = events_;
  // Woken at once, so a snapshot or a change is on screen within about an
  // interval rather than at the next idle tick.
  scan.live =
      LiveHandle::start(std::move(lo), [events, unread, wake = options.wake](LiveMessage m) {
        if (is_snapshot(m)) unread->store(true);
        events->push(std::move(m));
        if (wake) wake();
      });
  tell_followed();
}

void Browser::poll(WallClock::time_point now) {
  // Records the first poll at which the running scan reports pending work, and only once per scan.
  if (scan.scanning && scan.live && scan.live->pending() > 0 && !scan.scan_started)
    scan.scan_started = now;
  while (auto m = events_->take()) {
    // Clearing the flag as each snapshot is taken lets the scan build the next one.
    if (is_snapshot(*m)) snapshot_unread_->store(false);
    apply(std::move(*m), now);
  }
  while (auto f = worker_->done().try_recv()) (*f)(*this);
}

// The worker holds its own pointer to the tree, so a newer tree installed meanwhile does not free
// the one being saved. Only a failure produces a callback, which sets the status line.
void Browser::save_in_background() {
  if (!options.cache_dir || !tree) return;
  std::string dir = *options.cache_dir;
  std::shared_ptr<Tree> t = tree;
  worker_->post([dir, t]() -> Finish {
    Result<void> saved = save_scan(dir, *t, false);
    if (saved.ok()) return {};
    std::string text = saved.error().text;
    return [text](Browser& b) { b.status = "warning: scan not saved: " + text; };
  });
}

void Browser::apply(LiveMessage message, WallClock::time_point now) {
  // A scan error ends the scan and any pending folder rescan, but leaves the tree on screen.
  if (auto* err = std::get_if<Error>(&message)) {
    status = "cannot scan: " + err->text;
    scan.scanning = false;
    scan.rescanning.reset();
    return;
  }
  Event& ev = std::get<Event>(message);
  if (auto* s = std::get_if<Scanning>(&ev)) {
    // Summed without the index: a snapshot that a saved scan keeps off the
    // screen is dropped at once and never needs one.
    scan.progress = HeaderFacts::Progress{root_total(*s->tree), s->tree->folder_count()};
    // A saved scan stays on screen through every snapshot; only `Ready` or `Changed` replaces it.
    if (!tree || source != SourceKind::Saved) install(std::move(s->tree), SourceKind::Snapshot);
  } else if (auto* r = std::get_if<Ready>(&ev)) {
    scan.ready_at = now;
    scan.scanning = false;
    scan.progress.reset();
    // The baseline is taken at the first full scan. After a full rescan it is carried from the
    // tree `rescan_all` set aside, since its ids belong to that tree.
    if (!scan.baseline) {
      scan.baseline = take_baseline(*r->tree, now);
    } else if (scan.reference) {
      carry_baseline(*scan.baseline, *scan.reference, *r->tree);
    }
    scan.reference.reset();
    install(std::move(r->tree), SourceKind::Followed);
    save_in_background();
  } else if (auto* c = std::get_if<Changed>(&ev)) {
    // The baseline is carried onto the new tree's ids before it replaces the current one.
    if (scan.baseline && tree) carry_baseline(*scan.baseline, *tree, *c->tree);
    // A change that ends a folder rescan asked for by the user is saved; other changes are not.
    bool resave = scan.rescanning.has_value();
    scan.rescanning.reset();
    install(std::move(c->tree), SourceKind::Followed);
    if (resave) save_in_background();
  } else if (auto* m = std::get_if<Missed>(&ev)) {
    // Only the first miss of a scan is noted. The refresh then asks, through `tell_followed`, for
    // the folders in view to be listed again.
    if (!scan.missed) scan.missed = MissedNote{now, m->path, m->reason == Reason::RootMoved};
    refresh();
  }
}

void Browser::install(std::shared_ptr<Tree> t, SourceKind src,
                      std::optional<WallClock::time_point> at) {
  // Names are made relative to the typed root and leading slashes are dropped: with typed "/data",
  // "/data/a/b.iso" becomes "a/b.iso".
  std::vector<SizedName> top = largest_files(*t, LARGE_FILES_MAX);
  std::string_view typed = t->root().typed;
  for (SizedName& p : top) {
    std::string_view rel = p.name;
    if (rel.substr(0, typed.size()) == typed) rel.remove_prefix(typed.size());
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    p.name = std::string(rel);
  }
  cache.largest = std::move(top);
  // This tests the source being replaced. File lists from a snapshot are kept. Any other
  // replacement drops them and bumps the generation, so listings still in flight are ignored when
  // they arrive.
  if (source != SourceKind::Snapshot) {
    cache.files.clear();
    files_asked_.clear();
    generation_++;
  }
  cache.rows.clear();
  probed_.new_tree();
  unreadable_.reset();
  tree = std::move(t);
  source = src;
  saved_at = at;
  refresh();
}

std::optional<Error> Browser::save_at_exit() {
  // The stopped scan's last tree is preferred. Without one, only a tree from the live scan is
  // saved, never a snapshot or a saved scan. Errors are returned rather than shown, since the
  // screen is gone by now.
  std::shared_ptr<Tree> last = scan.live ? scan.live->stop() : nullptr;
  scan.live.reset();
  if (!last && source == SourceKind::Followed) last = tree;
  if (!options.cache_dir || !last) return std::nullopt;
  Result<void> saved = save_scan(*options.cache_dir, *last, false);
  if (!saved.ok()) return saved.error();
  return std::nullopt;
}

// ---- rows ----

void Browser::request_files(FolderId id) {
  // Each folder is listed once per generation; a failed listing stores an empty list and is not
  // retried.
  if (!tree || files_asked_.count(id)) return;
  files_asked_.insert(id);
  std::shared_ptr<Tree> t = tree;
  uint64_t gen = generation_;
  worker_->post([probe = probe_, t, id, gen]() -> Finish {
    Result<std::vector<SizedName>> listed = probe->files(*t, id);
    std::vector<SizedName> entries;
    if (listed.ok()) entries = std::move(*listed);
    return [id, gen, entries = std::move(entries)](Browser& b) mutable {
      // Results for a tree that a non-snapshot install has replaced are dropped.
      if (b.generation_ != gen) return;
      b.cache.files[id] = std::move(entries);
      // The folder's cached rows are discarded, so the refresh rebuilds them with the files.
      b.cache.rows.erase(id);
      b.refresh();
    };
  });
}

// Rows are cached per folder. A folder's own subfolders come first, with indexes that are folder
// ids. Files follow, with indexes into that folder's file list. Until the files arrive, the rows
// hold folders only and a listing is requested. Changes are shown only for live-scan trees once a
// baseline exists.
const std::vector<Row>& Browser::rows_of(FolderId id) {
  auto found = cache.rows.find(id);
  if (found != cache.rows.end()) return found->second;
  std::vector<Row> out;
  const bool changes = scan.baseline && source == SourceKind::Followed;
  for (FolderId c : children(*tree, id)) {
    uint64_t s = size(*tree, c);
    out.push_back(Row{.folder = true,
                      .index = c,
                      .size = s,
                      .change = changes ? change_since(*scan.baseline, c, s) : 0});
  }
  auto files_found = cache.files.find(id);
  if (files_found != cache.files.end()) {
    for (uint32_t i = 0; i < files_found->second.size(); i++)
      out.push_back(Row{.folder = false, .index = i, .size = files_found->second[i].size});
  } else {
    request_files(id);
  }
  sort_rows(out, view.by_change, [&](const Row& r) { return row_name(id, r); });
  return cache.rows.emplace(id, std::move(out)).first->second;
}

std::string_view Browser::row_name(FolderId folder, const Row& row) const {
  if (row.folder) return name(*tree, row.index);
  auto f = cache.files.find(folder);
  // A file row whose index is outside the listed files has an empty name.
  if (f == cache.files.end() || row.index >= f->second.size()) return {};
  return f->second[row.index].name;
}

std::string Browser::relative(FolderId folder, const Row& row) const {
  // At the root the relative path is empty, so no slash is added: a file "b" there gives "b", and
  // under folder "a" it gives "a/b".
  std::string rel = tree->relative_path_bytes(folder);
  std::string_view n = row_name(folder, row);
  if (!rel.empty()) rel += '/';
  rel += n;
  return rel;
}

std::string Browser::under_root(std::string_view rel) const {
  std::string out = root;
  // A root of "/" gets no second slash: "/" with "x" gives "/x".
  if (out.empty() || out.back() != '/') out += '/';
  out += rel;
  return out;
}

std::string Browser::absolute(const Row& row) const {
  std::string p = path(*tree, current());
  if (p.empty() || p.back() != '/') p += '/';
  p += row_name(current(), row);
  return p;
}

const std::vector<std::pair<std::string, std::string>>& Browser::unreadable() {
  // Built on first use and cached until the next install. It lists denied folders that are not
  // gone, each with its error text or "".
  if (!unreadable_) {
    unreadable_.emplace();
    if (tree) {
      for (FolderId id = 0; id < tree->folder_count(); id++) {
        const Folder& f = tree->folder(id);
        if ((f.flags & DENIED) && !(f.flags & GONE))
          unreadable_->emplace_back(tree->relative_path_bytes(id), error_text(f).value_or(""));
      }
    }
  }
  return *unreadable_;
}

uint64_t Browser::unreadable_below(FolderId id) {
  std::string prefix = tree->relative_path_bytes(id);
  if (!prefix.empty()) prefix += '/';
  uint64_t n = 0;
  for (const auto& [rel, why] : unreadable()) {
    // Counts entries strictly below `id`. With prefix "a/", "a/b" counts while "a" and "ab" do
    // not. At the root the prefix is empty, so every entry but the root's own counts.
    if (rel.size() > prefix.size() && rel.compare(0, prefix.size(), prefix) == 0) n++;
  }
  return n;
}

// ---- refresh ----

void Browser::refresh() {
  // The trail holds names, not ids. Each refresh resolves it again from the root (id 0), so the
  // view survives new trees whose ids differ.
  if (!tree) return;
  view.path_ids.assign(1, 0);
  // A snapshot of a running scan may simply not have reached a folder of
  // the trail yet: the trail and the cursor's name wait for it, and the
  // deepest folder reached is shown meanwhile. Only a finished tree can
  // say that a folder is gone.
  const bool finished = source != SourceKind::Snapshot;
  for (size_t i = 0; i < view.trail.size(); i++) {
    std::optional<FolderId> next = child_named(*tree, view.path_ids.back(), view.trail[i]);
    if (!next) {
      if (finished) {
        view.trail.resize(i);
        view.cursor_name.reset();
        view.filter.clear();
      }
      break;
    }
    view.path_ids.push_back(*next);
  }
  // The filter and the cursor's name belong to the trail's last folder.
  const bool at_trail_end = reached_trail_end();
  const FolderId cur = current();
  // The parent's rows are built too, so its file listing is requested and the column is ready.
  if (view.path_ids.size() > 1) rows_of(view.path_ids[view.path_ids.size() - 2]);
  const std::vector<Row>& all = rows_of(cur);
  view.rows.clear();
  for (const Row& r : all)
    if (!at_trail_end || view.filter.empty() ||
        row_name(cur, r).find(view.filter) != std::string_view::npos)
      view.rows.push_back(r);
  view.cursor = 0;
  // With duplicate names the last matching row wins. Without a match, the cursor stays on row 0.
  if (view.cursor_name && at_trail_end) {
    for (size_t i = 0; i < view.rows.size(); i++)
      if (row_name(cur, view.rows[i]) == *view.cursor_name) view.cursor = i;
  }
  // The selected folder's rows are built so the preview column has them and its files are
  // requested.
  if (const Row* s = selected(); s && s->folder) rows_of(s->index);
  tell_followed();
}

void Browser::tell_followed() {
  if (!scan.live || !tree) return;
  std::vector<FolderId> shown;
  // The followed set is the parent, the current folder and the selected folder. It is sent only
  // when it changes.
  if (view.path_ids.size() > 1) shown.push_back(view.path_ids[view.path_ids.size() - 2]);
  shown.push_back(current());
  if (const Row* s = selected(); s && s->folder) shown.push_back(s->index);
  if (shown != followed_) {
    followed_ = shown;
    std::vector<FolderRef> refs;
    refs.reserve(shown.size());
    for (FolderId id : shown) refs.push_back({id, tree->stamp()});
    scan.live->follow(std::move(refs));
  }
  // After a miss, each folder in view is relisted at most once per scan, keyed by relative path so
  // the key survives new ids.
  if (scan.missed) {
    std::vector<FolderRef> again;
    for (FolderId id : shown) {
      if (relisted_.insert(tree->relative_path_bytes(id)).second)
        again.push_back({id, tree->stamp()});
    }
    if (!again.empty()) scan.live->relist(std::move(again));
  }
}

// ---- moving ----

void Browser::settle() {
  // While a snapshot stops short of the trail, any move first cuts the trail to the deepest folder
  // reached. `path_ids` holds the root plus one id per reached name.
  if (reached_trail_end()) return;
  view.trail.resize(view.path_ids.size() - 1);
  view.cursor_name.reset();
}

void Browser::move_to(size_t index) {
  settle();
  if (index >= view.rows.size()) return;
  // The name is kept, not the index, so the cursor follows its row through refreshes and
  // re-sorting.
  view.cursor_name = std::string(row_name(current(), view.rows[index]));
  view.preview_offset = 0;
}

void Browser::enter() {
  settle();
  const Row* s = selected();
  if (!s || !s->folder) return;
  view.trail.emplace_back(name(*tree, s->index));
  view.cursor_name.reset();
  view.filter.clear();
  stop_typing();
  view.parent_scroll = false;
  view.offset = view.preview_offset = 0;
}

size_t Browser::path_row(size_t level) {
  // `level` counts up from the current folder and must be at least 1. `path_ids[j]` is named by
  // `trail[j-1]`, so this picks the name of the path's next folder inside `folder`. If that name
  // is not found, the result is row 0.
  FolderId folder = view.path_ids[view.path_ids.size() - 1 - level];
  std::string_view on_path = view.trail[view.path_ids.size() - 1 - level];
  const std::vector<Row>& list = rows_of(folder);
  for (size_t i = 0; i < list.size(); i++)
    if (list[i].folder && row_name(folder, list[i]) == on_path) return i;
  return 0;
}

size_t Browser::ancestor_first_row(size_t level, size_t height) {
  // Once scrolled by the user, the parent column keeps its own offset. Otherwise each ancestor is
  // scrolled from 0 just far enough to show its path row.
  if (level == 1 && view.parent_scroll) {
    size_t count = rows_of(view.path_ids[view.path_ids.size() - 2]).size();
    view.parent_offset = first_row(view.parent_offset, std::nullopt, count, height);
    return view.parent_offset;
  }
  FolderId folder = view.path_ids[view.path_ids.size() - 1 - level];
  return first_row(0, path_row(level), rows_of(folder).size(), height);
}

size_t Browser::current_first_row(size_t height) {
  view.offset = first_row(view.offset, view.cursor, view.rows.size(), height);
  return view.offset;
}

void Browser::go_up(size_t levels) {
  settle();
  for (size_t i = 0; i < levels && !view.trail.empty(); i++) {
    // The folder being left becomes the cursor's name, so the cursor lands on it one level up. The
    // loop stops at the root.
    view.cursor_name = view.trail.back();
    view.trail.pop_back();
    view.filter.clear();
    stop_typing();
    view.parent_scroll = false;
    view.offset = view.preview_offset = 0;
  }
}

// ---- picks and rescans ----

void Browser::toggle_pick(std::string rel) {
  auto at = std::find(picks.begin(), picks.end(), rel);
  const bool pick = at == picks.end();
  // The change is applied to the cache file, which may hold another browser's changes, and the
  // merged list it returns replaces ours. On failure or with no cache folder, only the local list
  // changes; `at` is still valid because nothing altered the list before that point.
  probed_.forget_size(rel);
  // The file may hold another browser's changes: the one change goes onto
  // it, and what it then holds becomes the list.
  std::optional<std::vector<std::string>> merged;
  if (options.cache_dir) {
    Result<std::vector<std::string>> changed = change_picks(*options.cache_dir, root, rel, pick);
    if (changed.ok())
      merged = std::move(*changed);
    else
      status = "warning: picks not saved: " + changed.error().text;
  }
  if (merged)
    picks = std::move(*merged);
  else if (pick)
    picks.push_back(std::move(rel));
  else
    picks.erase(at);
}

void Browser::rescan_all() {
  // The reference is set only once until `Ready` clears it, because the baseline's ids still
  // belong to that tree.
  if (scan.baseline && tree && !scan.reference) scan.reference = tree;
  // The finished tree stays on screen until the new scan's first snapshot
  // replaces it (which also empties the caches), so the columns never go
  // blank and the user's place carries over.
  start_scan();
  // An empty prefix forgets the labels of every path.
  probed_.forget_labels("");
}

void Browser::rescan_selected() {
  if (source != SourceKind::Followed || !tree) return;
  FolderId target = current();
  if (const Row* s = selected(); s && s->folder) target = s->index;
  // A rescan of the root is a full rescan.
  if (target == 0) {
    rescan_all();
    return;
  }
  // Set so that the `Changed` ending this rescan saves the scan.
  scan.rescanning = tree->relative_path_bytes(target);
  // Asked for by the user: the labels there are looked at again too.
  probed_.forget_labels(*scan.rescanning);
  scan.live->rescan({target, tree->stamp()});
}

void Browser::open_path(std::optional<std::string> p, bool reveal, const Spawner& spawner) {
  std::optional<std::string_view> view;
  if (p) view = *p;
  OpenOutcome out = reveal_or_open(options.opener, view, reveal, spawner);
  // The status changes only when something was opened or revealed.
  if (out.acted) status = out.status;
}

}  // namespace tallmap
