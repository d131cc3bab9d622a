// Probe layer: every look at the disk a reader of trees makes at the
// moment it asks (a folder's label, its files, an entry's size), behind one
// small interface, so that a program that must not wait for the disk on a
// given thread can hand the calls to another one, and a test can count or
// fake them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/probe/files.h"
#include "core/sys/result.h"
#include "core/tree/labels.h"
#include "core/tree/tree.h"

namespace tallmap {

class Probe {
 public:
  virtual ~Probe() = default;
  // The label of living folder `id` (see the label rules).
  virtual std::optional<Label> label(const Tree& tree, FolderId id) = 0;
  // The files of living folder `id` (see files()).
  virtual Result<std::vector<SizedName>> files(const Tree& tree, FolderId id) = 0;
  // The allocated bytes of `path` itself; nothing when it is gone.
  virtual std::optional<uint64_t> entry_size(const std::string& path) = 0;
};

// The disk itself. It keeps nothing, so every caller and thread may share it.
std::shared_ptr<Probe> disk_probe();

}  // namespace tallmap
