// The saved-scan format: writing a Tree as one image, checking an image
// before anything reads it, and reading it in place. Each record kind has
// one encoder and one decoder, shared by the writer and every reader. The
// check starts with what the frame alone can tell, so that a reader of a
// file can ask it before it reads the rest.

#include "core/saved/scan_file.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/sys/bytes.h"
#include "core/sys/text.h"

namespace tallmap {

namespace {

constexpr size_t HEADER = 8;
constexpr const char* TOO_LARGE_TO_SAVE = "scan too large to save: over 2 GiB";
constexpr size_t ROOT_RECORD = 48;
constexpr size_t ARRAY_REF = 8;
constexpr size_t LARGE_RECORD = 24;
constexpr size_t ELEMENT_SIZE[6] = {1, STORED_FOLDER_SIZE, 1, 4, LARGE_RECORD, 8};
constexpr size_t ALIGNMENT[6] = {1, 8, 1, 4, 8, 8};
constexpr int LARGEST_ARRAY = 4;
// The writer's padding: the path and the largest files' names to 8, the
// names to 4, the reclaimable array to 8.
constexpr size_t PADDING_ROOM = 7 + 3 + 7 + 7;
static_assert(HEADER == SCAN_HEAD_SIZE && ROOT_RECORD + 4 == SCAN_TAIL_SIZE);

// One entry of the root record: where an array starts, counted from the
// entry itself, and its length.
struct ArrayRef {
  int32_t offset = 0;  // array start minus the entry's own position
  uint32_t len = 0;    // bytes or elements, as the array counts
};

void encode_array_ref(const ArrayRef& r, uint8_t* p) {
  store_le32(p, uint32_t(r.offset));
  store_le32(p + 4, r.len);
}

ArrayRef decode_array_ref(const uint8_t* p) {
  return ArrayRef{.offset = load_le_i32(p), .len = load_le32(p + 4)};
}

// A largest-file record: size u64, folder u32, the name's offset counted
// from that field (i32), the name's length u32, then a zero u32.
struct LargeRecord {
  uint64_t size = 0;        // allocated bytes
  uint32_t folder = 0;      // the folder holding the file
  int32_t name_offset = 0;  // name start minus the position of this field
  uint32_t name_len = 0;    // bytes of the name
};
constexpr size_t LARGE_NAME_FIELD = 12;  // where name_offset sits in the record

void encode_large(const LargeRecord& r, uint8_t* p) {
  store_le64(p, r.size);
  store_le32(p + 8, r.folder);
  store_le32(p + LARGE_NAME_FIELD, uint32_t(r.name_offset));
  store_le32(p + 16, r.name_len);
  store_le32(p + 20, 0);
}

LargeRecord decode_large(const uint8_t* p) {
  return LargeRecord{.size = load_le64(p),
                     .folder = load_le32(p + 8),
                     .name_offset = load_le_i32(p + LARGE_NAME_FIELD),
                     .name_len = load_le32(p + 16)};
}

// Appends `n` zero bytes and returns where they start, for an encoder.
uint8_t* grow(std::vector<uint8_t>& out, size_t n) {
  out.resize(out.size() + n);
  return out.data() + out.size() - n;
}

void pad_to(std::vector<uint8_t>& out, size_t align) {
  while (out.size() % align) out.push_back(0);
}

uint32_t crc_of(const uint8_t* p, size_t n) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (n > 0) {
    uInt chunk = uInt(std::min<size_t>(n, 1u << 30));
    crc = crc32(crc, p, chunk);
    p += chunk;
    n -= chunk;
  }
  return uint32_t(crc);
}

int32_t relative(size_t target, size_t field) { return int32_t(int64_t(target) - int64_t(field)); }

// Where the six arrays lie, as a root record declares them.
struct Layout {
  size_t start[6];  // from the start of the image
  uint32_t len[6];  // bytes or elements, as each array counts
};

// The arrays of an image of `n` bytes from its header and its tail alone;
// nothing when they cannot belong to a saved scan of this version (see
// scan_frame_fits).
std::optional<Layout> frame_layout(const uint8_t* head, const uint8_t* tail, uint64_t n) {
  if (n < SCAN_HEAD_SIZE + SCAN_TAIL_SIZE || n > SCAN_IMAGE_MAX) return std::nullopt;
  if (std::memcmp(head, "TMAP", 4) != 0 || head[4] != SCAN_FORMAT_VERSION) return std::nullopt;
  if ((head[5] & ~(SCAN_FLAG_RECLAIMABLE | SCAN_FLAG_STOPPED)) != 0 || head[6] != 0 || head[7] != 0)
    return std::nullopt;
  const int64_t root = int64_t(n) - int64_t(SCAN_TAIL_SIZE);
  if (root % 4 != 0) return std::nullopt;

  Layout out;
  uint64_t declared = SCAN_HEAD_SIZE + SCAN_TAIL_SIZE + PADDING_ROOM;
  int64_t prev_end = HEADER;
  for (int k = 0; k < 6; k++) {
    int64_t field = root + int64_t(ARRAY_REF) * k;
    ArrayRef ref = decode_array_ref(tail + ARRAY_REF * k);
    int64_t start = field + ref.offset;
    int64_t end = start + int64_t(ref.len) * int64_t(ELEMENT_SIZE[k]);
    if (start < int64_t(HEADER) || start < prev_end) return std::nullopt;
    if (end > root || end < start) return std::nullopt;
    if (start % int64_t(ALIGNMENT[k]) != 0) return std::nullopt;
    out.start[k] = size_t(start);
    out.len[k] = ref.len;
    declared += uint64_t(end - start);
    prev_end = end;
  }
  // The writer leaves no gaps but padding, so an image longer than its
  // arrays explain is not one it wrote: refused before its body is read.
  if (out.len[LARGEST_ARRAY] > LARGE_FILES_MAX) return std::nullopt;
  declared += uint64_t(out.len[LARGEST_ARRAY]) * SCAN_LARGE_NAME_ROOM;
  if (n > declared) return std::nullopt;
  return out;
}

}  // namespace

