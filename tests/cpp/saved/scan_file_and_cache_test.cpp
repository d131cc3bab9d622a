/*
 * Tests the binary format of saved scans, the cache directory and the key that locate saved scans
 * and picks, atomic file replacement, and scans and picks saved through the cache or to explicit
 * files. Format tests serialize small_tree and compare the result byte for byte with a hand-built
 * image. They then change, truncate or pad that image and expect SavedScan::from_buffer to refuse
 * it, using reseal to restore the trailing CRC so that only the structural checks are exercised. A
 * saved scan is found by a key built from the canonical path and its file system, so every
 * spelling of one folder reaches one file. Tests that need a mount or another user skip when that
 * is not available.
 */
#include "core/saved/cache.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/report/text_report.h"
#include "core/report/view.h"
#include "core/saved/picks.h"
#include "core/saved/scan_file.h"
#include "core/tree/queries.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace tallmap;

namespace {

// root "x-root" with children a (1) and bc (2, denied), a/d\xff (3); inos 11 to 14.
std::shared_ptr<Tree> small_tree(bool stopped = true, std::vector<uint64_t> reclaim = {},
                                 std::string root = "x-root") {
  // The total is 100 + 200 + 0 + 300 = 600, the value the load tests read from index().totals[0].
  TreeBuilder b(root, 100);
  b.add(0, "a", 200);
  b.add(0, "bc", 0, DENIED, 13);
  b.add(1, "d\xff", 300);
  for (FolderId id = 0; id < b.folders.size(); id++) b.folders[id].ino = 11 + id;
  // Entries are size, folder id, name: big.iso lies in a (id 1) and z lies in d\xff (id 3).
  b.files = {{5000, 1, "big.iso"}, {4000, 3, "z"}};
  b.reclaimable = std::move(reclaim);
  return b.build(stopped);
}

// Little-endian writers of the test's own, independent of the store's.
struct Builder {
  Bytes b;
  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v) { u8(v & 0xff), u8(v >> 8); }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; i++) u8(uint8_t(v >> (8 * i)));
  }
  void i32(int32_t v) { u32(uint32_t(v)); }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; i++) u8(uint8_t(v >> (8 * i)));
  }
  void str(std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
  void zeros(size_t n) { b.insert(b.end(), n, 0); }
};

// zlib crc32 of the first n bytes, starting from 0; the image stores this value in its last four
// bytes.
uint32_t zcrc(const Bytes& b, size_t n) { return uint32_t(crc32(0, b.data(), uInt(n))); }

// On failure the expectation is recorded and an empty image is returned, which the reader then
// refuses.
Bytes image_of(const Tree& t, std::string_view path = "/data/x", bool flag = false) {
  auto r = serialize_scan(t, path, flag);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : Bytes{};
}

bool accepted(const Bytes& b) { return SavedScan::from_buffer(b).has_value(); }

// The tree of the saved scan of `path` in `cache`; null when there is none.
std::shared_ptr<Tree> load_scan_tree(const std::string& cache, const std::string& path) {
  auto opened = open_scan(cache, path);
  EXPECT_TRUE(opened.ok()) << opened.error().text;
  // Finding no saved scan is a success holding no value, so null means either an open error or no
  // saved scan.
  if (!opened.ok() || !*opened) return nullptr;
  return tree_from_scan(**opened);
}

// Where the cache keeps the scan (".scan") or the picks (".picks") of `root`.
std::string cache_file(const std::string& cache, const std::string& root, const char* ending) {
  // The key result is dereferenced unchecked, so root must exist.
  return join_path(cache, scan_key(root)->key + ending);
}

// Layout of image_of(small_tree()), worked out by hand:
//   0 header, 8 path (7) + pad, 16 folders (4 x 24), 112 names (5) + pad,
//   120 name_ends (4 x 4), 136 large-file names (7 + 1), 144 entries
//   (2 x 24), 192 reclaimable (none), 192 root record, 240 CRC, 244 end.
constexpr size_t ROOT = 192;

}  // namespace

// ---- File format --------------------------------------------------------------

TEST(ScanFileFormat, ByteExactImage) {
  // The header is the magic, version 7, a flags byte and two zero bytes, followed by the stored
  // path padded with one zero to 16 bytes.
  Builder x;
  x.str("TMAP");
  x.u8(7);
  x.u8(2);  // stopped, no reclaimable
  x.u16(0);
  x.str("/data/x");
  x.zeros(1);
  // Each folder record is 24 bytes; the root's parent is 0xFFFFFFFF and its name id is 0.
  auto folder = [&](uint32_t parent, uint32_t name, uint8_t flags, uint16_t err, uint32_t ino,
                    uint64_t own) {
    x.u32(parent), x.u32(name), x.u8(flags), x.u8(0), x.u16(err), x.u32(ino), x.u64(own);
  };
  folder(0xFFFFFFFF, 0, 0, 0, 11, 100);
  folder(0, 1, 0, 0, 12, 200);
  folder(0, 2, 1, 13, 13, 0);
  folder(1, 3, 0, 0, 14, 300);
  // The names a, bc and d\xff are stored back to back in 5 bytes, padded with 3 zeros so that
  // name_ends starts at 120.
  x.str("abcd\xff");
  x.zeros(3);
  // End offsets: name 1 spans bytes 0 to 1, name 2 spans 1 to 3, and name 3 spans 3 to 5.
  for (uint32_t e : {0, 1, 3, 5}) x.u32(e);
  // Large-file names follow with no separators, 8 bytes ending at 144.
  x.str("big.iso");
  x.str("z");
  // Entry 0 at 144 names byte 136; entry 1 at 168 names byte 143.
  x.u64(5000), x.u32(1), x.i32(136 - 156), x.u32(7), x.u32(0);
  x.u64(4000), x.u32(3), x.i32(143 - 180), x.u32(1), x.u32(0);
  ASSERT_EQ(x.b.size(), ROOT);
  // The root record holds, for each array, an offset relative to its own field at ROOT + 8k,
  // followed by a count. The counts are 7 path bytes, 4 folders, 5 name bytes, 4 name ends, 2
  // entries and 0 reclaimable values; the empty reclaimable array points at ROOT itself.
  const std::pair<size_t, uint32_t> arrays[] = {{8, 7},   {16, 4},  {112, 5},
                                                {120, 4}, {144, 2}, {192, 0}};
  for (size_t k = 0; k < 6; k++) {
    x.i32(int32_t(arrays[k].first) - int32_t(ROOT + 8 * k));
    x.u32(arrays[k].second);
  }
  // The CRC covers every byte before it, which makes the image 244 bytes long.
  x.u32(zcrc(x.b, x.b.size()));

  Bytes got = image_of(*small_tree());
  EXPECT_EQ(got, x.b);
  EXPECT_TRUE(accepted(got));
}

