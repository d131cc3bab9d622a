// Binding layer: the queue between a live scan's sink and a Python `Live`.
//
// A live scan calls its sink on its own thread. The sink never needs the
// interpreter lock to queue a message: it appends to a locked double-ended
// queue and bumps a wake-up counter, on which a synchronous reader sleeps.
// Async iteration adds a waker: once an `async for` began, the sink asks
// the event loop (through `call_soon_threadsafe`) to run the mover, which
// converts the next queued message on the loop's thread and puts it into
// an empty `asyncio.Queue`; waiting and cancelling are then asyncio's own.
//
// The stream always ends: the sink recognises the live scan's last
// message (an error that arrives with `ended` already set) and marks the
// queue finished with it, so neither a sleeping `for` loop nor an awaited
// `get()` waits for a message that can no longer come.
#pragma once

#include <Python.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/live/live.h"

namespace tallmap::py {

// One message of the live scan and when the sink received it, which is
// when its tree was made.
struct Queued {
  LiveMessage message;  // what the live scan said
  int64_t at_ns = 0;    // Unix time in nanoseconds
};

// What a Live shares with its live scan's sink and its mover.
struct LiveState {
  const std::string root;  // the path as scanned, for the errors raised

  // ---- the message queue: everything here is guarded by `mu`
  std::mutex mu;
  std::condition_variable cv;          // wakes sync waiters, and a sink waiting for `started`
  std::deque<Queued> messages;         // delivered, not yet taken
  uint64_t wakes = 0;                  // bumped by every message and by close
  bool closed = false;                 // close() ran
  bool final_queued = false;           // the live scan's last message was queued
  bool started = false;                // `shared` is set
  std::thread::id starter;             // the thread inside LiveHandle::start until `started`
  std::shared_ptr<LiveShared> shared;  // the live scan's flags, once started

  // ---- the waker slot: guarded by `waker_mu`, touched with the interpreter lock held
  std::mutex waker_mu;
  PyObject* loop = nullptr;             // the loop the mover runs on (owned)
  PyObject* mover = nullptr;            // moves messages into `aqueue` (owned)
  std::atomic<bool> async_used{false};  // the sink must wake the loop

  // ---- touched only with the interpreter lock held
  PyObject* aqueue = nullptr;  // the asyncio.Queue, once the first __anext__ ran (owned)
  bool end_put = false;        // the end marker went into `aqueue`

  explicit LiveState(std::string r) : root(std::move(r)) {}
};

// Nothing more will be queued and whoever reads the queue empty has read
// everything. Call with `mu` held: `pending` is read before the queue is.
bool finished_locked(const LiveState& s);

// The live scan's sink: queues `m`, on the live scan's thread, without the
// interpreter lock.
void sink(LiveState& s, LiveMessage m);

// Marks the queue closed and wakes whoever waits on it.
void mark_closed(LiveState& s);

// New reference to the exception instance of a live-scan error.
PyObject* error_instance(const LiveState& s, const Error& e);

// Moves the first queued message, converted, into the asyncio.Queue when
// that is empty, and the end marker after the last one once nothing more
// can come; the rest stay queued, where unread changes fold. Runs on the
// event loop's thread. False with a Python error set; messages not moved
// then stay queued.
bool move_messages(LiveState& s);

// Binds the async side to the running event loop, at every __anext__.
// The first one stores the loop, the queue and the mover; a later one in
// another loop (asyncio.run again, a new notebook cell's loop) moves what
// the old queue holds, in order, into a new queue of the running loop, as
// an asyncio.Queue belongs to the loop that first waited on it. A Live is
// iterated by one loop at a time. Without a running loop nothing changes
// and asyncio's RuntimeError is set. False with a Python error set.
bool bind_async(const std::shared_ptr<LiveState>& state);

// Ends a pending `await`: the end marker goes in after what is queued, on
// the loop's own thread, since an asyncio.Queue is not thread-safe.
bool end_async(LiveState& s);

// Drops the Python objects of the async side.
void release_async(LiveState& s);

}  // namespace tallmap::py
