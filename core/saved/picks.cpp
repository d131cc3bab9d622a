// Picks in the cache: one file per root, beside its saved scan, replaced
// whole on every write.

#include "core/saved/picks.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "core/saved/cache.h"
#include "core/sys/fd.h"
#include "core/sys/text.h"

namespace tallmap {

namespace {

// Picks are a person's marks, a few kilobytes; the bound only stops a
// device or pipe planted under the name.
constexpr size_t PICKS_MAX_BYTES = size_t(64) << 20;

}  // namespace

// Each pick is followed by one NUL byte, so {"a", "b/c"} becomes "a\0b/c\0", and an empty list
// becomes no bytes.
std::vector<uint8_t> encode_picks(std::span<const std::string> picks) {
  std::vector<uint8_t> out;
  for (const auto& p : picks) {
    out.insert(out.end(), p.begin(), p.end());
    out.push_back(0);
  }
  return out;
}

// Splits the bytes at NULs and skips empty pieces, so "a\0\0b" yields {"a", "b"}.
std::vector<std::string> decode_picks(std::span<const uint8_t> bytes) {
  std::vector<std::string> out;
  size_t from = 0;
  // Runs one past the end so that a last pick with no closing NUL is still kept.
  for (size_t i = 0; i <= bytes.size(); i++) {
    if (i < bytes.size() && bytes[i] != 0) continue;
    if (i > from) out.emplace_back(reinterpret_cast<const char*>(bytes.data() + from), i - from);
    from = i + 1;
  }
  return out;
}

Result<std::vector<std::string>> read_picks(const std::string& cache_dir, std::string_view root) {
  auto key = scan_key(root);
  if (!key) return key.error();
  // The picks file shares its key with the root's saved scan and differs only in the ".picks"
  // suffix.
  std::string file = join_path(cache_dir, key->key + ".picks");
  if (file.find('\0') != file.npos) return Error::from_errno(EINVAL);
  Result<Fd> fd = open_at(AT_FDCWD, file.c_str(), O_RDONLY | O_NONBLOCK);
  if (!fd) {
    // A missing file means no picks, not an error.
    if (fd.error().code == ENOENT) return std::vector<std::string>();
    return fd.error();
  }
  // The bound stops reading once PICKS_MAX_BYTES is reached.
  auto bytes = read_all(fd->get(), PICKS_MAX_BYTES);
  if (!bytes) return bytes.error();
  return decode_picks(*bytes);
}

Result<void> write_picks(const std::string& cache_dir, std::string_view root,
                         std::span<const std::string> picks) {
  auto key = scan_key(root);
  if (!key) return key.error();
  // Such a pick could not be read back as itself.
  for (const auto& p : picks)
    if (p.empty() || p.find('\0') != p.npos) return Error::from_errno(EINVAL);
  std::vector<uint8_t> content = encode_picks(picks);
  // The cache directory must exist before write_atomic creates its temporary file inside it.
  if (Result<void> made = make_dirs(cache_dir); !made) return made;
  return write_atomic(join_path(cache_dir, key->key + ".picks"), content);
}

Result<std::vector<std::string>> change_picks(const std::string& cache_dir, std::string_view root,
                                              const std::string& rel, bool picked) {
  if (rel.empty() || rel.find('\0') != rel.npos) return Error::from_errno(EINVAL);
  Result<std::vector<std::string>> picks = read_picks(cache_dir, root);
  if (!picks) return picks.error();
  auto at = std::find(picks->begin(), picks->end(), rel);
  // Picking adds `rel` only when it is not already listed.
  if (picked && at == picks->end()) picks->push_back(rel);
  // Unpicking removes every copy of `rel`, including duplicates already in the file.
  if (!picked) std::erase(*picks, rel);
  if (Result<void> written = write_picks(cache_dir, root, *picks); !written) return written.error();
  return picks;
}

}  // namespace tallmap
