// Live layer: the live scan. It scans a folder tree and then keeps
// following it: snapshots while the first scan runs, the finished tree,
// and afterwards a new tree each time changed folders were listed again.
// It runs on a thread of its own that alone owns the latest tree, the
// change watcher and the worker pool; its owner sends commands over an
// unbounded channel and receives events through a sink it supplies, which
// is called only on the live scan's thread. Four atomics are all the two
// sides share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/live/fanotify.h"
#include "core/live/mount_watch.h"
#include "core/live/notify.h"
#include "core/live/reason.h"
#include "core/live/relist.h"
#include "core/scan/scan.h"
#include "core/sys/clock.h"
#include "core/sys/result.h"
#include "core/tree/tree.h"

namespace tallmap {

// The logging target of everything the live scan logs.
inline constexpr std::string_view LIVE_TARGET = "tallmap_core::live";
// The shortest interval between ticks; smaller ones (zero too) become this.
inline constexpr Clock::duration MIN_INTERVAL = std::chrono::milliseconds(1);

// ---- What a live scan reports ----

// A snapshot of the tree while a full scan runs.
struct Scanning {
  std::shared_ptr<Tree> tree;  // owned by the receiver alone
};
// The full scan finished.
struct Ready {
  std::shared_ptr<Tree> tree;  // complete; shared with the live scan, which never changes it
};
// Folders were listed or scanned again.
struct Changed {
  std::shared_ptr<Tree> tree;   // the new latest tree; shared as Ready's is
  std::vector<Change> changes;  // per folder, sorted by path; may be empty
};
// Changes below `path` may have been missed.
struct Missed {
  Reason reason = Reason::Dropped;  // why
  std::string path;                 // the root path on Linux
};
using Event = std::variant<Scanning, Ready, Changed, Missed>;
// What the sink receives: an event, or an error of the scan.
using LiveMessage = std::variant<Event, Error>;
// Called on the live scan's thread only, once per message, in order.
using LiveSink = std::function<void(LiveMessage)>;

// The flags a live scan and its handle share.
//
// A consumer that queues the sink's messages has read everything once
// `ended` is set, `pending` is 0 and its queue, read after `pending`, is
// empty: `ended` is set before the final error is delivered, and `pending`
// falls only after it was.
struct LiveShared {
  std::atomic<int64_t> pending{1};       // scans requested and not yet finished
  std::atomic<bool> stop{false};         // ends a running scan early
  std::atomic<bool> follows_all{false};  // the watcher follows every folder
  std::atomic<bool> ended{false};        // the live scan gave up for good
};

// How a live scan is started.
struct LiveOptions {
  std::string root;                                           // the folder, as the owner gave it
  Clock::duration interval = std::chrono::milliseconds(100);  // between ticks
  std::optional<unsigned> threads;                            // absent or 0: automatic
  bool notify = true;                                         // use kernel change notification
  bool shown_only = false;                                    // follow only what `follow` names
  std::shared_ptr<NotifySystem> notify_system = real_notify_system();  // every inotify call
  // Every fanotify call; null: never follow through a filesystem mark.
  std::shared_ptr<FanotifySystem> fanotify_system = real_fanotify_system();
  std::shared_ptr<MountSystem> mount_system = real_mount_system();  // the mount table
  // How often to ask again for watches or a notification descriptor that
  // the kernel refused.
  Clock::duration watch_retry = WATCH_RETRY;
  // Asked with the stop flag before each folder of a full scan, from any
  // of the scan's threads; true stops the scan. Must be thread-safe.
  StopCheck full_scan_check;
  // Asked on the live scan's thread at each tick of a full scan; false
  // skips that tick's snapshot. An owner that has not yet read the last one
  // spares a copy of every record this way. Absent: always.
  std::function<bool()> snapshot_wanted;
};

// ---- The channel ----

struct FollowCmd {
  std::vector<FolderRef> refs;  // the folders shown
};
struct RelistCmd {
  std::vector<FolderRef> refs;  // folders to list again
};
struct RescanCmd {
  FolderRef ref;  // the subtree to scan again; (0, 0) is everything
};
struct StopCmd {
  // Receives the final tree of a running scan, or null; none: no reply.
  std::shared_ptr<std::promise<std::shared_ptr<Tree>>> reply;
};
using LiveCommand = std::variant<FollowCmd, RelistCmd, RescanCmd, StopCmd>;

// The live scan's inbox: the owner's commands and its own scan threads'
// messages, in send order. Defined where the thread is.
class CommandChannel;

// ---- The owner's side ----

class LiveHandle {
 public:
  // Starts the live scan's thread; it reports through `sink`. A thread
  // that cannot be started is reported through `sink` as an error on the
  // caller's thread, with `ended` set.
  static std::unique_ptr<LiveHandle> start(LiveOptions options, LiveSink sink);
  ~LiveHandle();  // stops like `stop`, without a reply
  LiveHandle(const LiveHandle&) = delete;
  LiveHandle& operator=(const LiveHandle&) = delete;

  // FollowShown: the folders shown; in FollowAll nothing.
  void follow(std::vector<FolderRef> refs);
  // Lists these folders again (refs of a stale tree are dropped).
  void relist(std::vector<FolderRef> refs);
  // Scans the subtree again; (0, 0) restarts the whole cycle.
  void rescan(FolderRef ref);
  // Ends the live scan and waits for its thread. Returns the final tree
  // of a full scan that was still running (partial), else null. Later
  // calls return null at once.
  std::shared_ptr<Tree> stop();

  bool follows_all() const { return shared_->follows_all.load(); }
  bool ended() const { return shared_->ended.load(); }
  int64_t pending() const { return shared_->pending.load(); }
  const std::shared_ptr<LiveShared>& shared() const { return shared_; }

 private:
  LiveHandle() = default;
  std::shared_ptr<std::promise<std::shared_ptr<Tree>>> stop_with(bool reply);

  std::shared_ptr<CommandChannel> channel_;  // commands to the thread
  std::shared_ptr<LiveShared> shared_;       // flags shared with it
  std::thread thread_;                       // the live scan's thread
};

}  // namespace tallmap
