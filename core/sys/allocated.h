// System layer: the program's one measure of size.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace tallmap {

// The bytes the file system allocated to an entry (512-byte blocks as the
// kernel counts them), never its apparent length: a sparse file weighs
// what it holds, a small file what it costs, and the sizes add up to what
// deleting would give back.
inline uint64_t allocated_bytes(const struct stat& st) { return uint64_t(st.st_blocks) * 512; }

}  // namespace tallmap
