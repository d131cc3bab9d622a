// Scan layer: folding one folder's entries into a DirListing: its own
// allocated bytes, its subfolders in one compact table, the hard links it
// is first to meet and its candidates for the largest files.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/sys/dir.h"
#include "core/tree/tree.h"

namespace tallmap {

// One subfolder met by a listing: 16 bytes, since a wide folder holds one
// per subfolder until they are all walked.
struct Subdir {
  uint64_t size = 0;  // allocated bytes of the folder's own inode
  uint32_t ino = 0;   // low 32 bits of its inode number
  // Where its NUL-terminated name starts in DirListing::names, until the
  // scan interns the names; from then on its NameId.
  uint32_t name = 0;
};

// What a file must reach to be a largest-files candidate once the largest
// files are full: the smallest kept size and, among files of exactly that
// size, the smallest kept inode number. The keeper stores `ino` before
// `size`, and a reader loads `size` first, so a stale pair only lets more
// files through, never fewer.
struct LargeThreshold {
  std::atomic<uint64_t> size{0};  // 0 until the largest files are full
  std::atomic<uint64_t> ino{0};   // inode of the smallest kept file of `size` bytes

  bool admits(uint64_t bytes, uint64_t file_ino) const {
    if (bytes == 0) return false;
    uint64_t least = size.load(std::memory_order_acquire);
    if (bytes != least) return bytes > least;
    return file_ino >= ino.load(std::memory_order_relaxed);
  }
};

struct DirListing {
  std::string names;                  // subfolder names, each ending with NUL
  std::vector<Subdir> subdirs;        // on the root's device, in listing order
  std::vector<Subdir> other_subdirs;  // on another device: recorded, never entered
  std::vector<SizedName> candidates;  // files the large-file threshold admits
  // Each candidate's device and inode, by the same index: the tie key
  // among files of one size.
  std::vector<DevIno> candidate_keys;
  std::vector<DevIno> claimed_links;  // hard links this folder counts
  uint64_t own = 0;                   // allocated bytes of the folder and its files
  uint64_t reclaimable = 0;           // the part of `own` the system may reclaim
  uint16_t errnum = 0;                // why the listing stopped early, or 0

  bool failed() const { return errnum != 0; }
  // A subfolder's name with its NUL, ready for openat (before interning).
  std::string_view name_z(const Subdir& d) const {
    const char* p = names.data() + d.name;
    return std::string_view(p, std::char_traits<char>::length(p) + 1);
  }
  std::string_view name_bytes(const Subdir& d) const {
    std::string_view z = name_z(d);
    return z.substr(0, z.size() - 1);
  }
};

// Any device: subfolders are never classed as on another device.
inline constexpr uint64_t ANY_DEVICE = ~uint64_t(0);

// What a listing shares with the rest of its scan: the hard links counted
// so far (under `links_mu`), the size a file must beat to be a
// largest-files candidate (read without a lock; staleness is harmless),
// and the root's device.
struct ListingShared {
  LinkMap* links = nullptr;                   // links counted so far
  std::mutex* links_mu = nullptr;             // guards links
  const LargeThreshold* threshold = nullptr;  // large-file threshold
  uint64_t root_device = ANY_DEVICE;          // the scan root's st_dev
};

// Reads every entry of the folder open at `fd` (not owned). A failure part
// way leaves what was read and sets `errnum`.
DirListing list_folder(int fd, const ListingShared& shared, uint64_t own_start,
                       uint64_t reclaimable_start);

}  // namespace tallmap