// ---- Writing ------------------------------------------------------------------

Result<std::vector<uint8_t>> serialize_scan(const Tree& tree, std::string_view canonical_path,
                                            bool reclaimable_flag, size_t image_max) {
  // The names the tree uses, each read from the shared store once: the
  // store may hold later names of a live scan that this tree never saw.
  const NameStore& store = *tree.names();
  NameId highest = 0;
  for (const Folder& f : tree.folders()) highest = std::max(highest, f.name);
  std::vector<std::string_view> names;
  names.reserve(highest);
  for (NameId id = 1; id <= highest && id != 0; id++) names.push_back(store.get(id));
  std::vector<uint32_t> name_ends{0};
  name_ends.reserve(names.size() + 1);
  uint64_t names_len = 0;
  for (std::string_view name : names) {
    names_len += name.size();
    if (names_len > 0xFFFFFFFFull) return Error::limit("over 4 GiB of names");
    name_ends.push_back(uint32_t(names_len));
  }

  const auto& large = tree.largest_files();
  size_t large_names = 0;
  for (const auto& f : large) large_names += f.name.size();
  const auto& reclaim = tree.reclaimable();
  // The exact length of the image, laid out as below.
  auto up = [](size_t n, size_t align) { return (n + align - 1) / align * align; };
  size_t total = up(HEADER + canonical_path.size(), 8) + STORED_FOLDER_SIZE * tree.folder_count();
  total = up(total + names_len, 4) + 4 * name_ends.size();
  total = up(total + large_names, 8) + LARGE_RECORD * large.size();
  total = up(total, 8) + (reclaim.empty() ? 0 : 8 * size_t(tree.folder_count()));
  total += 6 * ARRAY_REF + 4;

  // Every array is found through a 32-bit signed offset; a larger image
  // would be written whole and then refused by its own reader.
  if (total > image_max) return Error::limit(TOO_LARGE_TO_SAVE);
  std::vector<uint8_t> out;
  out.reserve(total);
  size_t start[6];
  uint32_t len[6];

  put_bytes(out, "TMAP");
  out.push_back(SCAN_FORMAT_VERSION);
  out.push_back(uint8_t((reclaimable_flag ? SCAN_FLAG_RECLAIMABLE : 0) |
                        (tree.stopped() ? SCAN_FLAG_STOPPED : 0)));
  put_le16(out, 0);

  start[0] = out.size();
  len[0] = uint32_t(canonical_path.size());
  put_bytes(out, canonical_path);
  pad_to(out, 8);

  start[1] = out.size();
  len[1] = tree.folder_count();
  for (const Folder& f : tree.folders()) encode_stored_folder(f, grow(out, STORED_FOLDER_SIZE));

  start[2] = out.size();
  len[2] = uint32_t(names_len);
  for (std::string_view name : names) put_bytes(out, name);
  pad_to(out, 4);

  start[3] = out.size();
  len[3] = uint32_t(name_ends.size());
  for (uint32_t e : name_ends) put_le32(out, e);

  std::vector<size_t> name_at;
  name_at.reserve(large.size());
  for (const auto& f : large) {
    name_at.push_back(out.size());
    put_bytes(out, f.name);
  }
  pad_to(out, 8);
  start[4] = out.size();
  len[4] = uint32_t(large.size());
  for (size_t i = 0; i < large.size(); i++) {
    size_t field = out.size() + LARGE_NAME_FIELD;
    encode_large(LargeRecord{.size = large[i].size,
                             .folder = large[i].folder,
                             .name_offset = relative(name_at[i], field),
                             .name_len = uint32_t(large[i].name.size())},
                 grow(out, LARGE_RECORD));
  }

  // In memory the vector may be shorter than the folders (missing entries
  // are 0); the file holds one per folder or none.
  pad_to(out, 8);
  start[5] = out.size();
  len[5] = reclaim.empty() ? 0 : tree.folder_count();
  for (uint32_t i = 0; i < len[5]; i++) put_le64(out, i < reclaim.size() ? reclaim[i] : 0);

  for (int k = 0; k < 6; k++) {
    size_t field = out.size();
    encode_array_ref(ArrayRef{.offset = relative(start[k], field), .len = len[k]},
                     grow(out, ARRAY_REF));
  }
  put_le32(out, crc_of(out.data(), out.size()));
  if (out.size() > image_max) return Error::limit(TOO_LARGE_TO_SAVE);
  return out;
}

