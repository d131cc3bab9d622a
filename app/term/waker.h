// Terminal layer: waking the input loop from another thread. The UI thread
// sleeps on the terminal's event channel for up to a second; what another
// thread finished for the user (a folder's files listed off the UI thread,
// news from a scan) should be drawn now, not at the next tick, so that
// thread puts a WakeEvent into that channel. The channel belongs to the
// terminal, which may be gone before that thread: the waker is attached
// once the terminal is open and detached before it closes, under one lock,
// so a wake never reaches a channel that no longer exists.
#pragma once

#include <mutex>

#include "app/term/channel.h"
#include "app/term/event.h"

namespace tallmap::term {

class Waker {
 public:
  // Wakes go to `to` from now on; null drops them.
  void attach(Channel<Event>* to) {
    std::lock_guard lock(mu_);
    to_ = to;
  }
  // Ends the current wait on the attached channel, if there is one.
  void wake() {
    std::lock_guard lock(mu_);
    if (to_) to_->send(WakeEvent{});
  }

 private:
  std::mutex mu_;                 // guards to_ against a detach during a wake
  Channel<Event>* to_ = nullptr;  // where wakes go; null: nowhere
};

}  // namespace tallmap::term
