// Scan layer: the parallel walk and the drivers that turn a path into a
// Tree. Folders are walked by a pool of workers; a folder's subfolders are
// queued in slices that share the folder's descriptor and its listing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/scan/listing.h"
#include "core/scan/pool.h"
#include "core/scan/records.h"
#include "core/sys/result.h"
#include "core/tree/tree.h"

namespace tallmap {

// Called before each folder below the root is opened; true means stop.
// Must be thread-safe. What it throws ends the scan with that as its error.
using StopCheck = std::shared_ptr<const std::function<bool()>>;

enum class Reader { Auto, Portable };

// Told of each folder between its open and its listing, and later of the
// id its record got, so that a change made while the walk lists a folder
// can never be missed (the caller watches the folder through its open
// descriptor before a single entry is read). Called from many workers at
// once; must be thread-safe and must not throw.
class FolderOpenHook {
 public:
  virtual ~FolderOpenHook() = default;
  // `fd` is the folder's open descriptor; returns a token, or -1 for none.
  virtual int opened(int fd, bool is_root) = 0;
  // The folder `opened` returned `token` for was recorded as `id`.
  virtual void recorded(int token, FolderId id) = 0;
};

// Running totals of a walk, for a progress display; read at any time.
struct ScanProgress {
  std::atomic<uint64_t> folders{0};  // folders recorded so far
  std::atomic<uint64_t> bytes{0};    // their own bytes so far
};

struct ScanOptions {
  StopCheck stop;                     // asked before each folder below the root
  std::optional<unsigned> threads;    // absent or 0: automatic
  bool reclaimable = false;           // gather reclaimable bytes
  Reader reader = Reader::Auto;       // how folders are read (one way on Linux)
  FolderOpenHook* on_open = nullptr;  // told of each folder before it is listed
  ScanProgress* progress = nullptr;   // counted into as folders are recorded
};

// ---- Threads ----

// A requested thread count above this is clamped to it: more threads than
// this only add memory and contention, even on a slow network disk.
inline constexpr unsigned THREADS_MAX = 256;
// How many threads the automatic mode may put to work while they wait on
// the disk. Measured on a cold disk: 16 threads take 60 % longer than 64,
// 128 gain nothing over 64; parked threads cost nothing with a warm cache.
inline constexpr unsigned AUTO_THREADS_CEILING = 64;
// How many threads the automatic mode starts with, at most.
inline constexpr unsigned AUTO_THREADS_START = 4;

// How many threads a scan uses and how the governor may change that.
struct ThreadPlan {
  unsigned pool_size = 1;    // threads in the pool
  bool automatic = false;    // whether the governor tunes the limit
  unsigned min_threads = 1;  // the governor's floor
  unsigned max_threads = 1;  // the governor's ceiling
  unsigned start = 1;        // working threads at first
};

// The one place that reads a requested count: absent or 0 means
// automatic (start at min(cores, 4), grow up to max(cores, 64) while the
// workers wait on the disk); any other count means exactly that many,
// clamped to THREADS_MAX.
ThreadPlan plan_threads(std::optional<unsigned> requested, unsigned cores);

// Cores as the system reports them, 1 when it cannot say.
unsigned core_count();

// ---- Drivers ----

// The one-shot driver: blocks until the walk is over. Errors: the root's
// open or status (Os), "cannot start threads: ..." (Program), running out
// of ids (Limit), or what a stop check or a worker threw (Program).
Result<std::shared_ptr<Tree>> scan_once(std::string_view path, const ScanOptions& options);

// What the initial scan of a live scan tells its owner, in this order.
struct ScanStarted {
  ScanHandles handles;  // for snapshots while the walk runs
};
struct ScanDone {};
using ScanMessage = std::variant<ScanStarted, ScanDone>;
using ScanChannel = std::function<void(ScanMessage)>;

// The initial-scan driver of a live scan: like scan_once on the caller's
// pool, sending ScanStarted just before the walk (only when the root could
// be opened) and ScanDone at the end.
Result<std::shared_ptr<Tree>> scan_initial(std::string_view path, const ScanOptions& options,
                                           Pool& pool, const ScanChannel& channel);

// "cannot start threads: {detail}": a pool could not be made.
Error thread_start_error(std::string_view detail);

// Raises the soft open-file limit towards min(hard, 65536).
void raise_open_file_limit();

// ---- The engine, for the drivers and the relist pass ----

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
