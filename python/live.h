// Binding layer: `live()`, the `Live` class that a live scan's messages are
// read from, synchronously or with asyncio, and the events they become.
#pragma once

#include <Python.h>

namespace tallmap::py {

// Adds the function `live` and the classes `Event` and `Live` to
// `module`. False with a Python error set.
bool register_live(PyObject* module);

}  // namespace tallmap::py
