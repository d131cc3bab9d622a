// Binding layer: `Next`, the awaitable that `Live.__anext__` returns. It
// drives the `asyncio.Queue.get()` of the next event, so waiting and
// cancelling are asyncio's own, and turns what comes out (the event, an
// exception to raise, or the end marker) into the outcome of the await.
#pragma once

#include <Python.h>

namespace tallmap::py {

// Makes the Next type, kept for the module's life; it is not a module
// attribute. False with a Python error set.
bool register_next();

// New reference to a Next over `it`, queue.get().__await__(), whose
// reference it takes over (also on failure). Null with a Python error set.
PyObject* new_next(PyObject* it);

}  // namespace tallmap::py
