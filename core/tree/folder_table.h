// Tree layer: folder records where they lie. A Tree's vector, or the
// records of a saved scan read in place from its mapping, where the same
// fields sit in another order and are decoded one record at a time. The
// stored record's one codec lives here, for the writer and every reader.
#pragma once

#include <cstdint>
#include <span>

#include "core/sys/bytes.h"
#include "core/tree/tree.h"

namespace tallmap {

// Size of one folder record in a saved scan.
inline constexpr size_t STORED_FOLDER_SIZE = 24;

// The stored record: parent u32, name u32, flags u8, a zero byte, errno
// u16, ino u32, own u64; all little-endian.
inline void encode_stored_folder(const Folder& f, uint8_t* p) {
  store_le32(p, f.parent);
  store_le32(p + 4, f.name);
  p[8] = f.flags;
  p[9] = 0;
  store_le16(p + 10, f.errnum);
  store_le32(p + 12, f.ino);
  store_le64(p + 16, f.own);
}

// The inverse of encode_stored_folder; the zero byte is not read.
inline Folder decode_stored_folder(const uint8_t* p) {
  return Folder{
      .own = load_le64(p + 16),
      .parent = load_le32(p),
      .name = load_le32(p + 4),
      .ino = load_le32(p + 12),
      .flags = p[8],
      .errnum = load_le16(p + 10),
  };
}

// Folder records by id, from a Tree's vector or a saved scan's bytes.
class FolderTable {
 public:
  FolderTable() = default;
  FolderTable(std::span<const Folder> records) : records_(records), count_(records.size()) {}
  // `count` records in the saved layout starting at `first`.
  static FolderTable stored(const uint8_t* first, size_t count) {
    FolderTable t;
    t.stored_ = first;
    t.count_ = count;
    return t;
  }

  size_t size() const { return count_; }
  Folder operator[](FolderId id) const {
    return stored_ ? decode_stored_folder(stored_ + STORED_FOLDER_SIZE * size_t(id)) : records_[id];
  }

 private:
  std::span<const Folder> records_;  // the records of a Tree, when stored_ is null
  const uint8_t* stored_ = nullptr;  // the first stored record, when reading a saved scan
  size_t count_ = 0;                 // records in either form
};

}  // namespace tallmap
