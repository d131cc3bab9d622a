// The live scan's thread: a loop that ticks at the interval and handles
// commands in arrival order between ticks. Its phase says what it has: a
// full scan running on a further thread (under a filesystem mark made
// before the walk, or with the watches the walk adds before it lists each
// folder), the latest tree with its watcher, or nothing after a failure.
// Which way everything is followed is chosen at the first full scan and
// logged once: the mark when the kernel allows it, else a watch per folder,
// else (out of watches) the folders shown.
//
// Following that cannot watch every folder says so: `Missed` for the part
// of the tree it lost, once, and `follows_all` false until the watcher has
// won back every watch and listed again what it could not see.
#include "core/live/live.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/live/upkeep.h"
#include "core/live/watch.h"
#include "core/sys/log.h"
#include "core/sys/path.h"
#include "core/tree/queries.h"

namespace tallmap {

// ---- The channel ----

struct ScanStartedCmd {
  ScanHandles handles;  // the running full scan's records, for snapshots
};
struct ScanDoneCmd {};
// What the live scan's thread receives: its owner's commands, and the
// messages of its own full scan threads, which owners never send.
using ThreadMessage = std::variant<LiveCommand, ScanStartedCmd, ScanDoneCmd>;

// Unbounded, many senders, one receiver; messages arrive in send order.
class CommandChannel {
 public:
  // False, dropping the message, once the receiver is gone.
  bool send(ThreadMessage msg) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      queue_.push_back(std::move(msg));
    }
    cv_.notify_one();
    return true;
  }
  // Moves the next message into `out`, waiting until `deadline`; false
  // when the deadline passed first.
  bool receive(Clock::time_point deadline, ThreadMessage& out) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return false;
    out = std::move(queue_.front());
    queue_.pop_front();
    return true;
  }
  // The receiver is gone: later sends are dropped.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
  }

 private:
  std::mutex mu_;                    // guards everything below
  std::condition_variable cv_;       // wakes the receiver
  std::deque<ThreadMessage> queue_;  // sent, not yet received
  bool closed_ = false;              // the receiver is gone
};

namespace {

// Watches each folder a walk opens, through its descriptor, before the
// walk lists it.
class WatchHook final : public FolderOpenHook {
 public:
  explicit WatchHook(ScanWatches& watches) : watches_(watches) {}
  int opened(int fd, bool) override { return watches_.add(fd); }
  void recorded(int token, FolderId id) override { watches_.bind(token, id); }

 private:
  ScanWatches& watches_;  // where the watches go
};

// What a full scan thread leaves for the live scan: its result, written
// before it sends ScanDone.
struct ScanSlot {
  Result<std::shared_ptr<Tree>> result = Error{};  // the final tree or the error
};

struct FullScan {
  std::thread thread;                    // runs the scan
  std::shared_ptr<ScanSlot> slot;        // its result, once joined
  std::optional<ScanHandles> source;     // for snapshots, once the scan sent it
  Clock::time_point start;               // when it started
  std::unique_ptr<FsMark> mark;          // FollowMark: made before the walk began
  std::unique_ptr<ScanWatches> watches;  // FollowAll: watches made before listing
  std::unique_ptr<WatchHook> hook;       // hands `watches` to the walk
  std::optional<Upkeep> upkeep;          // mounts seen since the scan started
  FullScan() = default;
  FullScan(FullScan&&) = default;
  FullScan& operator=(FullScan&&) = default;
  ~FullScan() {
    if (thread.joinable()) thread.join();
  }
};
struct Following {
  // The latest tree, also handed to the owner: never changed in place (a
  // relist replaces it), so one copy serves both sides.
  std::shared_ptr<Tree> tree;
  ChangeWatcher watcher;  // what changed since
  Upkeep upkeep;          // mounts, and links that may be miscounted
};
struct Idle {};
using Phase = std::variant<Idle, FullScan, Following>;

class LiveScan {
 public:
  LiveScan(LiveOptions options, LiveSink sink, std::shared_ptr<CommandChannel> channel,
           std::shared_ptr<LiveShared> shared)
      : opt_(std::move(options)),
        sink_(std::move(sink)),
        channel_(std::move(channel)),
        shared_(std::move(shared)) {
    if (opt_.interval < MIN_INTERVAL) opt_.interval = MIN_INTERVAL;
    plan_ = plan_threads(opt_.threads, core_count());
    auto shared_flags = shared_;
    stop_ = std::make_shared<const std::function<bool()>>(
        [shared_flags] { return shared_flags->stop.load(std::memory_order_relaxed); });
  }

