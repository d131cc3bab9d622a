// The floor a scan is measured against: a bare walk of a tree by N threads
// that opens each folder relative to its parent, lists it and takes the
// status of every entry, keeping nothing but two counters: no records,
// names, hard-link map or large files.
// usage: walk_main PATH [THREADS]   (THREADS defaults to 2)
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/sys/allocated.h"
#include "core/sys/dir.h"

namespace {

// A folder to list: its parent's descriptor (shared by its siblings) and
// its name with the NUL, or no parent and the root's path.
struct Item {
  std::shared_ptr<tallmap::Fd> parent;  // null for the root
  std::string name_z;                   // the name with its NUL, or the root path
};

struct Work {
  std::mutex mu;                     // guards queue and busy
  std::condition_variable cv;        // wakes idle threads
  std::deque<Item> queue;            // folders still to list
  int busy = 0;                      // threads listing a folder now
  std::atomic<uint64_t> folders{0};  // folders listed
  std::atomic<uint64_t> bytes{0};    // allocated bytes met
};

void list_one(Work& w, const Item& item) {
  auto fd = item.parent ? tallmap::open_child(item.parent->get(), item.name_z)
                        : tallmap::open_root(item.name_z);
  if (!fd.ok()) return;
  w.folders++;
  auto self = std::make_shared<tallmap::Fd>(std::move(*fd));
  tallmap::DirStream stream(self->get());
  tallmap::DirStream::Entry e;
  struct stat st;
  std::vector<Item> subdirs;
  while (stream.next(e)) {
    if (tallmap::is_dot_or_dotdot(e.name_z)) continue;
    // name_z ends with the name's NUL, so its data is a C string.
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage)
    if (tallmap::stat_entry(self->get(), e.name_z.data(), st) != 0) continue;
    w.bytes += tallmap::allocated_bytes(st);
    if (S_ISDIR(st.st_mode)) subdirs.push_back({self, std::string(e.name_z)});
  }
  std::lock_guard lock(w.mu);
  for (auto& s : subdirs) w.queue.push_back(std::move(s));
  w.cv.notify_all();
}

void worker(Work& w) {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(w.mu);
      w.cv.wait(lock, [&] { return !w.queue.empty() || w.busy == 0; });
      if (w.queue.empty()) return;
      item = std::move(w.queue.back());
      w.queue.pop_back();
      ++w.busy;
    }
    list_one(w, item);
    item = {};
    std::lock_guard lock(w.mu);
    if (--w.busy == 0 && w.queue.empty()) w.cv.notify_all();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: walk_main PATH [THREADS]\n");
    return 2;
  }
  int threads = argc > 2 ? std::atoi(argv[2]) : 2;
  Work w;
  w.queue.push_back({nullptr, argv[1]});
  std::vector<std::thread> pool;
  pool.reserve(size_t(std::max(threads, 0)));
  for (int i = 0; i < threads; ++i) pool.emplace_back([&w] { worker(w); });
  for (auto& t : pool) t.join();
  std::printf("%llu folders, %llu bytes\n", (unsigned long long)w.folders.load(),
              (unsigned long long)w.bytes.load());
  return 0;
}
