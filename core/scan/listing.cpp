// Listing one folder. The entries come raw from getdents64 and each one's
// status is taken relative to the open folder without following links, so
// a name never leads elsewhere however the tree changes meanwhile. What
// the listing keeps is sized for the widest folders: subfolders go into a
// table of 16-byte entries whose names share one string, files leave only
// their bytes in `own`, and a file is kept by name only when it is large
// enough to enter the largest files, which the shared threshold says
// without a lock (a stale threshold only lets more through, never fewer).
//
// A file with several links is counted by the first listing of the scan to
// meet it: the claim goes through the scan's map under its lock, so two
// folders listed at once on two workers never both count it, and the
// listing keeps the claimed keys so that the folder's id can be written
// into the map once the folder is recorded. An entry that vanishes
// between the listing and its status is skipped; any other failure ends
// the listing with what was read so far and its error number, which the
// record shows as DENIED.
#include "core/scan/listing.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "core/sys/allocated.h"

namespace tallmap {
namespace {

// True when this listing is the first in the scan to meet the inode.
bool claim_link(const ListingShared& shared, DevIno key) {
  std::lock_guard lock(*shared.links_mu);
  return shared.links->try_emplace(key, NO_PARENT).second;
}

}  // namespace

DirListing list_folder(int fd, const ListingShared& shared, uint64_t own_start,
                       uint64_t reclaimable_start) {
  DirListing out;
  out.own = own_start;
  out.reclaimable = reclaimable_start;
  // The stream reads the caller's descriptor directly instead of a dup of
  // it: the dup and its close would be two more system calls per folder,
  // and nothing else reads this descriptor's entries.
  DirStream stream(fd);
  DirStream::Entry entry;
  struct stat st;
  while (stream.next(entry)) {
    if (is_dot_or_dotdot(entry.name_z)) continue;
    // name_z ends with the name's NUL, so its data is a C string.
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage)
    int err = stat_entry(fd, entry.name_z.data(), st);
    if (err == ENOENT) continue;
    if (err != 0) {
      out.errnum = uint16_t(err);
      break;
    }
    uint64_t bytes = allocated_bytes(st);
    if (S_ISDIR(st.st_mode)) {
      if (out.names.size() > UINT32_MAX - entry.name_z.size()) {
        out.errnum = EOVERFLOW;  // over 4 GiB of names in one folder
        break;
      }
      Subdir d{.size = bytes, .ino = uint32_t(st.st_ino), .name = uint32_t(out.names.size())};
      bool other = shared.root_device != ANY_DEVICE && uint64_t(st.st_dev) != shared.root_device;
      (other ? out.other_subdirs : out.subdirs).push_back(d);
      out.names.append(entry.name_z);
      continue;
    }
    if (st.st_nlink >= 2) {
      DevIno key{uint64_t(st.st_dev), uint64_t(st.st_ino)};
      if (!claim_link(shared, key)) continue;
      out.claimed_links.push_back(key);
    }
    out.own += bytes;
    if (shared.threshold->admits(bytes, uint64_t(st.st_ino))) {
      out.candidates.push_back(
          {.size = bytes, .name = std::string(entry.name_z.substr(0, entry.name_z.size() - 1))});
      out.candidate_keys.push_back({uint64_t(st.st_dev), uint64_t(st.st_ino)});
    }
  }
  if (!out.failed() && stream.error() != 0) out.errnum = uint16_t(stream.error());
  return out;
}

}  // namespace tallmap
