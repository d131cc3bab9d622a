// Binding layer: `live()` and the `Live` class.
//
// A live scan calls its sink on its own thread. The sink never needs the
// interpreter lock to queue a message: it appends to a locked double-ended
// queue and bumps a wake-up counter, on which a synchronous `for` loop
// sleeps in 50 ms slices with the lock released, looking for signals
// between slices. Async iteration adds a waker: once an `async for` began,
// the sink asks the event loop (through `call_soon_threadsafe`) to run the
// mover, which converts the queued messages on the loop's thread and puts
// them into an `asyncio.Queue`; waiting and cancelling are then asyncio's
// own.
//
// The stream always ends: the sink recognises the live scan's last
// message (an error that arrives with `ended` already set) and marks the
// queue finished with it, so neither a sleeping `for` loop nor an awaited
// `get()` waits for a message that can no longer come.

#include "python/live.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/live/live.h"
#include "python/events.h"
#include "python/module.h"
#include "python/pyutil.h"

namespace tallmap::py {

namespace {

// How long a synchronous wait sleeps before it looks for signals again.
constexpr auto WAIT_SLICE = std::chrono::milliseconds(50);
// The longest interval a duration of the live scan's clock holds, in seconds.
constexpr double MAX_INTERVAL_SECONDS = 9223372036.0;

// What a Live shares with its live scan's sink and its mover.
struct LiveState {
  const std::string root;  // the path as scanned, for the errors raised