TEST(ScanFileFormat, HeaderFlagsAndReclaimableArray) {
  // The flag argument sets header bit 0, the reclaimable bit; the stopped bit is bit 1, and it is
  // clear here.
  Bytes plain = image_of(*small_tree(false), "/d", true);
  EXPECT_EQ(plain[5], 1);  // reclaimable flag, not stopped

  // A shorter in-memory vector is written as one entry per folder.
  auto t = small_tree(false, {7, 8});
  // There are four folders but only two values, so the stored array holds 7, 8, 0, 0.
  Bytes b = image_of(*t, "/d");
  auto root = SavedScan::from_buffer(b);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->reclaimable_count(), 4u);
  EXPECT_EQ(root->reclaimable(0), 7u);
  EXPECT_EQ(root->reclaimable(1), 8u);
  EXPECT_EQ(root->reclaimable(3), 0u);
  // The root record is the 48 bytes just before the 4-byte CRC. Its reclaimable field at +40 must
  // point to an 8-aligned array of four u64 values that ends exactly where the root record begins,
  // 32 bytes back.
  size_t root_at = b.size() - 52;
  EXPECT_EQ(root_at % 8, 0u);
  int32_t off;
  std::memcpy(&off, &b[root_at + 40], 4);
  EXPECT_EQ((root_at + 40 + off) % 8, 0u);
  EXPECT_EQ(root_at + 40 + off + 4 * 8, root_at);
}

TEST(ScanFileFormat, RootOnlyTreeHasEmptyNamesAndOneNameEnd) {
  // A root-only tree has no names, so name_ends holds only its leading 0, and the root's 4096 own
  // bytes are the whole total.
  auto t = TreeBuilder("/r", 4096).build();
  Bytes b = image_of(*t, "/r");
  auto root = SavedScan::from_buffer(b);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->names_bytes().size(), 0u);
  EXPECT_EQ(root->name_count(), 1u);
  EXPECT_EQ(root->largest_file_count(), 0u);
  auto back = tree_from_scan(*root);
  EXPECT_EQ(back->folder_count(), 1u);
  EXPECT_EQ(back->index().totals[0], 4096u);
  EXPECT_TRUE(back->largest_files().empty());
}

TEST(ScanFileFormat, LoadGivesBackTheSameTree) {
  auto t = small_tree(true, {1, 2, 3, 4});
  Bytes b = image_of(*t);
  auto root = SavedScan::from_buffer(b);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->path(), "/data/x");
  EXPECT_TRUE(root->stopped());
  // The second argument replaces the root's displayed name, while the stored path stays the
  // canonical root.
  auto shown = SavedScan::from_buffer(b, "shown-as");
  ASSERT_TRUE(shown);
  auto back = tree_from_scan(*shown);
  ASSERT_EQ(back->folder_count(), t->folder_count());
  for (FolderId i = 0; i < t->folder_count(); i++) {
    const Folder &a = t->folder(i), &c = back->folder(i);
    // Folder records must come back byte for byte, including ino, flags and errnum.
    EXPECT_EQ(std::memcmp(&a, &c, sizeof(Folder)), 0) << "folder " << i;
    if (i > 0) {
      EXPECT_EQ(back->name_bytes(c.name), t->name_bytes(a.name));
    }
  }
  EXPECT_EQ(back->name_bytes(0), "shown-as");
  EXPECT_EQ(back->name_bytes(3), "d\xff");
  ASSERT_EQ(back->largest_files().size(), 2u);
  EXPECT_EQ(back->largest_files()[1].name, "z");
  EXPECT_EQ(back->largest_files()[1].folder, 3u);
  EXPECT_EQ(back->largest_files()[0].size, 5000u);
  EXPECT_EQ(back->reclaimable(), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(back->stopped());
  EXPECT_TRUE(back->links().empty());
  // Each load gets a new stamp, even when it comes from the same image.
  EXPECT_NE(back->stamp(), t->stamp());
  EXPECT_NE(tree_from_scan(*root)->stamp(), back->stamp());
  // The stored path is the loaded tree's canonical root, as typed or not.
  EXPECT_EQ(back->root().typed, "shown-as");
  EXPECT_EQ(back->root().canonical, "/data/x");
  EXPECT_EQ(tree_from_scan(*root)->root().typed, "/data/x");
  EXPECT_EQ(back->path_bytes(3), "shown-as/a/d\xff");
  EXPECT_EQ(back->index().totals[0], 600u);

  Bytes running = image_of(*small_tree(false));
  auto not_stopped = SavedScan::from_buffer(running);
  ASSERT_TRUE(not_stopped);
  EXPECT_FALSE(tree_from_scan(*not_stopped)->stopped());
}

// Three masks are applied to each of the 244 bytes; a flip anywhere, the CRC included, must be
// refused.
TEST(ScanFileFormat, EverySingleByteChangeIsRefused) {
  Bytes good = image_of(*small_tree());
  ASSERT_TRUE(accepted(good));
  for (size_t i = 0; i < good.size(); i++) {
    for (uint8_t mask : {0x01, 0x80, 0xFF}) {
      Bytes b = good;
      b[i] ^= mask;
      EXPECT_FALSE(accepted(b)) << "byte " << i << " mask " << int(mask);
    }
  }
}

// Every proper prefix down to zero bytes is refused, and so is one extra trailing byte, so the
// length must match exactly.
TEST(ScanFileFormat, EveryTruncationIsRefused) {
  Bytes good = image_of(*small_tree());
  for (size_t n = 0; n < good.size(); n++) {
    Bytes b(good.begin(), good.begin() + n);
    EXPECT_FALSE(accepted(b)) << "length " << n;
  }
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_FALSE(accepted(longer));
}

