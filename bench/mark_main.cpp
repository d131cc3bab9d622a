// Measures following everything through one filesystem mark (run as root):
//  (a) on a tree with more folders than the watch limit: whether the live
//      scan follows all, and from a file created in a random deep folder
//      to the Changed that reports it (interval 0.1 s, median and maximum
//      over 50 files);
//  (b) the first scan to Ready through the mark and with a watch per
//      folder, one run each, on a tree small enough for both;
//  (c) the handle cache's bytes per folder after a scan of the large tree;
//  (d) a writer appending to a file outside the root, on the same
//      filesystem, at full speed: the live scan's CPU time over a fixed
//      period with and without it, and the cost of each record read.
// Build: ninja -C BUILD_DIR mark_main
// Usage: mark_main [TREE [SMALL_TREE [PARTS]]]: TREE defaults to
// /tmp/tallmap-bench-tree, SMALL_TREE to TREE/data1; PARTS picks the
// measurements by letter (default "abcd"). The writer's file goes in
// /tmp/tallmap-bench-writer.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/live/live.h"
#include "core/live/mark.h"
#include "core/scan/scan.h"

namespace fs = std::filesystem;
using namespace tallmap;

namespace {

constexpr auto INTERVAL = std::chrono::milliseconds(100);

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// What a live scan reported, for waiting on.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Tree> ready;
  std::vector<std::string> changed;  // paths of every change so far

  LiveSink sink() {
    return [this](LiveMessage m) {
      std::lock_guard lock(mu);
      if (auto* e = std::get_if<Event>(&m)) {
        if (auto* r = std::get_if<Ready>(e)) ready = r->tree;
        if (auto* c = std::get_if<Changed>(e))
          for (auto& ch : c->changes) changed.push_back(ch.path);
      }
      cv.notify_all();
    };
  }
  std::shared_ptr<Tree> wait_ready() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready != nullptr; });
    return ready;
  }
  bool wait_change(const std::string& path, std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] {
      return std::find(changed.begin(), changed.end(), path) != changed.end();
    });
  }
};

LiveOptions live_options(const std::string& root, bool mark) {
  LiveOptions o;
  o.root = root;
  o.interval = INTERVAL;
  if (!mark) o.fanotify_system = nullptr;
  return o;
}

// (a)
void latency(const std::string& tree) {
  Seen seen;
  auto start = Clock::now();
  auto h = LiveHandle::start(live_options(tree, true), seen.sink());
  std::shared_ptr<Tree> t = seen.wait_ready();
  std::printf("(a) %s: %u folders, Ready in %.1f s, follows_all %s\n", tree.c_str(),
              t->folder_count(), ms_since(start) / 1000, h->follows_all() ? "true" : "false");
  // Deep folders: those at the greatest depths, a tenth of all.
  std::vector<std::pair<int, FolderId>> by_depth;
  for (FolderId id = 1; id < t->folder_count(); ++id) {
    if (t->folder(id).flags & (DENIED | OTHER_DEVICE | GONE)) continue;
    int depth = 0;
    for (FolderId p = id; p != 0; p = t->folder(p).parent) ++depth;
    by_depth.emplace_back(depth, id);
  }
  std::sort(by_depth.rbegin(), by_depth.rend());
  by_depth.resize(std::max<size_t>(50, by_depth.size() / 10));
  std::mt19937 rng(4242);
  std::vector<double> ms;
  int lost = 0;
  for (int i = 0; i < 50; ++i) {
    FolderId id = by_depth[rng() % by_depth.size()].second;
    std::string folder = t->path_bytes(id);
    std::string file = folder + "/tallmap-mark-bench-" + std::to_string(i);
    auto t0 = Clock::now();
    std::ofstream(file) << std::string(5000, 'x');
    if (seen.wait_change(folder, std::chrono::seconds(10)))
      ms.push_back(ms_since(t0));
    else
      ++lost;
    fs::remove(file);
  }
  std::sort(ms.begin(), ms.end());
  double interval_ms = std::chrono::duration<double, std::milli>(INTERVAL).count();
  if (!ms.empty())
    std::printf(
        "(a) created file -> Changed over %zu files: median %.0f ms, max %.0f ms "
        "(%.2f and %.2f intervals); %d not seen within 10 s\n",
        ms.size(), ms[ms.size() / 2], ms.back(), ms[ms.size() / 2] / interval_ms,
        ms.back() / interval_ms, lost);
  h->stop();
}

// (b)
void first_scan(const std::string& tree) {
  for (bool mark : {true, false}) {
    Seen seen;
    auto start = Clock::now();
    auto h = LiveHandle::start(live_options(tree, mark), seen.sink());
    std::shared_ptr<Tree> t = seen.wait_ready();
    std::printf("(b) %s, %u folders: Ready in %.2f s %s (follows_all %s)\n", tree.c_str(),
                t->folder_count(), ms_since(start) / 1000,
                mark ? "through the mark" : "with a watch per folder",
                h->follows_all() ? "true" : "false");
    h->stop();
  }
}