  void run();

 private:
  void deliver(LiveMessage m) { sink_(std::move(m)); }
  void give_up(const Error& e);
  void start_full_scan();
  std::shared_ptr<Tree> finish_scan(FullScan& scan, Result<std::shared_ptr<Tree>>* out);
  void tick();
  void tick_following(Following& f);
  void relist(Following& f, const RelistWork& work, bool rescan, bool recount = false);
  void note_following(Following& f);
  bool handle(ThreadMessage& msg);
  bool handle_command(LiveCommand& cmd);
  std::unique_ptr<FsMark> try_mark();
  void on_scan_done();
  void on_rescan(FolderRef ref);
  std::vector<FolderId> valid(const Tree& t, const std::vector<FolderRef>& refs) const;

  LiveOptions opt_;                          // as started, the interval clamped
  LiveSink sink_;                            // where messages go
  std::shared_ptr<CommandChannel> channel_;  // commands in; the scan threads send here too
  std::shared_ptr<LiveShared> shared_;       // flags shared with the handle
  ThreadPlan plan_;                          // threads of every walk
  std::unique_ptr<Pool> pool_;               // the walks' workers
  StopCheck stop_;                           // the shared stop flag, for relists
  Phase phase_;                              // what the live scan has now
  // Whether following everything goes through a filesystem mark: asked
  // at the first full scan, logged once, kept for later ones.
  enum class Way : uint8_t { Undecided, Mark, Watches } way_ = Way::Undecided;
};

void LiveScan::give_up(const Error& e) {
  log_warn(LIVE_TARGET, "live: {}: {}", opt_.root, e.text);
  phase_ = Idle{};
  // Set first, so that whoever reads the error and looks again finds the end.
  shared_->ended.store(true);
  deliver(e);
  shared_->pending.fetch_sub(1);
}

void LiveScan::start_full_scan() {
  log_info(LIVE_TARGET, "live: scanning {}", opt_.root);
  shared_->follows_all.store(false);
  phase_ = Idle{};  // drops the watcher, and with it every watch
  FullScan scan;
  scan.start = Clock::now();
  scan.slot = std::make_shared<ScanSlot>();
  Result<std::string> canonical = canonical_path(opt_.root);
  scan.upkeep.emplace(canonical.ok() ? *canonical : std::string(), opt_.mount_system);
  if (opt_.notify && !opt_.shown_only) {
    scan.mark = try_mark();
    if (!scan.mark) {
      scan.watches = ScanWatches::for_root(opt_.root, opt_.notify_system);
      if (scan.watches) scan.hook = std::make_unique<WatchHook>(*scan.watches);
    }
  }
  ScanOptions so;
  auto flag = stop_;
  StopCheck extra = opt_.full_scan_check;
  so.stop = extra ? std::make_shared<const std::function<bool()>>(
                        [flag, extra] { return (*flag)() || (*extra)(); })
                  : flag;
  so.threads = opt_.threads;
  so.on_open = scan.mark ? &scan.mark->hook() : scan.hook.get();
  try {
    scan.thread = std::thread([this, so, slot = scan.slot, channel = channel_] {
      ScanChannel to_live = [&channel](ScanMessage m) {
        if (auto* s = std::get_if<ScanStarted>(&m))
          channel->send(ScanStartedCmd{s->handles});
        else
          channel->send(ScanDoneCmd{});
      };
      slot->result = scan_initial(opt_.root, so, *pool_, to_live);
    });
  } catch (const std::system_error& e) {
    give_up(thread_start_error(e.what()));
    return;
  }
  phase_ = std::move(scan);
}

std::unique_ptr<FsMark> LiveScan::try_mark() {
  // A filesystem whose changes other machines make unseen is followed
  // through the folders shown, mark or not.
  if (way_ == Way::Watches || !opt_.fanotify_system ||
      !watchable_filesystem(opt_.notify_system->filesystem_type(opt_.root.c_str())))
    return nullptr;
  int error = 0;
  std::unique_ptr<FsMark> mark = FsMark::open(opt_.root, opt_.fanotify_system, error);
  if (mark && way_ == Way::Undecided)
    log_info(LIVE_TARGET, "live: following {} through one mark on its filesystem", opt_.root);
  if (!mark)
    log_info(LIVE_TARGET, "live: no filesystem mark for {} ({}), watching each folder", opt_.root,
             os_error_text(error));
  way_ = mark ? Way::Mark : Way::Watches;
  return mark;
}

std::shared_ptr<Tree> LiveScan::finish_scan(FullScan& scan, Result<std::shared_ptr<Tree>>* out) {
  if (scan.thread.joinable()) scan.thread.join();
  Result<std::shared_ptr<Tree>>& r = scan.slot->result;
  std::shared_ptr<Tree> tree = r.ok() ? *r : nullptr;
  if (out) *out = std::move(r);
  return tree;
}

void LiveScan::run() {
  auto pool = Pool::create(plan_.pool_size, plan_.start);
  if (!pool.ok()) {
    give_up(thread_start_error(pool.error().text));
  } else {
    pool_ = std::move(*pool);
    start_full_scan();
  }
  Clock::time_point next = Clock::now() + opt_.interval;
  for (;;) {
    if (Clock::now() >= next) {
      next = Clock::now() + opt_.interval;
      tick();
    }
    ThreadMessage msg;
    if (!channel_->receive(next, msg)) continue;
    if (!handle(msg)) break;
  }
  channel_->close();
  phase_ = Idle{};
  pool_.reset();
}

void LiveScan::tick() {
  if (auto* scan = std::get_if<FullScan>(&phase_)) {
    // Read now what the mark reports, so that a long scan cannot fill the
    // kernel's queue; the folders it names are looked up once scanned.
    if (scan->mark) scan->mark->collect();
    if (!scan->source) return;
    if (opt_.snapshot_wanted && !opt_.snapshot_wanted()) return;
    std::shared_ptr<Tree> snap = snapshot(*scan->source);
    if (snap && snap->folder_count() > 0) deliver(Event(Scanning{std::move(snap)}));
    return;
  }
  if (auto* f = std::get_if<Following>(&phase_)) tick_following(*f);
}

void LiveScan::tick_following(Following& f) {
  bool overflowed = f.watcher.drain(*f.tree);
  if (overflowed) {
    log_warn(LIVE_TARGET, "live: missed changes at {}: {}", opt_.root,
             reason_text(Reason::Dropped));
    deliver(Event(Missed{Reason::Dropped, opt_.root}));
    return;
  }
  // Folders watched again are dirty now and listed below, before the
  // owner hears that everything is followed again.
  f.watcher.retry(*f.tree, Clock::now(), opt_.watch_retry);
  std::vector<FolderId> dirty;
  if (f.watcher.pace(Clock::now())) dirty = f.watcher.take_dirty();
  // Looked at every tick, dirty or not: quiet is when a recount runs.
  UpkeepDue due = f.upkeep.due(*f.tree, !dirty.empty());
  if (due.root_mounted) {
    log_warn(LIVE_TARGET, "live: missed changes at {}: {}", opt_.root,
             reason_text(Reason::MustScan));
    deliver(Event(Missed{Reason::MustScan, opt_.root}));
  }
  if (due.recount) {
    relist(f, recount_work(*f.tree), false, true);
    return;
  }
  dirty.insert(dirty.end(), due.folders.begin(), due.folders.end());
  if (dirty.empty()) {
    note_following(f);
    return;
  }
  relist(f, RelistWork{.folders = std::move(dirty), .subtrees = {}}, false);
}

void LiveScan::note_following(Following& f) {
  // The flag falls before the owner hears of the loss, and rises only
  // after the Changed of what went unseen was delivered.
  bool all = f.watcher.follows_all();
  if (shared_->follows_all.exchange(all) != all && all)
    log_info(LIVE_TARGET, "live: following every folder of {} again", opt_.root);
  std::optional<FolderId> top = f.watcher.take_missed(*f.tree);
  if (!top) return;
  const auto* a = f.watcher.all();
  auto every = std::chrono::duration<double>(opt_.watch_retry).count();
  if (!a->fd)
    log_warn(LIVE_TARGET, "live: no inotify instance for {}: {}; trying again every {:.0f} s",
             opt_.root, os_error_text(a->instance_error), every);
  else
    log_warn(LIVE_TARGET,
             "live: out of inotify watches, {} folders not followed; trying again every {:.0f} s",
             f.watcher.missing_count(), every);
  std::string path = f.tree->path_bytes(*top);
  log_warn(LIVE_TARGET, "live: missed changes at {}: {}", path, reason_text(Reason::MustScan));
  deliver(Event(Missed{Reason::MustScan, std::move(path)}));
}

void LiveScan::relist(Following& f, const RelistWork& work, bool rescan, bool recount) {
  Clock::time_point start = Clock::now();
  std::unique_ptr<ScanWatches> watches = f.watcher.relist_watches();
  std::optional<WatchHook> hook;
  if (watches) hook.emplace(*watches);
  RelistContext ctx{.pool = *pool_,
                    .stop = stop_,
                    .plan = plan_,
                    .reclaimable = false,
                    .on_open = hook ? &*hook : f.watcher.relist_hook()};
  RelistResult result = relist_pass(f.tree, work, ctx);
  f.watcher.record_relist(start, Clock::now());
  f.upkeep.relisted(result, recount, start, Clock::now());
  if (auto* u = std::get_if<RelistUpdated>(&result)) {
    if (watches) f.watcher.adopt_relist(*watches);
    hook.reset();
    watches.reset();
    if (u->remap) f.watcher.apply_remap(*u->remap, *f.tree);
    if (!u->changes.empty() || rescan) deliver(Event(Changed{f.tree, std::move(u->changes)}));
    note_following(f);
  } else if (auto* e = std::get_if<Error>(&result)) {
    deliver(*e);
  } else if (std::holds_alternative<RelistScanAll>(result)) {
    log_warn(LIVE_TARGET, "live: missed changes at {}: {}", opt_.root,
             reason_text(Reason::MustScan));
    deliver(Event(Missed{Reason::MustScan, opt_.root}));
  }
}

std::vector<FolderId> LiveScan::valid(const Tree& t, const std::vector<FolderRef>& refs) const {
  std::vector<FolderId> out;
  for (FolderRef r : refs)
    if (check_ref(t, r).ok()) out.push_back(r.id);
  return out;
}

void LiveScan::on_scan_done() {
  auto* scan = std::get_if<FullScan>(&phase_);
  if (!scan) return;
  FullScan done = std::move(*scan);
  phase_ = Idle{};
  Result<std::shared_ptr<Tree>> r = Error{};
  std::shared_ptr<Tree> tree = finish_scan(done, &r);
  if (!tree) {
    give_up(r.error());
    return;
  }
  double secs = std::chrono::duration<double>(Clock::now() - done.start).count();
  log_info(LIVE_TARGET, "live: scanned {} in {:.1f} s: {} folders, {} bytes", opt_.root, secs,
           tree->folder_count(), root_total(*tree));
  std::optional<ChangeWatcher> w;
  if (done.mark) {
    w.emplace(ChangeWatcher::adopt_mark(std::move(done.mark), opt_.notify_system));
  } else if (opt_.notify && !opt_.shown_only) {
    done.hook.reset();
    w.emplace(ChangeWatcher::adopt(std::move(done.watches), *tree, opt_.notify_system));
  } else {
    w.emplace(ChangeWatcher::start_follow_shown(opt_.notify, opt_.notify_system));
  }
  shared_->follows_all.store(w->follows_all());
  deliver(Event(Ready{tree}));
  // Every full scan starts with its upkeep (start_full_scan), so it is there.
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access)
  phase_ = Following{std::move(tree), std::move(*w), std::move(*done.upkeep)};
  if (auto* f = std::get_if<Following>(&phase_)) note_following(*f);
  shared_->pending.fetch_sub(1);
}

