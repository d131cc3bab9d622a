// The probe that asks the disk.
#include "core/probe/probe.h"

#include "core/probe/markers.h"

namespace tallmap {
namespace {

// Forwards each call to the tallmap free function of the same name, which reads the disk at the
// moment of the call; it holds no state.
class DiskProbe final : public Probe {
 public:
  std::optional<Label> label(const Tree& tree, FolderId id) override {
    return tallmap::label(tree, id);
  }
  Result<std::vector<SizedName>> files(const Tree& tree, FolderId id) override {
    return tallmap::files(tree, id);
  }
  std::optional<uint64_t> entry_size(const std::string& path) override {
    return tallmap::entry_size(path);
  }
};

}  // namespace

std::shared_ptr<Probe> disk_probe() {
  // Built once on the first call; every caller then shares this one instance.
  static const std::shared_ptr<Probe> disk = std::make_shared<DiskProbe>();
  return disk;
}

}  // namespace tallmap
