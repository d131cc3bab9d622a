// Saved-scan layer: the saved-scan file format. A Tree written as one
// image, a check of an image's frame that needs only its first and last
// bytes and its length, and a SavedScan: an image in memory, checked once
// and then read in place.
//
// The image: an 8-byte header ("TMAP", version, flags, two zero bytes),
// six arrays (the stored path, folder records, name bytes, name ends,
// largest files with their names before them, reclaimable bytes), a root
// record of six (offset, length) pairs, and a CRC-32 of everything before
// it. Offsets are relative to the field that holds them; every integer is
// little-endian.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sys/path.h"
#include "core/sys/result.h"
#include "core/tree/folder_table.h"
#include "core/tree/tree.h"

namespace tallmap {

inline constexpr uint8_t SCAN_FORMAT_VERSION = 7;
inline constexpr uint8_t SCAN_FLAG_RECLAIMABLE = 1;
inline constexpr uint8_t SCAN_FLAG_STOPPED = 2;

// The largest image the format can address: its offsets are signed 32-bit.
inline constexpr size_t SCAN_IMAGE_MAX = 0x7FFFFFFF;

// An image's frame: the header, and the tail (the root record and the
// checksum).
inline constexpr size_t SCAN_HEAD_SIZE = 8;
inline constexpr size_t SCAN_TAIL_SIZE = 52;
// Room an image may take for each largest file's name beyond what its
// arrays declare: more than the longest name any file system gives.
inline constexpr size_t SCAN_LARGE_NAME_ROOM = 1024;

// The file image of `tree`, with `canonical_path` as the stored path.
// Fails only with a Limit error: "over 4 GiB of names", or "scan too large
// to save: over 2 GiB" for an image past `image_max` (SCAN_IMAGE_MAX unless
// a caller wants a smaller bound), which its reader would refuse.
Result<std::vector<uint8_t>> serialize_scan(const Tree& tree, std::string_view canonical_path,
                                            bool reclaimable_flag,
                                            size_t image_max = SCAN_IMAGE_MAX);

// Whether an image of `size` bytes that starts with `head` and ends with
// `tail` can be a saved scan of this version: "TMAP", the version, no
// unknown flag bits and two zero bytes; a size from 60 bytes up to
// SCAN_IMAGE_MAX; the six arrays the root record declares in order,
// aligned and inside the image; at most LARGE_FILES_MAX largest files; and
// no more bytes than those arrays account for with their padding and
// SCAN_LARGE_NAME_ROOM per largest file. The checksum and the contents
// need the whole image (SavedScan).
bool scan_frame_fits(std::span<const uint8_t, SCAN_HEAD_SIZE> head,
                     std::span<const uint8_t, SCAN_TAIL_SIZE> tail, uint64_t size);

// A saved scan, checked once and read in place. Owns its bytes: a heap
// buffer, aligned to 16 and fixed in memory for its lifetime, that nothing
// outside can change or cut short. Every accessor is bounds-safe for ids
// below the matching count.
class SavedScan {
 public:
  // Checks `buffer` and keeps it; nothing when it is not a saved scan of
  // this version. `typed` is how the root is shown (name 0); empty means
  // the stored path. `mtime` is kept as the age of the scan.
  static std::optional<SavedScan> from_buffer(std::vector<uint8_t> buffer, std::string typed = {},
                                              timespec mtime = {});

  ~SavedScan();
  SavedScan(SavedScan&& o) noexcept;
  SavedScan& operator=(SavedScan&& o) noexcept;
  SavedScan(const SavedScan&) = delete;
  SavedScan& operator=(const SavedScan&) = delete;

  std::span<const uint8_t> bytes() const { return {data_, len_}; }
  bool stopped() const { return (data_[5] & SCAN_FLAG_STOPPED) != 0; }
  bool reclaimable_gathered() const { return (data_[5] & SCAN_FLAG_RECLAIMABLE) != 0; }
  // The stored canonical path.
  std::string_view path() const;
  // The root as typed (or the stored path), the stored path as canonical,
  // device 0: unknown, as the scan may come from another boot.
  const RootPath& root() const { return root_; }
  // When the file was last written; zero when not read from a file.
  timespec mtime() const { return mtime_; }

  uint32_t folder_count() const { return arrays_[FOLDERS].len; }
  Folder folder(FolderId id) const { return folder_table()[id]; }
  // The folder array where it lies, in its stored layout.
  FolderTable folder_table() const;
  // Stored names are 1 .. name_count() - 1; NameId 0 is not stored.
  uint32_t name_count() const { return arrays_[NAME_ENDS].len; }
  std::string_view stored_name(NameId id) const;
  // A folder's name; NameId 0 is the root as typed.
  std::string_view name_bytes(NameId id) const;
  uint32_t largest_file_count() const { return arrays_[LARGEST].len; }
  FileAt largest_file(uint32_t i) const;
  uint32_t reclaimable_count() const { return arrays_[RECLAIMABLE].len; }
  uint64_t reclaimable(FolderId id) const;
  // The raw arrays, for readers that decode names themselves.
  std::string_view names_bytes() const;
  std::span<const uint8_t> name_ends_bytes() const;
  // Derived on first use, like a Tree's index (not thread-safe).
  const TreeIndex& index() const;

 private:
  enum { PATH, FOLDERS, NAMES, NAME_ENDS, LARGEST, RECLAIMABLE, ARRAYS };
  // Where one array lies.
  struct Array {
    size_t start = 0;  // from the start of the image
    uint32_t len = 0;  // bytes for PATH and NAMES, elements for the others
  };

  SavedScan() = default;
  // Checks the bytes already owned; false when they are refused.
  bool check();
  bool check_frame();
  bool check_contents() const;
  void release();

  const uint8_t* data_ = nullptr;             // the image, in buffer_
  size_t len_ = 0;                            // its length
  std::vector<uint8_t> buffer_;               // owns data_
  Array arrays_[ARRAYS];                      // the six arrays, as checked
  RootPath root_;                             // see root()
  timespec mtime_{};                          // see mtime()
  mutable std::unique_ptr<TreeIndex> index_;  // see index()
};

// An ordinary Tree with a fresh stamp, the scan's root as its root and
// the root as typed as NameId 0.
std::shared_ptr<Tree> tree_from_scan(const SavedScan& scan);

}  // namespace tallmap
