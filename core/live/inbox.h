// Live layer: what an owner holds of a live scan's messages it has not read
// yet. Every `Changed` carries a whole tree, so a reader that falls behind
// a busy disk would hold one tree per relist. Unread messages therefore
// fold together as they arrive: a newer snapshot replaces an unread one, a
// newer `Changed` absorbs an unread one (the latest tree, the two change
// lists summed per path), and a `Missed` that repeats an unread one adds
// nothing. An unread queue then holds about one tree whatever the rate of
// change. Folding never crosses a `Ready`, a snapshot or an error: what a
// reader learns before and after a full scan stays apart.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "core/live/live.h"

namespace tallmap {

// One list from two change lists, each sorted by path with each path
// once: sorted by path, each path once, the bytes of a path in both summed.
std::vector<Change> merge_changes(std::vector<Change> older, std::vector<Change> newer);

// Appends `m` to `unread`, folding it into what is there as described above.
void queue_collapsed(std::deque<LiveMessage>& unread, LiveMessage m);

// A locked queue of unread messages, filled on the live scan's thread and
// emptied on the owner's.
class LiveInbox {
 public:
  void push(LiveMessage m) {
    std::lock_guard lock(mu_);
    queue_collapsed(unread_, std::move(m));
  }
  // The oldest unread message, if any.
  std::optional<LiveMessage> take() {
    std::lock_guard lock(mu_);
    if (unread_.empty()) return std::nullopt;
    LiveMessage m = std::move(unread_.front());
    unread_.pop_front();
    return m;
  }

 private:
  std::mutex mu_;                   // guards unread_
  std::deque<LiveMessage> unread_;  // in delivery order, folded
};

}  // namespace tallmap
