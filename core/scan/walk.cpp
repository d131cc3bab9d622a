// The walk. Each folder is one job from open to record: it is opened
// relative to its parent's descriptor (never by a path, so a deep tree
// costs one open per folder and no link is followed), listed, recorded,
// and its subfolders are queued in slices of SLICE that share the
// parent's descriptor and listing; the last slice to finish closes it.
// `pending` counts folders queued or running, so the walk is over when it
// reaches zero with the root's job done.
//
// The governor. Reading folders is mostly waiting on the disk with a cold
// cache and mostly CPU with a warm one, and the best number of threads
// differs by an order of magnitude between the two. Only `limit` workers
// take folders: a worker with a higher index hands its slice back and
// parks until the limit reaches it. Every GOVERNOR_TICK the governor
// thread measures how busy the working threads were, as the CPU time of
// the pool's workers (the whole process's when their clocks cannot be
// read) over wall time, divided by the limit. A low ratio with work queued
// means the threads are waiting on the disk and more would overlap more
// reads: below 1/4 the limit doubles, below 1/2 it grows by one. A high
// ratio means they compete for the cores: above 3/4 it shrinks by one.
// Growth is fast and decline slow because too few threads on a cold disk
// cost far more than a few parked ones on a warm one. Workers above the
// limit are started only when the limit first reaches them, so a small or
// warm tree never pays for threads it does not use; a system that refuses
// a thread keeps the limit at those that run.
//
// Failures. A single folder that cannot be opened or read becomes a DENIED
// record; nothing else about it stops the walk. What does stop it is
// running out of ids or names, or a stop check or hook that throws: the
// first such failure is kept, every later job is dropped unrun (still
// counted off `pending`), and `finish` returns the failure instead of a
// tree.
#include "core/scan/walk.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>