  // ---- the message queue: everything here is guarded by `mu`
  std::mutex mu;
  std::condition_variable cv;          // wakes sync waiters, and a sink waiting for `started`
  std::deque<LiveMessage> messages;    // delivered, not yet taken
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
bool finished_locked(const LiveState& s) {
  if (s.closed || s.final_queued) return true;
  return s.shared && s.shared->ended.load() && s.shared->pending.load() == 0;
}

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

// The awaitable of one __anext__.
struct NextObject {
  PyObject ob_base;  // the object header every Python object starts with
  PyObject* it;      // queue.get().__await__() (owned)
};

PyTypeObject* live_type = nullptr;  // Live
PyTypeObject* next_type = nullptr;  // Next, not a module attribute

LiveCore& core_of(PyObject* self) { return *reinterpret_cast<LiveObject*>(self)->core; }

bool py_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

// ---- The sink's side: the live scan's thread, no interpreter lock --------

// Asks the event loop to run the mover. Takes the interpreter lock; holds
// no lock of ours while calling into Python, so a loop that releases the
// interpreter lock inside call_soon_threadsafe cannot deadlock us.
void wake_loop(LiveState& s) {
  if (py_finalizing()) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  PyObject* loop;
  PyObject* mover;
  {
    std::lock_guard lock(s.waker_mu);
    loop = s.loop;
    mover = s.mover;
    Py_XINCREF(loop);
    Py_XINCREF(mover);
  }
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

void sink(LiveState& s, LiveMessage m) {
  {
    std::unique_lock lock(s.mu);
    const bool final = std::holds_alternative<Error>(m) && is_final(s, lock);
    auto is_scanning = [](const LiveMessage& x) {
      const Event* e = std::get_if<Event>(&x);
      return e && std::holds_alternative<Scanning>(*e);
    };
    // A snapshot nobody read yet is stale once a newer one comes.
    if (is_scanning(m) && !s.messages.empty() && is_scanning(s.messages.back()))
      s.messages.pop_back();
    s.messages.push_back(std::move(m));
    if (final) s.final_queued = true;
    s.wakes++;
  }
  s.cv.notify_all();
  if (s.async_used.load()) wake_loop(s);
}

// ---- Messages as Python objects ----------------------------------------

// New reference to the exception instance of a live-scan error.
PyObject* error_instance(const LiveState& s, const Error& e) {
  if (!e.is_os() || e.code == 0) return PyObject_CallFunction(PyExc_OSError, "s", e.text.c_str());
  PyObject* path = path_from_bytes(s.root);
  if (!path) return nullptr;
  return PyObject_CallFunction(PyExc_OSError, "isN", e.code, std::strerror(e.code), path);
}

// New reference to the event or exception instance of `m`.
PyObject* message_object(const LiveState& s, LiveMessage m) {
  if (auto* e = std::get_if<Error>(&m)) return error_instance(s, *e);
  return event_object(std::move(std::get<Event>(m)));
}

// Puts `obj` (borrowed) into the asyncio.Queue `q`.
bool put_nowait(PyObject* q, PyObject* obj) {
  PyObject* r = PyObject_CallMethod(q, "put_nowait", "O", obj);
  Py_XDECREF(r);
  return r != nullptr;
}

// Moves every queued message into the asyncio.Queue, converted, and the
// end marker after the last one once nothing more can come. Runs on the
// event loop's thread. False with a Python error set; messages not moved
// then stay queued.
bool move_messages(LiveState& s) {
  PyObject* q = s.aqueue;
  if (!q) return true;
  Py_INCREF(q);
  std::deque<LiveMessage> taken;
  bool finished;
  {
    std::lock_guard lock(s.mu);
    taken.swap(s.messages);
    finished = finished_locked(s);
  }
  bool ok = true;
  while (ok && !taken.empty()) {
    PyObject* obj = message_object(s, std::move(taken.front()));
    ok = obj && put_nowait(q, obj);
    Py_XDECREF(obj);
    taken.pop_front();
  }
  if (!ok) {
    std::lock_guard lock(s.mu);
    s.messages.insert(s.messages.begin(), std::make_move_iterator(taken.begin()),
                      std::make_move_iterator(taken.end()));
  } else if (finished && !s.end_put) {
    s.end_put = true;
    ok = put_nowait(q, Py_None);
  }
  Py_DECREF(q);
  return ok;
}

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
  Py_BEGIN_ALLOW_THREADS handle->stop();
  handle.reset();
  Py_END_ALLOW_THREADS
}

void mark_closed(LiveState& s) {
  {
    std::lock_guard lock(s.mu);
    s.closed = true;
    s.wakes++;
  }
  s.cv.notify_all();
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

// Ends a pending `await`: the end marker goes in after what is queued, on
// the loop's own thread, since an asyncio.Queue is not thread-safe.
bool end_async(LiveState& s) {
  if (!s.aqueue) return true;
  PyObject* loop;
  PyObject* mover;
  {
    std::lock_guard lock(s.waker_mu);
    loop = s.loop;
    mover = s.mover;
    Py_XINCREF(loop);
    Py_XINCREF(mover);
  }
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

// Drops the Python objects of the async side.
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

PyObject* one_arg(PyObject* args, PyObject* kwargs, const char* format, const char* keyword) {
  const char* kwlist[] = {keyword, nullptr};
  PyObject* arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &arg))
    return nullptr;
  return arg;  // borrowed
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

// Raises the error of `m`, or returns its event.
PyObject* sync_result(const LiveState& s, LiveMessage m) {
  if (auto* e = std::get_if<Error>(&m)) {
    PyObject* exc = error_instance(s, *e);
    if (exc) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
      Py_DECREF(exc);
    }
    return nullptr;
  }
  return event_object(std::move(std::get<Event>(m)));
}

// __next__: null without an error set ends the loop.
PyObject* live_next(PyObject* self) {
  std::shared_ptr<LiveState> state = core_of(self).state;
  LiveState& s = *state;
  for (;;) {
    std::optional<LiveMessage> msg;
    bool finished = false;
    Py_BEGIN_ALLOW_THREADS {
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
    Py_END_ALLOW_THREADS if (msg) return sync_result(s, std::move(*msg));
    if (finished) return nullptr;
    if (PyErr_CheckSignals() < 0) return nullptr;
  }
}

// Stores the loop, the queue and the mover of the first __anext__. The
// running loop comes first: without one nothing is stored, so that a later
// __anext__ inside a loop starts afresh.
bool start_async(LiveCore& c) {
  LiveState& s = *c.state;
  PyObject* get_loop = module_attr("asyncio", "get_running_loop");
  if (!get_loop) return false;
  PyObject* loop = PyObject_CallNoArgs(get_loop);
  Py_DECREF(get_loop);
  if (!loop) return false;
  PyObject* queue_cls = module_attr("asyncio", "Queue");
  PyObject* queue = queue_cls ? PyObject_CallNoArgs(queue_cls) : nullptr;
  Py_XDECREF(queue_cls);
  PyObject* mover = queue ? make_mover(c.state) : nullptr;
  if (!mover) {
    Py_XDECREF(queue);
    Py_DECREF(loop);
    return false;
  }
  s.aqueue = queue;
  s.end_put = false;
  PyObject *old_loop, *old_mover;
  {
    std::lock_guard lock(s.waker_mu);
    old_loop = s.loop;
    old_mover = s.mover;
    s.loop = loop;
    s.mover = mover;
  }
  s.async_used.store(true);
  Py_XDECREF(old_loop);
  Py_XDECREF(old_mover);
  return true;
}

PyObject* live_anext(PyObject* self) {
  LiveCore& c = core_of(self);
  std::shared_ptr<LiveState> state = c.state;
  LiveState& s = *state;
  if (!s.aqueue && !start_async(c)) return nullptr;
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
  NextObject* next = PyObject_GC_New(NextObject, next_type);
  if (!next) {
    Py_DECREF(it);
    return nullptr;
  }
  next->it = it;
  PyObject_GC_Track(next);
  return reinterpret_cast<PyObject*>(next);
}

PyObject* self_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

PyMethodDef live_methods[] = {
    {"follow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(live_follow)),
     METH_VARARGS | METH_KEYWORDS,
     "follow($self, ids)\n--\n\nWith `shown_only`, or once inotify watches run out (Linux), "
     "follows\nonly the folders `ids` of the latest tree. Ignored otherwise."},
    {"relist", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(live_relist)),
     METH_VARARGS | METH_KEYWORDS,
     "relist($self, ids)\n--\n\nLists the folders `ids` of the latest tree again, and reports "
     "what\nchanged in them: for folders looked at after `Missed`."},
    {"rescan", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(live_rescan)),
     METH_VARARGS | METH_KEYWORDS,
     "rescan($self, id)\n--\n\nScans folder `id` of the latest tree again, then reports "
     "`Changed`;\n0 scans it all again."},
    {"follows_all", live_follows_all, METH_NOARGS,
     "follows_all($self)\n--\n\nEvery change below the root is followed, not only those in "
     "the\nfolders given to `follow`."},
    {"close", live_close, METH_NOARGS,
     "close($self)\n--\n\nStops the scan and ends every loop over it. Safe to call again."},
    {"__enter__", live_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", live_exit, METH_VARARGS, "__exit__($self, *_args)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot live_slots[] = {
    {Py_tp_doc, const_cast<char*>("A live scan: iterate it, sync or async, and `close()` it, or "
                                  "use it as\na context manager.")},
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

// ---- Next ---------------------------------------------------------------

// What the get() iterator's step `r` (null: it raised, or ended with no
// value) means for the await of __anext__.
PyObject* next_outcome(PyObject* r) {
  if (r) return r;  // still waiting: the loop's future, passed up
  PyObject* value = nullptr;
  if (PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return nullptr;
    PyObject *type, *exc, *tb;
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    value = exc ? PyObject_GetAttrString(exc, "value") : nullptr;
    Py_XDECREF(type);
    Py_XDECREF(exc);
    Py_XDECREF(tb);
    if (!value) return nullptr;
  } else {
    value = Py_NewRef(Py_None);
  }
  if (value == Py_None) {
    PyErr_SetNone(PyExc_StopAsyncIteration);  // the end marker: the stream ended
  } else if (PyExceptionInstance_Check(value)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value)), value);
  } else {
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (stop) {
      PyErr_SetObject(PyExc_StopIteration, stop);
      Py_DECREF(stop);
    }
  }
  Py_DECREF(value);
  return nullptr;
}

// The get() iterator of a Next that the collector has not cleared.
PyObject* next_it(PyObject* self) {
  PyObject* it = reinterpret_cast<NextObject*>(self)->it;
  if (!it) PyErr_SetString(PyExc_RuntimeError, "this awaitable was cleared");
  return it;
}

PyObject* next_iternext(PyObject* self) {
  PyObject* it = next_it(self);
  if (!it) return nullptr;
  return next_outcome(Py_TYPE(it)->tp_iternext(it));
}

PyObject* next_send(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* value = one_arg(args, kwargs, "O:send", "value");
  PyObject* it = value ? next_it(self) : nullptr;
  if (!it) return nullptr;
  return next_outcome(PyObject_CallMethod(it, "send", "O", value));
}

PyObject* next_throw(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"typ", "val", "_tb", nullptr};
  PyObject* typ;
  PyObject* val = Py_None;
  PyObject* tb = Py_None;  // ignored: asyncio throws instances
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:throw", const_cast<char**>(kwlist), &typ,
                                   &val, &tb))
    return nullptr;
  PyObject* it = next_it(self);
  if (!it) return nullptr;
  return next_outcome(PyObject_CallMethod(it, "throw", "O", val != Py_None ? val : typ));
}

