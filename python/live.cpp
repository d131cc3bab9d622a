// Binding layer: `live()` and the `Live` class.
//
// A live scan calls its sink on its own thread, which queues its messages
// for the Live (see live_queue.h). A synchronous `for` loop sleeps on the
// queue's wake-up counter in 50 ms slices with the interpreter lock
// released, looking for signals between slices. An `async for` hands out
// a Next (see next.h) awaiting the asyncio.Queue that the mover fills on
// the event loop's thread.

#include "python/live.h"

#include <nanobind/nanobind.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/live/live.h"
#include "python/events.h"
#include "python/live_queue.h"
#include "python/log_bridge.h"
#include "python/module.h"
#include "python/next.h"
#include "python/pyutil.h"

namespace nb = nanobind;

namespace tallmap::py {

namespace {

// How long a synchronous wait sleeps before it looks for signals again.
constexpr auto WAIT_SLICE = std::chrono::milliseconds(50);
// The longest interval a duration of the live scan's clock holds, in seconds.
constexpr double MAX_INTERVAL_SECONDS = 9223372036.0;

// The C++ side of a Python Live.
struct LiveCore {
  std::shared_ptr<LiveState> state;    // shared with the sink and the mover
  std::mutex handle_mu;                // guards `handle`
  std::unique_ptr<LiveHandle> handle;  // the running live scan; null once closed
};

struct LiveObject {
  PyObject ob_base;  // the object header every Python object starts with
  LiveCore* core;    // owned; null only if __new__ failed half-way
};

PyTypeObject* live_type = nullptr;  // Live

LiveCore& core_of(PyObject* self) { return *reinterpret_cast<LiveObject*>(self)->core; }

// ---- Live ---------------------------------------------------------------

// Stops the live scan, if it still runs, with the interpreter lock
// released: its sink may need that lock to wake an event loop.
void stop_handle(LiveCore& c) {
  std::unique_ptr<LiveHandle> handle;
  {
    std::lock_guard lock(c.handle_mu);
    handle = std::move(c.handle);
  }
  if (!handle) return;
  nb::gil_scoped_release unlocked;
  handle->stop();
  handle.reset();
}

// The asyncio side can lead back to the Live (a task awaiting it holds a
// future that the queue holds), so the collector must see those objects.
int live_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  LiveCore* c = reinterpret_cast<LiveObject*>(self)->core;
  if (!c) return 0;
  LiveState& s = *c->state;
  Py_VISIT(s.aqueue);
  Py_VISIT(s.loop);  // written only with the interpreter lock held, as here
  Py_VISIT(s.mover);
  return 0;
}

// Breaks a cycle: the Live stops and forgets its asyncio side.
int live_clear(PyObject* self) {
  LiveCore* c = reinterpret_cast<LiveObject*>(self)->core;
  if (c) {
    stop_handle(*c);
    mark_closed(*c->state);
    release_async(*c->state);
  }
  return 0;
}

void live_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  LiveCore* c = reinterpret_cast<LiveObject*>(self)->core;
  if (c) {
    stop_handle(*c);
    mark_closed(*c->state);
    release_async(*c->state);
    delete c;
  }
  PyErr_Restore(type, value, tb);
  PyTypeObject* t = Py_TYPE(self);
  t->tp_free(self);
  Py_DECREF(t);
}

PyObject* live_close(PyObject* self, PyObject*) {
  LiveCore& c = core_of(self);
  stop_handle(c);
  mark_closed(*c.state);
  if (!end_async(*c.state)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* live_enter(PyObject* self, PyObject*) {
  Py_INCREF(self);
  return self;
}

PyObject* live_exit(PyObject* self, PyObject*) { return live_close(self, nullptr); }

// Refs of stamp 0 for a sequence of ids; nothing with a Python error set.
std::optional<std::vector<FolderRef>> refs_arg(PyObject* ids) {
  if (PyUnicode_Check(ids)) {
    PyErr_SetString(PyExc_TypeError, "argument 'ids': expected a sequence of ints, not str");
    return std::nullopt;
  }
  PyObject* seq = PySequence_Fast(ids, "argument 'ids': expected a sequence of ints");
  if (!seq) return std::nullopt;
  std::vector<FolderRef> refs;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); i++) {
    std::optional<uint32_t> id = id_arg(PySequence_Fast_GET_ITEM(seq, i), "ids");
    if (!id) {
      Py_DECREF(seq);
      return std::nullopt;
    }
    refs.push_back(FolderRef{.id = *id, .stamp = 0});
  }
  Py_DECREF(seq);
  return refs;
}