// ---- Checking -------------------------------------------------------------------

bool SavedScan::check() {
  if (!check_frame() || !check_contents()) return false;
  return true;
}

bool scan_frame_fits(std::span<const uint8_t, SCAN_HEAD_SIZE> head,
                     std::span<const uint8_t, SCAN_TAIL_SIZE> tail, uint64_t size) {
  return frame_layout(head.data(), tail.data(), size).has_value();
}

// The frame, the checksum, and the largest files' names: in order and
// where the frame leaves room for them.
bool SavedScan::check_frame() {
  const uint8_t* b = data_;
  const size_t n = len_;
  if (n < SCAN_HEAD_SIZE + SCAN_TAIL_SIZE) return false;
  std::optional<Layout> layout = frame_layout(b, b + n - SCAN_TAIL_SIZE, n);
  if (!layout) return false;
  if (load_le32(b + n - 4) != crc_of(b, n - 4)) return false;
  for (int k = 0; k < 6; k++) arrays_[k] = {layout->start[k], layout->len[k]};

  // Largest-file names lie between the name ends and the records, in order.
  const size_t names_end_of_ends = arrays_[NAME_ENDS].start + 4 * size_t(arrays_[NAME_ENDS].len);
  const size_t large_start = arrays_[LARGEST].start;
  size_t prev_name_end = names_end_of_ends;
  for (uint32_t i = 0; i < arrays_[LARGEST].len; i++) {
    size_t at = large_start + LARGE_RECORD * i;
    LargeRecord r = decode_large(b + at);
    int64_t name_start = int64_t(at + LARGE_NAME_FIELD) + r.name_offset;
    int64_t name_end = name_start + int64_t(r.name_len);
    if (name_start < int64_t(names_end_of_ends) || name_end > int64_t(large_start)) return false;
    if (name_start < int64_t(prev_name_end)) return false;
    prev_name_end = size_t(name_end);
  }
  return true;
}

