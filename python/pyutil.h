// Binding layer: conversions between Python objects and the core's values,
// shared by the module's source files. Every function here needs the
// interpreter lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sys/result.h"

namespace tallmap::py {

// New reference to the attribute `name` of module `module` (imported on
// first use, afterwards found in sys.modules).
PyObject* module_attr(const char* module, const char* name);

// os.fspath(obj) as raw bytes; nothing with a Python error set, which is
// ValueError "embedded null byte" for a path with a NUL in it, as in os.
std::optional<std::string> path_arg(PyObject* obj);
// The same after `~` expansion through pathlib and os.path.expanduser, for
// a path that names a file or folder: an empty one is FileNotFoundError,
// as os.stat("") is.
std::optional<std::string> expanded_path_arg(PyObject* obj);

// Text from bytes: UTF-8 when valid, else the filesystem encoding with
// surrogate escapes. New reference.
PyObject* text_from_bytes(std::string_view bytes);
// pathlib.Path of `bytes` decoded as above. New reference.
PyObject* path_from_bytes(std::string_view bytes);

// Raises the OSError subclass that matches the error's number, with the
// error's text as message; plain OSError when there is no number. Returns
// nullptr for `return raise_error_by_kind(...)`.
PyObject* raise_error_by_kind(const Error& e);
// The same with `filename` set to Path(path) when there is a number.
PyObject* raise_error_by_kind(const Error& e, std::string_view path);
// raise_error_by_kind of errno `errnum` (not 0) worded as os.strerror
// words it: OSError(errnum, os.strerror(errnum), Path(path)).
PyObject* raise_os_error(int errnum, std::string_view path);

// A folder id argument: an integer (anything with __index__), 0 <= id <
// 2^32. Nothing with a Python error set: TypeError for anything else.
std::optional<uint32_t> id_arg(PyObject* obj, const char* argname);

// The one argument of a method, by position or by the keyword its
// signature shows; `format` is "O:name". Borrowed; null with a Python
// error set.
PyObject* one_arg(PyObject* args, PyObject* kwargs, const char* format, const char* keyword);

// The object itself, with a new reference: the iterator slot of objects
// that are their own iterators or awaitables.
PyObject* self_iter(PyObject* self);

}  // namespace tallmap::py
