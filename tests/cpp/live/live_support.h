// What the live scan's end-to-end tests share: an inbox of everything the
// sink was given, waits with generous deadlines, the check that the live
// tree caught up with the disk, a log that keeps its records, and random
// churn of every kind.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/live/live.h"
#include "core/sys/log.h"
#include "live/tree_compare.h"
#include "support.h"

namespace tallmap {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr auto PATIENCE = 60s;

// Everything the sink was given, in order.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<LiveMessage> msgs;

  LiveSink sink() {
    return [this](LiveMessage m) {
      {
        std::lock_guard lock(mu);
        msgs.push_back(std::move(m));
      }
      cv.notify_all();
    };
  }
  // Waits until `pred(msgs)` holds; false at the deadline.
  template <class P>
  bool wait(P pred, std::chrono::seconds limit = PATIENCE) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return pred(msgs); });
  }
  size_t size() {
    std::lock_guard lock(mu);
    return msgs.size();
  }
  std::vector<LiveMessage> copy() {
    std::lock_guard lock(mu);
    return msgs;
  }
};

// Waits until `pred()` holds, for state that changes without a message.
template <class P>
inline bool eventually(P pred) {
  auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

template <class T>
inline const T* event_as(const LiveMessage& m) {
  const Event* e = std::get_if<Event>(&m);
  return e ? std::get_if<T>(e) : nullptr;
}
template <class T>
inline size_t count_of(const std::vector<LiveMessage>& ms) {
  return size_t(
      std::count_if(ms.begin(), ms.end(), [](auto& m) { return event_as<T>(m) != nullptr; }));
}
// The tree of the last Ready or Changed at or after `from`.
inline std::shared_ptr<Tree> latest(const std::vector<LiveMessage>& ms, size_t from = 0) {
  for (size_t i = ms.size(); i-- > from;) {
    if (auto* r = event_as<Ready>(ms[i])) return r->tree;
    if (auto* c = event_as<Changed>(ms[i])) return c->tree;
  }
  return nullptr;
}
inline size_t index_of_ready(const std::vector<LiveMessage>& ms) {
  for (size_t i = 0; i < ms.size(); ++i)
    if (event_as<Ready>(ms[i])) return i;
  return ms.size();
}
inline bool has_ready(const std::vector<LiveMessage>& ms) { return index_of_ready(ms) < ms.size(); }

inline LiveOptions options(const std::string& root, bool shown_only = false) {
  LiveOptions o;
  o.root = root;
  o.interval = 20ms;
  o.threads = 2;
  o.shown_only = shown_only;
  return o;
}

// Waits until the live tree shows what a fresh scan of the disk shows;
// `nudge` runs every second meanwhile (FollowShown: follow and relist).
inline ::testing::AssertionResult caught_up(Inbox& in, const std::string& root,
                                            const std::function<void()>& nudge = {}) {
  auto want = fresh_summary(root);
  auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  std::map<std::string, std::string> got;
  while (std::chrono::steady_clock::now() < deadline) {
    if (nudge) nudge();
    in.wait(
        [&](auto& ms) {
          auto t = latest(ms);
          return t && (got = summary(*t)) == want;
        },
        1s);
    if (got == want) return ::testing::AssertionSuccess();
  }
  std::string diff;
  for (auto& [p, v] : want)
    if (got[p] != v)
      diff.append(p).append(" want ").append(v).append(" got ").append(got[p]) += '\n';
  for (auto& [p, v] : got)
    if (!want.count(p)) diff.append(p).append(" not on disk, got ").append(v) += '\n';
  return ::testing::AssertionFailure() << "live tree never matched the disk:\n" << diff;
}

// Refs to every living folder of `t`, of any tree.
inline std::vector<FolderRef> all_refs(const Tree& t) {
  std::vector<FolderRef> refs;
  for (FolderId i = 0; i < t.folder_count(); ++i)
    if (!(t.folder(i).flags & GONE)) refs.push_back({i, 0});
  return refs;
}

// Keeps every log record of the process; only installed in a child.
struct Captured final : LogSink {
  std::mutex mu;
  std::vector<std::string> lines;
  void write(LogLevel level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mu);
    lines.push_back(std::string(level_name(level)) + " " + std::string(target) + " " +
                    std::string(message));
  }
  bool has(std::string_view needle) {
    std::lock_guard lock(mu);
    return std::any_of(lines.begin(), lines.end(),
                       [&](auto& l) { return l.find(needle) != l.npos; });
  }
};

