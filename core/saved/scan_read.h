// Saved-scan layer: reading a saved scan from an open file. The frame
// comes first: the 8-byte header and the last 52 bytes (the root record and
// the checksum) are read alone and checked against the file's size, so a
// file that cannot be a scan of this version is refused after 60 bytes,
// however large it is. Only then is the body read, exactly as many bytes
// as the frame accounts for, into memory: never mapped, so a file cut
// short meanwhile reads short and becomes an error instead of a fault.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>

#include "core/saved/scan_file.h"
#include "core/sys/result.h"

namespace tallmap {

// The text of every refusal of a file's bytes, and of a file that changed
// size while it was read.
inline constexpr const char* NOT_A_SCAN = "not a scan saved by this version of tallmap";

// The saved scan in `fd`, a regular file whose status is `st`; its root is
// shown as `typed` (empty: the stored path) and its age is the status's
// modification time. Nothing when the bytes are refused. An InvalidData
// error NOT_A_SCAN when the file holds fewer bytes than `st` said by the
// time they are read; the Os error of a failed read; ENOMEM when the
// buffer cannot be had. Reads at most SCAN_HEAD_SIZE + SCAN_TAIL_SIZE
// bytes of a file whose frame is refused.
Result<std::optional<SavedScan>> read_scan(int fd, const struct stat& st, std::string typed);

// When set, called with the file's descriptor after a frame was accepted
// and before the body is read, on the reading thread: whatever it does to
// the file then is what the body's read must survive. Empty clears it. Set
// it only while no read is under way.
void set_scan_body_hook(std::function<void(int fd)> hook);

}  // namespace tallmap
