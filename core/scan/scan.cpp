// The drivers. Both open the root (a link given as the root is followed;
// nothing below it ever is), take its status for its own size and device,
// capture the root's canonical path once so that no later step resolves
// the typed path again, and run one walk over fresh records. The one-shot
// driver owns its pool and gives its memory back to the system when the
// walk is over; the live scan's driver runs on the live scan's pool and
// reports the walk's start, so that snapshots can be taken while it runs,
// and its end.
#include "core/scan/scan.h"

#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/scan/walk.h"
#include "core/sys/allocated.h"
#include "core/sys/path.h"

namespace tallmap {
namespace {

constexpr rlim_t OPEN_FILES_WANTED = 65536;
constexpr rlim_t OPEN_FILES_FALLBACK = 10240;

}  // namespace

Error thread_start_error(std::string_view detail) {
  return Error::program(fmt::format("cannot start threads: {}", detail));
}

void raise_open_file_limit() {
  struct rlimit lim{};
  if (prlimit(0, RLIMIT_NOFILE, nullptr, &lim) != 0) return;
  rlim_t want = std::min(lim.rlim_max, OPEN_FILES_WANTED);
  if (lim.rlim_cur >= want) return;
  struct rlimit raised{want, lim.rlim_max};
  if (prlimit(0, RLIMIT_NOFILE, &raised, nullptr) == 0) return;
  rlim_t fallback = std::min(lim.rlim_max, OPEN_FILES_FALLBACK);
  if (fallback <= lim.rlim_cur) return;
  raised.rlim_cur = fallback;
  prlimit(0, RLIMIT_NOFILE, &raised, nullptr);  // failing leaves the limit as it was
}

namespace {

Result<std::shared_ptr<Tree>> drive(std::string_view path, const ScanOptions& options, Pool& pool,
                                    const ScanChannel* channel) {
  raise_open_file_limit();
  Result<Fd> root = open_root(path);
  if (!root.ok()) return root.error();
  struct stat st{};
  if (retry_eintr([&] { return fstat(root->get(), &st); }) != 0) return Error::from_errno(errno);
  uint64_t own_start = allocated_bytes(st);
  uint64_t reclaimable_start = options.reclaimable ? own_start : 0;
  auto records = new_records(path, options.reclaimable);
  // The root as it is now, once: saving, labels and disk queries use this
  // instead of resolving the typed path again.
  Result<std::string> canonical = canonical_path(path);
  records->root = RootPath{.typed = std::string(path),
                           .canonical = canonical.ok() ? *canonical : std::string(),
                           .device = uint64_t(st.st_dev),
                           .errnum = canonical.ok() ? 0 : canonical.error().code};
  ScanState state(records, pool, uint64_t(st.st_dev), options.stop,
                  plan_threads(options.threads, core_count()), make_link_map());
  state.on_open = options.on_open;
  state.progress = options.progress;
  if (channel) (*channel)(ScanStarted{ScanHandles{records}});
  run(state, std::move(*root), uint32_t(st.st_ino), own_start, reclaimable_start);
  return finish(state);
}

}  // namespace

Result<std::shared_ptr<Tree>> scan_once(std::string_view path, const ScanOptions& options) {
  Result<std::shared_ptr<Tree>> result = Error{};
  {
    ThreadPlan plan = plan_threads(options.threads, core_count());
    auto pool = Pool::create(plan.pool_size, plan.start);
    if (!pool.ok()) return thread_start_error(pool.error().text);
    result = drive(path, options, **pool, nullptr);
  }
  // The walk's listings, slices and records are freed by now; without this
  // the allocator would keep their pages, and the process would stay as
  // large as the walk was long after only the tree is left.
  malloc_trim(0);
  return result;
}

Result<std::shared_ptr<Tree>> scan_initial(std::string_view path, const ScanOptions& options,
                                           Pool& pool, const ScanChannel& channel) {
  auto result = drive(path, options, pool, &channel);
  channel(ScanDone{});
  return result;
}

}  // namespace tallmap
