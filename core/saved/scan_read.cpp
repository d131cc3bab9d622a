// Reading a saved scan from a file in two steps, frame then body, with
// positioned reads only: the file offset is never relied on, and nothing of
// the file is mapped, so whatever happens to the file meanwhile the reader
// sees bytes or a short count, never a fault.

#include "core/saved/scan_read.h"

#include <array>
#include <cerrno>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/sys/fd.h"

namespace tallmap {

namespace {

std::mutex hook_mu;
std::function<void(int)> body_hook;  // see set_scan_body_hook; guarded by hook_mu

std::function<void(int)> current_hook() {
  std::lock_guard lock(hook_mu);
  return body_hook;
}

// Reads all of `buf` from `at`: the read error, or NOT_A_SCAN when the file
// ends first (it shrank since its size was taken).
Result<void> read_exactly(int fd, std::span<uint8_t> buf, uint64_t at) {
  Result<size_t> got = read_up_to_at(fd, buf, at);
  if (!got) return got.error();
  if (*got < buf.size()) return Error::invalid_data(NOT_A_SCAN);
  return {};
}

}  // namespace

void set_scan_body_hook(std::function<void(int fd)> hook) {
  std::lock_guard lock(hook_mu);
  body_hook = std::move(hook);
}

Result<std::optional<SavedScan>> read_scan(int fd, const struct stat& st, std::string typed) {
  using Found = std::optional<SavedScan>;
  if (st.st_size < 0) return Found();
  const uint64_t size = uint64_t(st.st_size);
  // Sizes no frame can accept are refused without reading at all.
  if (size < SCAN_HEAD_SIZE + SCAN_TAIL_SIZE || size > SCAN_IMAGE_MAX) return Found();
  std::array<uint8_t, SCAN_HEAD_SIZE> head;
  std::array<uint8_t, SCAN_TAIL_SIZE> tail;
  if (Result<void> r = read_exactly(fd, head, 0); !r) return r.error();
  if (Result<void> r = read_exactly(fd, tail, size - SCAN_TAIL_SIZE); !r) return r.error();
  if (!scan_frame_fits(head, tail, size)) return Found();

  if (auto hook = current_hook()) hook(fd);
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(size_t(size));
  } catch (const std::bad_alloc&) {
    return Error::from_errno(ENOMEM);
  } catch (const std::length_error&) {
    return Error::from_errno(ENOMEM);
  }
  if (Result<void> r = read_exactly(fd, bytes, 0); !r) return r.error();
  return SavedScan::from_buffer(std::move(bytes), std::move(typed), st.st_mtim);
}

}  // namespace tallmap