// Changes made with a valid checksum, so that only the later checks can
// refuse them. Offsets follow the hand-worked layout above.
TEST(ScanFileFormat, StructuralCorruptionsAreRefused) {
  // root_off(k) is array k's offset field in the root record, with its count 4 bytes later;
  // folder_at(i) is folder record i. Each case breaks exactly one rule.
  auto root_off = [](int k) { return ROOT + 8 * k; };
  auto folder_at = [](int i) { return 16 + 24 * size_t(i); };
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
  };
  // Offsets in the cases: 120 is the first name end, set to 1; 124 is the second, set to 4, above
  // the third's 3; 132 is the last, set to 4 of the 5 name bytes. 144+8 is entry 0's folder, where
  // 4 is past ids 0 to 3. 156 with -24 points into name_ends at 132. 184 is entry 1's length,
  // where 3 reaches into the entries. 180 points entry 1 at entry 0's name. 113 and 115 hold the
  // name bytes b and d, 139 lies inside big.iso, and 8 is the path's first byte.
  const Case cases[] = {
      {"version 6", [](Bytes& b) { b[4] = 6; }},
      {"version 8", [](Bytes& b) { b[4] = 8; }},
      {"magic", [](Bytes& b) { b[0] = 'X'; }},
      {"unknown flag bit", [](Bytes& b) { b[5] |= 4; }},
      {"header byte 6 set", [](Bytes& b) { b[6] = 1; }},
      {"header byte 7 set", [](Bytes& b) { b[7] = 0x80; }},
      {"path before the archive",
       [&](Bytes& b) { poke32(b, root_off(0), uint32_t(int32_t(4 - ROOT))); }},
      {"names before the end of folders",
       [&](Bytes& b) { poke32(b, root_off(2), uint32_t(int32_t(104 - root_off(2)))); }},
      {"name_ends before names",
       [&](Bytes& b) { poke32(b, root_off(3), uint32_t(int32_t(112 - root_off(3)))); }},
      {"folders out of bounds", [&](Bytes& b) { poke32(b, root_off(1) + 4, 1000); }},
      {"huge folder count", [&](Bytes& b) { poke32(b, root_off(1) + 4, 0xFFFFFFFF); }},
      {"reclaimable into the root", [&](Bytes& b) { poke32(b, root_off(5) + 4, 1); }},
      {"array pointing past the end", [&](Bytes& b) { poke32(b, root_off(5), 0x7FFFFFF0); }},
      {"folders misaligned",
       [&](Bytes& b) {
         // A start of 17 is misaligned; the count is cut to 3 so the array still ends in bounds at
         // 89, leaving alignment as the only broken rule.
         poke32(b, root_off(1), uint32_t(int32_t(17 - root_off(1))));
         poke32(b, root_off(1) + 4, 3);
       }},
      {"name_ends misaligned",
       [&](Bytes& b) {
         // A start of 121 with count 3 ends at 133, before the large-file names, so only alignment
         // is wrong.
         poke32(b, root_off(3), uint32_t(int32_t(121 - root_off(3))));
         poke32(b, root_off(3) + 4, 3);
       }},
      {"no folders", [&](Bytes& b) { poke32(b, root_off(1) + 4, 0); }},
      {"root has a parent", [&](Bytes& b) { poke32(b, folder_at(0), 0); }},
      {"root has a name", [&](Bytes& b) { poke32(b, folder_at(0) + 4, 1); }},
      {"parent equal to own id", [&](Bytes& b) { poke32(b, folder_at(2), 2); }},
      {"parent above own id", [&](Bytes& b) { poke32(b, folder_at(1), 3); }},
      {"name id 0 below the root", [&](Bytes& b) { poke32(b, folder_at(3) + 4, 0); }},
      {"name id out of range", [&](Bytes& b) { poke32(b, folder_at(3) + 4, 4); }},
      {"name_ends empty", [&](Bytes& b) { poke32(b, root_off(3) + 4, 0); }},
      {"name_ends not starting at 0", [](Bytes& b) { poke32(b, 120, 1); }},
      {"name_ends decreasing", [](Bytes& b) { poke32(b, 124, 4); }},
      {"last name end short of names", [](Bytes& b) { poke32(b, 132, 4); }},
      {"large file in no folder", [](Bytes& b) { poke32(b, 144 + 8, 4); }},
      {"large file name inside name_ends", [](Bytes& b) { poke32(b, 156, uint32_t(-24)); }},
      {"large file name into the entries", [](Bytes& b) { poke32(b, 184, 3); }},
      {"large file names out of order", [](Bytes& b) { poke32(b, 180, uint32_t(136 - 180)); }},
      {"reclaimable overlapping the entries",
       [&](Bytes& b) {
         // Four u64 values from 160 end at the root record but overlap the entries, which span 144
         // to 192.
         poke32(b, root_off(5), uint32_t(int32_t(160 - root_off(5))));
         poke32(b, root_off(5) + 4, 4);
       }},
      {"name with a slash", [](Bytes& b) { b[113] = '/'; }},
      {"name with a NUL", [](Bytes& b) { b[115] = 0; }},
      {"name that climbs up",
       [](Bytes& b) {
         // Turns the name bc into .., which would climb out of its parent when joined.
         b[113] = '.';
         b[114] = '.';
       }},
      {"large file name with a slash", [](Bytes& b) { b[139] = '/'; }},
      {"stored path not absolute", [](Bytes& b) { b[8] = 'd'; }},
  };
  Bytes good = image_of(*small_tree());
  ASSERT_TRUE(accepted(good));
  for (const Case& c : cases) {
    Bytes b = good;
    c.change(b);
    reseal(b);
    EXPECT_FALSE(accepted(b)) << c.what;
  }
}

// The root's reclaimable count sits at root + 44; with four folders, any count other than 4 is
// refused.
TEST(ScanFileFormat, ReclaimableOfWrongLengthIsRefused) {
  Bytes b = image_of(*small_tree(false, {1, 2, 3, 4}));
  ASSERT_TRUE(accepted(b));
  size_t len_field = b.size() - 52 + 44;
  for (uint32_t n : {1u, 3u}) {
    Bytes c = b;
    poke32(c, len_field, n);
    reseal(c);
    EXPECT_FALSE(accepted(c)) << n;
  }
}

