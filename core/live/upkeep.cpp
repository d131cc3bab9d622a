// The recount is paced like the relisting of shown folders: after one
// that took D, the next waits at least 10 x D, so that even a tree where
// links change all the time spends no more than about a tenth of its time
// recounting.
#include "core/live/upkeep.h"

#include <algorithm>

#include "core/tree/queries.h"

namespace tallmap {

Upkeep::Upkeep(std::string root_canonical, std::shared_ptr<MountSystem> mounts,
               Clock::time_point now)
    : mounts_(std::move(root_canonical), std::move(mounts)),
      last_busy_(now),
      last_recount_end_(now) {}

FolderId deepest_folder(const Tree& tree, std::string_view path) {
  return walk_below(tree, 0, path).folder;
}

UpkeepDue Upkeep::due(const Tree& tree, bool dirty, Clock::time_point now) {
  UpkeepDue out;
  MountChanges m = mounts_.poll();
  out.root_mounted = m.root;
  for (const std::string& p : m.parents) {
    FolderId f = deepest_folder(tree, p);
    if (!(tree.folder(f).flags & OTHER_DEVICE)) out.folders.push_back(f);
  }
  std::sort(out.folders.begin(), out.folders.end());
  out.folders.erase(std::unique(out.folders.begin(), out.folders.end()), out.folders.end());
  if (dirty || !out.folders.empty() || out.root_mounted) last_busy_ = now;
  if (!doubt_since_ || dirty || !out.folders.empty() || out.root_mounted) return out;
  Clock::duration paced = last_recount_ * RELIST_PACE_FACTOR;
  if (now - last_recount_end_ < paced) return out;
  out.recount = now - last_busy_ >= RECOUNT_QUIET || now - *doubt_since_ >= RECOUNT_AT_LATEST;
  return out;
}

void Upkeep::relisted(const RelistResult& result, bool recount, Clock::time_point start,
                      Clock::time_point end) {
  if (recount) {
    last_recount_end_ = end;
    last_recount_ = std::max(end - start, Clock::duration::zero());
    // A recount that could not run leaves the doubt for the next quiet
    // moment; one that ran counted every link afresh.
    if (!std::holds_alternative<Error>(result)) doubt_since_.reset();
    return;
  }
  if (auto* u = std::get_if<RelistUpdated>(&result); u && u->links_doubtful && !doubt_since_)
    doubt_since_ = end;
}

}  // namespace tallmap
