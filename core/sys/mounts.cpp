// The volume list, read from the kernel's per-process mount table.
#include "core/sys/mounts.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

#include "core/sys/fd.h"
#include "core/sys/text.h"
#include "core/sys/utf8.h"

namespace tallmap {
namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// A hostile or broken filesystem could report block counts whose byte
// size does not fit; saturate rather than wrap to a small number.
uint64_t times(uint64_t a, uint64_t b) {
  uint64_t out;
  // __builtin_mul_overflow reports whether the true product fit; 2^40 blocks of 2^30 bytes would
  // wrap, so the result pins at UINT64_MAX instead.
  if (__builtin_mul_overflow(a, b, &out)) return UINT64_MAX;
  return out;
}

void measure(Mount& m, const FsStats& s) {
  // The counts are in fragments of f_frsize, and f_bsize stands in where that is 0. With 1000
  // blocks, 400 free, 300 available and 4096-byte fragments: total 4096000, used 2457600, free
  // 1228800.
  uint64_t block = s.frsize != 0 ? s.frsize : s.bsize;
  m.total = times(s.blocks, block);
  // A bfree above blocks gives 0 used instead of a wrapped difference.
  m.used = times(s.blocks > s.bfree ? s.blocks - s.bfree : 0, block);
  m.free = times(s.bavail, block);
}

std::optional<Mount> parse_line(std::string_view line, const StatFs& stat) {
  std::vector<std::string_view> fields = split_nonempty(line, ' ');
  // Field 4, counting from 0, is the mount point. The fields after it run up to a lone "-", and
  // the filesystem type follows that separator.
  if (fields.size() < 5) return std::nullopt;
  size_t sep = 5;
  while (sep < fields.size() && fields[sep] != "-") sep++;
  // A line with no "-", or with nothing after it, is dropped.
  if (sep + 1 >= fields.size()) return std::nullopt;
  Mount m;
  m.point = unescape_mount_field(fields[4]);
  m.fs = lossy_utf8(fields[sep + 1]);
  // A mount that cannot be measured is still listed, with its sizes left at 0.
  if (std::optional<FsStats> s = stat(m.point)) measure(m, *s);
  return m;
}

Result<std::string> read_whole(const std::string& file) {
  Result<Fd> fd = open_at(AT_FDCWD, file.c_str(), O_RDONLY);
  if (!fd) return fd.error();
  // Files under /proc report size 0: read until the end instead.
  auto bytes = read_all(fd->get(), MOUNT_TABLE_MAX_BYTES);
  if (!bytes) return bytes.error();
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::optional<FsStats> statfs_point(const std::string& point) {
  // A NUL would silently measure a different path.
  if (point.find('\0') != std::string::npos) return std::nullopt;
  struct statfs s;
  // Any nonzero return, after EINTR retries, counts as unmeasurable.
  if (retry_eintr([&] { return statfs(point.c_str(), &s); }) != 0) return std::nullopt;
  return FsStats{.blocks = uint64_t(s.f_blocks),
                 .bfree = uint64_t(s.f_bfree),
                 .bavail = uint64_t(s.f_bavail),
                 .bsize = uint64_t(s.f_bsize),
                 .frsize = uint64_t(s.f_frsize)};
}

std::string unescape_mount_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); i++) {
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
        is_octal(field[i + 2]) && is_octal(field[i + 3])) {
      // Three octal digits: \040 gives 32, a space. \400 and above exceed a byte, so that
      // backslash is kept as a plain character.
      int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (v <= 255) {
        out.push_back(char(v));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<Mount> parse_mountinfo(std::string_view text, const StatFs& stat) {
  std::vector<Mount> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find('\n', i);
    // A last line without a newline still counts; i = end + 1 then passes the end and stops the
    // loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(i, end - i);
    if (!line.empty()) {
      if (std::optional<Mount> m = parse_line(line, stat)) out.push_back(std::move(*m));
    }
    i = end + 1;
  }
  return out;
}

Result<std::vector<Mount>> list_mounts(const std::string& table) {
  Result<std::string> text = read_whole(table);
  if (!text) return text.error();
  return parse_mountinfo(*text, statfs_point);
}

Result<std::vector<Mount>> list_mounts() { return list_mounts(MOUNT_TABLE_PATH); }

}  // namespace tallmap
