// Folding unread live messages: a backward look over the unread tail, which
// the folding itself keeps short.
#include "core/live/inbox.h"

#include <iterator>

namespace tallmap {
namespace {

const Event* event_of(const LiveMessage& m) { return std::get_if<Event>(&m); }

template <class T>
bool holds(const LiveMessage& m) {
  const Event* e = event_of(m);
  return e && std::holds_alternative<T>(*e);
}

// Changed and Missed report on the same following; anything else (a
// snapshot, Ready, an error) begins or ends one.
bool same_following(const LiveMessage& m) { return holds<Changed>(m) || holds<Missed>(m); }

}  // namespace

std::vector<Change> merge_changes(std::vector<Change> older, std::vector<Change> newer) {
  std::vector<Change> out;
  out.reserve(older.size() + newer.size());
  auto a = older.begin(), b = newer.begin();
  while (a != older.end() || b != newer.end()) {
    if (b == newer.end() || (a != older.end() && a->path < b->path)) {
      out.push_back(std::move(*a++));
    } else if (a == older.end() || b->path < a->path) {
      out.push_back(std::move(*b++));
    } else {
      Change c = std::move(*a++);
      c.bytes += b++->bytes;
      out.push_back(std::move(c));
    }
  }
  return out;
}

void queue_collapsed(std::deque<LiveMessage>& unread, LiveMessage m) {
  if (holds<Scanning>(m)) {
    if (!unread.empty() && holds<Scanning>(unread.back()))
      unread.back() = std::move(m);
    else
      unread.push_back(std::move(m));
    return;
  }
  if (!same_following(m)) {
    unread.push_back(std::move(m));
    return;
  }
  Event& ev = std::get<Event>(m);
  for (auto it = unread.rbegin(); it != unread.rend() && same_following(*it); ++it) {
    Event& old = std::get<Event>(*it);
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
  unread.push_back(std::move(m));
}

}  // namespace tallmap
