// The module function behind the `tallmap` console script.

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

#include "app/cli.h"
#include "python/module.h"
#include "python/pyutil.h"

namespace nb = nanobind;

namespace {

// sys.argv as raw bytes, each element taken like a path argument.
std::optional<std::vector<std::string>> argv_bytes() {
  // PySys_GetObject returns a borrowed reference and sets no exception when the name is missing,
  // so the RuntimeError is raised here before returning empty.
  PyObject* argv = PySys_GetObject("argv");  // borrowed
  if (!argv) {
    PyErr_SetString(PyExc_RuntimeError, "sys.argv is not set");
    return std::nullopt;
  }
  // A str is itself a sequence, so it is rejected first; otherwise a single string would be split
  // into one-character arguments.
  if (PyUnicode_Check(argv) || !PySequence_Check(argv)) {
    PyErr_Format(PyExc_TypeError, "sys.argv must be a sequence of strings, not %s",
                 Py_TYPE(argv)->tp_name);
    return std::nullopt;
  }
  // PySequence_Fast yields a list or tuple whose items are borrowed, so `items` needs exactly one
  // DECREF on every way out, including the early return when an element is refused.
  PyObject* items = PySequence_Fast(argv, "sys.argv must be a sequence of strings");
  if (!items) return std::nullopt;
  std::vector<std::string> args;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
  for (Py_ssize_t i = 0; i < n; i++) {
    std::optional<std::string> arg = tallmap::py::path_arg(PySequence_Fast_GET_ITEM(items, i));
    if (!arg) {
      Py_DECREF(items);
      return std::nullopt;
    }
    args.push_back(std::move(*arg));
  }
  Py_DECREF(items);
  return args;
}

PyObject* py_cli(PyObject*, PyObject*) {
  std::optional<std::vector<std::string>> args = argv_bytes();
  if (!args) return nullptr;
  int status = 0;
  {
    // The whole command line runs without the GIL; the arguments are already plain std::string
    // values, so run_cli holds nothing tied to Python objects.
    nb::gil_scoped_release unlocked;
    status = tallmap::run_cli(std::move(*args));
  }
  // The command's status comes back as a Python int; a failed conversion returns null with the
  // error set.
  return PyLong_FromLong(status);
}

PyMethodDef cli_functions[] = {
    {"_cli", py_cli, METH_NOARGS,
     "_cli()\n--\n\nThe `tallmap` console script: the command line, from `sys.argv`."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

namespace tallmap::py {

// Adds `_cli` as a plain module function; false with the Python error set by add_functions.
bool register_cli(PyObject* module) { return add_functions(module, cli_functions); }

}  // namespace tallmap::py