TEST(ScanFileFormat, ArchiveTooShortOrRootMisalignedIsRefused) {
  Builder x;
  // A valid header followed only by its CRC is 12 bytes, with no room for a root record.
  x.str("TMAP"), x.u8(7), x.u8(0), x.u16(0);
  x.u32(zcrc(x.b, 8));
  EXPECT_FALSE(accepted(x.b));  // 12 bytes: no archive at all

  Bytes good = image_of(*small_tree());
  // Dropping the CRC, inserting two bytes after the header and then making room for a new CRC
  // keeps every relative offset valid. Only the root's 8-byte alignment is off.
  Bytes shifted(good.begin(), good.end() - 4);
  shifted.insert(shifted.begin() + 8, 2, 0);  // root record now at 194
  shifted.resize(shifted.size() + 4);
  reseal(shifted);
  EXPECT_FALSE(accepted(shifted));
}

// Bytes inserted after the header move every array alike, so the offsets
// still hold: a few are padding a reader must allow, many are more than
// the arrays can account for.
TEST(ScanFileFormat, BytesBeyondWhatTheArraysDeclareAreRefused) {
  Bytes good = image_of(*small_tree());
  // Only the 8-byte gap, which keeps every array aligned, is accepted as padding.
  for (size_t gap : {size_t(8), size_t(4096), size_t(1) << 20}) {
    Bytes b = good;
    b.insert(b.begin() + 8, gap, 0);
    reseal(b);
    EXPECT_EQ(accepted(b), gap == 8) << gap;
  }
}

TEST(ScanFileFormat, TooManyLargestFilesIsRefused) {
  TreeBuilder b("/r");
  // image_of expects the write to succeed, so with one entry over LARGE_FILES_MAX the refusal
  // comes from the reader. At exactly the maximum the image is accepted.
  b.files.assign(LARGE_FILES_MAX + 1, LargeFile{1, 0, "f"});
  EXPECT_FALSE(accepted(image_of(*b.build(), "/r")));
  b.files.pop_back();
  EXPECT_TRUE(accepted(image_of(*b.build(), "/r")));
}

TEST(ScanFileFormat, ImagesPastTheLimitAreRefusedNotWritten) {
  auto t = small_tree();
  Bytes image = image_of(*t);
  ASSERT_FALSE(image.empty());
  // The fourth argument is the size limit; an image exactly at the limit is written unchanged.
  auto fits = serialize_scan(*t, "/data/x", false, image.size());
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(*fits, image);
  // Any limit below the image size, down to 0, fails with a Limit error and a fixed message.
  for (size_t limit : {image.size() - 1, size_t(100), size_t(0)}) {
    auto over = serialize_scan(*t, "/data/x", false, limit);
    ASSERT_FALSE(over.ok()) << limit;
    EXPECT_EQ(over.error().kind, Error::Kind::Limit);
    EXPECT_EQ(over.error().text, "scan too large to save: over 2 GiB");
  }
  EXPECT_EQ(SCAN_IMAGE_MAX, size_t(INT32_MAX)) << "the reader's offsets are signed 32-bit";
}

// A live scan's store goes on growing after a tree was taken from it; the
// image holds only the names the tree uses.
TEST(ScanFileFormat, OnlyTheTreesNamesAreSaved) {
  auto t = small_tree();
  Bytes before = image_of(*t);
  // Names appended to the tree's shared store after the tree was taken must not reach the image.
  for (int i = 0; i < 50; i++) ASSERT_TRUE(t->names()->append("later-name-" + std::to_string(i)));
  EXPECT_EQ(image_of(*t), before);
}

// A crafted scan: a chain 20,000 folders deep of 255-byte names, with the
// largest files at the bottom and along the way. Asking for one of them,
// or printing them all, must not build every full path (about 5 MB each).
TEST(ScanFileFormat, LargestFilesOfADeepChainInBoundedMemory) {
  TreeBuilder b("/r");
  const std::string name(255, 'n');
  const FolderId depth = 20000;
  // Folder i is the child of folder i-1, so the deepest path holds 20,000 names.
  for (FolderId i = 1; i <= depth; i++) b.add(i - 1, name, 0);
  for (uint32_t k = 0; k < LARGE_FILES_MAX; k++)
    b.files.push_back(
        LargeFile{1000 + k % 3, k % 10 == 0 ? depth / 2 + k : depth, "f" + std::to_string(k)});
  Bytes image = image_of(*b.build(), "/r");
  ASSERT_FALSE(image.empty());
  // The lambda caps its address space at what is mapped now plus 300 MB, skipping the cap under
  // address or thread sanitizers. It returns an empty string only when every check passes.
  std::string report = child_report([&]() -> std::string {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // What the process has mapped now, and 300 MB more.
    long pages = 0;
    // The first field of /proc/self/statm is the total mapped size in pages.
    if (FILE* f = fopen("/proc/self/statm", "r")) {
      if (fscanf(f, "%ld", &pages) != 1) pages = 0;
      fclose(f);
    }
    if (pages == 0) return "cannot read /proc/self/statm";
    rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(300) << 20);
    struct rlimit as{limit, limit};
    if (setrlimit(RLIMIT_AS, &as) != 0) return "setrlimit failed";
#endif
    auto scan = SavedScan::from_buffer(image);
    if (!scan) return "image refused";
    auto tree = tree_from_scan(*scan);
    auto one = largest_files(*tree, 1);
    // The largest size is 1002, and its path must be cut to at most LARGEST_PATH_MAX bytes.
    if (one.size() != 1 || one[0].size != 1002 || one[0].name.size() > LARGEST_PATH_MAX)
      return "wrong first file";
    auto all = view_largest_files(report_view(*scan), LARGE_FILES_MAX);
    if (all.size() != LARGE_FILES_MAX) return "not every file";
    // The first entry from the saved view and the one from the loaded tree must name the same
    // file.
    if (all[0].name != one[0].name) return "tree and saved scan disagree";
    std::string text = text_report(report_view(*scan), false, LARGE_FILES_MAX);
    // The report is bounded at two path maxima per listed file, far below the size of the full
    // paths.
    if (text.size() > 2 * LARGE_FILES_MAX * LARGEST_PATH_MAX) return "report too long";
    return "";
  });
  EXPECT_EQ(report, "");
}