void LiveScan::on_rescan(FolderRef ref) {
  auto* f = std::get_if<Following>(&phase_);
  if (f && ref.id == 0 && ref.stamp == 0) {
    start_full_scan();  // pending falls when it ends
    return;
  }
  if (f && ref.id != 0 && check_ref(*f->tree, ref).ok()) {
    log_info(LIVE_TARGET, "live: scanning {} again", f->tree->path_bytes(ref.id));
    relist(*f, RelistWork{.folders = {}, .subtrees = {f->tree->relative_path_bytes(ref.id)}}, true);
  }
  shared_->pending.fetch_sub(1);
}

bool LiveScan::handle(ThreadMessage& msg) {
  if (auto* c = std::get_if<ScanStartedCmd>(&msg)) {
    if (auto* scan = std::get_if<FullScan>(&phase_)) scan->source = std::move(c->handles);
    return true;
  }
  if (std::holds_alternative<ScanDoneCmd>(msg)) {
    on_scan_done();
    return true;
  }
  return handle_command(std::get<LiveCommand>(msg));
}

bool LiveScan::handle_command(LiveCommand& cmd) {
  if (auto* c = std::get_if<FollowCmd>(&cmd)) {
    if (auto* f = std::get_if<Following>(&phase_)) f->watcher.follow(*f->tree, c->refs);
  } else if (auto* c = std::get_if<RelistCmd>(&cmd)) {
    if (auto* f = std::get_if<Following>(&phase_)) {
      std::vector<FolderId> ids = valid(*f->tree, c->refs);
      if (!ids.empty()) relist(*f, RelistWork{.folders = std::move(ids), .subtrees = {}}, false);
    }
  } else if (auto* c = std::get_if<RescanCmd>(&cmd)) {
    on_rescan(c->ref);
  } else if (auto* c = std::get_if<StopCmd>(&cmd)) {
    std::shared_ptr<Tree> last;
    if (auto* scan = std::get_if<FullScan>(&phase_)) last = finish_scan(*scan, nullptr);
    if (c->reply) c->reply->set_value(std::move(last));
    return false;
  }
  return true;
}

}  // namespace

