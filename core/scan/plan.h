// Scan layer: what every walk is handed besides its root: the stop check,
// the hook told of each folder it opens, the counters it reports progress
// into, and the plan of how many threads it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/tree/tree.h"

namespace tallmap {

// Called before each folder below the root is opened; true means stop.
// Must be thread-safe. What it throws ends the scan with that as its error.
using StopCheck = std::shared_ptr<const std::function<bool()>>;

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

}  // namespace tallmap
