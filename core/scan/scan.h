// Scan layer: the drivers that turn a path into a Tree: the one-shot scan
// and the initial scan of a live scan, both over the engine's walk.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "core/scan/plan.h"
#include "core/scan/pool.h"
#include "core/scan/records.h"
#include "core/sys/result.h"
#include "core/tree/tree.h"

namespace tallmap {

enum class Reader { Auto, Portable };

struct ScanOptions {
  StopCheck stop;                     // asked before each folder below the root
  std::optional<unsigned> threads;    // absent or 0: automatic
  bool reclaimable = false;           // gather reclaimable bytes
  Reader reader = Reader::Auto;       // how folders are read (one way on Linux)
  FolderOpenHook* on_open = nullptr;  // told of each folder before it is listed
  ScanProgress* progress = nullptr;   // counted into as folders are recorded
};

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

}  // namespace tallmap