PyObject* next_close(PyObject* self, PyObject*) {
  PyObject* it = next_it(self);
  if (!it) return nullptr;
  PyObject* r = PyObject_CallMethod(it, "close", nullptr);
  if (!r) return nullptr;
  Py_DECREF(r);
  Py_RETURN_NONE;
}

// Next sits inside the same cycles as Live: its get() leads to the queue.
int next_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<NextObject*>(self)->it);
  return 0;
}

int next_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<NextObject*>(self)->it);
  return 0;
}

void next_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  Py_CLEAR(reinterpret_cast<NextObject*>(self)->it);
  PyTypeObject* t = Py_TYPE(self);
  t->tp_free(self);
  Py_DECREF(t);
}

PyMethodDef next_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(next_send)),
     METH_VARARGS | METH_KEYWORDS, "send($self, value)\n--\n\n"},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(next_throw)),
     METH_VARARGS | METH_KEYWORDS,
     "throw($self, typ, val=None, _tb=None)\n--\n\nCancelling, as asyncio does it: passed on "
     "to the `get()`."},
    {"close", next_close, METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot next_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("The awaitable `__anext__` returns: the `asyncio.Queue.get()` of the\nnext "
                       "event, so waiting and cancelling are asyncio's own. What comes out\nis the "
                       "event, an exception to raise, or `None` once closed.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(next_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(next_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(next_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(self_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(next_iternext)},
    {Py_am_await, reinterpret_cast<void*>(self_iter)},
    {Py_tp_methods, next_methods},
    {0, nullptr}};

PyType_Spec next_spec = {
    "tallmap.Next", int(sizeof(NextObject)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC, next_slots};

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
  out = *n;  // the live scan reads 0 as automatic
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
    {"live", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_live)),
     METH_VARARGS | METH_KEYWORDS,
     "live(path, interval=0.5, threads=None, shown_only=False)\n--\n\nScans `path` and keeps "
     "following it: see `Event`. `interval` is how\noften, in seconds, a snapshot comes while "
     "scanning, and changes after.\n`shown_only`: on Linux, follow only the folders given to "
     "`follow`."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

bool register_live(PyObject* module) {
  if (!add_functions(module, live_functions)) return false;
  if (!register_events(module)) return false;
  PyObject* next = PyType_FromSpec(&next_spec);
  if (!next) return false;
  next_type = reinterpret_cast<PyTypeObject*>(next);  // kept for the module's life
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
