// Times live following without the Python module:
//  (a) from a file being created to the Changed event that reports it
//      (FollowAll, interval 0.1 s, median of 50 creations in a scratch
//      folder);
//  (b) one relist pass of one folder of a large tree (the pass works on a
//      copy of the records, so the tree handed out never changes);
//  (c) the first scan of the large tree without watching, with a watch
//      added to each folder before it is listed, and with the watches
//      added by path after the scan;
//  (d) a recount of the large tree (every folder listed again, which is
//      what settles the count of files with links in several folders),
//      beside a first scan of it.
// Build: ninja -C BUILD_DIR live_main
// Usage: live_main [TREE [WATCHED_TREE [PARTS]]]: TREE defaults to
// /tmp/tallmap-bench-tree; (c) runs on WATCHED_TREE (default TREE), which
// should hold fewer folders than fs.inotify.max_user_watches allows; PARTS
// picks the measurements by letter (default "abcd").
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/live/live.h"
#include "core/live/relist.h"
#include "core/live/watch.h"
#include "core/scan/scan.h"
#include "core/tree/queries.h"

namespace fs = std::filesystem;
using namespace tallmap;
using Seconds = std::chrono::duration<double>;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void write_file(const std::string& path, size_t bytes) {
  std::ofstream(path) << std::string(bytes, 'x');
}

// (a)
void change_latency() {
  std::string root =
      (fs::temp_directory_path() / ("live-bench-" + std::to_string(getpid()))).string();
  fs::create_directories(root + "/a/b");
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::vector<std::string> changed;  // paths with a change, in arrival order
  LiveOptions o;
  o.root = root;
  o.interval = std::chrono::milliseconds(100);
  auto h = LiveHandle::start(o, [&](LiveMessage m) {
    std::lock_guard lock(mu);
    if (auto* e = std::get_if<Event>(&m)) {
      if (std::holds_alternative<Ready>(*e)) ready = true;
      if (auto* c = std::get_if<Changed>(e))
        for (auto& ch : c->changes) changed.push_back(ch.path);
    }
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready; });
  }
  std::vector<double> waits;
  std::string folder = root + "/a/b";
  std::mt19937 rng(7);
  for (int i = 0; i < 50; ++i) {
    // At a random phase of the tick, as a user's write would come.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 100000));
    size_t seen;
    {
      std::lock_guard lock(mu);
      seen = changed.size();
    }
    auto t0 = Clock::now();
    write_file(folder + "/f" + std::to_string(i), 8192);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] {
      return std::find(changed.begin() + long(seen), changed.end(), folder) != changed.end();
    });
    waits.push_back(ms_since(t0));
  }
  h->stop();
  fs::remove_all(root);
  std::printf(
      "(a) create -> Changed, FollowAll, interval 100 ms: median %.1f ms, min %.1f, max %.1f (50 "
      "files)\n",
      median(waits), *std::min_element(waits.begin(), waits.end()),
      *std::max_element(waits.begin(), waits.end()));
}

std::shared_ptr<Tree> scan(const std::string& tree, FolderOpenHook* hook, double& secs) {
  ScanOptions so;
  so.on_open = hook;
  auto t0 = Clock::now();
  auto r = scan_once(tree, so);
  secs = Seconds(Clock::now() - t0).count();
  if (!r.ok()) {
    std::fprintf(stderr, "live_main: %s\n", r.error().text.c_str());
    std::exit(1);
  }
  return *r;
}