// ---- Cache directory and key ------------------------------------------------

TEST(ScanCache, DirectoryRules) {
  struct Case {
    const char *tallmap, *xdg, *home;
    const char* want;  // null: "HOME is not set"
  };
  // A non-empty first input is used as given, even when relative. Otherwise the second is used
  // only when absolute, with a trailing slash dropped and /tallmap appended. Failing that, home
  // gets /.cache/tallmap appended, even when relative. An empty or missing home is an error with
  // code 0.
  const Case cases[] = {
      {"/c", "/x", "/h", "/c"},
      {"rel/c", "/x", "/h", "rel/c"},
      {"", "/x", "/h", "/x/tallmap"},
      {nullptr, "/x/", "/h", "/x/tallmap"},
      {nullptr, "x", "/h", "/h/.cache/tallmap"},
      {nullptr, "", "/h/", "/h/.cache/tallmap"},
      {"", nullptr, "h", "h/.cache/tallmap"},
      {nullptr, "relative", nullptr, nullptr},
      {"", "", "", nullptr},
      {nullptr, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto got = cache_dir_from(c.tallmap, c.xdg, c.home);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.want;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text, "HOME is not set");
      EXPECT_EQ(got.error().code, 0);
    }
  }
}

TEST(ScanCache, CacheDirReadsTheEnvironment) {
  // The variable is restored before any assertion, so a failure cannot leave it changed for later
  // tests.
  const char* saved = std::getenv("TALLMAP_CACHE_DIR");
  std::string keep = saved ? saved : "";
  setenv("TALLMAP_CACHE_DIR", "/from/env", 1);
  auto got = cache_dir();
  if (saved)
    setenv("TALLMAP_CACHE_DIR", keep.c_str(), 1);
  else
    unsetenv("TALLMAP_CACHE_DIR");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "/from/env");
}

TEST(ScanCache, KeyFormatAndHash) {
  // The key text is the first number as 32 hex digits, a dash, then the second number as 16 hex
  // digits.
  EXPECT_EQ(format_scan_key(0x1234, 0xab), "00000000000000000000000000001234-00000000000000ab");
  // The hash of the empty string is the FNV-1a 64-bit offset basis; the two other inputs pin the
  // per-byte steps.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
}

TEST(ScanCache, KeyOfAFolder) {
  TempDir d;
  fs::create_directory(d.at("data"));
  auto k = scan_key(d.at("data"));
  ASSERT_TRUE(k.ok());
  std::string canon = fs::canonical(d.at("data")).string();
  EXPECT_EQ(k->canonical, canon);
  struct statfs st;
  ASSERT_EQ(statfs(canon.c_str(), &st), 0);
  // The key's first part is the file system id: 16 zero digits, then the two 32-bit halves of
  // f_fsid with the second half first. After the dash comes the hash of the canonical path.
  uint32_t halves[2];
  std::memcpy(halves, &st.f_fsid, 8);
  char want[64];
  snprintf(want, sizeof want, "%016x%08x%08x-%016llx", 0u, halves[1], halves[0],
           (unsigned long long)fnv1a64(canon));
  EXPECT_EQ(k->key, want);
}

TEST(ScanCache, SpellingsOfOneFolderShareAKey) {
  TempDir d;
  fs::create_directories(d.at("data/sub"));
  fs::create_directory_symlink(d.at("data"), d.at("link"));
  auto want = scan_key(d.at("data"));
  ASSERT_TRUE(want.ok());
  // Relative, trailing-slash, symlinked and .. spellings, run through in_dir(d.path), all reach
  // the same canonical path and key. A subfolder gets a different key.
  std::vector<std::string> spellings = {"data",  "./data",      "data/",       "link",
                                        "link/", "data/sub/..", d.at("data/"), d.at("link")};
  in_dir(d.path, [&] {
    for (const auto& s : spellings) {
      auto k = scan_key(s);
      ASSERT_TRUE(k.ok()) << s;
      EXPECT_EQ(k->key, want->key) << s;
      EXPECT_EQ(k->canonical, want->canonical) << s;
    }
  });
  EXPECT_NE(scan_key(d.at("data/sub"))->key, want->key);
}

TEST(ScanCache, KeyErrors) {
  TempDir d;
  auto missing = scan_key(d.at("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ENOENT);
  // The error text is strerror followed by the errno in parentheses, and a path with an embedded
  // NUL fails with EINVAL.
  EXPECT_EQ(missing.error().text, std::string(strerror(ENOENT)) + " (os error 2)");
  auto nul = scan_key(std::string("/tmp\0x", 6));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().code, EINVAL);
}

TEST(ScanCache, SamePathOnAnotherFileSystemHasAnotherKey) {
  TempDir d;
  fs::create_directory(d.at("m"));
  auto before = scan_key(d.at("m"));
  ASSERT_TRUE(before.ok());
  // Mounting needs privilege, so the test skips without it; the mount is undone before any
  // assertion runs.
  if (mount("tmpfs", (d.at("m")).c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  auto after = scan_key(d.at("m"));
  umount((d.at("m")).c_str());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->canonical, before->canonical);
  EXPECT_NE(after->key, before->key);
  // From index 33 on, after 32 hex digits and the dash, the key is the path hash, which does not
  // depend on the file system.
  EXPECT_EQ(after->key.substr(33), before->key.substr(33));  // same path hash
}

// ---- Atomic writes ----------------------------------------------------------

TEST(AtomicWrite, WritesWithMode0600AndLeavesNoTemporary) {
  // The target starts at 0644 and the umask is cleared, so a 0600 result comes from write_atomic
  // itself. Afterwards the folder must hold only the target.
  TempDir d;
  std::string target = d.at("f");
  write_file(target, "old");
  chmod(target.c_str(), 0644);
  mode_t old_mask = umask(0);
  Bytes content = {'n', 'e', 'w', 0, 1};
  auto e = write_atomic(target, content);
  umask(old_mask);
  ASSERT_TRUE(e.ok()) << e.error().text;
  EXPECT_EQ(read_file(target), std::string("new\0\1", 5));
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, ExistingTemporaryIsNeverWrittenThrough) {
  TempDir d;
  std::string target = d.at("f");
  // The temporary's name is the target plus .PID.tmp. A symlink already there makes the write fail
  // with EEXIST instead of writing through to victim.
  std::string tmp = target + "." + std::to_string(getpid()) + ".tmp";
  write_file(target, "old");
  write_file(d.at("victim"), "victim");
  fs::create_symlink(d.at("victim"), tmp);
  Bytes content = {'x'};
  auto e = write_atomic(target, content);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().code, EEXIST);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(read_file(d.at("victim")), "victim");
  EXPECT_TRUE(fs::is_symlink(tmp));  // someone else's file stays
}

// rename cannot replace a non-empty folder, so the temporary must be removed and the folder left
// intact.
TEST(AtomicWrite, FailedRenameRemovesTheTemporary) {
  TempDir d;
  std::string target = d.at("f");
  fs::create_directories(target + "/inside");  // a non-empty folder cannot be replaced
  Bytes content = {'x'};
  auto e = write_atomic(target, content);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().code, 0);
  EXPECT_TRUE(fs::is_directory(target + "/inside"));
  EXPECT_FALSE(fs::exists(target + "." + std::to_string(getpid()) + ".tmp"));
}

