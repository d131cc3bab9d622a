// Binding layer: the sink's side of a Live's queue, the conversion of the
// queued messages into Python objects, and the mover that brings them to
// an event loop's asyncio.Queue. What each side may touch, and under which
// lock, is written beside the members of LiveState in live_queue.h.

#include "python/live_queue.h"

#include <cstring>
#include <optional>
#include <utility>

#include "core/live/inbox.h"
#include "python/events.h"
#include "python/log_bridge.h"
#include "python/module.h"
#include "python/pyutil.h"

namespace tallmap::py {

bool finished_locked(const LiveState& s) {
  if (s.closed || s.final_queued) return true;
  return s.shared && s.shared->ended.load() && s.shared->pending.load() == 0;
}

namespace {

bool py_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

// ---- The sink's side: the live scan's thread, no interpreter lock --------

// New references to the waker's loop and mover (either may be null), taken
// under its lock so that a closing `Live` cannot drop them in between.
std::pair<PyObject*, PyObject*> waker_refs(LiveState& s) {
  std::lock_guard lock(s.waker_mu);
  Py_XINCREF(s.loop);
  Py_XINCREF(s.mover);
  return {s.loop, s.mover};
}

// Asks the event loop to run the mover. Takes the interpreter lock; holds
// no lock of ours while calling into Python, so a loop that releases the
// interpreter lock inside call_soon_threadsafe cannot deadlock us.
void wake_loop(LiveState& s) {
  if (py_finalizing()) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  auto [loop, mover] = waker_refs(s);
  if (loop && mover) {
    PyObject* r = PyObject_CallMethod(loop, "call_soon_threadsafe", "O", mover);
    if (r)
      Py_DECREF(r);
    else
      PyErr_Clear();  // a closed loop: nobody is waiting there
  }
  Py_XDECREF(loop);
  Py_XDECREF(mover);
  PyGILState_Release(gil);
}

// Whether `m`, an error, is the live scan's last message: it sets `ended`
// before delivering that one. Waits until live() stored the flags, unless
// the error comes from LiveHandle::start itself, on live()'s own thread.
bool is_final(LiveState& s, std::unique_lock<std::mutex>& lock) {
  if (!s.started && s.starter == std::this_thread::get_id()) return true;
  s.cv.wait(lock, [&] { return s.started; });
  return s.shared && s.shared->ended.load();
}

}  // namespace

void sink(LiveState& s, LiveMessage m) {
  {
    std::unique_lock lock(s.mu);
    const bool final = std::holds_alternative<Error>(m) && is_final(s, lock);
    // Unread snapshots and changes fold together, so that a reader who
    // falls behind holds about one tree, not one per relist.
    queue_collapsed(s.messages, Queued{std::move(m), wall_clock_ns()},
                    [](Queued& q) -> LiveMessage& { return q.message; });
    if (final) s.final_queued = true;
    s.wakes++;
  }
  s.cv.notify_all();
  if (s.async_used.load()) wake_loop(s);
}

void mark_closed(LiveState& s) {
  {
    std::lock_guard lock(s.mu);
    s.closed = true;
    s.wakes++;
  }
  s.cv.notify_all();
}

// ---- Messages as Python objects ----------------------------------------

PyObject* error_instance(const LiveState& s, const Error& e) {
  if (!e.is_os() || e.code == 0) return PyObject_CallFunction(PyExc_OSError, "s", e.text.c_str());
  PyObject* path = path_from_bytes(s.root);
  if (!path) return nullptr;
  return PyObject_CallFunction(PyExc_OSError, "isN", e.code, std::strerror(e.code), path);
}

namespace {

// New reference to the event or exception instance of `q`.
PyObject* message_object(const LiveState& s, Queued q) {
  if (auto* e = std::get_if<Error>(&q.message)) return error_instance(s, *e);
  return event_object(std::move(std::get<Event>(q.message)), q.at_ns);
}

// Puts `obj` (borrowed) into the asyncio.Queue `q`.
bool put_nowait(PyObject* q, PyObject* obj) {
  PyObject* r = PyObject_CallMethod(q, "put_nowait", "O", obj);
  Py_XDECREF(r);
  return r != nullptr;
}

}  // namespace

bool move_messages(LiveState& s) {
  PyObject* q = s.aqueue;
  if (!q) return true;
  flush_log_records();
  Py_INCREF(q);
  // Only what a reader is about to take moves: one message, into an empty
  // asyncio.Queue. The rest wait here, where unread changes fold, and
  // move on the next __anext__ or wake-up.
  PyObject* empty = PyObject_CallMethod(q, "empty", nullptr);
  int is_empty = empty ? PyObject_IsTrue(empty) : -1;
  Py_XDECREF(empty);
  std::optional<Queued> one;
  bool finished = false;
  if (is_empty > 0) {
    std::lock_guard lock(s.mu);
    if (!s.messages.empty()) {
      one.emplace(std::move(s.messages.front()));
      s.messages.pop_front();
    }
    finished = finished_locked(s) && s.messages.empty();
  }
  bool ok = is_empty >= 0;
  if (one) {
    PyObject* obj = message_object(s, Queued(*one));
    ok = obj && put_nowait(q, obj);
    Py_XDECREF(obj);
    if (!ok) {
      std::lock_guard lock(s.mu);
      s.messages.push_front(std::move(*one));  // stays first for the next try
    }
  }
  if (ok && finished && !s.end_put) {
    s.end_put = true;
    ok = put_nowait(q, Py_None);
  }
  Py_DECREF(q);
  return ok;
}

// ---- The async side: the mover and the loop it runs on ------------------

namespace {

void capsule_free(PyObject* capsule) {
  delete static_cast<std::weak_ptr<LiveState>*>(PyCapsule_GetPointer(capsule, "tallmap.live"));
}

// The mover: holds its state weakly, so that a call the loop still has
// queued neither keeps a dropped Live alive nor acts for it.
PyObject* mover_call(PyObject* capsule, PyObject*) {
  auto* weak =
      static_cast<std::weak_ptr<LiveState>*>(PyCapsule_GetPointer(capsule, "tallmap.live"));
  if (!weak) return nullptr;
  std::shared_ptr<LiveState> s = weak->lock();
  if (s && !move_messages(*s)) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef mover_def = {"_move_events", mover_call, METH_NOARGS, nullptr};

PyObject* make_mover(const std::shared_ptr<LiveState>& s) {
  auto* weak = new std::weak_ptr<LiveState>(s);
  PyObject* capsule = PyCapsule_New(weak, "tallmap.live", capsule_free);
  if (!capsule) {
    delete weak;
    return nullptr;
  }
  PyObject* f = PyCFunction_New(&mover_def, capsule);
  Py_DECREF(capsule);
  return f;
}

// The loop running on this thread, as a new reference, or null (no error
// set) when none runs.
PyObject* running_loop() {
  PyObject* get = module_attr("asyncio", "get_running_loop");
  if (!get) return nullptr;
  PyObject* loop = PyObject_CallNoArgs(get);
  Py_DECREF(get);
  if (!loop) PyErr_Clear();
  return loop;
}

}  // namespace

namespace {

// A new asyncio.Queue holding what `old` (may be null) holds, in order.
PyObject* queue_from(PyObject* old) {
  PyObject* queue_cls = module_attr("asyncio", "Queue");
  PyObject* queue = queue_cls ? PyObject_CallNoArgs(queue_cls) : nullptr;
  Py_XDECREF(queue_cls);
  if (!queue || !old) return queue;
  // get_nowait and put_nowait wait for nothing, so neither needs a loop.
  for (;;) {
    PyObject* empty = PyObject_CallMethod(old, "empty", nullptr);
    int is_empty = empty ? PyObject_IsTrue(empty) : -1;
    Py_XDECREF(empty);
    if (is_empty == 1) return queue;
    PyObject* item = is_empty == 0 ? PyObject_CallMethod(old, "get_nowait", nullptr) : nullptr;
    bool ok = item && put_nowait(queue, item);
    Py_XDECREF(item);
    if (!ok) {
      Py_DECREF(queue);
      return nullptr;
    }
  }
}

}  // namespace

bool bind_async(const std::shared_ptr<LiveState>& state) {
  LiveState& s = *state;
  PyObject* get_loop = module_attr("asyncio", "get_running_loop");
  if (!get_loop) return false;
  PyObject* loop = PyObject_CallNoArgs(get_loop);
  Py_DECREF(get_loop);
  if (!loop) return false;
  bool same;
  {
    std::lock_guard lock(s.waker_mu);
    same = s.aqueue && s.loop == loop && s.mover;
  }
  if (same) {
    Py_DECREF(loop);
    return true;
  }
  PyObject* queue = queue_from(s.aqueue);
  PyObject* mover = queue ? make_mover(state) : nullptr;
  if (!mover) {
    Py_XDECREF(queue);
    Py_DECREF(loop);
    return false;
  }
  if (!s.aqueue) s.end_put = false;  // a moved end marker stays where it was
  PyObject* old_queue = s.aqueue;
  s.aqueue = queue;
  PyObject *old_loop, *old_mover;
  {
    std::lock_guard lock(s.waker_mu);
    old_loop = s.loop;
    old_mover = s.mover;
    s.loop = loop;
    s.mover = mover;
  }
  s.async_used.store(true);
  Py_XDECREF(old_queue);
  Py_XDECREF(old_loop);
  Py_XDECREF(old_mover);
  return true;
}

bool end_async(LiveState& s) {
  if (!s.aqueue) return true;
  auto [loop, mover] = waker_refs(s);
  PyObject* here = running_loop();
  bool direct = !loop || !mover || here == loop;
  Py_XDECREF(here);
  if (!direct) {
    PyObject* r = PyObject_CallMethod(loop, "call_soon_threadsafe", "O", mover);
    if (r) {
      Py_DECREF(r);
    } else {
      PyErr_Clear();  // the loop is closed: nothing runs there any more
      direct = true;
    }
  }
  Py_XDECREF(loop);
  Py_XDECREF(mover);
  return direct ? move_messages(s) : true;
}

void release_async(LiveState& s) {
  PyObject *loop, *mover;
  {
    std::lock_guard lock(s.waker_mu);
    loop = s.loop;
    mover = s.mover;
    s.loop = s.mover = nullptr;
  }
  s.async_used.store(false);
  Py_XDECREF(loop);
  Py_XDECREF(mover);
  Py_CLEAR(s.aqueue);
}

}  // namespace tallmap::py
