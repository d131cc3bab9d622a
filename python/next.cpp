// Binding layer: the `Next` awaitable of `Live.__anext__`.
//
// A Next passes each step of the `get()` iterator up to the event loop
// while the queue is empty, and reads what the queue gave once the step
// ends: an event becomes the await's value, an exception is raised, and
// the end marker (None) ends the `async for`.

#include "python/next.h"

#include "python/module.h"
#include "python/pyutil.h"

namespace tallmap::py {

namespace {

// The awaitable of one __anext__.
struct NextObject {
  PyObject ob_base;  // the object header every Python object starts with
  PyObject* it;      // queue.get().__await__() (owned)
};

PyTypeObject* next_type = nullptr;  // Next, not a module attribute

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
    {"send", keywords_method<next_send>(), METH_VARARGS | METH_KEYWORDS,
     "send($self, value)\n--\n\nPassed on to the `get()`: returns what it yields; "
     "raises\n`StopIteration` with the event once it has one, `StopAsyncIteration`\nonce the Live "
     "is closed, or the scan's error."},
    {"throw", keywords_method<next_throw>(), METH_VARARGS | METH_KEYWORDS,
     "throw($self, typ, val=None, _tb=None)\n--\n\nCancelling, as asyncio does it: passed on "
     "to the `get()`."},
    {"close", next_close, METH_NOARGS,
     "close($self)\n--\n\nCloses the `get()` it waits on; returns `None`."},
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

}  // namespace

bool register_next() {
  PyObject* next = PyType_FromSpec(&next_spec);
  if (!next) return false;
  next_type = reinterpret_cast<PyTypeObject*>(next);  // kept for the module's life
  return true;
}

PyObject* new_next(PyObject* it) {
  NextObject* next = PyObject_GC_New(NextObject, next_type);
  if (!next) {
    Py_DECREF(it);
    return nullptr;
  }
  next->it = it;
  PyObject_GC_Track(next);
  return reinterpret_cast<PyObject*>(next);
}

}  // namespace tallmap::py