TEST(AtomicWrite, FullDiskKeepsThePreviousFile) {
  TempDir d;
  std::string m = d.at("m");
  fs::create_directory(m);
  // A 64 KiB tmpfs cannot hold 1 MiB, so the write fails with ENOSPC. Results are read before
  // unmounting and checked afterwards.
  if (mount("tmpfs", m.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  std::string target = join_path(m, "f");
  write_file(target, "previous");
  Bytes big(1 << 20, 'x');
  auto e = write_atomic(target, big);
  std::string after = read_file(target);
  bool tmp_left = fs::exists(target + "." + std::to_string(getpid()) + ".tmp");
  umount(m.c_str());
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().code, ENOSPC);
  EXPECT_EQ(after, "previous");
  EXPECT_FALSE(tmp_left);
}

TEST(AtomicWrite, UnwritableDirectoryKeepsThePreviousFile) {
  TempDir d;
  // The folder stays owned by the test's user with mode 0755, so user nobody can read the target
  // but cannot create the temporary.
  chmod(d.path.c_str(), 0755);
  std::string target = d.at("f");
  write_file(target, "previous");
  if (!getpwnam("nobody")) GTEST_SKIP() << "no user nobody";
  // The child returns 90 if dropping privileges fails, 91 if the write succeeded and 92 for any
  // error other than EACCES, so 0 is the expected outcome.
  int status = in_child([&] {
    if (!drop_to_nobody()) return 90;
    Bytes content = {'n', 'e', 'w'};
    auto e = write_atomic(target, content);
    return e.ok() ? 91 : e.error().code == EACCES ? 0 : 92;
  });
  ASSERT_LT(status, CHILD_KILLED);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(target), "previous");
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);
}