// What the arrays hold: a tree whose parents come first, names in range
// and in order, and nothing a path built from it could escape through.
bool SavedScan::check_contents() const {
  const uint8_t* b = data_;
  const auto& arr = arrays_;
  const uint32_t folders = arr[FOLDERS].len;
  const uint32_t ends = arr[NAME_ENDS].len;
  if (folders == 0) return false;
  Folder f0 = folder(0);
  if (f0.parent != NO_PARENT || f0.name != 0) return false;
  for (uint32_t i = 1; i < folders; i++) {
    Folder f = folder(i);
    if (f.parent >= i || f.name == 0 || f.name >= ends) return false;
  }
  if (ends == 0) return false;
  const uint8_t* ends_at = b + arr[NAME_ENDS].start;
  if (load_le32(ends_at) != 0) return false;
  for (uint32_t k = 1; k < ends; k++)
    if (load_le32(ends_at + 4 * k) < load_le32(ends_at + 4 * (k - 1))) return false;
  if (load_le32(ends_at + 4 * (ends - 1)) != arr[NAMES].len) return false;
  for (uint32_t i = 0; i < arr[LARGEST].len; i++)
    if (decode_large(b + arr[LARGEST].start + LARGE_RECORD * i).folder >= folders) return false;
  if (arr[RECLAIMABLE].len != 0 && arr[RECLAIMABLE].len != folders) return false;

  // Names must be what a listing yields, so that paths built from them stay
  // inside the root and never carry a NUL into a system call.
  if (arr[LARGEST].len > LARGE_FILES_MAX) return false;
  std::string_view stored_path = path();
  if (stored_path.empty() || stored_path[0] != '/' || stored_path.find('\0') != stored_path.npos)
    return false;
  if (names_bytes().find('\0') != std::string_view::npos) return false;
  for (uint32_t i = 1; i < folders; i++)
    if (!is_entry_name(stored_name(folder(i).name))) return false;
  for (uint32_t i = 0; i < arr[LARGEST].len; i++)
    if (!is_entry_name(largest_file(i).name)) return false;
  return true;
}

// ---- Owning and reading in place ---------------------------------------------------

std::optional<SavedScan> SavedScan::from_buffer(std::vector<uint8_t> buffer, std::string typed,
                                                timespec mtime) {
  SavedScan s;
  // A std::vector's block comes from operator new, aligned to 16.
  s.buffer_ = std::move(buffer);
  s.data_ = s.buffer_.data();
  s.len_ = s.buffer_.size();
  if (!s.check()) return std::nullopt;
  std::string stored(s.path());
  s.root_ = RootPath{.typed = typed.empty() ? stored : std::move(typed), .canonical = stored};
  s.mtime_ = mtime;
  return s;
}

SavedScan::~SavedScan() { release(); }

void SavedScan::release() {
  data_ = nullptr;
  len_ = 0;
  buffer_.clear();
}

SavedScan::SavedScan(SavedScan&& o) noexcept { *this = std::move(o); }

