// The floor a scan is measured against: a bare walk of a tree by N threads
// that opens, lists and takes the status of every entry and keeps nothing
// but two counters. No records, names, hard-link map or large files.
// usage: walk_main PATH [THREADS]   (THREADS defaults to 2)
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/sys/dir.h"

namespace {

struct Work {
  std::mutex mu;                 // guards queue and busy
  std::condition_variable cv;    // wakes idle threads
  std::deque<std::string> queue;  // folders still to list, by path
  int busy = 0;                  // threads listing a folder now
  std::atomic<uint64_t> folders{0};  // folders listed
  std::atomic<uint64_t> bytes{0};    // allocated bytes met
};

void list_one(Work& w, const std::string& path) {
  auto fd = tallmap::open_root(path);
  if (!fd.ok()) return;
  w.folders++;
  tallmap::DirStream stream(fd->get());
  tallmap::DirStream::Entry e;
  struct stat st;
  std::vector<std::string> subdirs;
  while (stream.next(e)) {
    if (tallmap::is_dot_or_dotdot(e.name_z)) continue;
    if (tallmap::stat_entry(fd->get(), e.name_z.data(), st) != 0) continue;
    w.bytes += uint64_t(st.st_blocks) * 512;
    if (S_ISDIR(st.st_mode)) subdirs.push_back(path + "/" + e.name_z.data());
  }
  std::lock_guard lock(w.mu);
  for (auto& s : subdirs) w.queue.push_back(std::move(s));
  w.cv.notify_all();
}

void worker(Work& w) {
  for (;;) {
    std::string path;
    {
      std::unique_lock lock(w.mu);
      w.cv.wait(lock, [&] { return !w.queue.empty() || w.busy == 0; });
      if (w.queue.empty()) return;
      path = std::move(w.queue.back());
      w.queue.pop_back();
      ++w.busy;
    }
    list_one(w, path);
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
  w.queue.push_back(argv[1]);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&w] { worker(w); });
  for (auto& t : pool) t.join();
  std::printf("%llu folders, %llu bytes\n", (unsigned long long)w.folders.load(),
              (unsigned long long)w.bytes.load());
  return 0;
}