// Runs `send` on the handle if the Live is still open.
template <class F>
void with_handle(PyObject* self, F send) {
  LiveCore& c = core_of(self);
  std::lock_guard lock(c.handle_mu);
  if (c.handle) send(*c.handle);
}

PyObject* live_follow(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* ids = one_arg(args, kwargs, "O:follow", "ids");
  if (!ids) return nullptr;
  std::optional<std::vector<FolderRef>> refs = refs_arg(ids);
  if (!refs) return nullptr;
  with_handle(self, [&](LiveHandle& h) { h.follow(std::move(*refs)); });
  Py_RETURN_NONE;
}

PyObject* live_relist(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* ids = one_arg(args, kwargs, "O:relist", "ids");
  if (!ids) return nullptr;
  std::optional<std::vector<FolderRef>> refs = refs_arg(ids);
  if (!refs) return nullptr;
  with_handle(self, [&](LiveHandle& h) { h.relist(std::move(*refs)); });
  Py_RETURN_NONE;
}

PyObject* live_rescan(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* arg = one_arg(args, kwargs, "O:rescan", "id");
  if (!arg) return nullptr;
  std::optional<uint32_t> id = id_arg(arg, "id");
  if (!id) return nullptr;
  // The handle counts the rescan as pending before sending it.
  with_handle(self, [&](LiveHandle& h) { h.rescan(FolderRef{.id = *id, .stamp = 0}); });
  Py_RETURN_NONE;
}

PyObject* live_follows_all(PyObject* self, PyObject*) {
  bool all = false;
  with_handle(self, [&](LiveHandle& h) { all = h.follows_all(); });
  return PyBool_FromLong(all);
}

// Raises the error of `q`, or returns its event.
PyObject* sync_result(const LiveState& s, Queued q) {
  if (auto* e = std::get_if<Error>(&q.message)) {
    PyObject* exc = error_instance(s, *e);
    if (exc) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
      Py_DECREF(exc);
    }
    return nullptr;
  }
  return event_object(std::move(std::get<Event>(q.message)), q.at_ns);
}

// __next__: null without an error set ends the loop.
PyObject* live_next(PyObject* self) {
  std::shared_ptr<LiveState> state = core_of(self).state;
  LiveState& s = *state;
  for (;;) {
    std::optional<Queued> msg;
    bool finished = false;
    {
      nb::gil_scoped_release unlocked;
      std::unique_lock lock(s.mu);
      const uint64_t seen = s.wakes;
      s.cv.wait_until(lock, std::chrono::steady_clock::now() + WAIT_SLICE,
                      [&] { return !s.messages.empty() || s.wakes != seen; });
      if (!s.messages.empty()) {
        msg.emplace(std::move(s.messages.front()));
        s.messages.pop_front();
      } else {
        finished = finished_locked(s);
      }
    }
    // What was logged before the message was sent is heard before it.
    flush_log_records();
    if (msg) return sync_result(s, std::move(*msg));
    if (finished) return nullptr;
    if (PyErr_CheckSignals() < 0) return nullptr;
  }
}

PyObject* live_anext(PyObject* self) {
  LiveCore& c = core_of(self);
  std::shared_ptr<LiveState> state = c.state;
  LiveState& s = *state;
  flush_log_records();
  if (!bind_async(state)) return nullptr;
  if (!move_messages(s)) return nullptr;
  PyObject* q = s.aqueue;
  Py_INCREF(q);
  bool finished;
  {
    std::lock_guard lock(s.mu);
    finished = finished_locked(s) && s.messages.empty();
  }
  if (finished) {
    PyObject* empty = PyObject_CallMethod(q, "empty", nullptr);
    int is_empty = empty ? PyObject_IsTrue(empty) : -1;
    Py_XDECREF(empty);
    if (is_empty != 0) {
      Py_DECREF(q);
      if (is_empty > 0) PyErr_SetNone(PyExc_StopAsyncIteration);
      return nullptr;
    }
  }
  PyObject* get = PyObject_CallMethod(q, "get", nullptr);
  Py_DECREF(q);
  if (!get) return nullptr;
  PyObject* it = PyObject_CallMethod(get, "__await__", nullptr);
  Py_DECREF(get);
  if (!it) return nullptr;
  return new_next(it);
}

