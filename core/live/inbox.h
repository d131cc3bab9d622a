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
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include "core/live/live.h"

namespace tallmap {

// One list from two change lists, each sorted by path with each path
// once: sorted by path, each path once, the bytes of a path in both summed.
std::vector<Change> merge_changes(std::vector<Change> older, std::vector<Change> newer);

namespace inbox_detail {
inline const Event* event_of(const LiveMessage& m) { return std::get_if<Event>(&m); }
template <class T>
bool holds(const LiveMessage& m) {
  const Event* e = event_of(m);
  return e && std::holds_alternative<T>(*e);
}
// Changed and Missed report on the same following; anything else (a
// snapshot, Ready, an error) begins or ends one.
inline bool same_following(const LiveMessage& m) { return holds<Changed>(m) || holds<Missed>(m); }
}  // namespace inbox_detail

// Appends `item` to `unread`, folding it into what is there as described
// above; `message_of(item)` gives an item's message, so that an owner can
// keep more beside each message (when it arrived, say): the newer item's
// extras win. A backward look over the unread tail, which the folding
// itself keeps short.
template <class Item, class MessageOf>
void queue_collapsed(std::deque<Item>& unread, Item item, MessageOf message_of) {
  using namespace inbox_detail;
  LiveMessage& m = message_of(item);
  if (holds<Scanning>(m)) {
    if (!unread.empty() && holds<Scanning>(message_of(unread.back())))
      unread.back() = std::move(item);
    else
      unread.push_back(std::move(item));
    return;
  }
  if (!same_following(m)) {
    unread.push_back(std::move(item));
    return;
  }
  Event& ev = std::get<Event>(m);
  for (auto it = unread.rbegin(); it != unread.rend() && same_following(message_of(*it)); ++it) {
    Event& old = std::get<Event>(message_of(*it));
    if (auto* c = std::get_if<Changed>(&ev)) {
      auto* before = std::get_if<Changed>(&old);
      if (!before) continue;
      // The merged event goes last, after any Missed that came between:
      // its tree is the newest.
      c->changes = merge_changes(std::move(before->changes), std::move(c->changes));
      unread.erase(std::next(it).base());
      break;
    }
    auto& missed = std::get<Missed>(ev);
    auto* same = std::get_if<Missed>(&old);
    if (same && same->reason == missed.reason && same->path == missed.path) return;
  }
  unread.push_back(std::move(item));
}

// The same for a queue of bare messages.
inline void queue_collapsed(std::deque<LiveMessage>& unread, LiveMessage m) {
  queue_collapsed(unread, std::move(m), [](LiveMessage& x) -> LiveMessage& { return x; });
}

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