namespace tallmap {
namespace {

constexpr auto GOVERNOR_TICK = std::chrono::milliseconds(100);
// Subfolders per job: big enough that a wide folder costs few jobs, small
// enough that idle workers find something to take.
constexpr uint32_t SLICE = 32;

// The subfolders of one folder, waiting to be walked: the folder's
// descriptor, shared by their opens, and the listing's table (their names
// are read from the name store, which keeps a NUL after each).
// Freed, closing the descriptor, when its last slice is done.
struct SubdirBatch {
  ScanState* state = nullptr;            // the walk
  Fd parent;                             // the folder the subfolders are in
  FolderId parent_id = 0;                // its record
  std::vector<Subdir> subdirs;           // the subfolders to walk
  std::atomic<uint32_t> slices_left{0};  // slices not yet done
};

void exhaust(ScanState& state, const char* what) {
  fail_walk(state, Error::limit(fmt::format("over {} {} in one scan", uint64_t(NO_PARENT), what)));
}

std::optional<FolderId> record(ScanState& state, const Folder& f, uint64_t reclaimable) {
  ScanRecords& store = *state.records;
  uint64_t id = store.base.size() + store.records.reserve();
  if (id >= store.id_limit) {
    exhaust(state, "folders");
    return std::nullopt;
  }
  store.records.write(id - store.base.size(), f);
  if (store.reclaimable)
    store.reclaimable->write(store.reclaimable->reserve(), {FolderId(id), reclaimable});
  return FolderId(id);
}

void folders_finished(ScanState& state, int64_t n) {
  if (n > 0 && state.pending.fetch_sub(n, std::memory_order_acq_rel) == n) {
    std::lock_guard lock(state.mu);
    state.cv.notify_all();
  }
}

void run_slice(void* data, uint64_t range, unsigned worker);

void spawn_slice(SubdirBatch* batch, uint32_t begin, uint32_t end) {
  batch->state->pool.spawn(run_slice, batch, (uint64_t(begin) << 32) | end);
}

// A worker beyond the current limit hands its slice back and waits.
bool throttled(ScanState& state, unsigned worker, SubdirBatch* batch, uint64_t range) {
  if (worker < state.limit.load(std::memory_order_relaxed)) return false;
  batch->state->pool.spawn(run_slice, batch, range);
  std::unique_lock lock(state.mu);
  state.cv.wait(
      lock, [&] { return state.limit.load() > worker || state.pending.load() == 0 || state.done; });
  return true;
}

bool should_stop(ScanState& state) {
  if (state.failed.load(std::memory_order_relaxed)) return true;
  if (state.stop && (*state.stop)()) {
    state.stopped.store(true, std::memory_order_relaxed);
    return true;
  }
  return false;
}

// One subfolder, from its parent's descriptor to its record.
void walk_subdir(ScanState& state, SubdirBatch& batch, Subdir& d) {
  std::string_view name = state.records->names->get(d.name);
  std::string_view name_z(name.data(), name.size() + 1);
  Result<Fd> opened = open_child(batch.parent.get(), name_z);
  if (!opened.ok()) {
    record(state,
           {.own = d.size,
            .parent = batch.parent_id,
            .name = d.name,
            .ino = d.ino,
            .flags = DENIED,
            .errnum = uint16_t(opened.error().code)},
           0);
    return;
  }
  scan_folder(state, std::move(*opened), batch.parent_id, d.name, d.ino, d.size, 0);
}

void run_slice(void* data, uint64_t range, unsigned worker) {
  auto* batch = static_cast<SubdirBatch*>(data);
  ScanState& state = *batch->state;
  if (throttled(state, worker, batch, range)) return;
  uint32_t begin = uint32_t(range >> 32), end = uint32_t(range);
  uint32_t i = begin;
  try {
    for (; i < end; ++i) {
      if (!should_stop(state)) walk_subdir(state, *batch, batch->subdirs[i]);
      folders_finished(state, 1);
    }
  } catch (...) {
    fail_walk(state, Error::from_exception(std::current_exception()));
    folders_finished(state, int64_t(end - i));
  }
  if (batch->slices_left.fetch_sub(1, std::memory_order_acq_rel) == 1) delete batch;
}

}  // namespace

void queue_subfolders(ScanState& state, Fd fd, FolderId self, DirListing& listing) {
  if (!state.records->interner.intern(*state.records->names, listing)) {
    exhaust(state, "names");
    return;
  }
  std::string().swap(listing.names);  // the name store has them now
  for (const Subdir& d : listing.other_subdirs)
    record(state, {.parent = self, .name = d.name, .ino = d.ino, .flags = OTHER_DEVICE}, 0);
  uint32_t n = uint32_t(listing.subdirs.size());
  if (n == 0) return;
  auto batch = std::make_unique<SubdirBatch>();
  batch->state = &state;
  batch->parent_id = self;
  batch->subdirs = std::move(listing.subdirs);
  batch->parent = std::move(fd);
  batch->slices_left.store((n + SLICE - 1) / SLICE);
  state.pending.fetch_add(n, std::memory_order_acq_rel);
  SubdirBatch* b = batch.release();
  // Queued last slice first, so the worker's own newest job is the first.
  for (uint32_t end = n; end > 0;) {
    uint32_t begin = end > SLICE ? ((end - 1) / SLICE) * SLICE : 0;
    spawn_slice(b, begin, end);
    end = begin;
  }
}

namespace {

double seconds(clockid_t clock) {
  struct timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// CPU time of the walk's workers, or of the whole process when the
// workers' own clocks cannot be read.
double walk_cpu_seconds(const ScanState& state) {
  double cpu = state.pool.workers_cpu_seconds();
  return cpu >= 0 ? cpu : seconds(CLOCK_PROCESS_CPUTIME_ID);
}

// Tunes `limit` every tick until the walk is done.
void governor_loop(ScanState& state) {
  double cpu = walk_cpu_seconds(state);
  double wall = seconds(CLOCK_MONOTONIC);
  std::unique_lock lock(state.mu);
  for (;;) {
    if (state.cv.wait_for(lock, GOVERNOR_TICK, [&] { return state.done; })) return;
    double cpu_now = walk_cpu_seconds(state);
    double wall_now = seconds(CLOCK_MONOTONIC);
    double elapsed = wall_now - wall;
    unsigned limit = state.limit.load();
    double ratio = elapsed > 0 ? (cpu_now - cpu) / elapsed / limit : 0;
    cpu = cpu_now;
    wall = wall_now;
    unsigned next = governed_limit(limit, state.pending.load(), ratio, state.plan.min_threads,
                                   state.plan.max_threads);
    // Workers start the first time the limit reaches them; a system that
    // refuses more threads keeps the limit at those that run.
    if (next > limit) next = std::max(limit, std::min(next, state.pool.start_workers(next)));
    if (next != limit) {
      state.limit.store(next);
      state.cv.notify_all();
    }
  }
}

}  // namespace

void fail_walk(ScanState& state, Error error) {
  std::lock_guard lock(state.mu);
  if (state.failed.load()) return;
  state.failure = std::move(error);
  state.failed.store(true);
  state.cv.notify_all();
}

void claim_links(LinkMap& links, std::mutex& links_mu, FolderId folder,
                 std::span<const DevIno> pairs) {
  if (pairs.empty()) return;
  std::lock_guard lock(links_mu);
  for (const DevIno& key : pairs) links[key] = folder;
}

std::optional<FolderId> scan_folder(ScanState& state, Fd fd, FolderId parent, NameId name,
                                    uint32_t ino, uint64_t own_start, uint64_t reclaimable_start) {
  int token = state.on_open ? state.on_open->opened(fd.get(), parent == NO_PARENT) : -1;
  DirListing listing = list_folder(fd.get(), state.listing_shared(), own_start, reclaimable_start);
  Folder f{.own = listing.own, .parent = parent, .name = name, .ino = ino};
  if (listing.failed()) {
    f.flags = DENIED;
    f.errnum = listing.errnum;
  }
  std::optional<FolderId> id = record(state, f, listing.reclaimable);
  if (!id) return std::nullopt;
  if (token >= 0) state.on_open->recorded(token, *id);
  if (state.progress) {
    state.progress->folders.fetch_add(1, std::memory_order_relaxed);
    state.progress->bytes.fetch_add(f.own, std::memory_order_relaxed);
  }
  claim_links(state.links, state.links_mu, *id, listing.claimed_links);
  if (!listing.candidates.empty())
    state.records->large.offer(*id, listing.candidates, listing.candidate_keys);
  if (listing.failed() || (listing.subdirs.empty() && listing.other_subdirs.empty())) return id;
  queue_subfolders(state, std::move(fd), *id, listing);
  return id;
}

ThreadPlan plan_threads(std::optional<unsigned> requested, unsigned cores) {
  cores = std::max(cores, 1u);
  if (requested && *requested > 0) {
    unsigned n = std::min(*requested, THREADS_MAX);
    return {.pool_size = n, .automatic = false, .min_threads = n, .max_threads = n, .start = n};
  }
  unsigned size = std::min(std::max(cores, AUTO_THREADS_CEILING), THREADS_MAX);
  unsigned start = std::min(cores, AUTO_THREADS_START);
  return {.pool_size = size,
          .automatic = true,
          .min_threads = start,
          .max_threads = size,
          .start = start};
}

ScanState::ScanState(std::shared_ptr<ScanRecords> r, Pool& p, uint64_t device, StopCheck check,
                     const ThreadPlan& thread_plan, LinkMap link_map)
    : records(std::move(r)),
      pool(p),
      plan(thread_plan),
      links(std::move(link_map)),
      root_device(device),
      stop(std::move(check)) {
  // A pool smaller than the plan (a caller's own pool) caps every limit.
  plan.max_threads = std::min(plan.max_threads, pool.size());
  plan.min_threads = std::min(plan.min_threads, plan.max_threads);
  unsigned first = std::clamp(plan.start, plan.min_threads, plan.max_threads);
  limit.store(std::max(1u, std::min(first, pool.start_workers(first))));
}

Walk::Walk(ScanState& state) : state_(state) {
  if (!state.plan.automatic) return;
  try {
    governor_ = std::thread([&state] {
      try {
        governor_loop(state);
      } catch (...) {
        fail_walk(state, Error::from_exception(std::current_exception()));
      }
    });
    // A thread the system refuses leaves the walk without a governor, which
    // still completes at the starting limit: nothing to report or undo.
  } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch)
  }
}

