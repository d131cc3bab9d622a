// The change watcher's two modes over the notification calls of notify.h.
// Watches are tracked both ways: by folder (to move them when indexes
// move) and by watch descriptor (to map a record to its folder).
#include "core/live/watch.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/tree/editor.h"

namespace tallmap {
namespace {

// A folder is worth a watch only while it is readable, lies on the root's device and still exists
// in the tree; any one of DENIED, OTHER_DEVICE or GONE rules it out.
bool watchable_folder(const Folder& f) { return !(f.flags & (DENIED | OTHER_DEVICE | GONE)); }

// The root (id 0) is watched with its own flag set and every other folder with the inner set.
uint32_t path_flags(FolderId id) { return id == 0 ? WATCH_FLAGS_ROOT : WATCH_FLAGS_INNER; }

// What must be listed again when a folder itself went away: its parent,
// or the root for the root.
FolderId parent_of(const Tree& tree, FolderId id) { return id == 0 ? 0 : tree.folder(id).parent; }

// Translates an old id through a compaction map. An id past the map's end or marked REMAP_REMOVED
// gives nothing, so callers drop it. For example, with remap {0, REMAP_REMOVED, 1}, id 2 becomes
// 1, while ids 1 and 3 give nullopt.
std::optional<FolderId> remapped(std::span<const uint32_t> remap, FolderId id) {
  if (id >= remap.size() || remap[id] == REMAP_REMOVED) return std::nullopt;
  return remap[id];
}

// The set is rebuilt rather than edited in place, because one entry's new id may equal another
// entry's old id that has not been visited yet.
void remap_set(std::unordered_set<FolderId>& set, std::span<const uint32_t> remap) {
  std::unordered_set<FolderId> out;
  for (FolderId id : set)
    if (auto to = remapped(remap, id)) out.insert(*to);
  set = std::move(out);
}

// Grows the table on demand so that an id past its end can be bound. The watch is recorded both
// ways, so a record's descriptor finds its folder. A descriptor already in `wds` is simply pointed
// at `id`.
void bind_one(ChangeWatcher::FollowAll& a, int32_t wd, FolderId id) {
  if (a.table.size() <= id) a.table.resize(size_t(id) + 1);
  a.table[id] = {1, wd};
  a.wds[wd] = id;
}

// `fresh` gets the id only on its first insertion into `missing`, so a folder found missing twice
// is queued for take_missed once.
void note_missing(ChangeWatcher::FollowAll& a, FolderId id) {
  if (a.missing.insert(id).second) a.fresh.push_back(id);
}

// Whether `id` is `top` or lies below it (ids grow away from the root).
bool within(const Tree& tree, FolderId id, FolderId top) {
  while (id > top) id = tree.folder(id).parent;
  // Relies on every parent having a smaller id than its children, so the climb stops once `id` is
  // at or below `top`. For example, with the chain 9→4→1: top 4 stops at 4 and gives true; top 3
  // stops at 1 and gives false.
  return id == top;
}

// The deepest folder holding both.
FolderId common_folder(const Tree& tree, FolderId a, FolderId b) {
  // Each step climbs from the larger id, which cannot be an ancestor of the smaller one; at worst
  // both meet at the root. For example, with a=7 and b=5, both children of 3: a becomes 3, then b
  // becomes 3, and 3 is returned.
  while (a != b) {
    if (a > b)
      a = tree.folder(a).parent;
    else
      b = tree.folder(b).parent;
  }
  return a;
}

}  // namespace

// ---- ScanWatches ----

ScanWatches::ScanWatches(std::shared_ptr<NotifySystem> sys, Fd owned, int fd)
    : sys_(std::move(sys)), owned_(std::move(owned)), fd_(fd) {}

// Returns null when the root's filesystem cannot be watched, so the scan runs without watches. A
// failed init still yields a set, holding errno, whose add answers WATCH_MISSING because fd_ is
// negative.
std::unique_ptr<ScanWatches> ScanWatches::for_root(std::string_view root_path,
                                                   std::shared_ptr<NotifySystem> sys) {
  std::string path(root_path);
  if (!watchable_filesystem(sys->filesystem_type(path.c_str()))) return nullptr;
  Fd fd(sys->init());
  // errno is read straight after init, before any other call can overwrite it.
  int init_error = fd ? 0 : errno;
  // The raw descriptor is kept before the Fd moves into the set. The set owns the instance until
  // adopt takes it over.
  int raw = fd.get();
  auto set = std::unique_ptr<ScanWatches>(new ScanWatches(std::move(sys), std::move(fd), raw));
  set->init_error_ = init_error;
  return set;
}

// Watches the directory the scan actually opened, through its /proc/self/fd link, rather than a
// path that may since name something else. It answers a descriptor, WATCH_MISSING, or -1 for a
// failure that leaves just this folder unwatched.
int ScanWatches::add(int dirfd) {
  if (fd_ < 0 || out_of_watches()) return WATCH_MISSING;
  // 32 bytes hold the prefix, the digits of any int and the terminating null.
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", dirfd);
  int wd = sys_->add_watch(fd_, path, WATCH_FLAGS_BY_FD);
  if (wd >= 0) return wd;
  // Only ENOSPC means the kernel is out of watches. The folder is then reported missing and the
  // set is marked exhausted; other errors return -1.
  if (errno != ENOSPC) return -1;
  exhausted_.store(true, std::memory_order_relaxed);
  return WATCH_MISSING;
}

// A negative descriptor records nothing; WATCH_MISSING goes to the missing list, and any other
// descriptor to the bound pairs. The lock lets several scan threads bind at once.
void ScanWatches::bind(int wd, FolderId id) {
  if (wd < 0) return;
  std::lock_guard lock(mu_);
  if (wd == WATCH_MISSING)
    missing_.push_back(id);
  else
    bound_.emplace_back(wd, id);
}

// ---- Starting ----

ChangeWatcher ChangeWatcher::start_follow_shown(bool notify, std::shared_ptr<NotifySystem> sys,
                                                Clock::time_point now) {
  // Follows only folders later passed to follow. Without notify, or when init fails, there is no
  // instance and pace polls every followed folder.
  FollowShown s;
  if (notify) s.fd = Fd(sys->init());  // a failure leaves it empty: everything is polled
  s.last_end = now;
  return ChangeWatcher(std::move(sys), std::move(s));
}

ChangeWatcher ChangeWatcher::start_follow_all(const Tree& tree, std::shared_ptr<NotifySystem> sys,
                                              Clock::time_point now) {
  // A root on a filesystem that cannot be watched falls back to following shown folders, with
  // notification still tried per folder.
  std::string root = tree.path_bytes(0);
  if (!watchable_filesystem(sys->filesystem_type(root.c_str())))
    return start_follow_shown(true, std::move(sys), now);
  FollowAll a;
  // Follow-all mode is kept even when init fails: watch_from then notes every watchable folder
  // missing, and retry creates the instance later.
  a.fd = Fd(sys->init());
  if (!a.fd) a.instance_error = errno;
  ChangeWatcher w(std::move(sys), std::move(a));
  w.watch_from(tree, 0);  // what it cannot watch is missing
  return w;
}

ChangeWatcher ChangeWatcher::adopt(std::unique_ptr<ScanWatches> watches, const Tree& tree,
                                   std::shared_ptr<NotifySystem> sys, Clock::time_point now) {
  // A null set means the root could not be watched, so this falls back exactly as start_follow_all
  // does.
  if (!watches) return start_follow_shown(true, std::move(sys), now);
  FollowAll a;
  // The instance moves from the scan's set into the watcher, which owns it from now on.
  a.fd = std::move(watches->owned_);
  a.instance_error = watches->init_error_;
  // The table is sized to the tree so that bound and missing ids can be looked up without growing
  // it.
  a.table.resize(tree.folder_count());
  {
    std::lock_guard lock(watches->mu_);
    // Pairs naming ids beyond the tree are dropped. A folder both bound and reported missing stays
    // bound, since missing ids are noted only for unwatched slots.
    for (auto [wd, id] : watches->bound_)
      if (id < tree.folder_count()) bind_one(a, wd, id);
    for (FolderId id : watches->missing_)
      if (id < tree.folder_count() && watchable_folder(tree.folder(id)) && !a.table[id].watched)
        note_missing(a, id);
  }
  return ChangeWatcher(watches->sys_, std::move(a));
}

ChangeWatcher ChangeWatcher::adopt_mark(std::unique_ptr<FsMark> mark,
                                        std::shared_ptr<NotifySystem> sys) {
  mark->settle();
  return ChangeWatcher(std::move(sys), FollowMark{std::move(mark), {}});
}

// Follow-all counts as complete only with an instance and nothing missing; mark mode always counts
// as complete.
bool ChangeWatcher::follows_all() const {
  if (marked()) return true;
  const FollowAll* a = all();
  return a && a->fd && a->missing.empty();
}

// Only follow-all mode can be degraded: no instance, or some folder unwatched.
bool ChangeWatcher::degraded() const {
  const FollowAll* a = all();
  return a && !(a->fd && a->missing.empty());
}

size_t ChangeWatcher::missing_count() const {
  const FollowAll* a = all();
  return a ? a->missing.size() : 0;
}

// ---- FollowAll growth ----

bool ChangeWatcher::watch_from(const Tree& tree, FolderId first) {
  // Only follow-all mode adds watches here; every other mode reports success.
  FollowAll* a = std::get_if<FollowAll>(&mode_);
  if (!a) return true;
  // The table grows to cover ids the tree gained since it was last sized.
  if (a->table.size() < tree.folder_count()) a->table.resize(tree.folder_count());
  // Without an instance, every folder is noted missing from the start.
  bool out = !a->fd;
  // Visits ids from `first` upward, so a call with a pass's first added id touches only the new
  // folders.
  for (FolderId id = first; id < tree.folder_count(); ++id) {
    if (!watchable_folder(tree.folder(id))) continue;
    if (out) {
      note_missing(*a, id);
      continue;
    }
    std::string path = tree.path_bytes(id);
    int wd = sys_->add_watch(a->fd.get(), path.c_str(), path_flags(id));
    if (wd >= 0) {
      bind_one(*a, wd, id);
      continue;
    }
    // Anything but ENOSPC (vanished, not permitted) leaves just this folder unwatched.
    if (errno != ENOSPC) continue;
    // Once out of watches, this folder and every later one is noted missing without further adds.
    // The result says whether nothing ran out.
    out = true;
    note_missing(*a, id);
  }
  return !out;
}

// Gives a pass a set that uses this instance without owning it (empty Fd), so its new folders are
// watched on the same descriptor and adopt_relist can merge them.
std::unique_ptr<ScanWatches> ChangeWatcher::relist_watches() const {
  const FollowAll* a = all();
  if (!a) return nullptr;
  return std::unique_ptr<ScanWatches>(new ScanWatches(sys_, Fd(), a->fd.get()));
}

void ChangeWatcher::adopt_relist(const ScanWatches& watches) {
  FollowAll* a = std::get_if<FollowAll>(&mode_);
  if (!a) return;
  std::lock_guard lock(watches.mu_);
  for (auto [wd, id] : watches.bound_) bind_one(*a, wd, id);
  // A relisted folder keeps the watch it has: the kernel hands back the
  // same watch for it, or nothing when it is out of watches.
  for (FolderId id : watches.missing_)
    if (id >= a->table.size() || !a->table[id].watched) note_missing(*a, id);
}

// Only mark mode needs to hear of each folder a pass opens.
FolderOpenHook* ChangeWatcher::relist_hook() {
  FollowMark* m = std::get_if<FollowMark>(&mode_);
  return m ? &m->mark->hook() : nullptr;
}

// Does nothing unless degraded. The first call only arms the timer, so tries come at most once per
// `every`: with every=5s, a call at t=0 arms 5s, and a call at 5s tries and arms 10s.
void ChangeWatcher::retry(const Tree& tree, Clock::time_point now, Clock::duration every) {
  FollowAll* a = std::get_if<FollowAll>(&mode_);
  if (!a || !degraded()) return;
  if (a->next_retry == Clock::time_point{}) a->next_retry = now + every;
  if (now < a->next_retry) return;
  a->next_retry = now + every;
  // A lost or never-created instance is created first; if that fails, errno is kept and the next
  // try waits.
  if (!a->fd) {
    a->fd = Fd(sys_->init());
    if (!a->fd) {
      a->instance_error = errno;
      return;
    }
    a->instance_error = 0;
  }
  const uint32_t count = tree.folder_count();
  for (auto it = a->missing.begin(); it != a->missing.end();) {
    FolderId id = *it;
    // Missing ids no longer in the tree, or no longer watchable, are dropped without a try.
    if (id >= count || !watchable_folder(tree.folder(id))) {
      it = a->missing.erase(it);
      continue;
    }
    if (id >= a->table.size() || !a->table[id].watched) {
      std::string path = tree.path_bytes(id);
      int wd = sys_->add_watch(a->fd.get(), path.c_str(), path_flags(id));
      // Out of watches again: stops here, so this id and later ones stay missing and the timer
      // stays armed.
      if (wd < 0 && errno == ENOSPC) return;
      // Failing otherwise, it vanished or turned unreadable: listing it
      // again finds out which.
      if (wd >= 0) bind_one(*a, wd, id);
    }
    // Each folder leaving `missing` is made dirty, watched or not, since changes while it was
    // unwatched went unseen.
    a->dirty.insert(id);
    it = a->missing.erase(it);
  }
  // The loop has emptied `missing`, so pending reports and the reported top are cleared, and any
  // later loss is reported afresh.
  a->fresh.clear();
  a->reported.reset();
  a->next_retry = {};
}

// Reports one folder covering the newly missing ones: their deepest common folder, skipping ids
// under one already reported. For example, with fresh 8 and 9, both under 4, it returns 4; a later
// fresh 10 under 4 gives nothing.
std::optional<FolderId> ChangeWatcher::take_missed(const Tree& tree) {
  FollowAll* a = std::get_if<FollowAll>(&mode_);
  if (!a || a->fresh.empty()) return std::nullopt;
  std::optional<FolderId> top;
  const uint32_t count = tree.folder_count();
  for (FolderId id : a->fresh) {
    // Ids already rewatched by retry, or past the tree, are skipped.
    if (id >= count || !a->missing.count(id)) continue;
    if (a->reported && within(tree, id, *a->reported)) continue;
    top = top ? common_folder(tree, *top, id) : id;
  }
  a->fresh.clear();
  if (!top) return std::nullopt;
  a->reported = a->reported ? common_folder(tree, *a->reported, *top) : *top;
  return top;
}

// ---- Reading notifications ----

bool ChangeWatcher::drain(const Tree& tree) {
  // Mark mode reads its own events straight into its dirty set.
  if (FollowMark* m = std::get_if<FollowMark>(&mode_)) return m->mark->drain(tree, m->dirty);
  FollowAll* a = std::get_if<FollowAll>(&mode_);
  FollowShown* s = std::get_if<FollowShown>(&mode_);
  int fd = a ? a->fd.get() : s->fd.get();
  // With no instance nothing can be read; those folders are polled instead.
  if (fd < 0) return false;
  alignas(8) uint8_t buf[NOTIFY_READ_BYTES];
  bool overflowed = false;
  std::vector<int32_t> self_gone;  // watches whose folder itself went away
  for (;;) {
    // Reads until no bytes come back, which relies on the descriptor not blocking.
    ssize_t n = sys_->read(fd, buf, sizeof buf);
    if (n <= 0) break;  // EAGAIN: nothing more is pending
    std::span<const uint8_t> bytes(buf, size_t(n));
    if (a)
      drain_all(*a, tree, bytes, self_gone, overflowed);
    else
      drain_shown(*s, tree, bytes, self_gone);
  }
  // Watches are removed only after all reading, and each descriptor once, however many records
  // name it.
  std::unordered_set<int32_t> removed;
  for (int32_t wd : self_gone)
    if (removed.insert(wd).second) sys_->rm_watch(fd, wd);  // failures change nothing
  // Tells the caller the kernel dropped events, so changes since are unknown.
  return overflowed;
}

void ChangeWatcher::drain_all(FollowAll& a, const Tree& tree, std::span<const uint8_t> bytes,
                              std::vector<int32_t>& self_gone, bool& overflowed) {
  const uint32_t count = tree.folder_count();
  for_each_record(bytes, [&](NotifyRecord r) {
    // An overflow is only flagged here; the caller decides how to recover.
    if (r.mask & EVENT_Q_OVERFLOW) {
      overflowed = true;
      return;
    }
    // IGNORED follows a watch's removal and names no change.
    if (r.mask & EVENT_IGNORED) return;
    auto it = a.wds.find(r.wd);
    // The watched directory itself went away. Its descriptor leaves both maps and is queued for
    // removal, and its parent is listed again to see what replaced it.
    if (r.mask & EVENT_SELF) {
      self_gone.push_back(r.wd);
      if (it == a.wds.end()) return;
      FolderId id = it->second;
      a.wds.erase(it);
      if (id < a.table.size()) a.table[id] = {};
      if (id >= count) return;
      a.dirty.insert(parent_of(tree, id));
      // The same directory may have been watched again at a new place
      // before this record was read (a scan reaching it after a move);
      // listing the folder again watches it afresh if it still exists.
      a.dirty.insert(id);
      return;
    }
    // Any other record marks its folder dirty; unknown descriptors and ids past the tree are
    // ignored.
    if (it != a.wds.end() && it->second < count) a.dirty.insert(it->second);
  });
}

void ChangeWatcher::drain_shown(FollowShown& s, const Tree& tree, std::span<const uint8_t> bytes,
                                std::vector<int32_t>& self_gone) {
  const uint32_t count = tree.folder_count();
  for_each_record(bytes, [&](NotifyRecord r) {
    if (r.mask & EVENT_Q_OVERFLOW) {
      // After an overflow it is unknown which folder changed, so every followed folder is listed
      // again.
      for (const WatchEntry& e : s.entries) s.dirty.insert(e.folder);
      return;
    }
    if (r.mask & EVENT_IGNORED) return;
    bool self = r.mask & EVENT_SELF;
    // Every entry is checked, since several entries may share one descriptor (two paths to one
    // directory).
    for (WatchEntry& e : s.entries) {
      if (!e.watched || e.wd != r.wd || e.folder >= count) continue;
      if (!self) {
        s.dirty.insert(e.folder);
        continue;
      }
      s.dirty.insert(parent_of(tree, e.folder));
      // The watch went with the directory; poll whatever is now there.
      e = {e.folder, 0, 0};
    }
    if (self) self_gone.push_back(r.wd);
  });
}

// Hands out and clears the current mode's dirty set, in no particular order.
std::vector<FolderId> ChangeWatcher::take_dirty() {
  auto& dirty = std::visit([](auto& m) -> std::unordered_set<FolderId>& { return m.dirty; }, mode_);
  std::vector<FolderId> out(dirty.begin(), dirty.end());
  dirty.clear();
  return out;
}

// ---- Moving indexes ----

// Removes from the kernel the watches of `dropped` entries that no entry
// of `kept` still uses.
static void drop_unused(NotifySystem& sys, int fd, std::span<const WatchEntry> kept,
                        std::span<const WatchEntry> dropped) {
  // Dropped descriptors are inserted into `used` too, so a descriptor shared by two dropped
  // entries is removed once.
  std::unordered_set<int32_t> used;
  for (const WatchEntry& e : kept)
    if (e.watched) used.insert(e.wd);
  for (const WatchEntry& e : dropped)
    if (e.watched && used.insert(e.wd).second) sys.rm_watch(fd, e.wd);
}

// An empty map means the pass did not compact, and nothing moves.
void ChangeWatcher::apply_remap(std::span<const uint32_t> remap, const Tree& tree) {
  if (remap.empty()) return;
  const uint32_t count = tree.folder_count();
  if (FollowMark* m = std::get_if<FollowMark>(&mode_)) {
    m->mark->apply_remap(remap);
    remap_set(m->dirty, remap);
    return;
  }
  if (FollowAll* a = std::get_if<FollowAll>(&mode_)) {
    // A new table is built at the new ids, and `held` keeps a surviving folder for each watched
    // descriptor.
    std::vector<FolderWatch> table(count);
    std::unordered_map<int32_t, FolderId> held;  // a living folder that still uses each watch
    for (FolderId old = 0; old < a->table.size(); ++old) {
      auto to = remapped(remap, old);
      if (!to || *to >= count) continue;
      table[*to] = a->table[old];
      if (table[*to].watched) held[table[*to].wd] = *to;
    }
    a->table = std::move(table);
    // Each descriptor follows its folder to the new id. If that folder was removed but a survivor
    // holds the same descriptor, it moves there; otherwise the kernel watch is removed.
    for (auto it = a->wds.begin(); it != a->wds.end();) {
      auto to = remapped(remap, it->second);
      if (to && *to < count) {
        it->second = *to;
      } else if (auto h = held.find(it->first); h != held.end()) {
        it->second = h->second;  // another path to the same directory lives on
      } else {
        sys_->rm_watch(a->fd.get(), it->first);
        it = a->wds.erase(it);
        continue;
      }
      ++it;
    }
    remap_set(a->dirty, remap);
    // The missing and fresh ids are translated the same way; removed ids are dropped.
    std::set<FolderId> missing;
    for (FolderId id : a->missing)
      if (auto to = remapped(remap, id)) missing.insert(*to);
    a->missing = std::move(missing);
    std::vector<FolderId> fresh;
    for (FolderId id : a->fresh)
      if (auto to = remapped(remap, id)) fresh.push_back(*to);
    a->fresh = std::move(fresh);
    // Every folder below a removed one is removed too.
    if (a->reported) a->reported = remapped(remap, *a->reported);
    return;
  }
  // Shown mode: entries whose folder survives move to its new id, and watches no survivor shares
  // are released.
  FollowShown& s = std::get<FollowShown>(mode_);
  std::vector<WatchEntry> kept, dropped;
  for (WatchEntry e : s.entries) {
    auto to = remapped(remap, e.folder);
    if (to && *to < count) {
      e.folder = *to;
      kept.push_back(e);
    } else {
      dropped.push_back(e);
    }
  }
  drop_unused(*sys_, s.fd.get(), kept, dropped);
  s.entries = std::move(kept);
  remap_set(s.dirty, remap);
}

// ---- Following shown folders ----

void ChangeWatcher::follow(const Tree& tree, std::span<const FolderRef> refs) {
  // Only shown mode follows a chosen set; other modes ignore it.
  FollowShown* s = std::get_if<FollowShown>(&mode_);
  if (!s) return;
  std::vector<FolderId> wanted;
  for (FolderRef ref : refs) {
    // Stamp 0 matches any tree. A ref stamped for another tree carries ids that mean nothing here,
    // so it is skipped.
    if (ref.stamp != 0 && ref.stamp != tree.stamp()) continue;
    if (ref.id >= tree.folder_count()) continue;
    if (!watchable_folder(tree.folder(ref.id))) continue;
    wanted.push_back(ref.id);
  }
  std::unordered_set<FolderId> wanted_set(wanted.begin(), wanted.end());
  std::vector<WatchEntry> kept, dropped;
  for (const WatchEntry& e : s->entries) (wanted_set.count(e.folder) ? kept : dropped).push_back(e);
  drop_unused(*sys_, s->fd.get(), kept, dropped);
  s->entries = std::move(kept);

  // `held` holds folders already having an entry, and also drops repeated refs.
  std::unordered_set<FolderId> held;
  for (const WatchEntry& e : s->entries) held.insert(e.folder);
  for (FolderId id : wanted) {
    if (!held.insert(id).second) continue;
    WatchEntry e{id, 0, 0};
    // With no instance, an unwatchable filesystem or a failed add, the entry stays unwatched and
    // pace polls it.
    if (s->fd) {
      std::string path = tree.path_bytes(id);
      if (watchable_filesystem(sys_->filesystem_type(path.c_str()))) {
        // Out of watches or not: an unwatched folder is polled.
        int wd = sys_->add_watch(s->fd.get(), path.c_str(), path_flags(id));
        if (wd >= 0) e = {id, 1, wd};
      }
    }
    s->entries.push_back(e);
  }
}

void ChangeWatcher::record_relist(Clock::time_point start, Clock::time_point end) {
  FollowShown* s = std::get_if<FollowShown>(&mode_);
  if (!s) return;
  s->last_end = end;
  // An end before the start gives a zero duration instead of a negative one.
  s->last_duration = end > start ? end - start : Clock::duration::zero();
}

bool ChangeWatcher::pace(Clock::time_point now) {
  FollowShown* s = std::get_if<FollowShown>(&mode_);
  // Modes that watch everything relist whenever anything is dirty, without pacing.
  if (!s)
    return !std::visit([](auto& m) -> std::unordered_set<FolderId>& { return m.dirty; }, mode_)
                .empty();
  // shown_pacing decides from the last pass's length and the time since it. Polling makes every
  // unwatched entry dirty, and a relist happens only if something is dirty.
  Pacing p = shown_pacing(s->last_duration, now - s->last_end);
  if (p.poll)
    for (const WatchEntry& e : s->entries)
      if (!e.watched) s->dirty.insert(e.folder);
  return p.relist && !s->dirty.empty();
}

}  // namespace tallmap