// (b)
void relist_cost(const std::string& tree_path) {
  double secs = 0;
  auto tree = scan(tree_path, nullptr, secs);
  // A folder some levels down with a few entries.
  FolderId target = tree->folder_count() / 2;
  while (tree->folder(target).flags) --target;
  std::string dir = tree->path_bytes(target);
  auto pool = std::move(*Pool::create(4));
  std::vector<double> pass_ms, index_ms;
  for (int i = 0; i < 20; ++i) {
    std::string file = dir + "/live-bench-" + std::to_string(i);
    write_file(file, 4096);
    auto t0 = Clock::now();
    tree->index();  // what the pass reads first; the previous pass reset it
    index_ms.push_back(ms_since(t0));
    RelistContext ctx{.pool = *pool,
                      .stop = nullptr,
                      .plan = plan_threads(4, core_count()),
                      .reclaimable = false,
                      .on_open = nullptr};
    auto t1 = Clock::now();
    RelistResult r = relist_pass(tree, RelistWork{.folders = {target}, .subtrees = {}}, ctx);
    pass_ms.push_back(ms_since(t1));
    if (!std::holds_alternative<RelistUpdated>(r)) std::fprintf(stderr, "relist failed\n");
    fs::remove(file);
  }
  std::printf("(b) %u folders; relist of %s:\n", tree->folder_count(), dir.c_str());
  std::printf("    pass with its copy (index already derived): median %.3f ms\n", median(pass_ms));
  std::printf("    deriving the index the pass reads: median %.2f ms\n", median(index_ms));
}

// (d)
void recount_cost(const std::string& tree_path) {
  double scan_secs = 0;
  auto tree = scan(tree_path, nullptr, scan_secs);
  auto pool = std::move(*Pool::create(4));
  RelistContext ctx{.pool = *pool,
                    .stop = nullptr,
                    .plan = plan_threads(std::nullopt, core_count()),
                    .reclaimable = false,
                    .on_open = nullptr};
  std::vector<double> secs;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    RelistResult r = relist_pass(tree, recount_work(*tree), ctx);
    secs.push_back(Seconds(Clock::now() - t0).count());
    if (!std::holds_alternative<RelistUpdated>(r)) std::fprintf(stderr, "recount failed\n");
  }
  std::printf("(d) recount of %u folders: median %.3f s (first scan of it: %.3f s)\n",
              tree->folder_count(), median(secs), scan_secs);
}

struct Hook final : FolderOpenHook {
  ScanWatches* w;
  int opened(int fd, bool) override { return w->add(fd); }
  void recorded(int token, FolderId id) override { w->bind(token, id); }
};

// (c)
void first_scan_cost(const std::string& tree_path) {
  double plain = 0, before = 0, scan_only = 0;
  for (int round = 0; round < 2; ++round) {  // the first round warms the cache
    scan(tree_path, nullptr, plain);
    uint32_t folders = 0;
    bool out = false, kept = false;
    {
      auto watches = ScanWatches::for_root(tree_path);
      Hook hook;
      hook.w = watches.get();
      auto tree = scan(tree_path, watches ? &hook : nullptr, before);
      folders = tree->folder_count();
      out = watches && watches->out_of_watches();
    }  // every watch dropped before the next way is timed
    auto tree2 = scan(tree_path, nullptr, scan_only);
    auto t1 = Clock::now();
    {
      auto w = ChangeWatcher::start_follow_all(*tree2);
      kept = w.follows_all();
    }
    double by_path = Seconds(Clock::now() - t1).count();
    if (round == 1)
      std::printf(
          "(c) first scan of %u folders: no watching %.3f s; watch before listing %.3f s "
          "(+%.3f s%s); scan %.3f s then watch by path %.3f s (FollowAll %s)\n",
          folders, plain, before, before - plain, out ? ", ran out of watches part way" : "",
          scan_only, by_path, kept ? "kept" : "degraded: out of watches");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string tree = argc > 1 ? argv[1] : "/tmp/tallmap-bench-tree";
  // The watch cost needs a tree within the per-user watch limit.
  std::string watched = argc > 2 ? argv[2] : tree;
  std::string parts = argc > 3 ? argv[3] : "abcd";
  auto wanted = [&](char p) { return parts.find(p) != std::string::npos; };
  if (wanted('a')) change_latency();
  if (wanted('b')) relist_cost(tree);
  if (wanted('d')) recount_cost(tree);
  if (wanted('c')) first_scan_cost(watched);
  return 0;
}