Walk::~Walk() {
  {
    std::lock_guard lock(state_.mu);
    state_.done = true;
    state_.cv.notify_all();
  }
  if (governor_.joinable()) governor_.join();
}

void Walk::run(const std::function<void()>& body) {
  Result<void> r = state_.pool.scope([&](unsigned) { body(); });
  if (!r.ok()) fail_walk(state_, std::move(r.error()));
}

void run(ScanState& state, Fd root, uint32_t root_ino, uint64_t own_start,
         uint64_t reclaimable_start) {
  Walk walk(state);
  // The root is neither throttled nor asked whether to stop.
  walk.run([&] {
    scan_folder(state, std::move(root), NO_PARENT, 0, root_ino, own_start, reclaimable_start);
  });
}

unsigned governed_limit(unsigned limit, int64_t pending, double ratio, unsigned min_threads,
                        unsigned max_threads) {
  int64_t next = limit;
  bool queued = pending > int64_t(limit);
  if (queued && ratio < 0.25)
    next = int64_t(limit) * 2;
  else if (queued && ratio < 0.5)
    next = int64_t(limit) + 1;
  else if (ratio > 0.75)
    next = int64_t(limit) - 1;
  return unsigned(std::clamp<int64_t>(next, min_threads, max_threads));
}

Result<std::shared_ptr<Tree>> finish(ScanState& state) {
  if (state.failed.load()) {
    std::lock_guard lock(state.mu);
    return state.failure;
  }
  ScanRecords& store = *state.records;
  store.interner.clear();
  std::lock_guard drain_lock(store.drain_mu);
  store.drained = true;
  uint64_t written = store.records.written_prefix();
  std::vector<Folder> folders = std::move(store.base);
  folders.reserve(folders.size() + written);
  store.records.drain_into(folders, written);
  std::vector<uint64_t> reclaimable;
  if (store.reclaimable) {
    reclaimable = std::move(store.base_reclaimable);
    reclaimable.resize(folders.size(), 0);
    auto& pairs = *store.reclaimable;
    pairs.for_each_written(pairs.written_prefix(), [&](const ReclaimPair& p) {
      if (p.id < reclaimable.size()) reclaimable[p.id] = p.bytes;
    });
  }
  return Tree::from_parts(std::move(folders), store.large.take(), std::move(reclaimable),
                          store.names, std::move(state.links), store.stamp, state.stopped.load(),
                          store.root);
}

unsigned core_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace tallmap