// (c)
void memory(const std::string& tree) {
  int error = 0;
  auto mark = FsMark::open(tree, real_fanotify_system(), error);
  if (!mark) {
    std::printf("(c) no mark: error %d\n", error);
    return;
  }
  ScanOptions o;
  o.on_open = &mark->hook();
  auto r = scan_once(tree, o);
  if (!r.ok()) return;
  mark->settle();
  uint32_t n = (*r)->folder_count();
  std::printf(
      "(c) %u folders, %zu bound: handle cache %zu bytes, %.1f bytes per folder "
      "(folder records: %zu bytes, 24 per folder)\n",
      n, mark->cached_folders(), mark->cache_bytes(), double(mark->cache_bytes()) / double(n),
      size_t(n) * sizeof(Folder));
}

// Appends to a file at full speed until killed.
pid_t start_writer(const std::string& dir) {
  fs::create_directories(dir);
  pid_t pid = fork();
  if (pid == 0) {
    FILE* f = std::fopen((dir + "/busy.log").c_str(), "w");
    if (!f) _exit(1);
    for (;;) {
      std::fputs("a line of a busy log, written at full speed\n", f);
      std::fflush(f);
    }
  }
  return pid;
}

void stop_writer(pid_t pid, const std::string& dir) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  fs::remove_all(dir);
}

// (d)
void outside_writer(const std::string& tree) {
  const std::string dir = "/tmp/tallmap-bench-writer";
  const double period = 10;
  Seen seen;
  auto h = LiveHandle::start(live_options(tree, true), seen.sink());
  seen.wait_ready();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (bool writer : {false, true}) {
    pid_t pid = writer ? start_writer(dir) : 0;
    double c0 = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(period));
    double used = cpu_seconds() - c0;
    if (writer) stop_writer(pid, dir);
    std::printf("(d) live scan CPU over %.0f s %s: %.3f s = %.2f %% of one core\n", period,
                writer ? "with the writer" : "without a writer", used, 100 * used / period);
  }
  h->stop();

  // The cost of each record, draining as a live scan does at its interval.
  int error = 0;
  auto mark = FsMark::open(tree, real_fanotify_system(), error);
  if (!mark) return;
  ScanOptions o;
  o.on_open = &mark->hook();
  auto r = scan_once(tree, o);
  if (!r.ok()) return;
  mark->settle();
  std::unordered_set<FolderId> dirty;
  mark->drain(**r, dirty);
  pid_t pid = start_writer(dir);
  double cpu = 0;
  auto until = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < until) {
    std::this_thread::sleep_for(INTERVAL);
    double c0 = thread_cpu_seconds();
    mark->drain(**r, dirty);
    cpu += thread_cpu_seconds() - c0;
  }
  stop_writer(pid, dir);
  const MarkStats& s = mark->stats();
  std::printf(
      "(d) draining for 5 s beside the writer: %llu records in %llu reads, %llu dropped "
      "as outside (%.1f %%), %llu looked up through the system (%zu distinct outside "
      "folders remembered); %.0f ns of CPU per record, %.3f s in all; %zu folders dirty\n",
      (unsigned long long)s.records, (unsigned long long)s.reads, (unsigned long long)s.outside,
      s.records ? 100.0 * double(s.outside) / double(s.records) : 0.0,
      (unsigned long long)s.resolved, mark->outside_handles(),
      s.records ? cpu * 1e9 / double(s.records) : 0.0, cpu, dirty.size());

  // The drop itself: a look-up of a remembered outside handle in a table
  // holding the whole tree.
  HandleCache cache;
  FileHandle fh;
  fh.type = 1;
  fh.size = 8;
  for (uint32_t i = 0; i < (*r)->folder_count(); ++i) {
    std::memcpy(fh.bytes, &i, 4);
    cache.bind(fh, i);
  }
  uint32_t outside = 0xFFFFFFF0u;
  std::memcpy(fh.bytes, &outside, 4);
  cache.bind_outside(fh);
  const int rounds = 10'000'000;
  size_t hits = 0;
  double c0 = thread_cpu_seconds();
  for (int i = 0; i < rounds; ++i) hits += cache.find(fh).kind == HandleCache::Kind::Outside;
  double each = (thread_cpu_seconds() - c0) * 1e9 / rounds;
  std::printf("(d) a remembered outside handle among %u folders: %.0f ns per look-up (%zu)\n",
              (*r)->folder_count(), each, hits);
}

}  // namespace

int main(int argc, char** argv) {
  std::string tree = argc > 1 ? argv[1] : "/tmp/tallmap-bench-tree";
  std::string small = argc > 2 ? argv[2] : tree + "/data1";
  std::string parts = argc > 3 ? argv[3] : "abcd";
  if (parts.find('a') != std::string::npos) latency(tree);
  if (parts.find('b') != std::string::npos) first_scan(small);
  if (parts.find('c') != std::string::npos) memory(tree);
  if (parts.find('d') != std::string::npos) outside_writer(small);
  return 0;
}
