// Allocation that never returns null. Running out of memory ends the
// process with one line on standard error, formatted on the stack and
// written with write(2), since neither the heap nor stdio can be trusted
// at that point.
#include "core/sys/memory.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace tallmap {

void out_of_memory(size_t bytes) {
  // Formatted on the stack: the heap is what just failed.
  char buf[80];
  auto end = fmt::format_to_n(buf, sizeof buf, "tallmap: out of memory ({} bytes)\n", bytes);
  size_t n = std::min(end.size, sizeof buf);
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, buf, n);
  std::abort();
}

void* checked_malloc(size_t bytes) {
  void* p = std::malloc(bytes);
  if (!p && bytes != 0) out_of_memory(bytes);
  return p;
}

void* checked_calloc(size_t count, size_t size) {
  void* p = std::calloc(count, size);
  if (!p && count != 0 && size != 0) out_of_memory(count * size);
  return p;
}

}  // namespace tallmap
