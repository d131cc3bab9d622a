// Scan layer: the engine's walk. Folders are walked by a pool of workers;
// a folder's subfolders are queued in slices that share the folder's
// descriptor and its listing. The scan drivers start a walk from an open
// root; the relist pass continues an existing tree's records with a walk
// of the new folders it found.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "core/scan/listing.h"
#include "core/scan/plan.h"
#include "core/scan/pool.h"
#include "core/scan/records.h"
#include "core/sys/fd.h"
#include "core/sys/result.h"
#include "core/tree/tree.h"

namespace tallmap {

struct ScanState {
  ScanState(std::shared_ptr<ScanRecords> records, Pool& pool, uint64_t root_device, StopCheck stop,
            const ThreadPlan& plan, LinkMap links);

  std::shared_ptr<ScanRecords> records;  // where the walk writes
  Pool& pool;                            // runs the walk
  ThreadPlan plan;                       // thread limits
  std::atomic<unsigned> limit{1};        // workers allowed to take folders
  std::atomic<int64_t> pending{0};       // folders queued or running, the root not counted
  std::mutex mu;                         // limit changes, parking, done, failure
  std::condition_variable cv;            // wakes parked workers and the governor
  bool done = false;                     // the walk is over (under mu)
  LinkMap links;                         // hard links counted so far
  std::mutex links_mu;                   // guards links
  uint64_t root_device = 0;              // the walk never leaves it
  StopCheck stop;                        // asked before each folder
  FolderOpenHook* on_open = nullptr;     // told of each folder before it is listed
  ScanProgress* progress = nullptr;      // counted into as folders are recorded
  std::atomic<bool> stopped{false};      // the stop check said stop
  // Set when the walk must end early (ids ran out, something threw); every
  // job is then dropped and `finish` fails with `failure`.
  std::atomic<bool> failed{false};
  Error failure;  // written once, under mu, before `failed`

  ListingShared listing_shared() {
    return {&links, &links_mu, &records->large.threshold(), root_device};
  }
};

// Ends the walk with `error` unless it has already failed.
void fail_walk(ScanState& state, Error error);

// Lists and records one folder and queues its subfolders in the calling
// job's pool scope. Returns the new id, or nothing when ids ran out.
std::optional<FolderId> scan_folder(ScanState& state, Fd fd, FolderId parent, NameId name,
                                    uint32_t ino, uint64_t own_start, uint64_t reclaimable_start);

// Records `self`'s subfolders that lie on another device at once and
// queues the others, in slices sharing `fd`, in the calling job's pool
// scope. Takes the listing's subfolder table.
void queue_subfolders(ScanState& state, Fd fd, FolderId self, DirListing& listing);

// Sets the folder of each claimed hard link.
void claim_links(LinkMap& links, std::mutex& links_mu, FolderId folder,
                 std::span<const DevIno> pairs);

// A walk in progress: starts the governor (automatic mode only) and, when
// it goes, marks the walk done, wakes every waiter and joins the governor.
class Walk {
 public:
  explicit Walk(ScanState& state);
  ~Walk();
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // Runs `body` on a worker in a pool scope and waits for it and all the
  // folders it queued; what escapes the scope fails the walk.
  void run(const std::function<void()>& body);

 private:
  ScanState& state_;      // the walk's state
  std::thread governor_;  // tunes the limit, if running
};

// The whole walk from an open root.
void run(ScanState& state, Fd root, uint32_t root_ino, uint64_t own_start,
         uint64_t reclaimable_start);

// The governor's rule: workers mostly waiting with work queued means more
// threads; busy ones mean fewer. Clamped to [min_threads, max_threads].
unsigned governed_limit(unsigned limit, int64_t pending, double ratio, unsigned min_threads,
                        unsigned max_threads);

// The records as a Tree; the walk's failure when it failed.
Result<std::shared_ptr<Tree>> finish(ScanState& state);

}  // namespace tallmap