PyMethodDef live_methods[] = {
    {"follow", keywords_method<live_follow>(), METH_VARARGS | METH_KEYWORDS,
     "follow($self, ids)\n--\n\nWith `shown_only`, or where the root's filesystem reports no "
     "changes,\nfollows only the folders `ids` of the latest tree. Ignored otherwise, and\n"
     "while watches that the kernel refused are asked for again.\n\n"
     "Returns `None`; does nothing once closed. Raises `TypeError` when\n`ids` is not a "
     "sequence of ints, `OverflowError` for an id outside\n0 to 2**32 - 1."},
    {"relist", keywords_method<live_relist>(), METH_VARARGS | METH_KEYWORDS,
     "relist($self, ids)\n--\n\nLists the folders `ids` of the latest tree again, and reports "
     "what\nchanged in them: for folders looked at after `Missed`.\n\n"
     "Returns `None`; does nothing once closed. Raises `TypeError` when\n`ids` is not a "
     "sequence of ints, `OverflowError` for an id outside\n0 to 2**32 - 1."},
    {"rescan", keywords_method<live_rescan>(), METH_VARARGS | METH_KEYWORDS,
     "rescan($self, id)\n--\n\nScans folder `id` of the latest tree again, then reports "
     "`Changed`;\n0 scans it all again.\n\n"
     "Returns `None`; does nothing once closed. Raises `TypeError` when\n`id` is not an int, "
     "`OverflowError` outside 0 to 2**32 - 1."},
    {"follows_all", live_follows_all, METH_NOARGS,
     "follows_all($self)\n--\n\nEvery change below the root is followed, not only those in "
     "the\nfolders given to `follow`: through one mark on the root's filesystem\nwhen the "
     "process may (as root), else through a watch per folder\nwhile the kernel has enough.\n\n"
     "Returns a `bool`; `False` once closed."},
    {"close", live_close, METH_NOARGS,
     "close($self)\n--\n\nStops the scan and ends every loop over it. Safe to call again.\n\n"
     "Returns `None` once the scan's thread has ended; events already\nqueued are still "
     "delivered."},
    {"__enter__", live_enter, METH_NOARGS,
     "__enter__($self)\n--\n\nReturns the Live itself, which `close()`s on leaving the block."},
    {"__exit__", live_exit, METH_VARARGS,
     "__exit__($self, *_args)\n--\n\nCalls `close()`; returns `None`, so exceptions go on."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot live_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("A live scan: iterate it, sync or async, and `close()` it, or use it as\n"
                       "a context manager.\n\n"
                       "Iterating gives `Event`s; an error of the scan (a missing or\n"
                       "unreadable root) is raised as `OSError` at its place, and the loop\n"
                       "can go on. Iteration ends once the Live is closed and everything\n"
                       "queued was read. An `async for` may run in one event loop after\n"
                       "another, but in one at a time. Ids in events are valid only for the\n"
                       "event's tree. `live()` makes it; `Live()` raises `TypeError`.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(live_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(live_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(live_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(self_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(live_next)},
    {Py_am_aiter, reinterpret_cast<void*>(self_iter)},
    {Py_am_anext, reinterpret_cast<void*>(live_anext)},
    {Py_tp_methods, live_methods},
    {0, nullptr}};

PyType_Spec live_spec = {
    "tallmap.Live", int(sizeof(LiveObject)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC, live_slots};

// ---- live() -------------------------------------------------------------

// The interval in seconds; nothing with a Python error set.
std::optional<double> interval_arg(PyObject* obj) {
  if (!obj) return 0.5;
  double secs = PyFloat_AsDouble(obj);
  if (secs == -1.0 && PyErr_Occurred()) return std::nullopt;
  if (secs < 0) {
    PyErr_SetString(PyExc_ValueError,
                    "cannot convert float seconds to Duration: value is negative");
    return std::nullopt;
  }
  if (!(secs < MAX_INTERVAL_SECONDS)) {
    PyErr_SetString(PyExc_ValueError,
                    "cannot convert float seconds to Duration: value is either too big or NaN");
    return std::nullopt;
  }
  return secs;
}

// The thread count: absent, or a non-negative int.
bool threads_arg(PyObject* obj, std::optional<unsigned>& out) {
  if (obj == Py_None) return true;
  if (!PyLong_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument 'threads': expected int or None, not %s",
                 Py_TYPE(obj)->tp_name);
    return false;
  }
  std::optional<uint32_t> n = id_arg(obj, "threads");
  if (!n) return false;
  out = n;  // the live scan reads 0 as automatic
  return true;
}

// Starts the live scan of a Live whose state is ready. False with a
// Python error set.
bool start_live(LiveCore& c, LiveOptions options) {
  std::shared_ptr<LiveState> state = c.state;
  state->starter = std::this_thread::get_id();
  std::unique_ptr<LiveHandle> handle;
  try {
    handle = LiveHandle::start(std::move(options),
                               [state](LiveMessage m) { sink(*state, std::move(m)); });
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  {
    std::lock_guard lock(state->mu);
    if (handle) state->shared = handle->shared();
    state->started = true;
    if (!handle) state->closed = true;
  }
  state->cv.notify_all();
  if (!handle) return false;
  std::lock_guard lock(c.handle_mu);
  c.handle = std::move(handle);
  return true;
}

PyObject* py_live(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"path", "interval", "threads", "shown_only", nullptr};
  PyObject* path_obj;
  PyObject* interval_obj = nullptr;
  PyObject* threads_obj = Py_None;
  PyObject* shown_obj = Py_False;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO:live", const_cast<char**>(kwlist),
                                   &path_obj, &interval_obj, &threads_obj, &shown_obj))
    return nullptr;
  std::optional<std::string> path = expanded_path_arg(path_obj);
  if (!path) return nullptr;
  std::optional<double> secs = interval_arg(interval_obj);
  if (!secs) return nullptr;
  LiveOptions options;
  if (!threads_arg(threads_obj, options.threads)) return nullptr;
  if (!PyBool_Check(shown_obj)) {
    PyErr_Format(PyExc_TypeError, "argument 'shown_only': expected bool, not %s",
                 Py_TYPE(shown_obj)->tp_name);
    return nullptr;
  }
  options.root = *path;
  options.interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*secs));
  options.notify = true;
  options.shown_only = shown_obj == Py_True;

  LiveObject* self = PyObject_GC_New(LiveObject, live_type);
  if (!self) return nullptr;
  self->core = nullptr;
  try {
    self->core = new LiveCore();
    self->core->state = std::make_shared<LiveState>(*path);
  } catch (std::bad_alloc&) {
    delete self->core;
    self->core = nullptr;
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  PyObject_GC_Track(self);
  PyObject* obj = reinterpret_cast<PyObject*>(self);
  if (!start_live(*self->core, std::move(options))) {
    Py_DECREF(obj);
    return nullptr;
  }
  return obj;
}

