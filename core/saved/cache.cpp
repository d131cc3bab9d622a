// The per-user cache: where it is, which file belongs to which folder, and
// writing files so that a reader sees the old version or the new one.

#include "core/saved/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/saved/scan_read.h"
#include "core/sys/fd.h"
#include "core/sys/path.h"
#include "core/sys/text.h"

namespace tallmap {

namespace {

bool set(const char* v) { return v && *v; }

bool has_nul(std::string_view s) { return s.find('\0') != s.npos; }

}  // namespace

// ---- Cache directory and scan key ------------------------------------------

Result<std::string> cache_dir_from(const char* tallmap_cache_dir, const char* xdg_cache_home,
                                   const char* home) {
  if (set(tallmap_cache_dir)) return std::string(tallmap_cache_dir);
  if (set(xdg_cache_home) && xdg_cache_home[0] == '/') return join_path(xdg_cache_home, "tallmap");
  if (set(home)) return join_path(home, ".cache/tallmap");
  return Error::program("HOME is not set");
}

Result<std::string> cache_dir() {
  return cache_dir_from(std::getenv("TALLMAP_CACHE_DIR"), std::getenv("XDG_CACHE_HOME"),
                        std::getenv("HOME"));
}

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string format_scan_key(uint64_t fsid, uint64_t hash) {
  return fmt::format("{:032x}-{:016x}", fsid, hash);
}

Result<ScanKey> scan_key_of_canonical(std::string canonical) {
  struct statfs fs;
  if (::statfs(canonical.c_str(), &fs) != 0) return Error::from_errno(errno);
  uint32_t halves[2];
  static_assert(sizeof(fs.f_fsid) == sizeof(halves));
  std::memcpy(halves, &fs.f_fsid, sizeof halves);
  uint64_t fsid = uint64_t(halves[0]) | uint64_t(halves[1]) << 32;
  std::string key = format_scan_key(fsid, fnv1a64(canonical));
  return ScanKey{.canonical = std::move(canonical), .key = std::move(key)};
}

Result<ScanKey> scan_key(std::string_view path) {
  auto canon = canonical_path(path);
  if (!canon) return canon.error();
  return scan_key_of_canonical(std::move(*canon));
}

// ---- Writing ------------------------------------------------------------------

Result<void> write_atomic(const std::string& target, std::span<const uint8_t> bytes) {
  if (has_nul(target)) return Error::from_errno(EINVAL);
  // The temporary name carries only the process id, so threads of one
  // process take turns.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::string tmp = fmt::format("{}.{}.tmp", target, ::getpid());
  // A file already there is not ours to remove.
  Result<Fd> fd = open_at(AT_FDCWD, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return fd.error();
  auto fail = [&](Error e) {
    ::unlink(tmp.c_str());
    return e;
  };
  if (Result<void> written = write_all(fd->get(), bytes); !written) return fail(written.error());
  if (::close(fd->release()) != 0) return fail(Error::from_errno(errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(Error::from_errno(errno));
  return {};
}

Result<void> make_dirs(const std::string& dir) {
  if (has_nul(dir)) return Error::from_errno(EINVAL);
  if (dir.empty()) return Error::from_errno(ENOENT);
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::from_errno(ENOTDIR);
  }
  // Create each missing component from the top, so parents get 0700 too.
  for (size_t i = 1; i <= dir.size(); i++) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return Error::from_errno(errno);
  }
  if (::stat(dir.c_str(), &st) != 0) return Error::from_errno(errno);
  if (!S_ISDIR(st.st_mode)) return Error::from_errno(ENOTDIR);
  return {};
}

// ---- Saved scans in the cache ---------------------------------------------------

Result<void> save_scan(const std::string& cache_dir, const Tree& tree, bool reclaimable_flag) {
  if (Result<void> known = root_known(tree.root()); !known) return known;
  auto key = scan_key_of_canonical(tree.root().canonical);
  if (!key) return key.error();
  auto image = serialize_scan(tree, key->canonical, reclaimable_flag);
  if (!image) return image.error();
  if (Result<void> made = make_dirs(cache_dir); !made) return made;
  return write_atomic(join_path(cache_dir, key->key + ".scan"), *image);
}

Result<std::optional<SavedScan>> open_scan(const std::string& cache_dir, std::string_view path) {
  auto key = scan_key(path);
  if (!key) return key.error();
  std::string file = join_path(cache_dir, key->key + ".scan");
  if (has_nul(file)) return Error::from_errno(EINVAL);
  // Non-blocking so that a FIFO planted under the name cannot hang us.
  Result<Fd> fd = open_at(AT_FDCWD, file.c_str(), O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (fd.error().code == ENOENT) return std::optional<SavedScan>();
    return fd.error();
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return Error::from_errno(errno);
  if (S_ISDIR(st.st_mode)) return Error::from_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) return Error::from_errno(EINVAL);
  auto scan = read_scan(fd->get(), st, std::string(path));
  if (!scan) return scan.error();
  // A scan saved for another path under a colliding key is not this one's.
  if (const std::optional<SavedScan>& saved = *scan; saved && saved->path() != key->canonical)
    return std::optional<SavedScan>();
  return scan;
}

// ---- Saved scans as files of their own ----------------------------------------

Result<void> write_scan_file(const Tree& tree, const std::string& file) {
  if (Result<void> known = root_known(tree.root()); !known) return known;
  auto image = serialize_scan(tree, tree.root().canonical, !tree.reclaimable().empty());
  if (!image) return image.error();
  return write_atomic(file, *image);
}

Result<std::shared_ptr<Tree>> read_scan_file(const std::string& file) {
  if (has_nul(file)) return Error::from_errno(EINVAL);
  // Non-blocking, so that a FIFO cannot hold the caller; only a regular
  // file says how much there is to read.
  Result<Fd> fd = open_at(AT_FDCWD, file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (!fd) return fd.error();
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return Error::from_errno(errno);
  if (S_ISDIR(st.st_mode)) return Error::from_errno(EISDIR);
  if (!S_ISREG(st.st_mode))
    return Error{.kind = Error::Kind::Os, .code = EINVAL, .text = "not a regular file"};
  auto scan = read_scan(fd->get(), st, {});
  if (!scan) return scan.error();
  const std::optional<SavedScan>& saved = *scan;
  if (!saved) return Error::invalid_data(NOT_A_SCAN);
  return tree_from_scan(*saved);
}

}  // namespace tallmap
