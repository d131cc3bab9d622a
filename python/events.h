// Binding layer: the Python `Event` class and its four variants, which a
// live scan's messages become. The variants can also be made from Python,
// holding the same fields a live scan gives them, and work in `match`.
#pragma once

#include <Python.h>

#include "core/live/live.h"

namespace tallmap::py {

// Adds the class `Event`, with its variants as class attributes, to
// `module`. False with a Python error set.
bool register_events(PyObject* module);

// New reference to the Python variant of `event`, which the live scan
// delivered at `at_ns` (Unix time in nanoseconds), or null with a Python
// error set. Needs the interpreter lock.
PyObject* event_object(Event event, int64_t at_ns);

}  // namespace tallmap::py