PyMethodDef live_functions[] = {
    {"live", keywords_method<py_live>(), METH_VARARGS | METH_KEYWORDS,
     "live(path, interval=0.5, threads=None, shown_only=False)\n--\n\nScans `path` and keeps "
     "following it: see `Event`. `interval` is how\noften, in seconds, a snapshot comes while "
     "scanning, and changes after.\n`shown_only`: on Linux, follow only the folders given to "
     "`follow`.\n\n"
     "Returns a `Live` at once, the scan already running; errors of the\n"
     "scan itself come out of the iteration. Raises `FileNotFoundError` for\n"
     "an empty path, `ValueError` for a path with a NUL byte or a negative,\n"
     "NaN or too large `interval`, `TypeError` for arguments of the wrong\n"
     "type."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

bool register_live(PyObject* module) {
  if (!add_functions(module, live_functions)) return false;
  if (!register_events(module)) return false;
  if (!register_next()) return false;
  PyObject* live = PyType_FromSpec(&live_spec);
  if (!live) return false;
  live_type = reinterpret_cast<PyTypeObject*>(live);
  Py_INCREF(live);  // one for live_type, one for the module
  if (PyModule_AddObject(module, "Live", live) < 0) {
    Py_DECREF(live);
    return false;
  }
  return true;
}

}  // namespace tallmap::py
