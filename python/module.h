// Binding layer: what the module's source files share: the Tree wrapper and
// helpers to add CPython-style functions and methods.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "core/tree/tree.h"

namespace tallmap::py {

// The C++ side of a Python `Tree`.
struct PyTree {
  std::shared_ptr<const Tree> tree;  // the scan, shared with whoever else holds it
  int64_t scanned_ns = 0;            // when it was made, Unix time in nanoseconds
};

// The wall clock now, Unix time in nanoseconds.
int64_t wall_clock_ns();

// New reference to a Python Tree wrapping `tree`, made at `scanned_ns`.
PyObject* wrap_tree(std::shared_ptr<const Tree> tree, int64_t scanned_ns);
// When the tree of a Python Tree was made; 0 for one that holds none.
int64_t scanned_ns_of(PyObject* self);
// The tree of a Python Tree, or null with TypeError set: Tree.__new__ makes
// an instance that holds no tree.
const Tree* tree_of(PyObject* self);
std::shared_ptr<const Tree> tree_ptr_of(PyObject* self);
// A checked folder id of `tree`; nothing with a Python error set.
std::optional<FolderId> folder_arg(const Tree& tree, PyObject* obj);

// `F`, a (self, args, kwargs) function, as the two-argument function type
// of a method table's slot, through which CPython calls it with three
// arguments when the entry's flags hold METH_KEYWORDS. The one place that
// cast is written.
template <PyCFunctionWithKeywords F>
PyCFunction keywords_method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

// Adds the entries of `defs`, up to the one with a null name, as module
// functions or as methods (class methods for METH_CLASS) of `type`. False
// with a Python error set.
bool add_functions(PyObject* module, PyMethodDef* defs);
bool add_methods(PyObject* type, PyMethodDef* defs);

// Adds `_cli`, the console script's entry.
bool register_cli(PyObject* module);

}  // namespace tallmap::py