// Each created level gets mode 0700, repeating the call is a success, and a regular file in the
// path gives ENOTDIR.
TEST(AtomicWrite, MakeDirsCreatesParentsPrivately) {
  TempDir d;
  std::string deep = d.at("a/b/c");
  ASSERT_TRUE(make_dirs(deep).ok());
  for (const char* p : {"a", "a/b", "a/b/c"}) {
    struct stat st;
    ASSERT_EQ(stat((d.at(p)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  EXPECT_TRUE(make_dirs(deep).ok());  // already there
  write_file(d.at("file"), "x");
  auto e = make_dirs(d.at("file/sub"));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().code, ENOTDIR);
}

// ---- Saving and opening in the cache ------------------------------------------

TEST(ScanCache, SaveThenOpenUnderAnotherSpelling) {
  TempDir d;
  fs::create_directory(d.at("data"));
  std::string cache = d.at("cache/deep");
  auto t = small_tree(true, {}, d.at("data"));
  // save_scan creates the missing cache levels with mode 0700, and writes the scan file with mode
  // 0600 under the root's key.
  ASSERT_TRUE(save_scan(cache, *t, false).ok());
  struct stat st;
  ASSERT_EQ(stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto key = scan_key(d.at("data"));
  std::string file = join_path(cache, key->key + ".scan");
  ASSERT_TRUE(fs::exists(file));
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The scan is opened through a relative spelling with a trailing slash, and that typed form is
  // kept for display while the path stays canonical. mtime is the file's own, and the mapped bytes
  // start on an 8-byte boundary.
  auto opened = in_dir(d.path, [&] { return open_scan(cache, "./data/"); });
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(opened->has_value());
  const SavedScan& s = **opened;
  EXPECT_EQ(s.root().typed, "./data/");
  EXPECT_EQ(s.root().canonical, key->canonical);
  EXPECT_EQ(s.mtime().tv_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(s.mtime().tv_nsec, st.st_mtim.tv_nsec);
  EXPECT_EQ(s.path(), key->canonical);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(s.bytes().data()) % 8, 0u);

  auto again = open_scan(cache, d.at("data"));
  ASSERT_TRUE(again.ok() && again->has_value());
  // The scan was saved with false and holds no reclaimable values, so reclaimable_gathered reads
  // false.
  EXPECT_FALSE((*again)->reclaimable_gathered());
  auto loaded = tree_from_scan(**again);
  EXPECT_EQ(loaded->name_bytes(0), d.at("data"));
  EXPECT_TRUE(loaded->stopped());
}

// A missing file, a scan saved for another canonical path, an empty file and bytes that are not a
// valid scan all count as no scan rather than as an error.
TEST(ScanCache, NothingSavedAndInvalidFilesCountAsNoScan) {
  TempDir d;
  fs::create_directory(d.at("data"));
  fs::create_directory(d.at("other"));
  std::string cache = d.at("cache");
  auto none = open_scan(cache, d.at("data"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(load_scan_tree(cache, d.at("data")), nullptr);

  auto t = small_tree(false, {}, d.at("other"));
  ASSERT_TRUE(save_scan(cache, *t, false).ok());
  std::string data_file = cache_file(cache, d.at("data"), ".scan");
  std::string other_file = cache_file(cache, d.at("other"), ".scan");

  // Saved for another canonical path.
  fs::copy_file(other_file, data_file);
  EXPECT_FALSE(open_scan(cache, d.at("data"))->has_value());
  EXPECT_EQ(load_scan_tree(cache, d.at("data")), nullptr);
  // Empty and garbage files.
  write_file(data_file, "");
  EXPECT_FALSE(open_scan(cache, d.at("data"))->has_value());
  write_file(data_file, "TMAP\x07 not really");
  EXPECT_EQ(load_scan_tree(cache, d.at("data")), nullptr);
  EXPECT_TRUE(open_scan(cache, d.at("other"))->has_value());
}

TEST(ScanCache, OpenErrors) {
  TempDir d;
  fs::create_directory(d.at("data"));
  std::string cache = d.at("cache");
  // A missing root gives ENOENT, a folder in place of the scan gives EISDIR, and a FIFO must fail
  // without blocking in open.
  auto missing = open_scan(cache, d.at("gone"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ENOENT);
  fs::create_directories(cache_file(cache, d.at("data"), ".scan"));
  auto dir = open_scan(cache, d.at("data"));
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().code, EISDIR);
  std::string fifo_root = d.at("fifo-root");
  fs::create_directory(fifo_root);
  std::string fifo = cache_file(cache, fifo_root, ".scan");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = open_scan(cache, fifo_root);  // must not block
  EXPECT_FALSE(pipe.ok());
}

TEST(ScanCache, SaveFailuresAreErrors) {
  TempDir d;
  fs::create_directory(d.at("data"));
  write_file(d.at("plain"), "x");
  auto t = small_tree(false, {}, d.at("data"));
  // A cache under a regular file gives ENOTDIR. A missing root fails on its key with ENOENT before
  // any cache folder is created.
  auto under_file = save_scan(d.at("plain/cache"), *t, false);
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().code, ENOTDIR);
  auto gone = small_tree(false, {}, d.at("nope"));
  auto missing = save_scan(d.at("cache"), *gone, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_FALSE(fs::exists(d.at("cache")));  // key failed before anything was created
}

TEST(ScanCache, FailedSaveKeepsThePreviousScan) {
  TempDir d;
  fs::create_directory(d.at("data"));
  std::string cache = d.at("cache");
  auto first = small_tree(false, {}, d.at("data"));
  ASSERT_TRUE(save_scan(cache, *first, false).ok());
  std::string file = cache_file(cache, d.at("data"), ".scan");
  std::string before = read_file(file);
  // Both folders become 0755, so a child running as nobody can read the cache but cannot write in
  // it. Its save must fail with EACCES, leaving the first scan, which was not stopped.
  chmod(d.path.c_str(), 0755);
  chmod(cache.c_str(), 0755);
  if (!getpwnam("nobody")) GTEST_SKIP() << "no user nobody";
  auto second = small_tree(true, {}, d.at("data"));
  int status = in_child([&] {
    if (!drop_to_nobody()) return 90;
    auto e = save_scan(cache, *second, false);
    return e.ok() ? 91 : e.error().code == EACCES ? 0 : 92;
  });
  ASSERT_LT(status, CHILD_KILLED);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(file), before);
  auto loaded = load_scan_tree(cache, d.at("data"));
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->stopped());
}

TEST(ScanCache, ReportFromTheMappingMatchesTheTree) {
  TempDir d;
  fs::create_directory(d.at("data"));
  std::string cache = d.at("cache");
  auto t = small_tree(true, {}, d.at("data"));
  ASSERT_TRUE(save_scan(cache, *t, false).ok());
  std::string shown = d.at("data/");
  auto view = open_scan(cache, shown);
  ASSERT_TRUE(view.ok() && view->has_value());
  const SavedScan& v = **view;
  // The mapping's root name is the typed path with its trailing slash, and child paths join to it
  // without a second slash. The total is 600, as in the tree.
  EXPECT_EQ(v.name_bytes(0), shown);
  EXPECT_EQ(v.name_bytes(2), "bc");
  EXPECT_EQ(view_path(report_view(v), 3), shown + "a/d\xff");
  EXPECT_TRUE(v.stopped());
  EXPECT_EQ(v.path(), scan_key(d.at("data"))->canonical);
  EXPECT_EQ(v.index().totals[0], 600u);
  EXPECT_EQ(v.folder(2).errnum, 13);

  auto loaded = load_scan_tree(cache, shown);
  ASSERT_TRUE(loaded);
  const Tree& tree = *loaded;
  ReportView rv = report_view(v);
  // Text reports from the mapping and from the tree loaded out of it must match byte for byte.
  EXPECT_EQ(text_report(rv, false, 5), text_report(tree, false, 5));
  EXPECT_EQ(view_path(rv, 3), tree.path_bytes(3));
  ASSERT_EQ(rv.largest_files.size(), 2u);
  EXPECT_EQ(rv.largest_files[0].name, "big.iso");
}

// ---- Explicit files (Tree.save / load) ------------------------------------------

TEST(ScanFile, WriteThenReadWithTheCanonicalRoot) {
  TempDir d;
  fs::create_directory(d.at("data"));
  fs::create_directory_symlink(d.at("data"), d.at("link"));
  // The root is given through a symlink with a trailing slash. The written file stores the
  // canonical target, replaces the older content and sets flag byte 5 to 3, meaning reclaimable
  // and stopped.
  auto t = small_tree(true, {5, 6, 7, 8}, d.at("link/"));
  std::string file = d.at("saved.scan");
  write_file(file, "older content");
  ASSERT_TRUE(write_scan_file(*t, file).ok());
  auto back = read_scan_file(file);
  ASSERT_TRUE(back.ok()) << back.error().text;
  const Tree& b = **back;
  EXPECT_EQ(b.name_bytes(0), fs::canonical(d.at("data")).string());
  EXPECT_EQ(b.folder_count(), 4u);
  EXPECT_EQ(b.reclaimable(), (std::vector<uint64_t>{5, 6, 7, 8}));
  EXPECT_TRUE(b.stopped());
  EXPECT_EQ(read_file(file)[5], 3);  // reclaimable and stopped
}

TEST(ScanFile, ReadErrorsAreTold) {
  TempDir d;
  // Bytes that are not a scan give an invalid-data error with a fixed message, while a missing
  // file and a folder give OS errors instead.
  write_file(d.at("text"), "hello, this is not a scan\n");
  auto text = read_scan_file(d.at("text"));
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(text.error().is_invalid_data());
  EXPECT_EQ(text.error().text, "not a scan saved by this version of tallmap");

  auto missing = read_scan_file(d.at("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(missing.error().is_invalid_data());
  EXPECT_EQ(missing.error().code, ENOENT);

  auto folder = read_scan_file(d.path);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().code, EISDIR);
}

TEST(ScanFile, WriteErrors) {
  TempDir d;
  // A root that does not exist fails with ENOENT and writes nothing; a missing output folder also
  // gives ENOENT.
  auto gone = small_tree(false, {}, d.at("missing-root"));
  auto e = write_scan_file(*gone, d.at("out.scan"));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().code, ENOENT);
  EXPECT_FALSE(fs::exists(d.at("out.scan")));
  fs::create_directory(d.at("data"));
  auto t = small_tree(false, {}, d.at("data"));
  auto no_dir = write_scan_file(*t, d.at("no/such/dir.scan"));
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().code, ENOENT);
}

// ---- Picks ------------------------------------------------------------------

TEST(PicksFile, DecodeSplitsAtNulsAndDropsEmptyPieces) {
  struct Case {
    std::string bytes;
    std::vector<std::string> want;
  };
  // Picks are separated by NULs, and empty pieces, including leading and repeated NULs, are
  // dropped. A last piece without a NUL is still kept, and encoding ends every pick with a NUL.
  const Case cases[] = {
      {"", {}},
      {std::string("a\0b/c\0", 6), {"a", "b/c"}},
      {std::string("a\0b/c", 5), {"a", "b/c"}},
      {std::string("a\0\0b\0", 5), {"a", "b"}},
      {std::string("\0a\0", 3), {"a"}},
      {std::string("\0\0", 2), {}},
      {"only", {"only"}},
  };
  for (const Case& c : cases) {
    Bytes b(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(decode_picks(b), c.want) << c.bytes;
  }
  std::vector<std::string> picks = {"a", "b/c"};
  EXPECT_EQ(encode_picks(picks), (Bytes{'a', 0, 'b', '/', 'c', 0}));
}

TEST(PicksFile, RoundTripSharedBySpellings) {
  TempDir d;
  fs::create_directory(d.at("root"));
  std::string cache = d.at("cache");
  // Reading with no picks file yields an empty list and creates nothing.
  auto none = read_picks(cache, d.at("root"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fs::exists(cache));  // reading creates nothing

  // A non-UTF-8 byte passes through unchanged. The file holds the picks, each ending in NUL, with
  // mode 0600, and an empty list writes an empty file.
  std::vector<std::string> picks = {"a", "b/c", "n\xfe"};
  ASSERT_TRUE(write_picks(cache, d.at("root"), picks).ok());
  std::string file = cache_file(cache, d.at("root"), ".picks");
  EXPECT_EQ(read_file(file), std::string("a\0b/c\0n\xfe\0", 9));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Reading back through a relative spelling with a trailing slash reaches the same key.
  auto back = in_dir(d.path, [&] { return read_picks(cache, "root/"); });
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, picks);

  ASSERT_TRUE(write_picks(cache, d.at("root"), {}).ok());
  EXPECT_EQ(read_file(file), "");
  EXPECT_TRUE(read_picks(cache, d.at("root"))->empty());
}

TEST(PicksFile, Failures) {
  TempDir d;
  fs::create_directory(d.at("root"));
  std::string cache = d.at("cache");
  std::vector<std::string> picks = {"a"};

  // A missing root fails with ENOENT on both write and read. A pick containing a NUL, the
  // separator, fails with EINVAL.
  auto no_root = write_picks(cache, d.at("gone"), picks);
  ASSERT_FALSE(no_root.ok());
  EXPECT_EQ(no_root.error().code, ENOENT);
  auto read_no_root = read_picks(cache, d.at("gone"));
  ASSERT_FALSE(read_no_root.ok());
  EXPECT_EQ(read_no_root.error().code, ENOENT);

  std::vector<std::string> bad = {"ok", std::string("x\0y", 3)};
  auto nul = write_picks(cache, d.at("root"), bad);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().code, EINVAL);

  write_file(d.at("plain"), "x");
  auto under_file = write_picks(d.at("plain"), d.at("root"), picks);
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().code, ENOTDIR);

  // A folder where the file should be: reading and writing both fail, and
  // the folder is left as it was.
  std::string file = cache_file(cache, d.at("root"), ".picks");
  // With a non-empty folder at the picks path, reading fails with EISDIR and writing fails without
  // removing the folder.
  fs::create_directories(file + "/x");
  auto r = read_picks(cache, d.at("root"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, EISDIR);
  EXPECT_FALSE(write_picks(cache, d.at("root"), picks).ok());
  EXPECT_TRUE(fs::is_directory(file + "/x"));
}

TEST(PicksFile, FailedWriteKeepsThePreviousPicks) {
  TempDir d;
  fs::create_directory(d.at("root"));
  std::string cache = d.at("cache");
  std::vector<std::string> first = {"keep/me"};
  ASSERT_TRUE(write_picks(cache, d.at("root"), first).ok());
  std::string file = cache_file(cache, d.at("root"), ".picks");
  // A leftover temporary under this process's name blocks the write, as in the atomic-write tests,
  // and the earlier picks stay readable.
  std::string tmp = file + "." + std::to_string(getpid()) + ".tmp";
  write_file(tmp, "stale");
  std::vector<std::string> second = {"other"};
  EXPECT_FALSE(write_picks(cache, d.at("root"), second).ok());
  EXPECT_EQ(*read_picks(cache, d.at("root")), first);
}