// ---- The owner's side ----

std::unique_ptr<LiveHandle> LiveHandle::start(LiveOptions options, LiveSink sink) {
  std::unique_ptr<LiveHandle> h(new LiveHandle());
  h->channel_ = std::make_shared<CommandChannel>();
  h->shared_ = std::make_shared<LiveShared>();
  try {
    h->thread_ = std::thread(
        [opt = std::move(options), sink, channel = h->channel_, shared = h->shared_]() mutable {
          LiveScan scan(std::move(opt), std::move(sink), std::move(channel), std::move(shared));
          scan.run();
        });
  } catch (const std::system_error& e) {
    h->channel_->close();
    h->shared_->ended.store(true);
    sink(thread_start_error(e.what()));
    h->shared_->pending.fetch_sub(1);
  }
  return h;
}

LiveHandle::~LiveHandle() { stop_with(false); }

void LiveHandle::follow(std::vector<FolderRef> refs) {
  channel_->send(LiveCommand(FollowCmd{std::move(refs)}));
}
void LiveHandle::relist(std::vector<FolderRef> refs) {
  channel_->send(LiveCommand(RelistCmd{std::move(refs)}));
}
void LiveHandle::rescan(FolderRef ref) {
  shared_->pending.fetch_add(1);
  // A finished live scan will never count it down.
  if (!channel_->send(LiveCommand(RescanCmd{ref}))) shared_->pending.fetch_sub(1);
}

std::shared_ptr<std::promise<std::shared_ptr<Tree>>> LiveHandle::stop_with(bool reply) {
  if (!thread_.joinable()) return nullptr;
  shared_->stop.store(true);
  auto promise = reply ? std::make_shared<std::promise<std::shared_ptr<Tree>>>() : nullptr;
  bool sent = channel_->send(LiveCommand(StopCmd{promise}));
  thread_.join();
  // A Stop that was not sent reached no thread: nobody would ever set its
  // promise.
  return sent ? promise : nullptr;
}

std::shared_ptr<Tree> LiveHandle::stop() {
  auto promise = stop_with(true);
  if (!promise) return nullptr;
  // The thread has been joined, so this never waits: a thread that took
  // the Stop set the promise before its loop ended. The promise is what
  // carries the final tree from that thread to this one, with the
  // ordering that makes the tree's contents visible here.
  return promise->get_future().get();
}

}  // namespace tallmap