SavedScan& SavedScan::operator=(SavedScan&& o) noexcept {
  if (this != &o) {
    release();
    // Moving the vector keeps its heap block, so data_ stays valid.
    buffer_ = std::move(o.buffer_);
    data_ = o.data_;
    len_ = o.len_;
    std::copy(std::begin(o.arrays_), std::end(o.arrays_), std::begin(arrays_));
    root_ = std::move(o.root_);
    mtime_ = o.mtime_;
    index_ = std::move(o.index_);
    o.data_ = nullptr;
    o.len_ = 0;
  }
  return *this;
}

std::string_view SavedScan::path() const {
  return {reinterpret_cast<const char*>(data_ + arrays_[PATH].start), arrays_[PATH].len};
}

FolderTable SavedScan::folder_table() const {
  return FolderTable::stored(data_ + arrays_[FOLDERS].start, arrays_[FOLDERS].len);
}

std::string_view SavedScan::stored_name(NameId id) const {
  if (id == 0 || id >= name_count()) return {};
  const uint8_t* ends = data_ + arrays_[NAME_ENDS].start;
  uint32_t from = load_le32(ends + 4 * (size_t(id) - 1)), to = load_le32(ends + 4 * size_t(id));
  return {reinterpret_cast<const char*>(data_ + arrays_[NAMES].start + from), to - from};
}

std::string_view SavedScan::name_bytes(NameId id) const {
  return id == 0 ? std::string_view(root_.typed) : stored_name(id);
}

std::string_view SavedScan::names_bytes() const {
  return {reinterpret_cast<const char*>(data_ + arrays_[NAMES].start), arrays_[NAMES].len};
}

std::span<const uint8_t> SavedScan::name_ends_bytes() const {
  return bytes().subspan(arrays_[NAME_ENDS].start, 4 * size_t(arrays_[NAME_ENDS].len));
}

FileAt SavedScan::largest_file(uint32_t i) const {
  size_t at = arrays_[LARGEST].start + LARGE_RECORD * size_t(i);
  LargeRecord r = decode_large(data_ + at);
  const uint8_t* name = data_ + at + LARGE_NAME_FIELD + r.name_offset;
  return FileAt{.size = r.size,
                .folder = r.folder,
                .name = {reinterpret_cast<const char*>(name), r.name_len}};
}

uint64_t SavedScan::reclaimable(FolderId id) const {
  if (id >= reclaimable_count()) return 0;
  return load_le64(data_ + arrays_[RECLAIMABLE].start + 8 * size_t(id));
}

const TreeIndex& SavedScan::index() const {
  if (!index_) {
    std::vector<uint64_t> reclaim(reclaimable_count());
    for (FolderId id = 0; id < reclaim.size(); id++) reclaim[id] = reclaimable(id);
    index_ = std::make_unique<TreeIndex>(derive_index_of(folder_table(), reclaim));
  }
  return *index_;
}

std::shared_ptr<Tree> tree_from_scan(const SavedScan& scan) {
  auto names = std::make_shared<NameStore>();
  names->append(scan.root().typed);
  for (NameId id = 1; id < scan.name_count(); id++) names->append(scan.stored_name(id));

  std::vector<Folder> folders(scan.folder_count());
  for (FolderId id = 0; id < folders.size(); id++) folders[id] = scan.folder(id);

  std::vector<LargeFile> large;
  large.reserve(scan.largest_file_count());
  for (uint32_t i = 0; i < scan.largest_file_count(); i++) {
    FileAt f = scan.largest_file(i);
    large.push_back(LargeFile{.size = f.size, .folder = f.folder, .name = std::string(f.name)});
  }

  std::vector<uint64_t> reclaim(scan.reclaimable_count());
  for (FolderId id = 0; id < reclaim.size(); id++) reclaim[id] = scan.reclaimable(id);

  return Tree::from_parts(std::move(folders), std::move(large), std::move(reclaim),
                          std::move(names), make_link_map(), next_stamp(), scan.stopped(),
                          scan.root());
}

}  // namespace tallmap