inline void tree_of(const TempDir& d, int folders) {
  for (int i = 0; i < folders; ++i) {
    std::string name = "d" + std::to_string(i / 10) + "/e" + std::to_string(i);
    d.dir(name);
    d.file(name + "/f", 3000);
  }
}

// Random changes of every kind, some touching what the same round made.
struct Churn {
  TempDir& d;
  std::mt19937 rng;
  int serial = 0;

  std::vector<std::string> folders() {
    std::vector<std::string> out{""};
    for (auto it = fs::recursive_directory_iterator(d.path);
         it != fs::recursive_directory_iterator(); ++it)
      if (it->is_directory() && !it->is_symlink())
        out.push_back(fs::relative(it->path(), d.path).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(d.path);
         it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file() && !it->is_symlink())
        out.push_back(fs::relative(it->path(), d.path).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  template <class V>
  const std::string& pick(const V& v) {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
  }
  std::string in(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
  }
  std::string fresh(const char* stem) { return stem + std::to_string(serial++); }

  void step() {
    auto dirs = folders();
    auto fls = files();
    std::vector<std::string> inner(dirs.begin() + 1, dirs.end());
    switch (std::uniform_int_distribution<int>(0, 11)(rng)) {
      case 0: d.file(in(pick(dirs), fresh("f")), 1 + rng() % 60000); break;
      case 1:
        if (!fls.empty()) fs::remove(d.at(pick(fls)));
        break;
      case 2:
        if (!fls.empty()) {
          auto f = pick(fls);
          fs::rename(d.at(f), d.at(in(fs::path(f).parent_path().string(), fresh("r"))));
        }
        break;
      case 3: {  // a folder, then at once something inside it
        std::string n = in(pick(dirs), fresh("n"));
        d.dir(n);
        d.file(n + "/x", 5000);
        if (rng() % 2) {
          d.dir(n + "/deeper");
          d.file(n + "/deeper/y", 7000);
        }
        break;
      }
      case 4:
        if (!inner.empty()) fs::remove_all(d.at(pick(inner)));
        break;
      case 5:
        if (!inner.empty()) {  // moved across folders, then written into
          std::string from = pick(inner), to = pick(dirs);
          if (to == from || to.rfind(from + "/", 0) == 0) break;
          std::string dest = in(to, fresh("m"));
          fs::rename(d.at(from), d.at(dest));
          d.file(dest + "/after", 6000);
        }
        break;
      case 6:
        if (!fls.empty()) {
          auto f = pick(fls);
          link(d.at(f).c_str(), d.at(in(fs::path(f).parent_path().string(), fresh("h"))).c_str());
        }
        break;
      case 7:
        if (!inner.empty()) {
          auto f = pick(inner);
          fs::remove_all(d.at(f));
          d.file(f, 4000);
        }
        break;
      case 8:
        if (!inner.empty()) {
          auto f = pick(inner);
          fs::remove_all(d.at(f));
          d.symlink(f, d.path);
        }
        break;
      case 9: {  // a file or link back into a folder
        for (auto& e : fs::directory_iterator(d.path))
          if (!e.is_directory() || e.is_symlink()) {
            if (e.path().filename().string().rfind('f', 0) == 0) continue;
            std::string rel = e.path().filename().string();
            fs::remove(e.path());
            d.dir(rel);
            d.file(rel + "/back", 3000);
            break;
          }
        break;
      }
      case 10:
        if (!inner.empty()) chmod(d.at(pick(inner)).c_str(), rng() % 2 ? 0700 : 0755);
        break;
      case 11:
        if (!fls.empty()) {
          auto f = pick(fls);
          d.file(in(fs::path(f).parent_path().string(), fresh("g")), 100000);
        }
        break;
      default: break;  // the draw is 0 to 11
    }
  }
};

}  // namespace tallmap
