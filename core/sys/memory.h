// System layer: what running out of memory does, decided here once.
//
// - Structures that cannot fail softly (the name store's chunks, the scan
//   records' segments, a tree's index) get their blocks through
//   checked_malloc and checked_calloc: when the system refuses, the
//   process ends with "tallmap: out of memory" on standard error. Nothing
//   could be done with half a tree, and no error value could get out of a
//   lock-free append anyway.
// - Where a size comes from outside (a file being read, a count inside a
//   saved scan) it is bounded before anything is allocated, and a size
//   beyond the bound is a Limit error (read_all's `max_bytes`, the
//   saved-scan check), or the Os error of the failed call (a mapping).
// - Standard containers throw std::bad_alloc as usual. Only code that
//   hands control to C (the Arrow stream callbacks) catches it, to report
//   ENOMEM instead of unwinding through foreign frames.
#pragma once

#include <cstddef>

namespace tallmap {

// Writes "tallmap: out of memory ({bytes} bytes)" to standard error and
// aborts.
[[noreturn]] void out_of_memory(size_t bytes);

// malloc(3) that never returns null: out_of_memory instead.
void* checked_malloc(size_t bytes);
// calloc(3) that never returns null: out_of_memory instead.
void* checked_calloc(size_t count, size_t size);

}  // namespace tallmap
